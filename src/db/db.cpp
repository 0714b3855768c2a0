#include "db/db.hpp"

#include "db/backup.hpp"
#include "db/errors.hpp"
#include "db/kept_listing.hpp"
#include "db/row_reader.hpp"
#include "db/schema.hpp"
#include "foundation/io/app_dirs.hpp"
#include "foundation/log/log.hpp"
#include "foundation/text/time.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <system_error>

namespace vo::db {
namespace {

constexpr std::string_view kTarget = "vostrelle_desktop_lib::db";
namespace fs = std::filesystem;

InitError init_failure(AppError error, bool environmental) { return InitError{std::move(error), environmental}; }

// The stored version and, on failure, whether the engine blamed the host.
std::expected<std::int32_t, InitError> read_schema_version(Connection& conn) {
    auto text = conn.query_row("SELECT value FROM meta WHERE key = 'schema_version'",
                               [](const Statement& row) { return row.text(0); });
    if (!text) {
        const SqlError& e = text.error();
        if (e.kind == SqlError::Kind::NoRows) return 0;
        if (e.kind == SqlError::Kind::Sqlite && e.message.find("no such table") != std::string::npos) return 0;
        return std::unexpected(sql_init_failure("Failed to read schema_version", e));
    }
    const std::string& s = *text;
    // Decimal with an optional sign and nothing else: "35 " is corrupt, not 35.
    std::string_view body = s;
    const bool plus = !body.empty() && body.front() == '+';
    if (plus) body.remove_prefix(1);
    std::int32_t value = 0;
    std::string_view why;
    if (s.empty()) {
        why = "cannot parse integer from empty string";
    } else if (body.empty() || (plus && body.front() == '-')) {
        why = "invalid digit found in string";
    } else {
        auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
        if (ec == std::errc::result_out_of_range) {
            why = body.front() == '-' ? "number too small to fit in target type"
                                      : "number too large to fit in target type";
        } else if (ec != std::errc() || end != body.data() + body.size()) {
            why = "invalid digit found in string";
        }
    }
    if (!why.empty()) {
        return std::unexpected(
            init_failure(database_error(fmt::format("Corrupt schema_version meta value '{}': {}", s, why)), false));
    }
    return value;
}

void set_mode(const fs::path& path, fs::perms mode) {
    std::error_code ignored;
    fs::permissions(path, mode, fs::perm_options::replace, ignored);
}

std::expected<void, InitError> create_fresh_schema(Connection& conn) {
    // One transaction, so a crash never leaves tables without their version.
    auto tx = conn.transaction();
    if (!tx) return std::unexpected(sql_init_failure("Failed to create schema", tx.error()));
    if (auto created = conn.execute_batch(kSchemaSql); !created) {
        return std::unexpected(sql_init_failure("Failed to create schema", created.error()));
    }
    if (auto stamped = conn.execute("INSERT OR REPLACE INTO meta (key, value) VALUES (?1, ?2)", "schema_version",
                                    std::to_string(kSchemaVersion));
        !stamped) {
        return std::unexpected(sql_init_failure("Failed to set meta key 'schema_version'", stamped.error()));
    }
    if (auto committed = tx->commit(); !committed) {
        return std::unexpected(sql_init_failure("Failed to create schema", committed.error()));
    }
    return {};
}

// Connections dropped clean, kept for the next open_connection of the same
// file. A new connection parses the whole schema before its first query and,
// when it is the file's only one, re-creates the -wal and -shm files and
// deletes them again on close; a kept one costs a stat.
class IdleConnections {
public:
    static IdleConnections& instance() {
        // Never destroyed: threads still running at exit may hand back their
        // connection after static destructors have run.
        static IdleConnections* idle = [] {
            auto* created = new IdleConnections;
            std::atexit([] { instance().close_all(); });
            return created;
        }();
        return *idle;
    }

    // A kept connection whose file is still the one at `path`, or null.
    sqlite3* take(const std::string& path) {
        for (;;) {
            sqlite3* db = nullptr;
            {
                std::lock_guard lock(mutex_);
                auto found =
                    std::find_if(idle_.rbegin(), idle_.rend(), [&](const Idle& idle) { return idle.path == path; });
                if (found == idle_.rend()) return nullptr;
                db = found->db;
                idle_.erase(std::next(found).base());
            }
            if (!file_has_moved(db)) return db;
            // Closing leaves the files now at its old names alone: the engine
            // neither folds the log in nor deletes it for a moved file.
            sqlite3_close_v2(db);
        }
    }

