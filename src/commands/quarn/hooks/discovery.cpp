/*
 * Turns the runtime tables of package manifests into a flat list of environment variables, and
 * collects the hook names beside them for the project form. Both public entry points resolve the
 * specs first and return a resolution error unchanged, so a caller gets no partial list.
 * push_manifest_env_vars then appends one package at a time to a shared output vector, which keeps
 * the order of the resolved packages.
 */
#include "commands/quarn/hooks/discovery.hpp"

#include "commands/quarn/hooks/hooks.hpp"
#include "commands/quarn/resolve_specs.hpp"
#include "foundation/log/log.hpp"

#include <fmt/format.h>

namespace vo::commands::quarn {

namespace {

using ::quarn::package::InstallSource;

constexpr std::string_view kHookDiscoveryTarget = "vostrelle_desktop_lib::commands::quarn";
constexpr std::string_view kRootVar = "$QUARN_PACKAGE_ROOT";

// Expects a non-empty `from`. The search resumes after the inserted text, so a replacement that
// itself contains `from` is not expanded again. With root "/p", "$QUARN_PACKAGE_ROOT/a" becomes
// "/p/a" and the search goes on at index 2.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The first branch that holds on every host and for this install source.
const std::string* flat_branch(const std::vector<::quarn::package::EnvValueBranch>& branches, bool is_dev) {
    for (const auto& branch : branches) {
        const auto& when = branch.when;
        if (when.houdini || when.os || when.python) continue;
        // A branch without an install source fits both kinds of install, so its place in the list
        // matters: put first, it hides a later Dev branch.
        if (when.install_source && (*when.install_source == InstallSource::Dev) != is_dev) continue;
        // The pointer reaches into the manifest's own branch list and is valid only as long as
        // that list.
        return &branch.set;
    }
    return nullptr;
}

}  // namespace

void push_manifest_env_vars(const ::quarn::package::PackageManifest& manifest, std::string_view root,
                            SubstituteRoot substitute, bool is_dev, std::vector<PackageEnvVar>& out) {
    const std::string package_name = manifest.package.path.str();
    for (const auto& [key, entry] : manifest.runtime) {
        const std::string method(::quarn::package::env_method_name(entry.method));
        // An entry without a value is a placeholder for the project to fill, so it is reported as
        // required with empty text.
        if (!entry.value) {
            out.push_back({key, method, "", package_name, true});
            continue;
        }
        const std::string* value = entry.value->plain();
        if (!value) {
            const auto* branches = entry.value->branches();
            value = branches ? flat_branch(*branches, is_dev) : nullptr;
            if (!value) {
                foundation::log::debug(
                    kHookDiscoveryTarget,
                    "Skipping conditional env var '{}' from package '{}' — no flat install-source branch for is_dev={}",
                    key, package_name, is_dev);
                continue;
            }
        }
        std::string text = substitute == SubstituteRoot::Yes ? replace_all(*value, kRootVar, root) : *value;
        out.push_back({key, method, std::move(text), package_name, entry.required});
    }
}

namespace {

std::vector<PackageEnvVar> env_vars_of(const std::vector<ResolvedPackage>& resolved, SubstituteRoot substitute) {
    std::vector<PackageEnvVar> vars;
    for (const auto& package : resolved)
        push_manifest_env_vars(package.manifest, package.root_str(), substitute, package.is_dev, vars);
    foundation::log::debug(kHookDiscoveryTarget, "Found {} package env vars", vars.size());
    return vars;
}

}  // namespace

std::expected<std::vector<PackageEnvVar>, model::AppError> collect_env_vars_for_specs(
    const std::vector<std::string>& specs, PackageRun& run, SubstituteRoot substitute) {
    auto resolved = resolve_specs(specs, run);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    return env_vars_of(*resolved, substitute);
}

std::expected<PackageDiscovery, model::AppError> quarn_discover_packages(const std::vector<std::string>& specs,
                                                                         const std::optional<std::string>& target_id) {
    auto resolved = resolve_specs(specs, target_id);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    PackageDiscovery found;
    for (const auto& package : *resolved) {
        push_manifest_env_vars(package.manifest, package.root_str(), SubstituteRoot::No, package.is_dev,
                               found.env_vars);
        // Hooks are keyed by package name, so a second package of the same name replaces the first
        // one's list, while the variables of both stay in env_vars.
        if (auto declared = hooks::declared_hooks(package.manifest); !declared.empty())
            found.hooks.insert_or_assign(package.name, std::move(declared));
    }
    return found;
}

}  // namespace vo::commands::quarn
