/*
 * Carries team, member and team project commands to the web service and copies the project results
 * into the local cache. The service is asked first, and its error ends the command before the
 * cache is touched. Once it has agreed, a cache failure is only logged, so the caller still gets
 * the successful result. Teams and members are passed straight through and not cached here.
 */
#include "commands/teams/teams.hpp"

#include "api/endpoints.hpp"
#include "api/records/calls.hpp"
#include "db/db.hpp"
#include "db/sync_cache.hpp"
#include "foundation/log/log.hpp"

#include <map>

namespace vo::commands::teams {

namespace log = foundation::log;

// Like the other team and member calls below, this adds no checks of its own: the reply or the
// error goes back as the client layer gave it.
std::expected<std::vector<api::Team>, AppError> team_list(const api::ApiClient& client, std::string_view org_slug) {
    return api::list_teams(client, org_slug);
}

std::expected<api::Team, AppError> team_create(const api::ApiClient& client, std::string_view org_slug,
                                               const api::CreateTeamRequest& request) {
    return api::create_team(client, org_slug, request);
}

std::expected<api::Team, AppError> team_update(const api::ApiClient& client, std::string_view org_slug,
                                               std::string_view team_slug, const api::UpdateTeamRequest& request) {
    return api::update_team(client, org_slug, team_slug, request);
}

std::expected<void, AppError> team_delete(const api::ApiClient& client, std::string_view org_slug,
                                          std::string_view team_slug) {
    return api::delete_team(client, org_slug, team_slug);
}

std::expected<api::TeamMembersWithAvailable, AppError> team_list_members(const api::ApiClient& client,
                                                                         std::string_view org_slug,
                                                                         std::string_view team_slug) {
    return api::list_team_members(client, org_slug, team_slug);
}

std::expected<api::TeamMember, AppError> team_add_member(const api::ApiClient& client, std::string_view org_slug,
                                                         std::string_view team_slug,
                                                         const api::AddTeamMemberRequest& request) {
    return api::add_team_member(client, org_slug, team_slug, request);
}

// Success carries no member record, unlike team_add_member, so a caller that wants to show the new
// state has to list the members again.
std::expected<void, AppError> team_update_member(const api::ApiClient& client, std::string_view org_slug,
                                                 std::string_view team_slug, std::string_view user_id,
                                                 const api::UpdateTeamMemberRequest& request) {
    return api::update_team_member(client, org_slug, team_slug, user_id, request);
}

std::expected<void, AppError> team_remove_member(const api::ApiClient& client, std::string_view org_slug,
                                                 std::string_view team_slug, std::string_view user_id) {
    return api::remove_team_member(client, org_slug, team_slug, user_id);
}

// Opens a connection of its own on each call. It only upserts: rows missing from `projects` are
// left alone, so a partial list, even a single project, is fine to pass. Pruning is left to
// sync_shared_projects.
void mirror_team_projects_into_cache(const std::vector<api::TeamProject>& projects, std::string_view org_slug,
                                     std::string_view context) {
    // With nothing to write, the database is not even opened.
    if (projects.empty()) return;
    auto conn = db::open_connection();
    if (!conn) {
        log::warn(kTeamsLogTarget, "{}: shared_project_cache mirror skipped (db open): {}", context,
                  conn.error().message);
        return;
    }
    if (auto written = db::sync_cache::upsert_cache(*conn, projects, org_slug); !written)
        log::warn(kTeamsLogTarget, "{}: shared_project_cache mirror failed: {}", context, written.error().message);
}

std::expected<std::vector<api::TeamProject>, AppError> team_list_my_projects(const api::ApiClient& client,
                                                                             std::string_view org_slug) {
    auto projects = api::list_my_team_projects(client, org_slug);
    if (!projects) return std::unexpected(std::move(projects.error()));
    // The outcome of the mirror is not reported back, so the list is returned whether or not it
    // reached the cache.
    mirror_team_projects_into_cache(*projects, org_slug, "team_list_my_projects");
    return projects;
}

std::expected<std::vector<api::TeamProject>, AppError> user_list_team_projects(const api::ApiClient& client) {
    auto projects = api::list_user_team_projects(client);
    if (!projects) return std::unexpected(std::move(projects.error()));
    // The mirror takes one slug for a whole batch, so the projects are grouped first. Two projects
    // of organization "a" and one without an organization make a single group of two; the third is
    // in the returned list only. The groups hold copies because the full list is still to be
    // returned.
    std::map<std::string, std::vector<api::TeamProject>> by_org;
    for (const auto& project : *projects)
        if (project.organization_slug) by_org[*project.organization_slug].push_back(project);
    // Each group is written by a separate call, so a failure for one organization is logged and
    // the next is still tried.
    for (const auto& [org, group] : by_org) mirror_team_projects_into_cache(group, org, "user_list_team_projects");
    return projects;
}

std::expected<api::TeamProject, AppError> team_create_project(const api::ApiClient& client, std::string_view org_slug,
                                                              std::string_view team_slug, std::string_view team_name,
                                                              const api::CreateTeamProjectRequest& request) {
    auto project = api::create_team_project(client, org_slug, team_slug, team_name, request);
    if (!project) return std::unexpected(std::move(project.error()));
    // The braces build a one-element list holding a copy, which leaves `project` intact for the
    // return.
    mirror_team_projects_into_cache({*project}, org_slug, "team_create_project");
    return project;
}

std::expected<api::TeamProject, AppError> team_update_project(const api::ApiClient& client, std::string_view org_slug,
                                                              std::string_view team_slug, std::string_view team_name,
                                                              std::string_view project_id,
                                                              const api::UpdateTeamProjectRequest& request) {
    auto project = api::update_team_project(client, org_slug, team_slug, team_name, project_id, request);
    if (!project) return std::unexpected(std::move(project.error()));
    // What gets cached is the service's reply and not the request, so the row shows the project as
    // the service now has it, including fields the request did not set.
    mirror_team_projects_into_cache({*project}, org_slug, "team_update_project");
    return project;
}

std::expected<void, AppError> team_reorder_projects(const api::ApiClient& client, std::string_view org_slug,
                                                    std::string_view team_slug,
                                                    const std::vector<std::string>& ordered_ids) {
    // The service goes first: if it refuses the order, the cached positions stay as they were.
    auto sent = api::reorder_team_projects(client, org_slug, team_slug, api::ReorderTeamProjectsRequest{ordered_ids});
    if (!sent) return std::unexpected(std::move(sent.error()));
    auto conn = db::open_connection();
    // The new order already stands on the service at this point, so a cache that cannot be opened
    // must not make the command look failed; the caller gets success and the log a warning.
    if (!conn) {
        log::warn(kTeamsLogTarget, "team_reorder_projects: cache mirror skipped (db open): {}", conn.error().message);
        return {};
    }
    // Only ids are at hand here, not full project records, so the upsert mirror used by the other
    // commands cannot serve and the positions are written directly.
    if (auto reordered = db::sync_cache::db_reorder_cached_projects(*conn, ordered_ids); !reordered)
        log::warn(kTeamsLogTarget, "team_reorder_projects: cache mirror failed: {}", reordered.error().message);
    return {};
}

// Leaves the cached row in place. It goes when sync_shared_projects next runs for the organization
// and finds the project missing from the service's list.
std::expected<void, AppError> team_delete_project(const api::ApiClient& client, std::string_view org_slug,
                                                  std::string_view team_slug, std::string_view project_id) {
    return client.auth_delete(api::paths::team_project(org_slug, team_slug, project_id));
}

}  // namespace vo::commands::teams
