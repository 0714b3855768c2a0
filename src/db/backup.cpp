/*
 * Moves a database to the current schema by dumping its tables to memory, saving most of them to a
 * JSON file, then rebuilding and refilling the tables. backup_and_reset drives this: dump_table
 * turns rows into JSON objects, the file is written before anything is dropped, and the restore
 * functions read the same in-memory rows back through get_str. Dropping, creating, restoring and
 * stamping the version share one transaction. prune_stale_backups works separately on the files
 * left behind and finds them by the prefix and suffix used to write them.
 */
#include "db/backup.hpp"

#include "db/errors.hpp"
#include "db/schema.hpp"
#include "foundation/io/app_dirs.hpp"
#include "foundation/log/log.hpp"
#include "foundation/text/time.hpp"
#include "foundation/text/utf8.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <system_error>

namespace vo::db::backup {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kTarget = "vostrelle_desktop_lib::db::backup";
// Writing and pruning both use this prefix and suffix. Changing either means that files saved
// under the old name are no longer pruned.
constexpr std::string_view kBackupPrefix = "pre-migration-backup-";
constexpr std::string_view kBackupSuffix = ".json";
// 2,592,000 seconds is 30 days of 86,400 seconds.
constexpr auto kBackupMaxAge = std::chrono::seconds(2'592'000);

// IF EXISTS lets the batch run on an older database that lacks some of these tables, just as
// dump_table accepts a missing one.
constexpr std::string_view kDropSql =
    "DROP TABLE IF EXISTS projects;"
    "DROP TABLE IF EXISTS shared_project_cache;"
    "DROP TABLE IF EXISTS managed_houdini_installations;"
    "DROP TABLE IF EXISTS dev_packages;"
    "DROP TABLE IF EXISTS local_packages;"
    "DROP TABLE IF EXISTS project_launch_editions;"
    "DROP TABLE IF EXISTS team_project_drafts;"
    "DROP TABLE IF EXISTS meta;";

// Maps one SQLite value to JSON. Integers fall through to the last branch and keep their number
// type, which restore_projects relies on when it checks include_default_package and sort_order.
json to_json_value(const SqlValue& value) {
    return std::visit(
        [](const auto& v) -> json {
            using V = std::decay_t<decltype(v)>;
            // JSON has no form for infinity or NaN, so such a double becomes null here and the
            // in-memory row agrees with the file.
            if constexpr (std::is_same_v<V, std::nullptr_t>) return nullptr;
            else if constexpr (std::is_same_v<V, double>) return std::isfinite(v) ? json(v) : json(nullptr);
            else if constexpr (std::is_same_v<V, std::string>)
                // The rows are restored from these values, not from the file:
                // replace invalid bytes here so both carry the same text.
                return json(foundation::utf8::from_lossy(v));
            else if constexpr (std::is_same_v<V, std::vector<std::uint8_t>>) {
                // A blob becomes an array of numbers: the bytes 01 FF give [1,255]. If a restore
                // reads that column through get_str, it gets the text "[1,255]", not the blob.
                json bytes = json::array();
                for (auto b : v) bytes.push_back(static_cast<int>(b));
                return bytes;
            } else return json(v);
        },
        value);
}

// Reads "%Y%m%dT%H%M%SZ", the stamp of backup file names.
std::optional<foundation::time::Timestamp> parse_file_stamp(std::string_view t) {
    // Tests the half-open range from..to and indexes without a bounds check, so the length has to
    // be known first.
    auto digits = [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i)
            if (t[i] < '0' || t[i] > '9') return false;
        return true;
    };
    // The length test comes first and short-circuits, which keeps the indexing in bounds.
    // Positions 0 to 7 are the date, 8 is T, 9 to 14 are the time and 15 is Z.
    if (t.size() != 16 || !digits(0, 8) || t[8] != 'T' || !digits(9, 15) || t[15] != 'Z') return std::nullopt;
    // Rearranges the digits so the shared parser can do the calendar checks: "20240131T093000Z"
    // becomes "2024-01-31T09:30:00Z". A stamp such as month 13 passes the digit test and is left
    // for that parser to refuse.
    const std::string rfc3339 = fmt::format("{}-{}-{}T{}:{}:{}Z", t.substr(0, 4), t.substr(4, 2), t.substr(6, 2),
                                            t.substr(9, 2), t.substr(11, 2), t.substr(13, 2));
    auto parsed = foundation::time::parse_rfc3339(rfc3339);
    if (!parsed) return std::nullopt;
    return *parsed;
}

