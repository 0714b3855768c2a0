/*
 * Turns the UI's JSON choice of a package into a variant, and that variant into a text key or the
 * package's folder and manifest. The functions that take a source test for Path and treat anything
 * else as Installed, so a third alternative would make their std::get throw until they get a
 * branch for it. The type description at the end repeats the tags and field names by hand: a
 * change to the JSON shape has to be made in the reader, the writer and the description together.
 */
#include "commands/quarn/hooks/source.hpp"

#include "commands/quarn/manifest_errors.hpp"
#include "commands/quarn/resolver.hpp"
#include "quarn/package/read_manifest.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vo::commands::quarn {

namespace json = foundation::json;

json::Result<void> read_json(const json::Value& v, PackageScriptsSource& out) {
    std::string type;
    if (!v.is_object()) return std::unexpected(json::invalid_type(v, "internally tagged enum PackageScriptsSource"));
    const json::Value* tag = v.find("type");
    if (!tag) return std::unexpected(json::custom(v, "missing field `type`"));
    // The numbers matter only inside this function: 0 enters the Path branch, 1 falls through to
    // Installed.
    auto variant = json::read_variant<int>(*tag, {{"path", 0}, {"installed", 1}});
    if (!variant) return std::unexpected(std::move(variant.error()));
    if (*variant == 0) {
        // Fields are read into a local and moved over last, so a failed read leaves `out` as it
        // was.
        PackageScriptsSource::Path path;
        auto r = json::read_struct(v, "variant PackageScriptsSource::Path", {json::field("path", path.path)});
        if (!r) return r;
        out.value = std::move(path);
        return {};
    }
    PackageScriptsSource::Installed installed;
    auto r = json::read_struct(v, "variant PackageScriptsSource::Installed",
                               {json::field("name", installed.name), json::field("version", installed.version)});
    if (!r) return r;
    out.value = std::move(installed);
    return {};
}

void to_json(nlohmann::json& out, const PackageScriptsSource& source) {
    if (const auto* path = std::get_if<PackageScriptsSource::Path>(&source.value)) {
        out = nlohmann::json{{"type", "path"}, {"path", path->path}};
        return;
    }
    const auto& installed = std::get<PackageScriptsSource::Installed>(source.value);
    out = nlohmann::json{{"type", "installed"}, {"name", installed.name}, {"version", installed.version}};
}

// Nothing is normalised: "/x" and "/x/" give two keys, "path:/x" and "path:/x/", though they name
// one folder. Code that matches runs by key needs the same spelling each time.
std::string source_key(const PackageScriptsSource& source) {
    if (const auto* path = std::get_if<PackageScriptsSource::Path>(&source.value)) return "path:" + path->path;
    const auto& installed = std::get<PackageScriptsSource::Installed>(source.value);
    return fmt::format("inst:{}@{}", installed.name, installed.version);
}

std::expected<SourcePackage, model::AppError> resolve_source(const PackageScriptsSource& source) {
    if (const auto* path = std::get_if<PackageScriptsSource::Path>(&source.value)) {
        const std::filesystem::path root = path->path;
        auto manifest = ::quarn::package::manifest::read_manifest(root);
        if (!manifest) return std::unexpected(manifest_app_error(manifest.error()));
        return SourcePackage{root, std::move(*manifest)};
    }
    const auto& installed = std::get<PackageScriptsSource::Installed>(source.value);
    auto resolver = PackageResolver::create(std::nullopt);
    if (!resolver) return std::unexpected(std::move(resolver.error()));
    // An empty version leaves the "@" at the end, as in "acme/tools@".
    const std::string spec = fmt::format("{}@{}", installed.name, installed.version);
    auto found = resolver->find_local(spec);
    if (!found) return std::unexpected(not_installed_error(spec));
    return SourcePackage{std::move(found->root), std::move(found->manifest)};
}

}  // namespace vo::commands::quarn

namespace vo::commands::table {

NamedType NamedTypeOf<quarn::PackageScriptsSource>::describe(TypeCollection& types) {
    using TK = TypeDesc::Kind;
    auto text = [] { return TypeDesc::of(TK::String); };
    types.add(
        NamedType{"PackageScriptsSourcePath",
                  {FieldDesc{"type", TypeDesc::literal("path"), false, false}, FieldDesc{"path", text(), false, false}},
                  {},
                  false,
                  {}});
    types.add(NamedType{"PackageScriptsSourceInstalled",
                        {FieldDesc{"type", TypeDesc::literal("installed"), false, false},
                         FieldDesc{"name", text(), false, false}, FieldDesc{"version", text(), false, false}},
                        {},
                        false,
                        {}});
    // These two names tie the union to the types added above and must match them exactly; "type"
    // is the field that tells them apart.
    return NamedType{
        "PackageScriptsSource", {}, {"PackageScriptsSourcePath", "PackageScriptsSourceInstalled"}, false, "type"};
}

}  // namespace vo::commands::table
