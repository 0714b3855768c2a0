#pragma once
// The `projects` table: the user's personal projects, one row per Project,
// each row owned by the account that created or claimed it (`user_id`).
// Every operation takes a connection its caller opened; the writes run on the
// kept listing's connection when it is one to the same file (db/kept_listing.hpp).

#include "db/db.hpp"
#include "db/project_record.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vo::db::projects {

// The 23 columns every whole-project selection names, in the row reader's order.
inline constexpr std::string_view PROJECT_COLUMNS =
    "id, name, houdini_version, description, platform, houdini_path, scene_path, hip_path, env_vars, "
    "package_ids, "
    "banner_url, organization_slug, sync_status, remote_id, last_used, created_at, updated_at, "
    "include_default_package, env_var_methods, disabled_package_ids, splash_url, sort_order, "
    "disabled_env_vars";

// The five JSON texts of one project, built once per write.
struct SerializedProject {
    std::string env_vars;
    std::string env_var_methods;
    std::string package_ids;
    std::string disabled_package_ids;
    std::string disabled_env_vars;

    // Fails with "Serialize {column}: {reason}" (text that is not UTF-8).
    [[nodiscard]] static DbResult<SerializedProject> from_project(const Project& project);
};

// Reads one row selected with PROJECT_COLUMNS; nothing is defaulted but a
// NULL env_vars (an empty map).
[[nodiscard]] SqlResult<Project> row_to_project(const Statement& row);

// The owner's projects (no owner: exactly the unowned rows), positioned rows
// first by ascending order, then the rest newest first. One unreadable row
// fails the whole listing.
[[nodiscard]] DbResult<std::vector<Project>> db_get_projects(Connection& conn, std::optional<std::string_view> owner);
// The listing's query, bound and not yet stepped: PROJECT_COLUMNS in db_get_projects' order.
[[nodiscard]] DbResult<Statement> select_projects(Connection& conn, std::optional<std::string_view> owner);
// Whoever owns it; "Project not found" when there is no row.
[[nodiscard]] DbResult<Project> db_get_project_by_id(Connection& conn, std::string_view id);
[[nodiscard]] DbResult<void> db_insert_project(Connection& conn, const Project& project,
                                               std::optional<std::string_view> owner);
// Merges the request into the stored project, turns "synced" into
// "modified", stamps updated_at and returns the project as written.
[[nodiscard]] DbResult<Project> db_update_project(Connection& conn, const UpdateProjectRequest& request);
// Rewrites every stored column but last_used, created_at, sort_order and owner.
[[nodiscard]] DbResult<void> db_write_project_fields(Connection& conn, const Project& project);
// Deletes the row and its edition override; an unknown id is not an error.
[[nodiscard]] DbResult<void> db_delete_project(Connection& conn, std::string_view id);
[[nodiscard]] DbResult<std::optional<std::string>> db_project_owner(Connection& conn, std::string_view id);
// Gives each listed id its position as sort_order, all or none.
[[nodiscard]] DbResult<void> db_reorder_projects(Connection& conn, const std::vector<std::string>& ids);
// The smallest sort_order of every owner's rows.
[[nodiscard]] DbResult<std::optional<std::int32_t>> db_min_sort_order(Connection& conn);
// Positions every unpositioned row after the positioned ones, newest first.
[[nodiscard]] DbResult<void> seed_project_sort_order(Connection& conn);
// Gives the unowned rows to `owner`; returns how many.
[[nodiscard]] DbResult<std::uint64_t> db_claim_unowned_projects(Connection& conn, std::string_view owner);
// Stamps the time of a launch in last_used; an unknown id changes nothing.
[[nodiscard]] DbResult<void> db_touch_project_last_used(Connection& conn, std::string_view id);

// Stores one project pulled from the web service: unpushed local edits win
// (only the remote id and a missing owner are written), otherwise the row is
// inserted or overwritten as "synced".
[[nodiscard]] DbResult<void> upsert_remote_project(Connection& conn, const ApiProject& pulled, std::string_view owner);
// The owner's rows that were never pushed or changed since.
[[nodiscard]] DbResult<std::vector<Project>> db_get_pushable_projects(Connection& conn, std::string_view owner);
// Links a pushed row to its server copy and marks it "synced"; an unknown id
// changes nothing.
[[nodiscard]] DbResult<void> db_link_pushed_project(Connection& conn, std::string_view id, std::string_view remote_id);
// The given web-service ids that no row references, without repeats.
[[nodiscard]] DbResult<std::vector<std::string>> db_unreferenced_remote_ids(Connection& conn,
                                                                            const std::vector<std::string>& remote_ids);

}  // namespace vo::db::projects
