#include "commands/quarn/resolve_specs.hpp"

#include "commands/quarn/access.hpp"
#include "commands/quarn/project_pins.hpp"
#include "commands/quarn/run_registries.hpp"
#include "foundation/log/log.hpp"
#include "quarn/core/archive/fetch_manifest.hpp"

#include <fmt/format.h>

#include <variant>

namespace vo::commands::quarn {

namespace log = vo::foundation::log;
namespace core = ::quarn::core;

namespace {

constexpr std::string_view kResolveSpecsTarget = "vostrelle_desktop_lib::quarn::resolve";

// The package from the run's registries, installed into the store; the error
// is the message that follows the spec in the skip line.
std::expected<ResolvedPackage, std::string> fetch_one(PackageResolver& resolver, const RunRegistries& registries,
                                                      const std::string& spec) {
    auto parts = split_spec(spec);
    if (auto ready = registries.ready(); !ready) return std::unexpected(std::move(ready.error()));
    auto manifest = core::fetch_manifest::fetch_manifest(parts.name, parts.version, registries, *resolver.storage);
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

// A project's spec: its dev folder, else exactly the version the project's
// manifest pins for it, from the store or fetched; nothing for a spec the
// manifest leaves out.
std::expected<ResolvedPackage, std::string> resolve_pinned(PackageResolver& resolver, PackageRun& run,
                                                           const std::string& spec) {
    const auto parts = split_project_spec(spec);
    if (auto dev = resolver.find_dev(parts.name)) return std::move(*dev);
    const auto pin = run.pinner().pin(parts.name, parts.version);
    if (pin.left_out()) {
        return std::unexpected(
            fmt::format("Could not resolve package {}: {}", spec, left_out_package(parts.name, pin).why));
    }
    const auto pinned = fmt::format("{}@{}", parts.name, pin.version);
    if (auto local = resolver.find_local(pinned)) return std::move(*local);
    return fetch_one(resolver, run.registries(), pinned);
}

}  // namespace

std::expected<std::vector<ResolvedPackage>, model::AppError> resolve_specs(std::span<const std::string> specs,
                                                                           PackageRun& run) {
    log::debug(kResolveSpecsTarget, "Resolving {} package specs", specs.size());
    auto resolver = PackageResolver::create(run.project().id);
    if (!resolver) return std::unexpected(std::move(resolver.error()));
    std::vector<ResolvedPackage> out;
    for (const auto& spec : specs) {
        auto resolved = resolve_pinned(*resolver, run, spec);
        if (!resolved) {
            log::debug(kResolveSpecsTarget, "Skipping unresolvable package spec {}: {}", spec, resolved.error());
            continue;
        }
        out.push_back(std::move(*resolved));
    }
    return out;
}

std::expected<std::vector<ResolvedPackage>, model::AppError> resolve_specs(
    std::span<const std::string> specs, const std::optional<std::string>& target_id) {
    if (target_id) {
        // A project's packages are read as a launch of it would pin them now.
        if (auto run = package_run_for(*target_id)) return resolve_specs(specs, *run);
    }
    log::debug(kResolveSpecsTarget, "Resolving {} package specs", specs.size());
    auto resolver = PackageResolver::create(target_id);
    if (!resolver) return std::unexpected(std::move(resolver.error()));

    // This call is a run of its own: its specs ask the registries through one record.
    const RunRegistries registries(build_registry_set);
    std::vector<ResolvedPackage> out;
    for (const auto& spec : specs) {
        if (auto local = resolver->find_local(spec)) {
            out.push_back(std::move(*local));
            continue;
        }
        auto fetched = fetch_one(*resolver, registries, spec);
        if (!fetched) {
            log::debug(kResolveSpecsTarget, "Skipping unresolvable package spec {}: {}", spec, fetched.error());
            continue;
        }
        out.push_back(std::move(*fetched));
    }
    return out;
}

}  // namespace vo::commands::quarn
