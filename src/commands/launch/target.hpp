#pragma once
// Which project a launch starts: a personal project from the local table, or
// a team project from the service with the member's unpublished draft laid over.

#include "api/client.hpp"
#include "db/project_record.hpp"
#include "db/project_target.hpp"
#include "foundation/events.hpp"
#include "model/app_error.hpp"

#include <expected>
#include <string_view>

namespace vo::commands::launch {

// Where the project lives; picks the last-used table and is published to Houdini.
enum class ProjectScope { Personal, Organization, Team };

// "personal", "organization", "team".
[[nodiscard]] std::string_view to_string(ProjectScope scope);

struct LaunchTarget {
    db::Project project;
    ProjectScope scope = ProjectScope::Personal;
};

// The stored personal project, else the cached team project, of `project_id`;
// the database connection is closed again before it returns.
[[nodiscard]] std::expected<db::ProjectTarget, model::AppError> find_project_target(std::string_view project_id);

// Resolves `project_id`; a team project reports the "syncing" phase before it
// asks the service. An unknown id fails with the team cache's lookup error.
[[nodiscard]] std::expected<LaunchTarget, model::AppError> resolve_launch_target(
    const foundation::events::AppEvents& events, const api::ApiClient& client, std::string_view project_id);

}  // namespace vo::commands::launch
