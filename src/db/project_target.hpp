#pragma once
// What a project id names: a personal project, or else a cached team project.

#include "db/db.hpp"
#include "db/project_record.hpp"
#include "db/team_project_record.hpp"

#include <string_view>
#include <variant>

namespace vo::db {

// Personal (a Project) or Team (a SharedProjectCache).
using ProjectTarget = std::variant<Project, SharedProjectCache>;

}  // namespace vo::db

namespace vo::db::project_target {

// Personal projects win; any failure of that lookup falls through to the team
// cache, whose failure ("Shared project not found in cache: ...") is returned.
[[nodiscard]] DbResult<ProjectTarget> resolve_project_target(Connection& conn, std::string_view id);

}  // namespace vo::db::project_target
