#pragma once
// The complete schema of the local database, as one batch of idempotent
// CREATE statements.

#include <string_view>

namespace vo::db {

inline constexpr int kSchemaVersion = 36;
// The oldest version that a backup-and-reset migration still accepts.
inline constexpr int kMinMigratableVersion = 27;

// Every statement is "CREATE ... IF NOT EXISTS", so running it on a partial
// database creates only what is missing.
extern const std::string_view kSchemaSql;

// The index the project listing reads its rows through, already in its order
// (owner, positioned rows by position, then the latest update first, then
// rowid): a listing streams its rows instead of sorting whole rows. It covers
// the rows "WHERE updated_at IS NOT NULL" (all of them: the column is NOT
// NULL), so only a statement that names that term can use it, and every other
// statement on the owner keeps its plan and its row order. With it, the index
// of the rows never positioned (usually none), which the seeding that runs
// before every listing counts instead of reading the whole table. Not part of
// the versioned schema: every start adds them where they are missing, and a
// file without them lists the same rows in the same order, only slower.
extern const std::string_view kProjectListingIndexesSql;

// A version of the projects table that every insert, update and delete of a
// row changes, from any connection (triggers). A listing kept with the version
// it was written at is still the listing while the version stands. Like the
// indexes, added at every start where missing; a file without it has its
// listings written afresh every time.
extern const std::string_view kProjectListingVersionSql;

}  // namespace vo::db
