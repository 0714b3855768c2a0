// The environment a package-env script runs in: the project folder is the
// package, its quarn.lock names the closure, and every package of the closure
// must already be installed.

#include "foundation/log/log.hpp"
#include "quarn/core/project/project_manager.hpp"
#include "quarn/core/python/collection.hpp"
#include "quarn/core/python/resolver.hpp"
#include "quarn/core/python/uv.hpp"
#include "quarn/core/python/venv.hpp"
#include "quarn/package/path_util.hpp"

#include <fmt/format.h>

namespace quarn::core {

namespace fs = std::filesystem;
using package::path_util::display;

std::expected<PackageRunEnv, ProjectError> ProjectManager::resolve_package_env(
    std::span<const std::string> extra_requirements) const {
    auto loaded = load_project_manifest();
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    if (!*loaded) {
        return std::unexpected(ProjectError::env_not_ready(
            fmt::format("No quarn.toml found at {} — a package environment needs a project manifest.",
                        display(paths_.manifest_file))));
    }
    // A reference into `loaded`, so `loaded` has to outlive each use of the manifest below.
    const auto& manifest = **loaded;
    const fs::path folder = paths_.manifest_file.parent_path();
    if (folder.empty()) {
        return std::unexpected(ProjectError::env_not_ready(
            fmt::format("Manifest path {} has no parent directory", display(paths_.manifest_file))));
    }
    auto closure = installed_dependency_closure(manifest);
    if (!closure) return std::unexpected(std::move(closure.error()));

    PackageRunEnv out;
    auto add_python_folder = [&](const fs::path& dir) {
        std::error_code ec;
        // The error_code overload turns a missing or unreadable folder into a plain false, so a
        // package without a "python" folder is skipped instead of throwing.
        if (fs::is_directory(dir / "python", ec)) out.python_paths.push_back(dir / "python");
    };
    // The project goes first because Python searches PYTHONPATH in order: a module in its folder
    // wins over one of the same name in a dependency.
    add_python_folder(folder);
    for (const auto& p : *closure) add_python_folder(p.path);

    // The project's own manifest is collected too, so its Python requirements reach the
    // environment. The sync step in resolve_python_deps passes only the dependencies' manifests.
    std::vector<package::PackageManifest> manifests{manifest};
    for (const auto& p : *closure) manifests.push_back(p.manifest);
    // Kept in a local because the string_view passed to the collection borrows from it.
    const auto houdini_min = manifest.compat.houdini_min();

    auto python_failure = [](const python::PythonError& error) {
        return std::unexpected(ProjectError::python_resolution(error.chain()));
    };
    if (auto ok = python::initialize(); !ok) return python_failure(ok.error());
    auto deps = python::collection::collect_python_dependencies(
        std::span<const package::PackageManifest>(manifests),
        houdini_min ? std::optional<std::string_view>(*houdini_min) : std::nullopt);
    if (!deps) return python_failure(deps.error());
    auto pinned = python::resolver::resolve_combined(*deps, extra_requirements);
    if (!pinned) return python_failure(pinned.error());
    // With nothing pinned, the result still carries the "python" folders found above, while `venv`
    // and `venv_bin` stay empty.
    if (!*pinned || (*pinned)->packages.empty()) return out;

    auto venvs = python::VenvManager::make();
    if (!venvs) return python_failure(venvs.error());
    // Only closure packages that declare Python dependencies are passed as users; the project is
    // not among them, even when its own requirements shaped the pinned set.
    std::vector<std::string> users;
    for (const auto& p : *closure) {
        if (!p.manifest.python_dependencies.empty()) users.push_back(p.venv_ref());
    }
    auto venv = venvs->ensure_virtual_environment_for(**pinned, users);
    if (!venv) return python_failure(venv.error());
    // Appended last, so the packages' own "python" folders are searched before the venv's
    // installed modules.
    out.python_paths.push_back(venvs->get_python_site_packages_path(*venv, (*pinned)->python_version));
    out.venv_bin = python::venv_layout::bin_dir(*venv);
    out.venv = *venv;
    return out;
}

}  // namespace quarn::core