    // Keeps `db` for another user when nothing of its last use remains in it,
    // else closes it.
    void give(std::string path, sqlite3* db) {
        if (!is_clean(db)) {
            sqlite3_close_v2(db);
            return;
        }
        sqlite3* evicted = nullptr;
        {
            std::lock_guard lock(mutex_);
            if (closed_ || owner_ != ::getpid()) {
                evicted = db;
            } else {
                if (idle_.size() == kMaxIdle) {
                    evicted = idle_.front().db;
                    idle_.pop_front();
                }
                idle_.push_back({std::move(path), db});
            }
        }
        if (evicted != nullptr) sqlite3_close_v2(evicted);
    }

private:
    static constexpr std::size_t kMaxIdle = 4;

    struct Idle {
        std::string path;
        sqlite3* db;
    };

    // No transaction left open, no statement alive, and closing would still
    // fold the log in: a connection told to keep its files is closed as asked.
    static bool is_clean(sqlite3* db) {
        int keeps_wal = 0;
        sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, -1, &keeps_wal);
        return sqlite3_get_autocommit(db) != 0 && sqlite3_next_stmt(db, nullptr) == nullptr && keeps_wal == 0;
    }

    // At exit, so the last close folds the log in as it did before; never in
    // a forked child, whose closing would act on the parent's files.
    void close_all() {
        std::deque<Idle> idle;
        {
            std::lock_guard lock(mutex_);
            if (owner_ != ::getpid()) return;
            closed_ = true;
            idle.swap(idle_);
        }
        for (const auto& kept : idle) sqlite3_close_v2(kept.db);
    }

    std::mutex mutex_;
    std::deque<Idle> idle_;
    bool closed_ = false;
    const pid_t owner_ = ::getpid();
};

}  // namespace

std::string now_db_text() { return foundation::time::to_db_string(foundation::time::now()); }

bool is_environmental(const SqlError& error) {
    if (error.kind != SqlError::Kind::Sqlite) return false;
    switch (error.primary_code()) {
        case SQLITE_PERM:
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
        case SQLITE_NOMEM:
        case SQLITE_READONLY:
        case SQLITE_IOERR:
        case SQLITE_FULL:
        case SQLITE_CANTOPEN:
        case SQLITE_PROTOCOL: return true;
        default: return false;
    }
}

DbResult<fs::path> get_db_path() {
    auto home = foundation::paths::vostrelle_dir();
    if (!home) return std::unexpected(filesystem_error(home.error().message()));
    return *home / "projects.db";
}

DbResult<Connection> open_connection() {
    auto path = get_db_path();
    if (!path) return std::unexpected(std::move(path.error()));
    std::string key = path->string();
    auto& idle = IdleConnections::instance();
    auto recycle = [key](sqlite3* db) { IdleConnections::instance().give(key, db); };
    if (sqlite3* kept = idle.take(key)) {
        Connection conn = Connection::adopt(kept);
        conn.recycle_with(std::move(recycle));
        return conn;
    }
    auto conn = Connection::open(*path);
    if (!conn) return std::unexpected(sql_error("Failed to open database", conn.error()));
    if (auto timeout = conn->execute_batch("PRAGMA busy_timeout=5000;"); !timeout) {
        return std::unexpected(sql_error("Failed to set busy_timeout", timeout.error()));
    }
    conn->recycle_with(std::move(recycle));
    return std::move(*conn);
}

