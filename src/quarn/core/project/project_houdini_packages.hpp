#pragma once
// A project's packages folder (<project>/.quarn/packages), which Houdini reads
// at launch: one "<creator>.<slug>.json" package file per installed
// dependency, "~quarn-project-overrides.json" for the project's own
// [runtime] variables, and nothing else ending in ".json".
//
//   auto doc = houdini_emit::build_houdini_package(pkg, site_packages, project.runtime);
//   houdini_emit::generate_houdini_manifest_with_python(paths, pkg, site_packages, project.runtime);
//   houdini_emit::write_project_overrides_manifest(paths, project.runtime);
//   houdini_emit::sweep_stale_houdini_manifests(paths, installed);
//
// Every file is replaced whole through a temporary sibling, so Houdini never
// reads half a file.

#include "quarn/config/config.hpp"
#include "quarn/core/project/project_error.hpp"
#include "quarn/core/store/store.hpp"
#include "quarn/package/houdini_package.hpp"
#include "quarn/package/ordered_map.hpp"
#include "quarn/package/runtime_env.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::core::houdini_emit {

using RuntimeMap = package::OrderedMap<package::ManifestEnvEntry>;

inline constexpr std::string_view kOverridesFileName = "~quarn-project-overrides.json";
inline constexpr std::string_view kPackageRootToken = "$QUARN_PACKAGE_ROOT";

// The package file of one installed dependency. Env order: the shared
// site-packages PYTHONPATH (only for packages with Python dependencies), the
// package's "python" folder, its "scripts" folder, then its [runtime]
// variables in declaration order, less those the project replaces.
[[nodiscard]] std::expected<package::HoudiniPackage, ProjectError> build_houdini_package(
    const InstalledPackage& pkg, const std::optional<std::string>& site_packages, const RuntimeMap& project_runtime);

// Writes <packages_dir>/<creator>.<slug>.json.
[[nodiscard]] std::expected<void, ProjectError> generate_houdini_manifest_with_python(
    const config::ProjectPaths& paths, const InstalledPackage& pkg, const std::optional<std::string>& site_packages,
    const RuntimeMap& project_runtime);

// Writes the project's own [runtime] values, or deletes the file when there is
// nothing to write.
[[nodiscard]] std::expected<void, ProjectError> write_project_overrides_manifest(const config::ProjectPaths& paths,
                                                                                 const RuntimeMap& project_runtime);

// Deletes every other "*.json" regular file whose stem names none of
// `installed`. A missing folder is fine; a file that will not go is a warning.
[[nodiscard]] std::expected<void, ProjectError> sweep_stale_houdini_manifests(
    const config::ProjectPaths& paths, const std::vector<InstalledPackage>& installed);

}  // namespace quarn::core::houdini_emit
