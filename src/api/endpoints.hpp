#pragma once
// Every path of the product's web service that the application calls, with
// its query. Each value from the user, a file or the service is percent-encoded
// here, so callers never format a path themselves.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vo::api::paths {

// Sign-in and tokens: sent once, without a bearer token.
inline constexpr std::string_view kLoginInitiate = "/v1/auth/login/initiate";
inline constexpr std::string_view kToken = "/v1/auth/token";
inline constexpr std::string_view kRefresh = "/v1/auth/refresh";

// Account.
inline constexpr std::string_view kUserProfile = "/v1/user/profile";
inline constexpr std::string_view kUserLibrary = "/v1/user/library";
inline constexpr std::string_view kOrganizations = "/v1/organizations";
[[nodiscard]] std::string organization_library(std::string_view org_slug);

// Storage entries and uploads. An absent organization sends no query; an empty one sends "organization=".
[[nodiscard]] std::string storage(const std::optional<std::string>& organization);
[[nodiscard]] std::string storage_upload(std::string_view storage_id, std::string_view filename,
                                         std::string_view content_type);
[[nodiscard]] std::string storage_sidefx_token(std::string_view storage_id);

// True when an organization narrows a SideFX call: present, not empty and not exactly "personal".
[[nodiscard]] bool names_organization(const std::optional<std::string>& organization);

// Houdini builds and downloads. The query keeps the order platform, version,
// only_production (sent only when false), organization (only when it names one).
struct HoudiniBuildsQuery {
    std::string platform = "macosx";
    std::optional<std::string> version;
    std::optional<bool> only_production;
    std::optional<std::string> organization;
};
[[nodiscard]] std::string houdini_builds(const HoudiniBuildsQuery& query);

struct HoudiniDownloadQuery {
    std::string product;
    std::string version;
    std::string build;
    std::string platform = "macosx";
    std::optional<std::string> organization;
};
[[nodiscard]] std::string houdini_download_url(const HoudiniDownloadQuery& query);

// Teams and members.
[[nodiscard]] std::string organization_teams(std::string_view org_slug);
[[nodiscard]] std::string organization_team(std::string_view org_slug, std::string_view team_slug);
[[nodiscard]] std::string team_members(std::string_view org_slug, std::string_view team_slug);
[[nodiscard]] std::string team_members_with_available(std::string_view org_slug, std::string_view team_slug);
[[nodiscard]] std::string team_member(std::string_view org_slug, std::string_view team_slug, std::string_view user_id);

// Team projects.
[[nodiscard]] std::string my_team_projects(std::string_view org_slug);
[[nodiscard]] std::string my_team_project_versions(std::string_view org_slug);
inline constexpr std::string_view kUserTeamProjects = "/v1/user/team-projects";
[[nodiscard]] std::string team_projects(std::string_view org_slug, std::string_view team_slug);
[[nodiscard]] std::string team_project(std::string_view org_slug, std::string_view team_slug,
                                       std::string_view project_id);
[[nodiscard]] std::string team_projects_reorder(std::string_view org_slug, std::string_view team_slug);

// Personal projects and their images.
inline constexpr std::string_view kUserProjects = "/v1/user/projects";
[[nodiscard]] std::string user_projects_page(std::int64_t page, std::int64_t limit);
[[nodiscard]] std::string user_project(std::string_view server_id);
enum class ProjectImage { Banner, Splash };
[[nodiscard]] std::string project_image_upload(ProjectImage image);
[[nodiscard]] std::string project_image_download(ProjectImage image, std::string_view storage_key);

// The creator catalogue. An absent organization lists the user's own packages.
[[nodiscard]] std::string creator_packages_page(const std::optional<std::string>& organization, std::int64_t page,
                                                std::int64_t limit);
inline constexpr std::string_view kCreatorPackages = "/v1/creator/packages";
[[nodiscard]] std::string creator_package_versions(std::string_view package_path);
[[nodiscard]] std::string creator_package_version(std::string_view package_path, std::string_view version_id);

// Activity.
inline constexpr std::string_view kActivityLaunch = "/v1/activity/launch";

}  // namespace vo::api::paths
