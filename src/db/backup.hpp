#pragma once
// Migration by backup and reset: the rows worth keeping are dumped, written to
// a JSON backup beside the database, and restored into a freshly created
// schema with defaults for whatever the old rows lack.

#include "db/db.hpp"

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vo::db::backup {

using Rows = std::vector<nlohmann::json>;

// Failures of the migration steps keep whether the host refused the I/O, so
// start-up never quarantines a sound file over a full disk or a lock.
template <typename T>
using StepResult = std::expected<T, InitError>;

// Removes "pre-migration-backup-*.json" files older than 30 days from `home`.
// Fails only when the folder cannot be listed; per-file failures are logged.
[[nodiscard]] DbResult<void> prune_stale_backups(const std::filesystem::path& home);

// Dumps, writes the backup (mode 0600), then drops, re-creates and restores
// the schema and stamps the current version, all in one transaction: a
// failure at any point leaves the old database as it was. Returns the
// backup file's path.
[[nodiscard]] StepResult<std::filesystem::path> backup_and_reset(Connection& conn, const std::filesystem::path& home,
                                                                 int old_version);

// The rows of `table` as objects keyed by column name; a missing table gives
// no rows. `table` is a fixed name chosen by the caller, never outside input.
[[nodiscard]] StepResult<Rows> dump_table(Connection& conn, std::string_view table);

[[nodiscard]] StepResult<void> restore_projects(Connection& conn, const Rows& rows);
[[nodiscard]] StepResult<void> restore_managed_installations(Connection& conn, const Rows& rows);
[[nodiscard]] StepResult<void> restore_dev_packages(Connection& conn, const Rows& rows);
[[nodiscard]] StepResult<void> restore_local_packages(Connection& conn, const Rows& rows);
[[nodiscard]] StepResult<void> restore_launch_editions(Connection& conn, const Rows& rows);
[[nodiscard]] StepResult<void> restore_meta(Connection& conn, const Rows& rows);

// A column of a dumped row as text: absent, null and "" give nothing; any
// non-string value gives its compact JSON text.
[[nodiscard]] std::optional<std::string> get_str(const nlohmann::json& row, std::string_view column);

}  // namespace vo::db::backup