// The time a backup was taken: from its name, else its modification time,
// else now (so a file whose age cannot be told is kept).
std::chrono::system_clock::time_point backup_time(const fs::directory_entry& entry, std::string_view middle) {
    // The middle looks like "20240131T093000Z-v7". Cutting at the last "-v" leaves the stamp; if
    // there is no such mark or the stamp does not parse, control falls to the modification time.
    if (auto v = middle.rfind("-v"); v != std::string_view::npos) {
        if (auto stamp = parse_file_stamp(middle.substr(0, v))) {
            return std::chrono::time_point_cast<std::chrono::system_clock::duration>(*stamp);
        }
    }
    std::error_code ec;
    auto mtime = entry.last_write_time(ec);
    // File times count on their own clock, whose epoch may differ from the system clock's, so the
    // value is converted before it can be compared with the cutoff.
    if (!ec)
        return std::chrono::time_point_cast<std::chrono::system_clock::duration>(
            std::chrono::file_clock::to_sys(mtime));
    return std::chrono::system_clock::now();
}

// Inserts a row with `bind` and reports a failure as "{context}: {engine}".
template <typename... Args>
StepResult<void> insert(Connection& conn, std::string_view sql, std::string_view context, const Args&... args) {
    // The arguments are bound in order to ?1, ?2 and so on, so a call must list them in the order
    // of the placeholders in its SQL.
    if (auto done = conn.execute(sql, args...); !done) return std::unexpected(sql_init_failure(context, done.error()));
    return {};
}

// The fallback also replaces an empty string, because get_str reports that as missing. An empty
// package_ids column therefore comes back as "[]".
std::string text_or(const json& row, std::string_view column, std::string_view fallback) {
    return get_str(row, column).value_or(std::string(fallback));
}

// Shared by the dev and local package tables, which have the same four columns. Rows lacking a
// usable name, target or path are skipped without failing the migration; the first insert that
// fails ends it.
StepResult<void> restore_links(Connection& conn, const Rows& rows, std::string_view table, std::string_view label,
                               bool skip_library_target) {
    // A table name cannot be a bound parameter, so it is formatted into the text. The callers pass
    // fixed names, and the row values are still bound.
    const std::string sql =
        fmt::format("INSERT OR REPLACE INTO {} (name, target_id, path, created_at) VALUES (?1, ?2, ?3, ?4)", table);
    for (const auto& row : rows) {
        auto name = get_str(row, "name");
        auto target = get_str(row, "target_id");
        auto path = get_str(row, "path");
        if (!name || !target || !path) continue;
        // The standalone library is gone; its dev links point nowhere.
        if (skip_library_target && *target == "library") continue;
        auto created = text_or(row, "created_at", now_db_text());
        auto done =
            insert(conn, sql, fmt::format("Restore {} {} → {}", label, *name, *target), *name, *target, *path, created);
        if (!done) return done;
    }
    return {};
}

}  // namespace

