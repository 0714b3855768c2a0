/*
 * Tries the personal projects by id first and asks the team cache only when that yields no
 * project, moving whichever record is found into the variant.
 */
#include "db/project_target.hpp"

#include "db/projects.hpp"
#include "db/sync_cache.hpp"

namespace vo::db::project_target {

DbResult<ProjectTarget> resolve_project_target(Connection& conn, std::string_view id) {
    if (auto personal = projects::db_get_project_by_id(conn, id)) return ProjectTarget(std::move(*personal));
    auto team = sync_cache::db_get_cached_project_by_id(conn, id);
    if (!team) return std::unexpected(std::move(team.error()));
    return ProjectTarget(std::move(*team));
}

}  // namespace vo::db::project_target