std::expected<void, InitError> initialize_db() {
    auto path = get_db_path();
    if (!path) return std::unexpected(init_failure(std::move(path.error()), true));

    if (fs::path parent = path->parent_path(); !parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec) {
            return std::unexpected(init_failure(
                database_error(fmt::format("Failed to create database directory: {}", ec.message())), true));
        }
        set_mode(parent, fs::perms::owner_all);
    }

    auto conn = Connection::open(*path);
    if (!conn) return std::unexpected(sql_init_failure("Failed to open database", conn.error()));
    // Reading a file that has a "-wal" beside it opens that log, and closing
    // would fold it in and delete it: keep the family whole until the file
    // has been judged, so a quarantine moves all three.
    (void)conn->keep_wal_on_close();
    set_mode(*path, fs::perms::owner_read | fs::perms::owner_write);

    auto home = foundation::paths::vostrelle_dir();
    if (!home) return std::unexpected(init_failure(filesystem_error(home.error().message()), false));
    if (auto pruned = backup::prune_stale_backups(*home); !pruned) {
        foundation::log::warn(kTarget, "Backup cleanup failed: {}", pruned.error().message);
    }

    // The version is read before anything writes to the file, so a newer or a
    // foreign database is refused exactly as it was found.
    auto version = read_schema_version(*conn);
    if (!version) return std::unexpected(std::move(version.error()));
    const std::int32_t v = *version;
    if (v > kSchemaVersion) {
        return std::unexpected(
            init_failure(database_error(fmt::format("Database schema version {} is newer than this app build "
                                                    "(v{}). Downgrading is not supported — "
                                                    "reinstall the newer version of Vostrelle Desktop or "
                                                    "remove ~/.vostrelle/projects.db to start fresh "
                                                    "(you will lose local state).",
                                                    v, kSchemaVersion)),
                         false));
    }
    if (v != 0 && v < kMinMigratableVersion) {
        return std::unexpected(init_failure(
            database_error(fmt::format("Schema v{} is no longer supported (minimum: v{}). Remove "
                                       "~/.vostrelle/projects.db to start fresh — local state will repopulate from "
                                       "API sync on next launch.",
                                       v, kMinMigratableVersion)),
            false));
    }

    if (auto wal = conn->execute_batch("PRAGMA journal_mode=WAL;"); !wal) {
        foundation::log::warn(kTarget,
                              "Could not enable WAL journal mode ({}); continuing on the default rollback journal. "
                              "Expect more write contention. This is normal on a network-mounted home directory.",
                              wal.error().text());
    }

    if (v == 0) {
        if (auto created = create_fresh_schema(*conn); !created) return created;
    } else if (v != kSchemaVersion) {
        auto migrated = backup::backup_and_reset(*conn, *home, v);
        if (!migrated) return std::unexpected(std::move(migrated.error()));
    }
    return {};
}

DbResult<std::int32_t> get_schema_version(Connection& conn) {
    auto version = read_schema_version(conn);
    if (!version) return std::unexpected(std::move(version.error().error));
    return *version;
}

DbResult<std::optional<std::string>> get_meta(Connection& conn, std::string_view key) {
    auto value = conn.query_row(
        "SELECT value FROM meta WHERE key = ?1", [](const Statement& row) { return row.text(0); }, key);
    if (value) return std::optional<std::string>(std::move(*value));
    if (value.error().kind == SqlError::Kind::NoRows) return std::optional<std::string>{};
    return std::unexpected(sql_error(fmt::format("Failed to read meta key '{}'", key), value.error()));
}

DbResult<void> set_meta(Connection& conn, std::string_view key, std::string_view value) {
    auto done = conn.execute("INSERT OR REPLACE INTO meta (key, value) VALUES (?1, ?2)", key, value);
    if (!done) return std::unexpected(sql_error(fmt::format("Failed to set meta key '{}'", key), done.error()));
    return {};
}

DbResult<void> delete_meta(Connection& conn, std::string_view key) {
    auto done = conn.execute("DELETE FROM meta WHERE key = ?1", key);
    if (!done) return std::unexpected(sql_error(fmt::format("Failed to delete meta key '{}'", key), done.error()));
    return {};
}

DbResult<std::vector<std::string>> list_meta_keys_with_value(Connection& conn, std::string_view value) {
    auto stmt = conn.prepare("SELECT key FROM meta WHERE value = ?1");
    if (!stmt) return std::unexpected(sql_error("Failed to prepare meta scan", stmt.error()));
    if (auto bound = stmt->bind(1, value); !bound)
        return std::unexpected(sql_error("Failed to scan meta", bound.error()));
    return collect_rows(*stmt, {"Failed to scan meta", "meta scan row"}, BadRow::Fail,
                        [](const Statement& row) { return row.text(0); });
}

namespace {

DbResult<bool> switch_account(Connection& conn, std::string_view user_id) {
    auto last = get_meta(conn, "last_user_id");
    if (!last) return std::unexpected(std::move(last.error()));
    const bool switched = last->has_value() && **last != user_id;
    if (switched) {
        if (auto cleared = conn.execute_batch("DELETE FROM shared_project_cache; DELETE FROM team_project_drafts;");
            !cleared) {
            return std::unexpected(sql_error("Failed to clear caches on account switch", cleared.error()));
        }
        foundation::log::info(kTarget, "Account switch detected — cleared shared project cache and team drafts");
    }
    if (auto stored = set_meta(conn, "last_user_id", user_id); !stored)
        return std::unexpected(std::move(stored.error()));
    return switched;
}

}  // namespace

DbResult<bool> handle_account_switch(Connection& conn, std::string_view user_id) {
    return detail::through_listing(conn, [&](Connection& writer) { return switch_account(writer, user_id); });
}

}  // namespace vo::db
