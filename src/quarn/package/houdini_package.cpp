/*
 * Builds the two Houdini package records from a manifest and prints records as JSON. Both builders
 * put their own variables first, then let append_runtime add the lowered runtime entries, and take
 * `enable` from the Houdini requirement. They differ in the root path: the library variant keeps
 * the root token as it is, while the native one substitutes its own path for it. The first
 * lowering error stops either builder.
 */
#include "quarn/package/houdini_package.hpp"

#include "quarn/package/manifest.hpp"

#include <nlohmann/json.hpp>

namespace quarn::package {

namespace {

using nlohmann::ordered_json;

// Runtime texts may contain this token; the library package writes it out unchanged, and the
// native package replaces it.
constexpr std::string_view kPackageRoot = "$QUARN_PACKAGE_ROOT";

ordered_json env_json(const std::vector<HoudiniEnvMap>& env) {
    auto out = ordered_json::array();
    for (const auto& map : env) {
        auto element = ordered_json::object();
        // A name repeated within one map would overwrite the earlier value, which is why each
        // variable gets a map of its own.
        for (const auto& [name, value] : map) element[name] = value;
        out.push_back(std::move(element));
    }
    return out;
}

// The text after the first '/', or the whole text (a dependency key is not
// checked as a package path).
std::string_view slug_of(std::string_view path) {
    // "owner/tool" gives "tool"; just the first slash counts, so "a/b/c" gives "b/c".
    const auto slash = path.find('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::optional<std::string> enable_of(const PackageManifest& manifest) {
    if (!manifest.compat.houdini) return std::nullopt;
    return manifest.compat.houdini->to_enable_expression();
}

// Appends each runtime entry that lowers to a value, by variable name.
std::expected<void, ExpressionError> append_runtime(std::vector<HoudiniEnvMap>& env, const PackageManifest& manifest,
                                                    const Substitutions& substitutions) {
    for (const auto* item : manifest.runtime.by_key()) {
        const auto& [name, entry] = *item;
        // Both package kinds lower as a registry install, so branches limited to `dev` leave
        // nothing in these files.
        auto lowered = entry.lower(substitutions, InstallSource::Registry);
        if (!lowered) return std::unexpected(std::move(lowered.error()));
        // Success with no value inside means the entry has nothing to set here, and it is skipped
        // without an error.
        if (*lowered) env.push_back(HoudiniEnvMap{{name, std::move(**lowered)}});
    }
    return {};
}

// Texts made in memory may hold invalid UTF-8; writing must still not fail.
std::string pretty(const ordered_json& document) {
    return document.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace

std::string HoudiniPackage::to_json_text() const {
    auto out = ordered_json::object();
    if (hpath) out["hpath"] = *hpath;
    if (env) out["env"] = env_json(*env);
    if (enable) out["enable"] = *enable;
    if (requires_) out["requires"] = *requires_;
    if (recommends) out["recommends"] = *recommends;
    return pretty(out);
}

// ordered_json keeps insertion order, so the order of these statements is the order of members in
// the file; `enable` has to be added before `env`.
std::string HoudiniNativePackage::to_json_text() const {
    ordered_json out = {{"name", name}, {"hpath", hpath}, {"load_package_once", load_package_once}, {"show", show}};
    if (enable) out["enable"] = *enable;
    out["env"] = env_json(env);
    if (requires_) out["requires"] = *requires_;
    if (recommends) out["recommends"] = *recommends;
    out["hpackage"] = ordered_json{{"version", hpackage.version}};
    return pretty(out);
}

std::expected<HoudiniPackage, ExpressionError> PackageManifest::generate_houdini_package() const {
    const std::string root(kPackageRoot);
    std::vector<HoudiniEnvMap> env{
        {{"PYTHONPATH", HoudiniEnvValue::prepend(root + "/python")}},
        {{"HOUDINI_SCRIPT_PATH", HoudiniEnvValue::prepend(root + "/scripts")}},
    };
    // No substitutions are passed, so the root token stays in the runtime texts for Houdini to
    // expand.
    auto ok = append_runtime(env, *this, {});
    if (!ok) return std::unexpected(std::move(ok.error()));
    HoudiniPackage out;
    out.hpath = std::vector<std::string>{root};
    out.env = std::move(env);
    out.enable = enable_of(*this);
    return out;
}

std::expected<std::pair<std::string, HoudiniNativePackage>, std::string>
PackageManifest::generate_houdini_native_package() const {
    const std::string slug(package.slug());
    const std::string root = "$HOUDINI_PACKAGE_PATH/" + slug;
    // The slug becomes a variable name: "my-tool2" gives "PKG_MY_TOOL2". Characters other than '-'
    // and lower-case ASCII letters are copied as they are.
    std::string variable = "PKG_";
    for (char c : slug) {
        if (c == '-') c = '_';
        variable += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    std::vector<HoudiniEnvMap> env{{{variable, HoudiniEnvValue{root}}}};
    // For the slug "my-tool2", "$QUARN_PACKAGE_ROOT/bin" becomes
    // "$HOUDINI_PACKAGE_PATH/my-tool2/bin".
    auto ok = append_runtime(env, *this, {{std::string(kPackageRoot), root}});
    if (!ok) return std::unexpected(ok.error().message());

    HoudiniNativePackage out;
    out.name = slug;
    out.hpath = root;
    out.enable = enable_of(*this);
    out.env = std::move(env);
    if (!dependencies.empty()) {
        std::vector<std::string> recommends;
        // Every dependency is recommended by slug alone, whatever its form and even when optional;
        // its version requirement is not carried over.
        for (const auto& [key, spec] : dependencies) recommends.emplace_back(slug_of(key));
        out.recommends = std::move(recommends);
    }
    out.hpackage.version = package.version;
    return std::pair{slug + ".json", std::move(out)};
}

}  // namespace quarn::package
