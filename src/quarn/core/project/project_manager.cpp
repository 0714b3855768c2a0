#include "quarn/core/project/project_manager.hpp"

#include "foundation/log/log.hpp"
#include "foundation/text/utf8.hpp"
#include "quarn/core/project/project_houdini_packages.hpp"

#include <fmt/format.h>

#include <system_error>
#include <variant>

namespace quarn::core {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kProjectManagerTarget = "quarn_core::project";

// A dependency key names a package by its whole path or by its slug alone.
bool names_package(std::string_view key, const package::PackagePath& path) {
    return key == path.str() || key == path.slug();
}

// The version of `path` the project's manifest pins: the sync installs exactly that text. None
// when it names no version, as for a linked folder. With several versions in the store,
// attaching any other would run another version's scripts and hooks than the one Houdini loads.
// The lock file is not asked: the application never writes one, and one left by another tool
// may name another version.
std::optional<std::string> pinned_version(
    const std::expected<std::optional<package::PackageManifest>, ProjectError>& manifest,
    const package::PackagePath& path) {
    if (!manifest || !*manifest) return std::nullopt;
    for (const auto& [key, spec] : (*manifest)->dependencies) {
        if (!names_package(key, path)) continue;
        if (const auto* registry = std::get_if<package::DependencySpec::Registry>(&spec.value))
            return registry->version;
        if (const auto* url = std::get_if<package::DependencySpec::Url>(&spec.value)) return url->version;
        return std::nullopt;
    }
    return std::nullopt;
}
}  // namespace

std::expected<ProjectManager, ProjectError> ProjectManager::new_with_auth(fs::path root,
                                                                          std::shared_ptr<const StorageManager> storage,
                                                                          std::shared_ptr<const config::Config> config,
                                                                          std::optional<std::string> auth_token) {
    auto paths = config::Config::project_paths(root);
    const auto& home = config->storage.home_dir;
    auto fetcher = ArchiveFetcher::create(home / "cache", home / "fetch");
    if (!fetcher) return std::unexpected(ProjectError::from_fetch(std::move(fetcher.error())));
    if (auto made = paths.ensure_directories(); !made) {
        return std::unexpected(ProjectError::from_io(
            package::IoOp::wrap("create project packages directory", paths.packages_dir, made.error())));
    }
    vo::foundation::log::info(kProjectManagerTarget, "Ensured project directories exist");
    return ProjectManager(std::move(root), std::move(paths), std::move(*fetcher), std::move(auth_token),
                          std::move(config), std::move(storage));
}

std::expected<std::optional<package::PackageManifest>, ProjectError> ProjectManager::load_project_manifest() const {
    auto manifest = package::PackageManifest::from_path(paths_.manifest_file);
    if (manifest) return std::optional(std::move(*manifest));
    if (manifest.error().kind == package::ManifestLoadError::Kind::NotFound) return std::nullopt;
    return std::unexpected(ProjectError::from_manifest(std::move(manifest.error())));
}

bool ProjectManager::matches_spec_name(const InstalledPackage& pkg, std::string_view name) {
    return names_package(name, pkg.manifest.package.path);
}

std::expected<std::vector<ProjectDependency>, ProjectError> ProjectManager::list_dependencies() const {
    std::error_code ec;
    if (!fs::exists(fs::status(paths_.packages_dir, ec))) return std::vector<ProjectDependency>{};
    fs::directory_iterator it(paths_.packages_dir, ec);
    if (ec) {
        return std::unexpected(
            ProjectError::from_io(package::IoOp::wrap("read project packages directory", paths_.packages_dir, ec)));
    }
    auto installed = storage_->list_installed();
    if (!installed) return std::unexpected(ProjectError::from_storage(std::move(installed.error())));
    // A missing or unreadable manifest makes the lookup know less, not fail.
    const auto manifest = load_project_manifest();

    std::vector<ProjectDependency> out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().native();
        if (!vo::foundation::utf8::is_valid(name) || name == houdini_emit::kOverridesFileName ||
            !name.ends_with(".json")) {
            continue;
        }
        auto path = package::PackagePath::from_file_stem(std::string_view(name).substr(0, name.size() - 5));
        if (!path) continue;
        ProjectDependency dep{path->str(), std::nullopt};
        const auto wanted = pinned_version(manifest, *path);
        for (const auto& pkg : *installed) {
            if (pkg.manifest.package.path == *path && (!wanted || pkg.version == *wanted)) {
                dep.installed = pkg;
                break;
            }
        }
        out.push_back(std::move(dep));
    }
    return out;
}

std::expected<std::vector<InstalledPackage>, ProjectError> ProjectManager::installed_dependency_closure(
    const package::PackageManifest& manifest) const {
    if (manifest.dependencies.empty()) return std::vector<InstalledPackage>{};
    auto lock = LockFile::load(paths_.lock_file);
    if (!lock) {
        return std::unexpected(ProjectError::env_not_ready(
            fmt::format("Could not read {} ({}). Run 'quarn install' to resolve and lock this project's dependencies "
                        "before running a package-env script.",
                        paths_.lock_file.string(), lock.error().message())));
    }
    auto installed = storage_->list_installed();
    if (!installed) return std::unexpected(ProjectError::from_storage(std::move(installed.error())));

    std::vector<InstalledPackage> out;
    for (const auto& [name, locked] : lock->dependencies) {
        const InstalledPackage* found = nullptr;
        for (const auto& pkg : *installed) {
            if (matches_spec_name(pkg, name) && pkg.version == locked.version) {
                found = &pkg;
                break;
            }
        }
        if (!found) {
            return std::unexpected(ProjectError::env_not_ready(
                fmt::format("Dependency {}@{} is locked but not installed. Run 'quarn install' to populate the "
                            "package environment.",
                            name, locked.version)));
        }
        out.push_back(*found);
    }
    return out;
}

}  // namespace quarn::core
