/*
 * These are free functions over a const `ApiClient` reference, so they hold no state of their own
 * and the client must outlive the call. Slugs and ids choose the resource in the path, while
 * request records become the JSON body. What comes back is an `ApiResult`, which the caller has to
 * test before using the value. The functions do not call one another, so any order, such as
 * creating a team before adding members, is up to the caller.
 */
#pragma once
// The typed web-service calls that carry these records: one function per
// call, returning what the UI (or the caller) receives. Every call goes
// through `ApiClient` with the signed-in user's token; failures are the
// client's `AppError`s.

#include "api/endpoints.hpp"
#include "api/records/organizations.hpp"
#include "api/records/projects.hpp"
#include "api/records/sidefx.hpp"
#include "api/records/team_projects.hpp"
#include "api/records/teams.hpp"
#include "api/records/user.hpp"
#include "model/app_error.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vo::api {

// A forward declaration is enough for references; code that builds or uses a client itself
// includes "api/client.hpp".
class ApiClient;

// Holds either the value or the error, never both. Dereferencing one that holds an error is
// undefined behaviour, so test it first. `ApiResult<void>` has no value and only tells success
// from failure.
template <typename T>
using ApiResult = std::expected<T, model::AppError>;

// Account and organizations.
[[nodiscard]] ApiResult<FullUserProfile> get_user_profile(const ApiClient& client);
// Only the list of licenses is returned, without the reply around it.
[[nodiscard]] ApiResult<std::vector<UserLibraryItem>> get_user_library(const ApiClient& client);
// The same for one organization, with its own item type.
[[nodiscard]] ApiResult<std::vector<OrgLibraryItem>> get_org_library(const ApiClient& client,
                                                                     std::string_view org_slug);
// Returns the organizations already divided up by `split_organizations`, not the raw list.
[[nodiscard]] ApiResult<OrgListResult> list_organizations(const ApiClient& client);

// Storage.
[[nodiscard]] ApiResult<std::vector<Storage>> list_storage(const ApiClient& client,
                                                           const std::optional<std::string>& org_slug);
// The presigned URL of one upload; the request's own body is "{}".
[[nodiscard]] ApiResult<StoragePresignResponse> presign_storage_upload(const ApiClient& client,
                                                                       std::string_view storage_id,
                                                                       std::string_view filename,
                                                                       std::string_view content_type);

// SideFX builds.
[[nodiscard]] ApiResult<SideFxBuildsResponse> list_houdini_builds(const ApiClient& client,
                                                                  const paths::HoudiniBuildsQuery& query);
// Gives the details of a download; the file itself is not fetched.
[[nodiscard]] ApiResult<SideFxDownloadInfo> get_houdini_download_info(const ApiClient& client,
                                                                      const paths::HoudiniDownloadQuery& query);

// Teams and members.
[[nodiscard]] ApiResult<std::vector<Team>> list_teams(const ApiClient& client, std::string_view org_slug);
// The returned team is decoded from the service's reply, not copied from the request.
[[nodiscard]] ApiResult<Team> create_team(const ApiClient& client, std::string_view org_slug,
                                          const CreateTeamRequest& request);
// `team_slug` picks the team through the path, and the changes go in the body. Keep the returned
// team, as it is the service's own answer.
[[nodiscard]] ApiResult<Team> update_team(const ApiClient& client, std::string_view org_slug,
                                          std::string_view team_slug, const UpdateTeamRequest& request);
// Success carries no value.
[[nodiscard]] ApiResult<void> delete_team(const ApiClient& client, std::string_view org_slug,
                                          std::string_view team_slug);
// The team's members and the organization members who could be added, flattened.
[[nodiscard]] ApiResult<TeamMembersWithAvailable> list_team_members(const ApiClient& client, std::string_view org_slug,
                                                                    std::string_view team_slug);
// Returns the new member in the flattened form, not the shape the service replies with.
[[nodiscard]] ApiResult<TeamMember> add_team_member(const ApiClient& client, std::string_view org_slug,
                                                    std::string_view team_slug, const AddTeamMemberRequest& request);
// Does not return the changed member, because the reply is not decoded; list the members again to
// see the new state.
[[nodiscard]] ApiResult<void> update_team_member(const ApiClient& client, std::string_view org_slug,
                                                 std::string_view team_slug, std::string_view user_id,
                                                 const UpdateTeamMemberRequest& request);
// Uses the same path as `update_team_member`, so `user_id` means the same in both.
[[nodiscard]] ApiResult<void> remove_team_member(const ApiClient& client, std::string_view org_slug,
                                                 std::string_view team_slug, std::string_view user_id);

// Team projects. Create and update fill the team fields the reply leaves out.
[[nodiscard]] ApiResult<std::vector<TeamProject>> list_my_team_projects(const ApiClient& client,
                                                                        std::string_view org_slug);
// Takes no organization, yet gives the same record type as `list_my_team_projects`.
[[nodiscard]] ApiResult<std::vector<TeamProject>> list_user_team_projects(const ApiClient& client);
// Returns version records for an organization's team projects, not the projects themselves.
[[nodiscard]] ApiResult<std::vector<ProjectVersionInfo>> list_team_project_versions(const ApiClient& client,
                                                                                    std::string_view org_slug);
// `team_name` is not sent to the service; it only fills the returned project, so a wrong name
// shows up there and not as an error.
[[nodiscard]] ApiResult<TeamProject> create_team_project(const ApiClient& client, std::string_view org_slug,
                                                         std::string_view team_slug, std::string_view team_name,
                                                         const CreateTeamProjectRequest& request);
// `team_name` serves the same purpose as in `create_team_project`; `team_slug` is used both in the
// path and for the filling.
[[nodiscard]] ApiResult<TeamProject> update_team_project(const ApiClient& client, std::string_view org_slug,
                                                         std::string_view team_slug, std::string_view team_name,
                                                         std::string_view project_id,
                                                         const UpdateTeamProjectRequest& request);
// Success returns no list, so a caller showing the order keeps its own or lists again.
[[nodiscard]] ApiResult<void> reorder_team_projects(const ApiClient& client, std::string_view org_slug,
                                                    std::string_view team_slug,
                                                    const ReorderTeamProjectsRequest& request);

// Personal projects.
// Every page of the user's projects, from page 1 with 100 per page.
[[nodiscard]] ApiResult<std::vector<ApiProject>> pull_user_projects(const ApiClient& client);
// Sends the given projects in a single request and returns the service's sync reply.
[[nodiscard]] ApiResult<ApiProjectSyncResponse> push_user_projects(const ApiClient& client,
                                                                   const ApiProjectBulkSync& body);

}  // namespace vo::api
