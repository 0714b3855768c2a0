#pragma once
// Where on disk a package spec ("creator/slug", "slug", either with
// "@version") lives: first among the dev-package folders the user linked to
// one project or team project, then in the content store. Asks no registry.
//
//   auto resolver = PackageResolver::create(target_id);
//   if (auto found = resolver->find_local("acme/tools@1.2.0")) use(found->root);
//   else return std::unexpected(not_installed_error("acme/tools@1.2.0"));
//
// A resolver serves one operation on one task and is then dropped.

#include "model/app_error.hpp"
#include "quarn/core/store/store.hpp"
#include "quarn/package/manifest.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vo::commands::quarn {

// A spec split at its last "@" (unless that is its first character); an
// empty version counts as none.
struct SpecParts {
    std::string name;
    std::optional<std::string> version;
};
[[nodiscard]] SpecParts split_spec(std::string_view spec);

struct ResolvedPackage {
    std::string name;  // the manifest's "creator/slug"
    std::filesystem::path root;
    ::quarn::package::PackageManifest manifest;
    bool is_dev = false;

    // The root as text, invalid UTF-8 replaced.
    [[nodiscard]] std::string root_str() const;
};

class PackageResolver {
public:
    // Opens the content store; with a target, also reads its dev-package links
    // (a database failure just means none).
    [[nodiscard]] static std::expected<PackageResolver, model::AppError> create(
        const std::optional<std::string>& target_id);

    // Never fails: "not found" is none.
    [[nodiscard]] std::optional<ResolvedPackage> find_local(std::string_view spec);
    // The linked dev folder of the name, whatever version is asked for.
    [[nodiscard]] std::optional<ResolvedPackage> find_dev(std::string_view name) const;
    // The store's packages, listed on first need (a failed listing is logged and counts as none).
    const std::vector<::quarn::core::InstalledPackage>& installed_list();

    // A store package, its executable bits repaired once.
    [[nodiscard]] static ResolvedPackage from_cas(std::filesystem::path root,
                                                  ::quarn::package::PackageManifest manifest);

    std::shared_ptr<const ::quarn::core::StorageManager> storage;
    std::map<std::string, std::string, std::less<>> dev_paths;
    std::optional<std::vector<::quarn::core::InstalledPackage>> installed;  // loaded on first versionless lookup
};

// The store's folder of `name` at exactly `version` (keyed by the bare slug)
// with its manifest, when the store holds it.
struct StoredVersion {
    std::filesystem::path root;
    ::quarn::package::PackageManifest manifest;
};
[[nodiscard]] std::optional<StoredVersion> stored_version(const ::quarn::core::StorageManager& storage,
                                                          std::string_view name, std::string_view version);

// The store's packages; a failed listing is logged and counts as none.
[[nodiscard]] std::vector<::quarn::core::InstalledPackage> list_installed_packages(
    const ::quarn::core::StorageManager& storage);

// The highest installed version that `name` ("creator/slug" or the bare slug)
// names and `keep` accepts; of equal versions the later listed. None when no
// version qualifies.
[[nodiscard]] const ::quarn::core::InstalledPackage* highest_installed(
    const std::vector<::quarn::core::InstalledPackage>& installed, std::string_view name,
    const std::function<bool(const ::quarn::core::InstalledPackage&)>& keep = {});

// package_error "Package {name}@{version} is not installed" (or without "@…").
[[nodiscard]] model::AppError not_installed_error(std::string_view spec);

}  // namespace vo::commands::quarn
