#pragma once
// The local database ~/.vostrelle/projects.db: where it lives, how a
// connection is opened, start-up (create, migrate or refuse), and the `meta`
// key-value store. Every user opens its own connection with open_connection
// and drops it when done; a connection dropped clean is kept for the next
// user of the same file.

#include "db/sqlite.hpp"
#include "model/app_error.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vo::db {

using model::AppError;

template <typename T>
using DbResult = std::expected<T, AppError>;

// Why initialize_db failed, and whether the host refused the I/O (the file is
// then assumed sound and must never be quarantined).
struct InitError {
    AppError error;
    bool environmental = false;
};

// ~/.vostrelle/projects.db; computes only.
[[nodiscard]] DbResult<std::filesystem::path> get_db_path();

// A connection to the database for this caller alone, waiting up to 5 s for
// another connection's lock. Creates neither the schema nor the journal mode.
// It may be one an earlier caller dropped with no transaction open, no
// statement alive and its log files not kept; never one whose file has since
// been moved or replaced.
[[nodiscard]] DbResult<Connection> open_connection();

// Brings the database to the current schema: creates it, migrates versions
// 27 to 34 by backup and reset, or refuses newer and older files. The schema
// version is read before anything writes to the file.
[[nodiscard]] std::expected<void, InitError> initialize_db();

// The stored schema version, 0 when the file has none.
[[nodiscard]] DbResult<std::int32_t> get_schema_version(Connection& conn);

[[nodiscard]] DbResult<std::optional<std::string>> get_meta(Connection& conn, std::string_view key);
[[nodiscard]] DbResult<void> set_meta(Connection& conn, std::string_view key, std::string_view value);
// An absent key is not an error.
[[nodiscard]] DbResult<void> delete_meta(Connection& conn, std::string_view key);
// Keys whose value equals `value` exactly, in the engine's order.
[[nodiscard]] DbResult<std::vector<std::string>> list_meta_keys_with_value(Connection& conn, std::string_view value);

// Records the account that just signed in; when another account had signed in
// before, empties the team project cache and the drafts and returns true.
[[nodiscard]] DbResult<bool> handle_account_switch(Connection& conn, std::string_view user_id);

// The current UTC time as every time column holds it (RFC 3339, "+00:00").
[[nodiscard]] std::string now_db_text();

// True for the primary result codes that mean the host refused the I/O
// rather than the file being damaged.
[[nodiscard]] bool is_environmental(const SqlError& error);

}  // namespace vo::db
