#pragma once
// The package manager of one project folder: its paths, an archive fetcher,
// the signed-in user's token, and the shared configuration and store.
//
//   auto pm = ProjectManager::new_with_auth(root, storage, config, token);
//   if (!pm) return fail(fmt::format("Failed to initialize package manager: {}", pm.error().message()));
//   auto outcomes = pm->sync_dependencies();        // installs, then writes .quarn/packages
//   auto deps = pm->list_dependencies();            // read back from .quarn/packages
//   auto env = pm->resolve_package_env(extra);      // a package-env script's Python side
//
// A manager holds no mutable state: every operation reads the manifest, the
// lock file and the store from disk when it runs, so one manager can be used
// from several threads.

#include "quarn/config/config.hpp"
#include "quarn/core/archive/archive_fetcher.hpp"
#include "quarn/core/project/lock_file.hpp"
#include "quarn/core/project/project_error.hpp"
#include "quarn/core/registry/registry_set.hpp"
#include "quarn/core/store/store.hpp"
#include "quarn/package/manifest.hpp"

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarn::core {

// One entry of a project's packages folder.
struct ProjectDependency {
    std::string name;                           // "creator/slug", from the file's name
    std::optional<InstalledPackage> installed;  // the store's matching package, if any
};

// The Python side of a package folder's environment, for package-env scripts.
struct PackageRunEnv {
    std::vector<std::filesystem::path> python_paths;  // PYTHONPATH, in order
    std::optional<std::filesystem::path> venv_bin;
    std::optional<std::filesystem::path> venv;
};

// What installing one dependency did.
struct InstallOutcome {
    InstalledPackage installed;
    std::optional<std::string> checksum;  // tree hash, only when fetched in this sync
    std::optional<LockedSource> source;   // none for a registry dependency already installed
};

class ProjectManager {
public:
    [[nodiscard]] static std::expected<ProjectManager, ProjectError> new_with_auth(
        std::filesystem::path root, std::shared_ptr<const StorageManager> storage,
        std::shared_ptr<const config::Config> config, std::optional<std::string> auth_token);
    [[nodiscard]] static std::expected<ProjectManager, ProjectError> create(
        std::filesystem::path root, std::shared_ptr<const StorageManager> storage,
        std::shared_ptr<const config::Config> config) {
        return new_with_auth(std::move(root), std::move(storage), std::move(config), std::nullopt);
    }

    [[nodiscard]] const config::ProjectPaths& paths() const { return paths_; }
    [[nodiscard]] const std::filesystem::path& root() const { return root_; }
    [[nodiscard]] const ArchiveFetcher& fetcher() const { return fetcher_; }
    [[nodiscard]] const std::optional<std::string>& auth_token() const { return auth_token_; }
    [[nodiscard]] const config::Config& config() const { return *config_; }

    // The registry that may see the token: registries on another origin (a
    // project's own [[registries]] entries, say) are asked without it.
    void set_product_registry_url(std::string url) { product_registry_url_ = std::move(url); }
    [[nodiscard]] const std::shared_ptr<const StorageManager>& storage() const { return storage_; }

    // None when the project has no quarn.toml (or its metadata cannot be read).
    [[nodiscard]] std::expected<std::optional<package::PackageManifest>, ProjectError> load_project_manifest() const;

    // True when `name` is the package's "creator/slug" or its slug alone.
    [[nodiscard]] static bool matches_spec_name(const InstalledPackage& pkg, std::string_view name);

    // The packages folder's files read back as package paths, each with the
    // installed package of that path at the version quarn.toml pins; the first
    // installed one of that path only when it pins none. quarn.lock is not
    // read. File-system order, not sorted.
    [[nodiscard]] std::expected<std::vector<ProjectDependency>, ProjectError> list_dependencies() const;

    // The installed packages that quarn.lock names (the lock file is the whole
    // closure). Empty without reading the lock file when `manifest` has no
    // dependencies.
    [[nodiscard]] std::expected<std::vector<InstalledPackage>, ProjectError> installed_dependency_closure(
        const package::PackageManifest& manifest) const;

    // Installs every dependency (one task each, all at once; the first failure
    // cancels the rest), resolves the packages' Python requirements, then
    // writes the packages folder. Outcomes are in completion order. A
    // registry dependency not yet installed is looked up in `registries`
    // when given (a run's own memory of the registries, shared by its tasks),
    // else in a set built from the manifest's registries or the configured ones.
    [[nodiscard]] std::expected<std::vector<std::pair<std::string, InstallOutcome>>, ProjectError> sync_dependencies(
        const RegistryLookup* registries = nullptr) const;

    // The folder's own "python" folders (the project's, then each locked
    // package's) and a shared venv of their Python requirements plus
    // `extra_requirements`; no venv when nothing needs pinning. Blocks (uv).
    [[nodiscard]] std::expected<PackageRunEnv, ProjectError> resolve_package_env(
        std::span<const std::string> extra_requirements) const;

private:
    ProjectManager(std::filesystem::path root, config::ProjectPaths paths, ArchiveFetcher fetcher,
                   std::optional<std::string> auth_token, std::shared_ptr<const config::Config> config,
                   std::shared_ptr<const StorageManager> storage)
        : root_(std::move(root)),
          paths_(std::move(paths)),
          fetcher_(std::move(fetcher)),
          auth_token_(std::move(auth_token)),
          config_(std::move(config)),
          storage_(std::move(storage)) {}

    std::filesystem::path root_;
    config::ProjectPaths paths_;
    ArchiveFetcher fetcher_;
    std::optional<std::string> auth_token_;
    std::shared_ptr<const config::Config> config_;
    std::shared_ptr<const StorageManager> storage_;
    std::string product_registry_url_;
};

}  // namespace quarn::core