// Deletes backups older than the limit. Only failing to open the directory is reported as an
// error: a missing directory means there is nothing to prune, and a file that cannot be removed is
// logged and passed over.
DbResult<void> prune_stale_backups(const fs::path& home) {
    std::error_code ec;
    if (!fs::exists(home, ec) || ec) return {};
    const auto cutoff = std::chrono::system_clock::now() - kBackupMaxAge;
    fs::directory_iterator it(home, ec);
    if (ec)
        return std::unexpected(filesystem_error(fmt::format("Read backup dir {}: {}", home.string(), ec.message())));
    // Advancing with an error code keeps a read failure from throwing. Such a failure ends the
    // scan early, and the call still succeeds with what was pruned so far.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        // The prefix has 21 characters and the suffix 5, so names under 26 are refused. This keeps
        // the length subtraction below from wrapping around.
        if (!foundation::utf8::is_valid(name) || name.size() < kBackupPrefix.size() + kBackupSuffix.size() ||
            !name.starts_with(kBackupPrefix) || !name.ends_with(kBackupSuffix)) {
            continue;
        }
        // For "pre-migration-backup-20240131T093000Z-v7.json" this leaves "20240131T093000Z-v7".
        std::string_view middle(name);
        middle = middle.substr(kBackupPrefix.size(), middle.size() - kBackupPrefix.size() - kBackupSuffix.size());
        // A backup exactly at the cutoff is kept. One whose time falls back to the current clock
        // is kept too, since that lies after the cutoff.
        if (backup_time(*it, middle) >= cutoff) continue;
        // A separate error code, so that a failed removal does not disturb the one that controls
        // the loop.
        std::error_code removed;
        fs::remove(it->path(), removed);
        if (removed) {
            foundation::log::warn(kTarget, "Failed to prune {}: {}", it->path().string(), removed.message());
        } else {
            foundation::log::info(kTarget, "Pruned stale pre-migration backup: {}", it->path().string());
        }
    }
    return {};
}

// Reads a column as text for the restore functions. A missing column, null and an empty string all
// give nullopt, so an older schema without the column is handled like an unset value.
std::optional<std::string> get_str(const json& row, std::string_view column) {
    auto it = row.find(column);
    if (it == row.end() || it->is_null()) return std::nullopt;
    if (it->is_string()) {
        const auto& s = it->get_ref<const std::string&>();
        if (s.empty()) return std::nullopt;
        return s;
    }
    // Other types are given in their JSON spelling: the integer 20 gives "20" and true gives
    // "true".
    return it->dump();
}

// Reads a whole table into memory as one JSON object per row, keyed by column name. The table name
// is formatted into the SQL, so it must come from a fixed list, as in backup_and_reset.
StepResult<Rows> dump_table(Connection& conn, std::string_view table) {
    auto exists = conn.query_row(
        "SELECT EXISTS (SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1)",
        [](const Statement& row) { return row.int64(0); }, table);
    if (!exists) return std::unexpected(sql_init_failure(fmt::format("Check table {} exists", table), exists.error()));
    // A missing table gives no rows and no error, so an older database without it can still be
    // migrated.
    if (*exists == 0) return Rows{};

    auto info = conn.prepare(fmt::format("PRAGMA table_info({})", table));
    if (!info) return std::unexpected(sql_init_failure(fmt::format("table_info {}", table), info.error()));
    std::vector<std::string> names;
    for (;;) {
        auto row = info->step();
        if (!row) return std::unexpected(sql_init_failure(fmt::format("Read table_info {}", table), row.error()));
        if (!*row) break;
        // Column 1 of table_info is the column's name. The names are collected in table order,
        // which is what pairs them with the positions of SELECT * below.
        if (auto name = info->text(1)) names.push_back(std::move(*name));
    }

    auto select = conn.prepare(fmt::format("SELECT * FROM {}", table));
    if (!select) return std::unexpected(sql_init_failure(fmt::format("Select {}", table), select.error()));
    Rows rows;
    const auto columns = static_cast<std::size_t>(select->column_count());
    for (;;) {
        auto row = select->step();
        if (!row) return std::unexpected(sql_init_failure(fmt::format("Query {}", table), row.error()));
        if (!*row) break;
        if (columns < names.size()) continue;
        json object = json::object();
        for (std::size_t i = 0; i < names.size(); ++i)
            object[names[i]] = to_json_value(select->value(static_cast<int>(i)));
        rows.push_back(std::move(object));
    }
    return rows;
}

