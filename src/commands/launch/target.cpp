/*
 * Turns a project id into the record a launch starts from, plus the scope it belongs to. The local
 * database is asked first: a personal project found there is used as stored, while a cached shared
 * project supplies just the organization slug with which the service is asked for the project
 * itself. Errors from either step are returned unchanged.
 */
#include "commands/launch/target.hpp"

#include "commands/launch/records.hpp"
#include "commands/teams/sync.hpp"
#include "db/db.hpp"

#include <variant>

namespace vo::commands::launch {

std::string_view to_string(ProjectScope scope) {
    switch (scope) {
        case ProjectScope::Personal: return "personal";
        case ProjectScope::Organization: return "organization";
        case ProjectScope::Team: return "team";
    }
    // Reached only by a value outside the three enumerators, as each of them returns above.
    return "personal";
}

std::expected<db::ProjectTarget, model::AppError> find_project_target(std::string_view project_id) {
    auto conn = db::open_connection();
    if (!conn) return std::unexpected(conn.error());
    auto found = db::project_target::resolve_project_target(*conn, project_id);
    if (!found) return std::unexpected(found.error());
    return std::move(*found);
}

std::expected<LaunchTarget, model::AppError> resolve_launch_target(const foundation::events::AppEvents& events,
                                                                   const api::ApiClient& client,
                                                                   std::string_view project_id) {
    // The connection is closed before the service is asked anything.
    auto found = find_project_target(project_id);
    if (!found) return std::unexpected(found.error());
    db::ProjectTarget target = std::move(*found);
    if (auto* personal = std::get_if<db::Project>(&target)) {
        // Read before the record is moved into the result. An organization slug changes the scope,
        // not the source: the stored row is still used.
        const auto scope = personal->organization_slug ? ProjectScope::Organization : ProjectScope::Personal;
        return LaunchTarget{std::move(*personal), scope};
    }
    // std::get throws on another type, so a further alternative in ProjectTarget needs its own
    // branch above.
    const auto& cached = std::get<db::SharedProjectCache>(target);
    emit_launch_progress(events, project_id, LaunchPhase::Syncing, "Checking for updates...");
    auto project = teams::resolve_shared_project_with_draft(client, project_id, cached.organization_slug);
    if (!project) return std::unexpected(project.error());
    return LaunchTarget{std::move(*project), ProjectScope::Team};
}

}  // namespace vo::commands::launch
