#pragma once
// One row of the projects table, selected with PROJECT_COLUMNS, written as its
// project's JSON object straight from the engine's cells: byte for byte what
// to_json or to_sorted_json and dump() give for the row read through
// row_to_project. Whatever the writer does not handle itself (a column that
// will not read, a time that will not parse, text that is not UTF-8 where it
// fails) makes it give up; the caller then takes the full path.

#include "db/projects_json.hpp"

#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vo::db::projects::detail {

// PROJECT_COLUMNS by position.
enum Column : int {
    kId,
    kName,
    kHoudiniVersion,
    kDescription,
    kPlatform,
    kHoudiniPath,
    kScenePath,
    kHipPath,
    kEnvVars,
    kPackageIds,
    kBannerUrl,
    kOrganizationSlug,
    kSyncStatus,
    kRemoteId,
    kLastUsed,
    kCreatedAt,
    kUpdatedAt,
    kIncludeDefaultPackage,
    kEnvVarMethods,
    kDisabledPackageIds,
    kSplashUrl,
    kSortOrder,
    kDisabledEnvVars,
    kColumnCount,
};

// One column of a row as the engine holds it: read once, through one call,
// as the writer asks several things of most columns.
struct Cell {
    int type = SQLITE_NULL;
    std::string_view text;
    std::int64_t integer = 0;
};
using Cells = std::array<Cell, kColumnCount>;

// The current row's first kColumnCount cells, valid until the statement
// steps again. The connection must be this thread's alone while the statement
// runs (it is opened without the engine's own locking).
void read_cells(sqlite3_stmt* stmt, Cells& cells);

// Appends the row's object to `out`; false when the row needs the full
// mapping (what was appended is then to be dropped).
[[nodiscard]] bool write_row_json(JsonForm form, const Cells& cells, std::string& out);

}  // namespace vo::db::projects::detail
