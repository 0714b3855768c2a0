#pragma once
// The complete schema of the local database, as one batch of idempotent
// CREATE statements.

#include <string_view>

namespace vo::db {

inline constexpr int kSchemaVersion = 35;
// The oldest version that a backup-and-reset migration still accepts.
inline constexpr int kMinMigratableVersion = 27;

// Every statement is "CREATE ... IF NOT EXISTS", so running it on a partial
// database creates only what is missing.
extern const std::string_view kSchemaSql;

}  // namespace vo::db
