/*
 * Each call builds a path, sends it through `ApiClient` and turns the decoded reply into what the
 * caller gets. Where the reply is only an envelope, the list inside is moved out; where its shape
 * differs from the returned record, helpers such as `flatten` and `split_organizations` convert
 * it. The client's errors are passed on unchanged. Nothing is kept between calls, and only
 * `pull_user_projects` can send more than one request, joining pages until the last one.
 */
#include "api/records/calls.hpp"

#include "api/client.hpp"

#include <nlohmann/json.hpp>

namespace vo::api {

namespace {

// Calls whose reply body nobody reads: any 2xx is success.
ApiResult<void> send_unread(const ApiClient& client, std::string_view method, const std::string& path,
                            const JsonBody* body) {
    // `body` is borrowed, so the caller's object must stay alive until this returns.
    auto response = client.send_with_auth_raw(method, path, body);
    // Only the error side is looked at. The reply is dropped undecoded, so its content cannot turn
    // a success into a failure here.
    if (!response) return std::unexpected(std::move(response.error()));
    return {};
}

}  // namespace

ApiResult<FullUserProfile> get_user_profile(const ApiClient& client) {
    return client.auth_get<FullUserProfile>(paths::kUserProfile);
}

ApiResult<std::vector<UserLibraryItem>> get_user_library(const ApiClient& client) {
    auto reply = client.auth_get<UserLibraryResponse>(paths::kUserLibrary);
    // The error has to be rewrapped because the reply and the result are different `std::expected`
    // types; moving it avoids a copy, as `reply` ends here.
    if (!reply) return std::unexpected(std::move(reply.error()));
    // `licenses` is a member, not a local, so without the explicit move the whole list would be
    // copied.
    return std::move(reply->licenses);
}

ApiResult<std::vector<OrgLibraryItem>> get_org_library(const ApiClient& client, std::string_view org_slug) {
    auto reply = client.auth_get<OrgLibraryResponse>(paths::organization_library(org_slug));
    if (!reply) return std::unexpected(std::move(reply.error()));
    return std::move(reply->licenses);
}

ApiResult<OrgListResult> list_organizations(const ApiClient& client) {
    auto reply = client.auth_get<OrganizationsResponse>(paths::kOrganizations);
    if (!reply) return std::unexpected(std::move(reply.error()));
    // The reply is not handed out as it came: the caller receives the result of
    // `split_organizations`.
    return split_organizations(*reply);
}

ApiResult<std::vector<Storage>> list_storage(const ApiClient& client, const std::optional<std::string>& org_slug) {
    // The optional slug goes to the path builder as it is, so the choice between a personal and an
    // organization path is not made here.
    auto reply = client.auth_get<StorageResponse>(paths::storage(org_slug));
    if (!reply) return std::unexpected(std::move(reply.error()));
    return std::move(reply->storage);
}

ApiResult<StoragePresignResponse> presign_storage_upload(const ApiClient& client, std::string_view storage_id,
                                                         std::string_view filename, std::string_view content_type) {
    // File name and content type travel in the path. The body must be an explicit empty object,
    // since a default-constructed `nlohmann::json` is null and would be written as "null" instead
    // of "{}".
    return client.auth_post<StoragePresignResponse>(paths::storage_upload(storage_id, filename, content_type),
                                                    nlohmann::json::object());
}

ApiResult<SideFxBuildsResponse> list_houdini_builds(const ApiClient& client, const paths::HoudiniBuildsQuery& query) {
    return client.auth_get<SideFxBuildsResponse>(paths::houdini_builds(query));
}

ApiResult<SideFxDownloadInfo> get_houdini_download_info(const ApiClient& client,
                                                        const paths::HoudiniDownloadQuery& query) {
    return client.auth_get<SideFxDownloadInfo>(paths::houdini_download_url(query));
}

ApiResult<std::vector<Team>> list_teams(const ApiClient& client, std::string_view org_slug) {
    auto reply = client.auth_get<TeamsResponse>(paths::organization_teams(org_slug));
    if (!reply) return std::unexpected(std::move(reply.error()));
    return std::move(reply->teams);
}

ApiResult<Team> create_team(const ApiClient& client, std::string_view org_slug, const CreateTeamRequest& request) {
    return client.auth_post<Team>(paths::organization_teams(org_slug), to_body(request));
}

ApiResult<Team> update_team(const ApiClient& client, std::string_view org_slug, std::string_view team_slug,
                            const UpdateTeamRequest& request) {
    return client.auth_put<Team>(paths::organization_team(org_slug, team_slug), to_body(request));
}

ApiResult<void> delete_team(const ApiClient& client, std::string_view org_slug, std::string_view team_slug) {
    // `auth_delete` already gives a result without a value, so nothing needs unwrapping.
    return client.auth_delete(paths::organization_team(org_slug, team_slug));
}

ApiResult<TeamMembersWithAvailable> list_team_members(const ApiClient& client, std::string_view org_slug,
                                                      std::string_view team_slug) {
    auto reply =
        client.auth_get<TeamMembersWithAvailableResponse>(paths::team_members_with_available(org_slug, team_slug));
    if (!reply) return std::unexpected(std::move(reply.error()));
    // `flatten` only reads the decoded reply, which is why it runs after the error check:
    // dereferencing a failed result is undefined.
    return flatten(*reply);
}

ApiResult<TeamMember> add_team_member(const ApiClient& client, std::string_view org_slug, std::string_view team_slug,
                                      const AddTeamMemberRequest& request) {
    // The reply is decoded as `ApiTeamMember`, the service's shape, and only then flattened into
    // the `TeamMember` callers use.
    auto reply = client.auth_post<ApiTeamMember>(paths::team_members(org_slug, team_slug), to_body(request));
    if (!reply) return std::unexpected(std::move(reply.error()));
    return flatten(*reply);
}

ApiResult<void> update_team_member(const ApiClient& client, std::string_view org_slug, std::string_view team_slug,
                                   std::string_view user_id, const UpdateTeamMemberRequest& request) {
    // Held in a named local because `send_unread` takes a pointer, which must stay valid for the
    // whole request.
    const JsonBody body(to_body(request));
    return send_unread(client, "PUT", paths::team_member(org_slug, team_slug, user_id), &body);
}

ApiResult<void> remove_team_member(const ApiClient& client, std::string_view org_slug, std::string_view team_slug,
                                   std::string_view user_id) {
    return client.auth_delete(paths::team_member(org_slug, team_slug, user_id));
}

ApiResult<std::vector<TeamProject>> list_my_team_projects(const ApiClient& client, std::string_view org_slug) {
    auto reply = client.auth_get<TeamProjectsResponse>(paths::my_team_projects(org_slug));
    if (!reply) return std::unexpected(std::move(reply.error()));
    return std::move(reply->projects);
}

ApiResult<std::vector<TeamProject>> list_user_team_projects(const ApiClient& client) {
    auto reply = client.auth_get<TeamProjectsResponse>(paths::kUserTeamProjects);
    if (!reply) return std::unexpected(std::move(reply.error()));
    return std::move(reply->projects);
}

ApiResult<std::vector<ProjectVersionInfo>> list_team_project_versions(const ApiClient& client,
                                                                      std::string_view org_slug) {
    auto reply = client.auth_get<ProjectVersionsResponse>(paths::my_team_project_versions(org_slug));
    if (!reply) return std::unexpected(std::move(reply.error()));
    return std::move(reply->versions);
}

ApiResult<TeamProject> create_team_project(const ApiClient& client, std::string_view org_slug,
                                           std::string_view team_slug, std::string_view team_name,
                                           const CreateTeamProjectRequest& request) {
    auto reply = client.auth_post<TeamProject>(paths::team_projects(org_slug, team_slug), to_body(request));
    if (!reply) return std::unexpected(std::move(reply.error()));
    // `team_name` is used only here and is never sent. Both names come from the caller, so they
    // must describe the team the path points at.
    backfill_team_fields(*reply, team_slug, team_name);
    // Reply and result have the same type here, so the local is returned directly and moved.
    return reply;
}

ApiResult<TeamProject> update_team_project(const ApiClient& client, std::string_view org_slug,
                                           std::string_view team_slug, std::string_view team_name,
                                           std::string_view project_id, const UpdateTeamProjectRequest& request) {
    auto reply = client.auth_put<TeamProject>(paths::team_project(org_slug, team_slug, project_id), to_body(request));
    if (!reply) return std::unexpected(std::move(reply.error()));
    backfill_team_fields(*reply, team_slug, team_name);
    return reply;
}

ApiResult<void> reorder_team_projects(const ApiClient& client, std::string_view org_slug, std::string_view team_slug,
                                      const ReorderTeamProjectsRequest& request) {
    // Asked for as a generic JSON value because no field of it is used; only success or failure
    // reaches the caller.
    auto reply =
        client.auth_post<foundation::json::Value>(paths::team_projects_reorder(org_slug, team_slug), to_body(request));
    if (!reply) return std::unexpected(std::move(reply.error()));
    return {};
}

ApiResult<std::vector<ApiProject>> pull_user_projects(const ApiClient& client) {
    // Collects the projects in page order. It is returned only when complete, so an error on a
    // later page discards what earlier pages brought.
    std::vector<ApiProject> all;
    for (std::int64_t page = 1;; ++page) {
        // Checked before the request: page `kMaxProjectPages` is still fetched, and the one after
        // it ends in an error without being sent. This bounds the loop if no reply ever counts as
        // the last.
        if (page > kMaxProjectPages) return std::unexpected(too_many_project_pages());
        auto reply = client.auth_get<ApiProjectListResponse>(paths::user_projects_page(page, kProjectPageLimit));
        if (!reply) return std::unexpected(std::move(reply.error()));
        // Decided before the projects are moved out below, so the check sees the reply intact.
        const bool last = is_last_project_page(*reply, page);
        all.insert(all.end(), std::make_move_iterator(reply->projects.begin()),
                   std::make_move_iterator(reply->projects.end()));
        // Tested after the append, so the last page's projects are included. If page 3 is the
        // last, three requests are sent and the list holds pages 1, 2 and 3 in that order.
        if (last) return all;
    }
}

ApiResult<ApiProjectSyncResponse> push_user_projects(const ApiClient& client, const ApiProjectBulkSync& body) {
    // The whole set goes out in one PUT, with no paging as in `pull_user_projects`.
    return client.auth_put<ApiProjectSyncResponse>(paths::kUserProjects, to_body(body));
}

}  // namespace vo::api
