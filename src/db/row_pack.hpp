#pragma once
// A projects row selected as PROJECT_COLUMNS, then user_id and rowid, kept as
// one string: each cell's type, then its length and bytes (text, blob) or its
// value (integer, real), the rowid left out. Equal packs are equal rows.

#include "db/project_row_json.hpp"

#include <sqlite3.h>

#include <string>
#include <string_view>

namespace vo::db::projects::detail {

inline constexpr int kOwnerColumn = kColumnCount;  // user_id, after PROJECT_COLUMNS
inline constexpr int kRowidColumn = kOwnerColumn + 1;

// The current row's pack, at its exact size: packs are most of what the kept
// listing holds besides its texts.
[[nodiscard]] std::string pack_row(sqlite3_stmt* stmt);

// Whether the current row of `stmt` packs to `pack`, compared where the
// engine holds it, without packing it.
[[nodiscard]] bool same_pack(std::string_view pack, sqlite3_stmt* stmt);

// The cells of a pack back, for the row writer, and the owner's cell; they
// point into `pack`.
void unpack(std::string_view pack, Cells& cells, Cell& owner);

}  // namespace vo::db::projects::detail