// Refills projects from dumped rows. Rows without an id or name are logged and skipped, missing
// columns take defaults, and the first failed insert is returned so that the caller's transaction
// rolls back.
StepResult<void> restore_projects(Connection& conn, const Rows& rows) {
    // A plain INSERT, unlike the OR REPLACE used for links: a row that breaks a constraint is an
    // error and does not overwrite another project. The 24 placeholders match the argument order
    // of the call below.
    static constexpr std::string_view kSql =
        "INSERT INTO projects (id, name, houdini_version, description, platform, houdini_path, scene_path, "
        "hip_path, "
        "env_vars, package_ids, disabled_package_ids, banner_url, splash_url, organization_slug, "
        "sync_status, "
        "remote_id, last_used, created_at, updated_at, include_default_package, env_var_methods, sort_order, "
        "disabled_env_vars, user_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, "
        "?15, ?16, "
        "?17, ?18, ?19, ?20, ?21, ?22, ?23, ?24)";
    for (const auto& row : rows) {
        auto id = get_str(row, "id");
        if (!id) {
            foundation::log::warn(kTarget, "Skipping project row with no id");
            continue;
        }
        auto name = get_str(row, "name");
        if (!name) {
            foundation::log::warn(kTarget, "Skipping project {} with no name", *id);
            continue;
        }
        // Taken once per row, so that timestamps filled in for the same project agree.
        const std::string now = now_db_text();

        // The default stands when the column is missing, null or of another type. SQLite integers
        // arrive as numbers, so 0 gives false and 1 gives true.
        bool include_default = true;
        if (auto it = row.find("include_default_package"); it != row.end()) {
            if (it->is_boolean()) include_default = it->get<bool>();
            else if (it->is_number_integer()) include_default = it->get<std::int64_t>() != 0;
        }
        // The row reader takes a 32-bit order; a wider value would make the
        // restored project unreadable, so it is stored as never positioned.
        std::optional<std::int64_t> sort_order;
        // Signed and unsigned JSON numbers are compared in their own types, since reading a large
        // unsigned value as signed could turn it negative. 2147483647 is kept, while 2147483648
        // leaves sort_order empty.
        if (auto it = row.find("sort_order"); it != row.end() && it->is_number_integer()) {
            const bool fits =
                it->is_number_unsigned()
                    ? it->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())
                    : it->get<std::int64_t>() >= std::numeric_limits<std::int32_t>::min() &&
                          it->get<std::int64_t>() <= std::numeric_limits<std::int32_t>::max();
            if (fits) sort_order = it->get<std::int64_t>();
        }

        auto done = insert(
            conn, kSql, fmt::format("Restore project {}", *id), *id, *name, text_or(row, "houdini_version", "20.0"),
            get_str(row, "description"), get_str(row, "platform"), get_str(row, "houdini_path"),
            get_str(row, "scene_path"), get_str(row, "hip_path"), get_str(row, "env_vars"),
            text_or(row, "package_ids", "[]"), text_or(row, "disabled_package_ids", "[]"), get_str(row, "banner_url"),
            get_str(row, "splash_url"), get_str(row, "organization_slug"), text_or(row, "sync_status", "local"),
            get_str(row, "remote_id"), text_or(row, "last_used", now), text_or(row, "created_at", now),
            text_or(row, "updated_at", now), include_default, text_or(row, "env_var_methods", "{}"), sort_order,
            text_or(row, "disabled_env_vars", "[]"), get_str(row, "user_id"));
        if (!done) return done;
    }
    return {};
}

