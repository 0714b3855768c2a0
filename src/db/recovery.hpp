#pragma once
// Start-up's way out of a database that cannot be opened or migrated: the
// file and its "-wal" and "-shm" companions move into a quarantine folder, a
// fresh database is created, and a one-shot notice is left for the UI.

#include "db/db.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>

namespace vo::db::recovery {

inline constexpr std::string_view kRecoveryNoticeKey = "pending_recovery_notice";

// Moves the database file, then "-wal", then "-shm" (those that exist) into
// `quarantine_dir`; returns how many moved. A failed move stops at once.
[[nodiscard]] DbResult<std::size_t> move_db_family(const std::filesystem::path& db_path,
                                                   const std::filesystem::path& quarantine_dir);

// How the database became ready at start-up.
struct InitOutcome {
    // Where the unusable files were moved before a fresh database was created;
    // empty when the database opened as it was.
    std::optional<std::filesystem::path> quarantine_dir;

    [[nodiscard]] bool recovered() const { return quarantine_dir.has_value(); }
};

// Initializes the database, quarantining and re-creating it when the failure
// lies in the file. Environmental failures and newer databases are never
// quarantined: start-up stops with their error.
[[nodiscard]] DbResult<InitOutcome> initialize_with_recovery();

}  // namespace vo::db::recovery
