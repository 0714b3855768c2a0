/*
 * Looks package specs up on this machine, trying a linked dev folder before the content store.
 * `create` opens the store and reads the target's dev links; `find_local` then splits the spec and
 * either goes straight to the folder of an exact version or picks the highest installed one from a
 * list loaded on first need. Store packages leave through `from_cas`, which repairs their file
 * modes, while dev folders are returned untouched. A lookup that finds nothing gives none, and
 * `not_installed_error` words that for the user.
 */
#include "commands/quarn/resolver.hpp"

#include "commands/quarn/access.hpp"
#include "db/package_links.hpp"
#include "foundation/log/log.hpp"
#include "foundation/text/utf8.hpp"
#include "quarn/core/project/project_manager.hpp"
#include "quarn/core/store/exec_mode.hpp"
#include "quarn/package/read_manifest.hpp"
#include "quarn/package/semver.hpp"

#include <fmt/format.h>

namespace vo::commands::quarn {

namespace log = vo::foundation::log;
namespace core = ::quarn::core;
namespace fs = std::filesystem;

namespace {
constexpr std::string_view kResolverTarget = "vostrelle_desktop_lib::quarn::resolver";

// "acme/tools" gives "tools", and a name without a slash is returned whole. The result points into
// the caller's text and must not outlive it.
std::string_view slug_of(std::string_view name) {
    const auto slash = name.rfind('/');
    return slash == std::string_view::npos ? name : name.substr(slash + 1);
}
}  // namespace

SpecParts split_spec(std::string_view spec) {
    const auto at = spec.rfind('@');
    if (at == std::string_view::npos || at == 0) return {std::string(spec), std::nullopt};
    SpecParts parts{std::string(spec.substr(0, at)), std::nullopt};
    if (at + 1 < spec.size()) parts.version = std::string(spec.substr(at + 1));
    return parts;
}

std::string ResolvedPackage::root_str() const { return foundation::utf8::from_lossy(root.native()); }

std::expected<PackageResolver, model::AppError> PackageResolver::create(const std::optional<std::string>& target_id) {
    auto handles = quarn::storage();
    if (!handles) return std::unexpected(std::move(handles.error()));
    PackageResolver resolver;
    resolver.storage = std::move(handles->second);
    if (target_id) {
        if (auto conn = db::open_connection()) {
            if (auto rows = db::dev_packages::db_list_dev_packages(*conn, *target_id)) {
                // `emplace` keeps the first row when two carry the same name.
                for (auto& row : *rows) resolver.dev_paths.emplace(std::move(row.name), std::move(row.path));
            }
        }
    }
    return resolver;
}

// The repair's result is dropped, so a package whose modes could not be repaired is still
// returned. The name is copied out before the manifest is moved into the result.
ResolvedPackage PackageResolver::from_cas(fs::path root, ::quarn::package::PackageManifest manifest) {
    (void)core::exec_mode::ensure_repaired(root);
    std::string name = manifest.package.path.str();
    return ResolvedPackage{std::move(name), std::move(root), std::move(manifest), false};
}

std::vector<core::InstalledPackage> list_installed_packages(const core::StorageManager& storage) {
    auto listed = storage.list_installed();
    if (listed) return std::move(*listed);
    log::warn(kResolverTarget, "Failed to list installed packages: {}", listed.error().message());
    return {};
}

// The result points into `installed`, so it is valid only until that list changes; `fetch_one`
// appends to a resolver's list. An empty `keep` accepts every version.
const core::InstalledPackage* highest_installed(const std::vector<core::InstalledPackage>& installed,
                                                std::string_view name,
                                                const std::function<bool(const core::InstalledPackage&)>& keep) {
    const core::InstalledPackage* best = nullptr;
    for (const auto& pkg : installed) {
        if (!core::ProjectManager::matches_spec_name(pkg, name) || (keep && !keep(pkg))) continue;
        // Of equal versions the later listed wins.
        if (best == nullptr || ::quarn::package::compare_version_texts(pkg.version, best->version) >= 0) best = &pkg;
    }
    return best;
}

const std::vector<core::InstalledPackage>& PackageResolver::installed_list() {
    // A failed listing is stored as an empty list too, so this resolver does not try again.
    // Packages installed later are seen only if they are added to `installed`.
    if (!installed) installed = list_installed_packages(*storage);
    return *installed;
}

std::optional<ResolvedPackage> PackageResolver::find_dev(std::string_view name) const {
    // The name must equal the linked one exactly: a link stored as "acme/tools" is not found by
    // "tools", although the store lookup would accept the bare slug.
    const auto dev = dev_paths.find(name);
    if (dev == dev_paths.end()) return std::nullopt;
    const fs::path manifest_path = fs::path(dev->second) / "quarn.toml";
    auto manifest = ::quarn::package::PackageManifest::from_path(manifest_path);
    if (!manifest) {
        log::debug(kResolverTarget, "Failed to load dev manifest at {}: {}", manifest_path.string(),
                   manifest.error().message());
        // With none returned here, `find_local` goes on to the store, so a dev folder with an
        // unreadable manifest does not block an installed version.
        return std::nullopt;
    }
    std::string package_name = manifest->package.path.str();
    return ResolvedPackage{std::move(package_name), fs::path(dev->second), std::move(*manifest), true};
}

std::optional<ResolvedPackage> PackageResolver::find_local(std::string_view spec) {
    const auto parts = split_spec(spec);
    if (auto dev = find_dev(parts.name)) return dev;

    if (parts.version) {
        auto stored = stored_version(*storage, parts.name, *parts.version);
        // No other version stands in for a missing exact one, and the installed list is not
        // consulted.
        if (!stored) return std::nullopt;
        return from_cas(std::move(stored->root), std::move(stored->manifest));
    }

    const auto* best = highest_installed(installed_list(), parts.name);
    if (best == nullptr) return std::nullopt;
    // Path and manifest are copied, not moved, because the list stays in use for later lookups.
    return from_cas(best->path, best->manifest);
}

std::optional<StoredVersion> stored_version(const core::StorageManager& storage, std::string_view name,
                                            std::string_view version) {
    // The store keys installs by the bare slug; the creator is not compared.
    // A version such as "1.0.0/../../x" must never name a folder outside the
    // store: its manifest would be trusted and its modes repaired.
    auto dir = storage.checked_package_path(slug_of(name), version);
    if (!dir) {
        log::warn(kResolverTarget, "Package spec {}@{} names no folder of the store: {}", name, version,
                  dir.error().message());
        return std::nullopt;
    }
    auto manifest = ::quarn::package::manifest::read_manifest(*dir);
    // Reading the manifest doubles as the test for being installed: a missing folder and an
    // unreadable manifest both give none.
    if (!manifest) return std::nullopt;
    return StoredVersion{std::move(*dir), std::move(*manifest)};
}

model::AppError not_installed_error(std::string_view spec) {
    const auto at = spec.rfind('@');
    std::string message;
    // Follows the cases of `split_spec`, so "acme/tools@" is reported as "Package acme/tools is
    // not installed", without the trailing "@".
    if (at == std::string_view::npos || at == 0) {
        message = fmt::format("Package {} is not installed", spec);
    } else if (at + 1 == spec.size()) {
        message = fmt::format("Package {} is not installed", spec.substr(0, at));
    } else {
        message = fmt::format("Package {}@{} is not installed", spec.substr(0, at), spec.substr(at + 1));
    }
    return model::AppError(model::ErrorCode::PackageError, std::move(message));
}

}  // namespace vo::commands::quarn
