#pragma once
// The Python step of a project sync: one shared virtual environment for the
// Python requirements of every installed dependency.

#include "quarn/core/project/project_error.hpp"
#include "quarn/core/store/store.hpp"

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace quarn::core {

class ProjectManager;

// The environment's site-packages folder, or none when no package of the
// list declares Python dependencies (uv is then never touched).
[[nodiscard]] std::expected<std::optional<std::string>, ProjectError> resolve_python_deps(
    const ProjectManager& manager, const std::vector<InstalledPackage>& packages);

}  // namespace quarn::core
