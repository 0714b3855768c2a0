#pragma once
// Teams, their members and their projects on the web service, and the mirror
// of listed and returned team projects into the local cache. Whether the user
// may do any of this is the service's decision: its refusals come back as the
// client's errors, unchanged.

#include "api/client.hpp"
#include "api/records/team_projects.hpp"
#include "api/records/teams.hpp"
#include "model/app_error.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vo::commands::teams {

using model::AppError;

inline constexpr std::string_view kTeamsLogTarget = "vostrelle_desktop_lib::commands::teams";

// Teams.
[[nodiscard]] std::expected<std::vector<api::Team>, AppError> team_list(const api::ApiClient& client,
                                                                        std::string_view org_slug);
[[nodiscard]] std::expected<api::Team, AppError> team_create(const api::ApiClient& client, std::string_view org_slug,
                                                             const api::CreateTeamRequest& request);
[[nodiscard]] std::expected<api::Team, AppError> team_update(const api::ApiClient& client, std::string_view org_slug,
                                                             std::string_view team_slug,
                                                             const api::UpdateTeamRequest& request);
[[nodiscard]] std::expected<void, AppError> team_delete(const api::ApiClient& client, std::string_view org_slug,
                                                        std::string_view team_slug);

// Members.
[[nodiscard]] std::expected<api::TeamMembersWithAvailable, AppError> team_list_members(const api::ApiClient& client,
                                                                                       std::string_view org_slug,
                                                                                       std::string_view team_slug);
[[nodiscard]] std::expected<api::TeamMember, AppError> team_add_member(const api::ApiClient& client,
                                                                       std::string_view org_slug,
                                                                       std::string_view team_slug,
                                                                       const api::AddTeamMemberRequest& request);
[[nodiscard]] std::expected<void, AppError> team_update_member(const api::ApiClient& client, std::string_view org_slug,
                                                               std::string_view team_slug, std::string_view user_id,
                                                               const api::UpdateTeamMemberRequest& request);
[[nodiscard]] std::expected<void, AppError> team_remove_member(const api::ApiClient& client, std::string_view org_slug,
                                                               std::string_view team_slug, std::string_view user_id);

// Writes `projects` into the cache under `org_slug`. Best effort: a failure is
// a warning naming `context` (the calling command), never an error.
void mirror_team_projects_into_cache(const std::vector<api::TeamProject>& projects, std::string_view org_slug,
                                     std::string_view context);

// Team projects. Listings and the create and update replies are mirrored; the
// replies to create and update get the team slug and name they leave out.
[[nodiscard]] std::expected<std::vector<api::TeamProject>, AppError> team_list_my_projects(const api::ApiClient& client,
                                                                                           std::string_view org_slug);
// Every project the user can see; each is cached under its own organization,
// and one without an organization is returned but not cached.
[[nodiscard]] std::expected<std::vector<api::TeamProject>, AppError> user_list_team_projects(
    const api::ApiClient& client);
[[nodiscard]] std::expected<api::TeamProject, AppError> team_create_project(
    const api::ApiClient& client, std::string_view org_slug, std::string_view team_slug, std::string_view team_name,
    const api::CreateTeamProjectRequest& request);
[[nodiscard]] std::expected<api::TeamProject, AppError> team_update_project(
    const api::ApiClient& client, std::string_view org_slug, std::string_view team_slug, std::string_view team_name,
    std::string_view project_id, const api::UpdateTeamProjectRequest& request);
// After the service took the order, the cached rows get the same positions.
[[nodiscard]] std::expected<void, AppError> team_reorder_projects(const api::ApiClient& client,
                                                                  std::string_view org_slug, std::string_view team_slug,
                                                                  const std::vector<std::string>& ordered_ids);
[[nodiscard]] std::expected<void, AppError> team_delete_project(const api::ApiClient& client, std::string_view org_slug,
                                                                std::string_view team_slug,
                                                                std::string_view project_id);

}  // namespace vo::commands::teams
