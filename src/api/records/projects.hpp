#pragma once
// Personal projects on the wire: the pulled record's reader, the paged
// listing, the bulk push body built from local projects, its reply and how
// pushed projects find their copies in it; and the version stamps of team
// projects. The pulled record itself (`db::ApiProject`) is declared with the
// projects table that stores it (`db::projects::upsert_remote_project`
// applies it to a `Project`).

#include "db/project_record.hpp"
#include "db/team_project_record.hpp"
#include "foundation/json/json_reader.hpp"
#include "model/app_error.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vo::db {

// The strict reader finds a record's reader by argument-dependent lookup, so
// these are declared in the records' own namespace.

// "id" and "name" required, every other key may be missing or null, unknown
// keys skipped.
foundation::json::Result<void> read_json(const foundation::json::Value& v, ApiProject& out);
foundation::json::Result<void> read_json(const foundation::json::Value& v, ProjectVersionInfo& out);

}  // namespace vo::db

namespace vo::api {

using db::ApiProject;
using db::ProjectVersionInfo;

// GET /v1/user/projects?page=…&limit=…
struct ApiProjectListResponse {
    std::vector<ApiProject> projects;
    std::optional<std::int64_t> total;
    std::optional<std::int64_t> page;
    std::optional<std::int64_t> limit;
    std::optional<std::int64_t> total_pages;
};

// The pull asks for pages of this many projects, starting at page 1.
inline constexpr std::int64_t kProjectPageLimit = 100;

// The pull never asks for more pages than this (100,000 projects): a service
// that keeps answering full pages would otherwise keep it going forever.
inline constexpr std::int64_t kMaxProjectPages = 1000;
// api_error "Project listing did not end after 1000 pages" (or `max_pages`).
[[nodiscard]] model::AppError too_many_project_pages(std::int64_t max_pages = kMaxProjectPages);

// True when the pull stops after `page`: it reached "totalPages" when the
// reply names it, otherwise the page came back short.
[[nodiscard]] bool is_last_project_page(const ApiProjectListResponse& reply, std::int64_t page,
                                        std::int64_t limit = kProjectPageLimit);

// One project of the bulk push; it carries no identifier of either side.
struct ApiProjectCreate : model::ProjectSettings {
    std::string name;
    std::optional<std::string> houdini_version;
    std::optional<db::EnvVars> env_vars;
    std::optional<db::EnvVarMethods> env_var_methods;
    std::optional<std::vector<std::string>> package_ids;
    std::optional<bool> include_default_package;
};

// What the push sends of a local project: the version, variables, methods and
// default-package flag always; packages only when there are some; nothing local
// (ids, disabled entries, organization, status, order, times).
[[nodiscard]] ApiProjectCreate to_api_project_create(const db::Project& project);

// PUT /v1/user/projects. The push never replaces everything.
struct ApiProjectBulkSync {
    std::vector<ApiProjectCreate> projects;
    bool replace_all = false;
};

// The reply to the bulk push: the user's projects as the service now holds them.
struct ApiProjectSyncResponse {
    std::vector<ApiProject> projects;
    std::optional<std::int64_t> count;
};

// What matching needs of a pushed project.
struct PushedProject {
    std::optional<std::string> remote_id;
    std::string name;
};

// For each pushed project, in order, the id of its copy in `returned`, or none
// (it stays pending). A project is matched by its remote id unless an earlier
// pushed project claimed that id, else by name to the first returned project
// in reply order whose id nobody has claimed yet.
[[nodiscard]] std::vector<std::optional<std::string>> match_pushed_projects(const std::vector<PushedProject>& pushed,
                                                                            const std::vector<ApiProject>& returned);

// GET /v1/organizations/{org}/teams/my-projects/versions.
struct ProjectVersionsResponse {
    std::vector<ProjectVersionInfo> versions;
};

foundation::json::Result<void> read_json(const foundation::json::Value& v, ApiProjectListResponse& out);
foundation::json::Result<void> read_json(const foundation::json::Value& v, ApiProjectSyncResponse& out);
foundation::json::Result<void> read_json(const foundation::json::Value& v, ProjectVersionsResponse& out);

[[nodiscard]] nlohmann::ordered_json to_body(const ApiProjectCreate& project);
[[nodiscard]] nlohmann::ordered_json to_body(const ApiProjectBulkSync& sync);

}  // namespace vo::api