// Only the id is essential. The other text columns fall back to "unknown", so an incomplete record
// is still restored.
StepResult<void> restore_managed_installations(Connection& conn, const Rows& rows) {
    for (const auto& row : rows) {
        auto id = get_str(row, "id");
        if (!id) continue;
        auto done = insert(conn,
                           "INSERT INTO managed_houdini_installations (id, version, build_number, platform, "
                           "installed_at) VALUES (?1, ?2, ?3, ?4, ?5)",
                           fmt::format("Restore managed_installation {}", *id), *id, text_or(row, "version", "unknown"),
                           text_or(row, "build_number", "unknown"), text_or(row, "platform", "unknown"),
                           text_or(row, "installed_at", now_db_text()));
        if (!done) return done;
    }
    return {};
}

// Passes true, so links whose target is "library" are left out.
StepResult<void> restore_dev_packages(Connection& conn, const Rows& rows) {
    return restore_links(conn, rows, "dev_packages", "dev_package", true);
}

// Passes false: here a target named "library" is an ordinary one and is kept.
StepResult<void> restore_local_packages(Connection& conn, const Rows& rows) {
    return restore_links(conn, rows, "local_packages", "local_package", false);
}

// Both the target and the edition are needed, so a row with either one missing or empty is
// skipped. If a target occurs twice under a unique key, the later row replaces the earlier one.
StepResult<void> restore_launch_editions(Connection& conn, const Rows& rows) {
    for (const auto& row : rows) {
        auto target = get_str(row, "target_id");
        auto edition = get_str(row, "edition");
        if (!target || !edition) continue;
        auto done = insert(conn,
                           "INSERT OR REPLACE INTO project_launch_editions (target_id, edition, updated_at) VALUES "
                           "(?1, ?2, ?3)",
                           fmt::format("Restore launch_edition {}", *target), *target, *edition,
                           text_or(row, "updated_at", now_db_text()));
        if (!done) return done;
    }
    return {};
}

StepResult<void> restore_meta(Connection& conn, const Rows& rows) {
    for (const auto& row : rows) {
        // Read directly and not through get_str, so that a setting stored as an empty string is
        // restored as empty. Values that are not text are skipped.
        auto key = row.find("key");
        auto value = row.find("value");
        if (key == row.end() || value == row.end() || !key->is_string() || !value->is_string()) continue;
        const auto& k = key->get_ref<const std::string&>();
        // The old version must not be carried into the new schema; backup_and_reset writes the
        // current one after the restores.
        if (k == "schema_version") continue;
        auto done = insert(conn, "INSERT OR REPLACE INTO meta (key, value) VALUES (?1, ?2)",
                           fmt::format("Failed to set meta key '{}'", k), k, value->get_ref<const std::string&>());
        if (!done) return done;
    }
    return {};
}

