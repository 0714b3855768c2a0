/*
 * Prepares the database at start-up and, when the first initialization fails, decides from the
 * kind of failure whether the files may be set aside. The steps run in a fixed order: try, rule
 * out trouble with the host, rule out a newer schema, move the files, try again, then store the
 * notice. They pass little to each other beyond the files on disk and the Quarantine value, and
 * the ones that need a connection open their own.
 */
#include "db/recovery.hpp"

#include "db/errors.hpp"
#include "db/schema.hpp"
#include "foundation/log/log.hpp"
#include "foundation/text/time.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <system_error>

namespace vo::db::recovery {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "vostrelle_desktop_lib::db::recovery";

struct Quarantine {
    fs::path dir;
    std::size_t moved = 0;
};

// The folder sits beside the database and carries the current time in its name. It is made before
// any file is moved, because a rename needs its target directory to exist; a failure up to that
// point leaves the database files where they were.
DbResult<Quarantine> quarantine_files() {
    auto db_path = get_db_path();
    if (!db_path) return std::unexpected(std::move(db_path.error()));
    const fs::path parent = db_path->parent_path();
    if (parent.empty()) return std::unexpected(filesystem_error("Database path has no parent directory"));
    Quarantine q{parent / fmt::format("recovery-{}", foundation::time::file_stamp(foundation::time::now()))};
    std::error_code ec;
    fs::create_directories(q.dir, ec);
    if (ec) {
        return std::unexpected(
            filesystem_error(fmt::format("Create quarantine dir {}: {}", q.dir.string(), ec.message())));
    }
    auto moved = move_db_family(*db_path, q.dir);
    if (!moved) return std::unexpected(std::move(moved.error()));
    q.moved = *moved;
    return q;
}

// Best effort: the fresh database is already in use by now, so a failure to open it or to store
// the notice is only logged as a warning and start-up still succeeds.
void leave_notice(const fs::path& quarantine_dir) {
    nlohmann::ordered_json notice = {
        {"at", now_db_text()}, {"quarantineDir", quarantine_dir.string()}, {"reason", "database_reset"}};
    // A path that is not UTF-8 gets replacement characters here; the default strict handler would
    // throw out of the recovery instead.
    const std::string text = notice.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    auto conn = open_connection();
    if (!conn) {
        foundation::log::warn(kTarget, "Could not open DB to persist recovery notice: {}", conn.error().message);
        return;
    }
    if (auto stored = set_meta(*conn, kRecoveryNoticeKey, text); !stored) {
        foundation::log::warn(kTarget, "Failed to persist recovery notice: {}", stored.error().message);
    }
}

// True when the file on disk says it was written by a newer build.
bool is_newer_database() {
    auto conn = open_connection();
    // A file that will not open, or a version that will not read, counts as not newer, so the
    // caller goes on to quarantine it.
    if (!conn) return false;
    (void)conn->keep_wal_on_close();
    auto version = get_schema_version(*conn);
    return version && *version > kSchemaVersion;
}

}  // namespace

DbResult<std::size_t> move_db_family(const fs::path& db_path, const fs::path& quarantine_dir) {
    const fs::path parent = db_path.parent_path();
    if (parent.empty()) return std::unexpected(filesystem_error("Database path has no parent directory"));
    const std::string name = db_path.filename().string();
    if (name.empty()) return std::unexpected(filesystem_error("Database path has no file name"));
    std::size_t moved = 0;
    // The main file goes first: projects.db, then projects.db-wal and projects.db-shm. If it will
    // not move, its companions stay beside it.
    for (std::string_view suffix : {"", "-wal", "-shm"}) {
        const fs::path source = parent / (name + std::string(suffix));
        std::error_code ec;
        (void)fs::symlink_status(source, ec);
        // The status call does not follow links, so a link is judged, and then moved, as itself. A
        // name whose status gives an error is passed over uncounted: if that is only "-shm", the
        // result is 2.
        if (ec) continue;
        const fs::path destination = quarantine_dir / source.filename();
        fs::rename(source, destination, ec);
        if (ec) {
            return std::unexpected(
                filesystem_error(fmt::format("Move {} → {}: {}", source.string(), destination.string(), ec.message())));
        }
        ++moved;
    }
    return moved;
}

DbResult<InitOutcome> initialize_with_recovery() {
    auto first = initialize_db();
    if (first) return InitOutcome{};
    const AppError& initial = first.error().error;

    // Tested before any file is moved, since a host that refuses the I/O says nothing about the
    // state of the file.
    if (first.error().environmental) {
        foundation::log::error(kTarget,
                               "Database initialization failed for an environmental reason: {}. The database was left "
                               "untouched — this is the host refusing the I/O, not a damaged file. Check that "
                               "~/.vostrelle is writable, on a local filesystem, and that the disk is not full.",
                               initial.message);
        return std::unexpected(initial);
    }
    // Must come before the quarantine, which would take a newer build's database out of use. If
    // kSchemaVersion were 7, a stored 8 would stop here with the first error, while 7 or lower
    // would go on.
    if (is_newer_database()) {
        foundation::log::error(kTarget,
                               "Database is newer than this app build (downgrade); refusing to reset it. Reinstall the "
                               "newer version or remove ~/.vostrelle/projects.db to start fresh. Cause: {}",
                               initial.message);
        return std::unexpected(initial);
    }

    foundation::log::error(kTarget,
                           "Database initialization failed: {}. Attempting recovery by quarantining the existing "
                           "database and recreating it.",
                           initial.message);
    auto quarantine = quarantine_files();
    if (!quarantine) {
        foundation::log::error(kTarget,
                               "Recovery aborted — could not quarantine database files: {}. Leaving the original "
                               "database in place.",
                               quarantine.error().message);
        // The caller gets the error of the first initialization; the reason the quarantine failed
        // appears only in the log.
        return std::unexpected(initial);
    }
    foundation::log::info(kTarget, "Quarantined {} database file(s) to {}", quarantine->moved,
                          quarantine->dir.string());

    // With the old files moved away, this run builds the schema anew. If it fails, its own error
    // is returned, as the first one concerned files no longer in place.
    if (auto second = initialize_db(); !second) {
        foundation::log::error(kTarget,
                               "Database recovery failed: re-creating the schema after quarantine still errored: {}. "
                               "Quarantined files are at {}.",
                               second.error().error.message, quarantine->dir.string());
        return std::unexpected(std::move(second.error().error));
    }
    foundation::log::warn(
        kTarget,
        "Database recovered: the previous database could not be migrated and was quarantined at {}. A "
        "fresh database was created; local-only state will repopulate from sync.",
        quarantine->dir.string());
    // Comes after the second run because the notice is stored in the fresh database itself, and
    // before the return, which moves the path out of `quarantine`.
    leave_notice(quarantine->dir);
    return InitOutcome{.quarantine_dir = std::move(quarantine->dir)};
}

}  // namespace vo::db::recovery
