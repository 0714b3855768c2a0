#pragma once
// Remote deletions of projects still owed to the web service, kept as `meta`
// rows "deleted_remote_project:<project id>" whose value is the account id.

#include "db/db.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace vo::db::project_tombstones {

inline constexpr std::string_view kTombstonePrefix = "deleted_remote_project:";

// Replaces an earlier tombstone of the same project.
[[nodiscard]] DbResult<void> db_add_project_tombstone(Connection& conn, std::string_view project_id,
                                                      std::string_view account_id);
// A missing tombstone is not an error.
[[nodiscard]] DbResult<void> db_clear_project_tombstone(Connection& conn, std::string_view project_id);
// The project ids of the account's tombstones.
[[nodiscard]] DbResult<std::vector<std::string>> db_list_project_tombstones(Connection& conn,
                                                                            std::string_view account_id);

}  // namespace vo::db::project_tombstones
