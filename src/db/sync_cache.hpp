#pragma once
// The `shared_project_cache` table: the local mirror of the team projects of
// the user's organizations, with what exists only on this machine (package
// preparation state, last launch) kept across syncs.

#include "db/db.hpp"
#include "db/team_project_record.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vo::db::sync_cache {

// Writes each project under `organization_slug`, in list order, all with one
// cached_at. last_used always survives; packages_synced and its error survive
// only when the version is unchanged. Rows written before a failure stay.
[[nodiscard]] DbResult<void> upsert_cache(Connection& conn, const std::vector<TeamProject>& projects,
                                          std::string_view organization_slug);
// Deletes the rows of `organization_slug` that `keep_ids` no longer names;
// other organizations' rows are never touched. An empty list deletes nothing.
[[nodiscard]] DbResult<void> remove_stale_cache(Connection& conn, const std::vector<std::string>& keep_ids,
                                                std::string_view organization_slug);
// Stores the package preparation state of one project (an unknown id is no error).
[[nodiscard]] DbResult<void> mark_packages_synced_db(Connection& conn, std::string_view id, bool synced,
                                                     std::optional<std::string_view> error);
// Gives each listed id its position as sort_order, all or none.
[[nodiscard]] DbResult<void> db_reorder_cached_projects(Connection& conn, const std::vector<std::string>& ids);
// The ids, in the given order, whose cached version is missing or different.
[[nodiscard]] std::vector<std::string> compare_versions_with_cache(Connection& conn,
                                                                   const std::vector<ProjectVersionInfo>& versions);
[[nodiscard]] DbResult<SharedProjectCache> db_get_cached_project_by_id(Connection& conn, std::string_view id);
// Nothing when there is no row or the lookup fails (logged).
[[nodiscard]] std::optional<std::int32_t> db_get_cached_project_version(Connection& conn, std::string_view id);
// Positioned projects first, then by name. Unreadable rows are left out; a
// failing step is an error, never a shorter list.
[[nodiscard]] DbResult<std::vector<SharedProjectCache>> db_get_cached_projects_for_org(
    Connection& conn, std::string_view organization_slug);
[[nodiscard]] DbResult<void> db_touch_cached_project_last_used(Connection& conn, std::string_view id);
// Clears the package flags of synced team projects that list a package whose
// slug is not in `installed_slugs`; returns how many rows were reset.
[[nodiscard]] DbResult<std::uint64_t> reset_unsynced_for_missing_cas(Connection& conn,
                                                                     const std::set<std::string>& installed_slugs);

}  // namespace vo::db::sync_cache