// The order matters: the rows are read while the old tables still exist, the file is written next,
// and only then are tables dropped. A failure up to the file write leaves the database as it was.
// The path of the backup is returned on success.
StepResult<fs::path> backup_and_reset(Connection& conn, const fs::path& home, int old_version) {
    static constexpr std::string_view kTables[] = {"projects",       "managed_houdini_installations", "dev_packages",
                                                   "local_packages", "project_launch_editions",       "meta"};
    // The position in this list ties a table to its dump and to its function in kRestores. A new
    // table needs an entry at the same index in both, and a name in the binding below.
    Rows dumps[std::size(kTables)];
    for (std::size_t i = 0; i < std::size(kTables); ++i) {
        auto rows = dump_table(conn, kTables[i]);
        if (!rows) return std::unexpected(std::move(rows.error()));
        dumps[i] = std::move(*rows);
    }
    // References to the six dumps in the order of kTables. They serve the file and the log line,
    // while the restores index dumps directly.
    const auto& [projects, installs, devs, locals, editions, meta] = dumps;
    static_assert(std::size(kTables) == 6);

    // The disk refusing the backup says nothing about the database itself.
    std::error_code ec;
    // A directory that already exists is not an error. The flag is true for this failure and for
    // the file write, and false for serialization.
    fs::create_directories(home, ec);
    if (ec)
        return std::unexpected(InitError{filesystem_error(fmt::format("Create backup dir: {}", ec.message())), true});

    const foundation::time::Timestamp now = foundation::time::now();
    // For version 7 this gives a name like "pre-migration-backup-20240131T093000Z-v7.json", the
    // form that backup_time reads back when pruning.
    const fs::path file =
        home / fmt::format("{}{}-v{}{}", kBackupPrefix, foundation::time::file_stamp(now), old_version, kBackupSuffix);
    std::string text;
    try {
        // Five of the six dumps go in; the settings from meta are restored from memory only.
        json doc = {{"backed_up_at", now_db_text()},
                    {"dev_packages", devs},
                    {"local_packages", locals},
                    {"managed_houdini_installations", installs},
                    {"project_launch_editions", editions},
                    {"projects", projects},
                    {"schema_version", old_version}};
        // Indented by two spaces. The values were cleaned in to_json_value but column names were
        // not, so invalid bytes are replaced here too and do not throw.
        text = doc.dump(2, ' ', false, json::error_handler_t::replace);
    } catch (const std::exception& e) {
        return std::unexpected(InitError{database_error(fmt::format("Serialize backup: {}", e.what())), false});
    }
    // Owner-only: the rows can hold environment-variable values.
    if (auto written = foundation::paths::write_atomic_0600(file, text); !written) {
        // The OS error alone: the write error's own text names the path again.
        return std::unexpected(InitError{
            filesystem_error(fmt::format("Write backup {}: {}", file.string(), written.error().code.message())), true});
    }
    foundation::log::info(kTarget,
                          "Pre-migration backup (from v{}): {} projects, {} managed installations, {} dev packages, {} "
                          "local packages, {} launch editions, {} settings (not written to the backup file) → {}",
                          old_version, projects.size(), installs.size(), devs.size(), locals.size(), editions.size(),
                          meta.size(), file.string());

    // Drop, create, restore and stamp in one transaction: a restore that fails
    // rolls back to the untouched old database instead of an empty new one.
    auto tx = conn.transaction();
    // Returning before the commit abandons the transaction. The backup file lies outside it and
    // stays on disk even when the migration fails.
    if (!tx) return std::unexpected(sql_init_failure("Drop tables", tx.error()));
    if (auto dropped = conn.execute_batch(kDropSql); !dropped) {
        return std::unexpected(sql_init_failure("Drop tables", dropped.error()));
    }
    if (auto created = conn.execute_batch(kSchemaSql); !created) {
        return std::unexpected(sql_init_failure("Create fresh schema", created.error()));
    }
    using Restore = StepResult<void> (*)(Connection&, const Rows&);
    // Runs in the order of kTables. A plain function pointer is enough, since the six functions
    // share one signature and keep no state between calls.
    static constexpr Restore kRestores[] = {restore_projects,       restore_managed_installations, restore_dev_packages,
                                            restore_local_packages, restore_launch_editions,       restore_meta};
    for (std::size_t i = 0; i < std::size(kRestores); ++i) {
        if (auto restored = kRestores[i](conn, dumps[i]); !restored)
            return std::unexpected(std::move(restored.error()));
    }
    // Done after restore_meta, which has left this key alone, and inside the transaction, so the
    // new version number never appears without the restored rows.
    if (auto stamped =
            insert(conn, "INSERT OR REPLACE INTO meta (key, value) VALUES (?1, ?2)",
                   "Failed to set meta key 'schema_version'", "schema_version", std::to_string(kSchemaVersion));
        !stamped) {
        return std::unexpected(std::move(stamped.error()));
    }
    if (auto committed = tx->commit(); !committed) {
        return std::unexpected(sql_init_failure("Commit migration", committed.error()));
    }
    return file;
}

}  // namespace vo::db::backup
