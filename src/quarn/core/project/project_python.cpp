/*
 * Turns the Python requirements of a sync's installed packages into one shared virtual environment
 * and returns its site-packages folder as text. The steps run in a fixed order: uv is initialized,
 * the requirements are collected, resolved to pinned packages, and then a venv is ensured for that
 * result. The project manager is used only to read the project's Houdini minimum. A failing step
 * ends the function, and Python errors are flattened into a ProjectError through their cause
 * chain.
 */
#include "quarn/core/project/project_python.hpp"

#include "foundation/log/log.hpp"
#include "quarn/core/project/project_manager.hpp"
#include "quarn/core/python/collection.hpp"
#include "quarn/core/python/resolver.hpp"
#include "quarn/core/python/uv.hpp"
#include "quarn/core/python/venv.hpp"

namespace quarn::core {

namespace {
constexpr std::string_view kProjectPythonTarget = "quarn_core::project";

ProjectError python_error(const python::PythonError& error) { return ProjectError::python_resolution(error.chain()); }
}  // namespace

std::expected<std::optional<std::string>, ProjectError> resolve_python_deps(
    const ProjectManager& manager, const std::vector<InstalledPackage>& packages) {
    // Checked before python::initialize, so a project whose packages need no Python never depends
    // on uv being available.
    bool any = false;
    for (const auto& pkg : packages) any = any || !pkg.manifest.python_dependencies.empty();
    if (!any) return std::nullopt;

    vo::foundation::log::info(kProjectPythonTarget, "Resolving Python pip dependencies");
    if (auto ok = python::initialize(); !ok) return std::unexpected(python_error(ok.error()));

    // Only the listed packages contribute requirements; the project's manifest, loaded next,
    // supplies nothing but the Houdini minimum.
    std::vector<package::PackageManifest> manifests;
    manifests.reserve(packages.size());
    for (const auto& pkg : packages) manifests.push_back(pkg.manifest);

    // Read again: the project's Houdini minimum picks the Python version.
    auto project = manager.load_project_manifest();
    if (!project) return std::unexpected(std::move(project.error()));
    std::optional<std::string> houdini_min;
    if (*project) houdini_min = (*project)->compat.houdini_min();

    auto collected = python::collection::collect_python_dependencies(
        std::span<const package::PackageManifest>(manifests),
        houdini_min ? std::optional<std::string_view>(*houdini_min) : std::nullopt);
    if (!collected) return std::unexpected(python_error(collected.error()));
    // Tests the collected set as well as the manifests' own lists; when it is empty, the function
    // returns before a venv is made.
    if (collected->dependencies.empty()) return std::nullopt;
    vo::foundation::log::info(kProjectPythonTarget, "Collected {} Python dependencies, resolving...",
                              collected->dependencies.size());

    auto resolved = python::resolver::resolve_dependencies(*collected);
    if (!resolved) return std::unexpected(python_error(resolved.error()));
    vo::foundation::log::info(kProjectPythonTarget, "Resolved {} Python packages (hash: {})", resolved->packages.size(),
                              resolved->hash());

    auto venvs = python::VenvManager::make();
    if (!venvs) return std::unexpected(python_error(venvs.error()));
    // The refs of the packages that declared requirements; a package with none is not recorded as
    // a user of the venv.
    std::vector<std::string> users;
    for (const auto& pkg : packages) {
        if (!pkg.manifest.python_dependencies.empty()) users.push_back(pkg.venv_ref());
    }
    auto venv = venvs->ensure_virtual_environment_for(*resolved, users);
    if (!venv) return std::unexpected(python_error(venv.error()));
    auto site = venvs->get_python_site_packages_path(*venv, resolved->python_version);
    vo::foundation::log::info(kProjectPythonTarget, "Python venv site-packages: {}", site.string());
    return site.string();
}

}  // namespace quarn::core
