/*
 * Builds request paths, starting at "/v1" and without a host, from identifiers and options. Text
 * arguments pass through encode, encode_package_path or Query, while fixed words and integers are
 * inserted as they are. Longer team and package paths extend the string returned by a shorter one,
 * so changing a base path changes those built on it. An optional organization follows one of two
 * rules: some functions send it whenever it is present, the Houdini ones only when
 * names_organization accepts it.
 */
#include "api/endpoints.hpp"

#include "api/encoding.hpp"

#include <fmt/format.h>

namespace vo::api::paths {

std::string organization_library(std::string_view org_slug) {
    return fmt::format("/v1/organizations/{}/library", encode(org_slug));
}

std::string storage(const std::optional<std::string>& organization) {
    Query q;
    if (organization) q.add("organization", *organization);
    return "/v1/storage" + q.str();
}

std::string storage_upload(std::string_view storage_id, std::string_view filename, std::string_view content_type) {
    return fmt::format("/v1/storage/{}/upload{}", encode(storage_id),
                       Query().add("filename", filename).add("contentType", content_type).str());
}

std::string storage_sidefx_token(std::string_view storage_id) {
    return fmt::format("/v1/storage/{}/sidefx-token", encode(storage_id));
}

bool names_organization(const std::optional<std::string>& organization) {
    // The comparison is exact, so "Personal" in another case counts as an organization name and is
    // sent.
    return organization && !organization->empty() && *organization != "personal";
}

std::string houdini_builds(const HoudiniBuildsQuery& query) {
    Query q;
    q.add("platform", query.platform);
    if (query.version) q.add("version", *query.version);
    // Absent and true give the same request; only an explicit false adds the parameter.
    if (query.only_production && !*query.only_production) q.add("only_production", "false");
    if (names_organization(query.organization)) q.add("organization", *query.organization);
    return "/v1/houdini/builds" + q.str();
}

std::string houdini_download_url(const HoudiniDownloadQuery& query) {
    Query q;
    q.add("product", query.product).add("version", query.version).add("build", query.build);
    q.add("platform", query.platform);
    if (names_organization(query.organization)) q.add("organization", *query.organization);
    return "/v1/houdini/download-url" + q.str();
}

std::string organization_teams(std::string_view org_slug) {
    return fmt::format("/v1/organizations/{}/teams", encode(org_slug));
}

std::string organization_team(std::string_view org_slug, std::string_view team_slug) {
    return fmt::format("/v1/organizations/{}/teams/{}", encode(org_slug), encode(team_slug));
}

std::string team_members(std::string_view org_slug, std::string_view team_slug) {
    return organization_team(org_slug, team_slug) + "/members";
}

std::string team_members_with_available(std::string_view org_slug, std::string_view team_slug) {
    // This result already carries a query, so further path segments must be built on team_members
    // instead, as team_member does.
    return team_members(org_slug, team_slug) + "?include=available";
}

std::string team_member(std::string_view org_slug, std::string_view team_slug, std::string_view user_id) {
    return team_members(org_slug, team_slug) + "/" + encode(user_id);
}

std::string my_team_projects(std::string_view org_slug) {
    // "my-projects" stands where organization_team puts a team slug, so a team with that slug
    // would give the same path.
    return fmt::format("/v1/organizations/{}/teams/my-projects", encode(org_slug));
}

std::string my_team_project_versions(std::string_view org_slug) { return my_team_projects(org_slug) + "/versions"; }

std::string team_projects(std::string_view org_slug, std::string_view team_slug) {
    return organization_team(org_slug, team_slug) + "/projects";
}

std::string team_project(std::string_view org_slug, std::string_view team_slug, std::string_view project_id) {
    return team_projects(org_slug, team_slug) + "/" + encode(project_id);
}

std::string team_projects_reorder(std::string_view org_slug, std::string_view team_slug) {
    return team_projects(org_slug, team_slug) + "/reorder";
}

std::string user_projects_page(std::int64_t page, std::int64_t limit) {
    // Integers print as digits with at most a minus sign, so they need no encoding. The range is
    // not checked here.
    return fmt::format("/v1/user/projects?page={}&limit={}", page, limit);
}

std::string user_project(std::string_view server_id) { return fmt::format("/v1/user/projects/{}", encode(server_id)); }

// The word is shared by the upload and download paths, so Banner gives "banner-upload" and
// "banner-download". Any value other than Banner yields "splash".
static std::string_view image_word(ProjectImage image) { return image == ProjectImage::Banner ? "banner" : "splash"; }

std::string project_image_upload(ProjectImage image) {
    return fmt::format("/v1/user/projects/{}-upload", image_word(image));
}

std::string project_image_download(ProjectImage image, std::string_view storage_key) {
    // The key is one query value, so its slashes are encoded: "a/b.png" becomes "?key=a%2Fb.png".
    return fmt::format("/v1/user/projects/{}-download{}", image_word(image), Query().add("key", storage_key).str());
}

std::string creator_packages_page(const std::optional<std::string>& organization, std::int64_t page,
                                  std::int64_t limit) {
    Query q;
    // Only absence is tested here, so an empty name is still sent, as "organization=".
    if (organization) q.add("organization", *organization);
    q.add("page", std::to_string(page)).add("limit", std::to_string(limit));
    return std::string(kCreatorPackages) + q.str();
}

std::string creator_package_versions(std::string_view package_path) {
    // The creator and slug stay two segments: "studio/tool" gives
    // "/v1/creator/packages/studio/tool/versions".
    return fmt::format("/v1/creator/packages/{}/versions", encode_package_path(package_path));
}

std::string creator_package_version(std::string_view package_path, std::string_view version_id) {
    return creator_package_versions(package_path) + "/" + encode(version_id);
}

}  // namespace vo::api::paths
