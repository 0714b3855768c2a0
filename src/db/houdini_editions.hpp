#pragma once
// Per-project overrides of the Houdini edition to launch (machine-local,
// never synced). Automatic choice is never stored: such a project has no row.

#include "db/db.hpp"

#include <map>
#include <string>
#include <string_view>

namespace vo::db {

// Automatic choice, or one of the editions in this order.
enum class HoudiniEdition { Auto, Core, Fx, Indie, Apprentice };

// The stored text: "core", "fx", "indie", "apprentice"; "auto" for Auto.
[[nodiscard]] std::string_view to_string(HoudiniEdition edition);

}  // namespace vo::db

namespace vo::db::houdini_editions {

// Exactly "core", "fx", "indie" or "apprentice" (lower case); anything else,
// the empty text included, is automatic choice. Never fails.
[[nodiscard]] HoudiniEdition from_str_or_auto(std::string_view text);

// Automatic choice when the project has no row.
[[nodiscard]] DbResult<HoudiniEdition> db_get_edition(Connection& conn, std::string_view target_id);
// Automatic choice deletes the row; any other edition inserts or replaces it.
[[nodiscard]] DbResult<void> db_set_edition(Connection& conn, std::string_view target_id, HoudiniEdition edition);
// Every row, unknown texts listed as automatic choice.
[[nodiscard]] DbResult<std::map<std::string, HoudiniEdition>> db_list_editions(Connection& conn);
// A missing row is not an error.
[[nodiscard]] DbResult<void> db_delete_edition(Connection& conn, std::string_view target_id);

}  // namespace vo::db::houdini_editions
