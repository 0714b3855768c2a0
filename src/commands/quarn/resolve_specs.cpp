#include "commands/quarn/resolve_specs.hpp"

#include "commands/quarn/access.hpp"
#include "foundation/log/log.hpp"
#include "quarn/core/archive/fetch_manifest.hpp"

#include <fmt/format.h>

namespace vo::commands::quarn {

namespace log = vo::foundation::log;
namespace core = ::quarn::core;

namespace {

constexpr std::string_view kResolveSpecsTarget = "vostrelle_desktop_lib::quarn::resolve";

// The package from the registries, installed into the store; the error is
// the message that follows the spec in the skip line.
std::expected<ResolvedPackage, std::string> fetch_one(PackageResolver& resolver, const std::string& spec) {
    auto parts = split_spec(spec);
    if (!resolver.registry_set) {
        auto set = build_registry_set();
        if (!set) return std::unexpected(std::move(set.error()));
        resolver.registry_set = std::move(*set);
    }
    auto manifest =
        core::fetch_manifest::fetch_manifest(parts.name, parts.version, *resolver.registry_set, *resolver.storage);
    if (!manifest) {
        return std::unexpected(fmt::format("Could not resolve package {}: {}", spec, manifest.error().message()));
    }
    // The manifest found in the store names its own version, which is not
    // bound to the folder it was read from.
    auto checked = resolver.storage->checked_package_path(manifest->package.slug(), manifest->package.version);
    if (!checked)
        return std::unexpected(
            fmt::format("Could not resolve package {}: storage error: {}", spec, checked.error().message()));
    auto root = std::move(*checked);
    if (resolver.installed) {
        // Later versionless specs of this call find what was just installed.
        resolver.installed->push_back(core::InstalledPackage{manifest->package.version, *manifest, root, false});
    }
    std::string name = manifest->package.path.str();
    return ResolvedPackage{std::move(name), std::move(root), std::move(*manifest), false};
}

}  // namespace

std::expected<std::vector<ResolvedPackage>, model::AppError> resolve_specs(
    std::span<const std::string> specs, const std::optional<std::string>& target_id) {
    log::debug(kResolveSpecsTarget, "Resolving {} package specs", specs.size());
    auto resolver = PackageResolver::create(target_id);
    if (!resolver) return std::unexpected(std::move(resolver.error()));

    std::vector<ResolvedPackage> out;
    for (const auto& spec : specs) {
        if (auto local = resolver->find_local(spec)) {
            out.push_back(std::move(*local));
            continue;
        }
        auto fetched = fetch_one(*resolver, spec);
        if (!fetched) {
            log::debug(kResolveSpecsTarget, "Skipping unresolvable package spec {}: {}", spec, fetched.error());
            continue;
        }
        out.push_back(std::move(*fetched));
    }
    return out;
}

}  // namespace vo::commands::quarn
