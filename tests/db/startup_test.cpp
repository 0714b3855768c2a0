// Start-up on real database files: creation, migration by backup and reset,
// refusal, quarantine and pruning of old backups.

#include "db/backup.hpp"
#include "db/db.hpp"
#include "db/recovery.hpp"
#include "db/schema.hpp"
#include "db_test_util.hpp"
#include "foundation/text/time.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <vector>

namespace vo::db::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The mask drops the file type and the special bits, so a result compares directly with a plain
// octal mode such as 0600.
unsigned permission_bits(const fs::path& p) {
    // Zeroed first, so a failed stat gives 0, which matches none of the modes expected below.
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

// Looks at one directory level only and returns files and folders alike. The iteration order is
// unspecified, so callers check that there is exactly one entry before they use the first.
std::vector<fs::path> entries_starting(const fs::path& dir, std::string_view prefix) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
    }
    return out;
}

// A version-30 file: older column sets, one draft, one cached team project.
constexpr std::string_view kV30Schema = R"SQL(
CREATE TABLE projects (id TEXT, name TEXT, houdini_version TEXT, description TEXT, env_vars TEXT,
    package_ids TEXT, sync_status TEXT, created_at TEXT, updated_at TEXT, last_used TEXT,
    include_default_package, sort_order INTEGER, organization_slug TEXT);
CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE team_project_drafts (project_id TEXT PRIMARY KEY, org_slug TEXT, team_slug TEXT, data TEXT, updated_at TEXT);
CREATE TABLE shared_project_cache (id TEXT PRIMARY KEY, organization_slug TEXT, name TEXT);
CREATE TABLE dev_packages (name TEXT, target_id TEXT, path TEXT, created_at TEXT);
CREATE TABLE local_packages (name TEXT, target_id TEXT, path TEXT, created_at TEXT);
INSERT INTO meta VALUES ('schema_version', '30'), ('remote_api_enabled', 'true');
INSERT INTO team_project_drafts VALUES ('tp1', 'org', 'team', '{}', '2026-01-01T00:00:00+00:00');
INSERT INTO shared_project_cache VALUES ('tp1', 'org', 'Team thing');
)SQL";

// The tables and indexes of a version-35 database, written out here on their
// own rather than taken from the program, so a drift on either side shows.
constexpr std::string_view kV35Schema = R"SQL(
CREATE TABLE projects (id TEXT PRIMARY KEY, name TEXT NOT NULL, houdini_version TEXT NOT NULL, description TEXT,
    platform TEXT, houdini_path TEXT, scene_path TEXT, hip_path TEXT, env_vars TEXT,
    env_var_methods TEXT NOT NULL DEFAULT '{}', package_ids TEXT NOT NULL DEFAULT '[]',
    disabled_package_ids TEXT NOT NULL DEFAULT '[]', disabled_env_vars TEXT NOT NULL DEFAULT '[]', banner_url TEXT,
    splash_url TEXT, organization_slug TEXT, sync_status TEXT NOT NULL DEFAULT 'local', remote_id TEXT,
    last_used TEXT NOT NULL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL,
    include_default_package INTEGER NOT NULL DEFAULT 1, sort_order INTEGER, user_id TEXT);
CREATE INDEX idx_projects_user_id ON projects (user_id);
CREATE INDEX idx_projects_sync_status ON projects (sync_status);
CREATE INDEX idx_projects_remote_id ON projects (remote_id);
CREATE INDEX idx_projects_organization_slug ON projects (organization_slug);
CREATE INDEX idx_projects_name_org ON projects (name, organization_slug);
CREATE UNIQUE INDEX idx_projects_unique_name_org ON projects (name, organization_slug)
    WHERE organization_slug IS NOT NULL;
CREATE TABLE shared_project_cache (id TEXT PRIMARY KEY, organization_slug TEXT NOT NULL, team_name TEXT,
    team_slug TEXT, name TEXT NOT NULL, description TEXT, houdini_version TEXT, platform TEXT, houdini_path TEXT,
    scene_path TEXT, hip_path TEXT, env_vars TEXT NOT NULL DEFAULT '{}', env_var_methods TEXT NOT NULL DEFAULT '{}',
    package_ids TEXT NOT NULL DEFAULT '[]', disabled_package_ids TEXT NOT NULL DEFAULT '[]',
    disabled_env_vars TEXT NOT NULL DEFAULT '[]', banner_url TEXT, splash_url TEXT,
    version INTEGER NOT NULL DEFAULT 1, packages_synced INTEGER NOT NULL DEFAULT 0, packages_sync_error TEXT,
    updated_at TEXT NOT NULL, cached_at TEXT NOT NULL, include_default_package INTEGER NOT NULL DEFAULT 1,
    last_used TEXT, sort_order INTEGER);
CREATE INDEX idx_spc_org ON shared_project_cache (organization_slug);
CREATE TABLE managed_houdini_installations (id TEXT PRIMARY KEY, version TEXT NOT NULL, build_number TEXT NOT NULL,
    platform TEXT NOT NULL, installed_at TEXT NOT NULL);
CREATE TABLE dev_packages (name TEXT NOT NULL, target_id TEXT NOT NULL, path TEXT NOT NULL,
    created_at TEXT NOT NULL, PRIMARY KEY (name, target_id));
CREATE INDEX idx_dev_packages_target ON dev_packages (target_id);
CREATE TABLE local_packages (name TEXT NOT NULL, target_id TEXT NOT NULL, path TEXT NOT NULL,
    created_at TEXT NOT NULL, PRIMARY KEY (name, target_id));
CREATE INDEX idx_local_packages_target ON local_packages (target_id);
CREATE TABLE project_launch_editions (target_id TEXT PRIMARY KEY, edition TEXT NOT NULL, updated_at TEXT NOT NULL);
CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE team_project_drafts (project_id TEXT PRIMARY KEY, org_slug TEXT NOT NULL, team_slug TEXT NOT NULL,
    data TEXT NOT NULL, updated_at TEXT NOT NULL);
CREATE INDEX idx_tpd_org ON team_project_drafts (org_slug);
)SQL";

// Every object of the file: kind, name, table and its statement with the
// blanks and "IF NOT EXISTS" left out, so only what was declared compares.
std::vector<std::string> schema_of(Connection& conn) {
    std::vector<std::string> out;
    // SQLite stores NULL as the statement of the indexes it makes itself for primary keys.
    // COALESCE turns that into text, since text() refuses NULL. Ordering by name makes the list
    // independent of the order of creation.
    auto stmt = conn.prepare("SELECT type, name, tbl_name, COALESCE(sql, '') FROM sqlite_master ORDER BY name");
    EXPECT_TRUE(stmt.has_value());
    while (stmt && stmt->step().value_or(false)) {
        const std::string type = stmt->text(0).value();
        const std::string name = stmt->text(1).value();
        const std::string table = stmt->text(2).value();
        const std::string statement = stmt->text(3).value();
        std::string sql;
        // "CREATE TABLE meta (key TEXT" becomes "CREATETABLEmeta(keyTEXT". Line breaks and
        // indentation stop mattering, while letter case, column order and defaults still count.
        for (char c : statement) {
            if (c != ' ' && c != '\n' && c != '\t') sql += c;
        }
        // This has to come after the blanks are gone, because it looks for the joined form, which
        // is 11 characters long. Only the first occurrence is removed.
        if (auto at = sql.find("IFNOTEXISTS"); at != std::string::npos) sql.erase(at, 11);
        out.push_back(fmt::format("{} {} {} {}", type, name, table, sql));
    }
    return out;
}

// Runs the written-out statements in a memory database and reads them back through schema_of. Both
// sides of a comparison thus take the same form, including the indexes SQLite adds itself.
std::vector<std::string> v35_schema() {
    auto conn = Connection::open(":memory:").value();
    EXPECT_TRUE(conn.execute_batch(kV35Schema).has_value());
    return schema_of(conn);
}

TEST_F(DbHome, FreshHomeGetsExactlyTheV35SchemaModesAndVersion) {
    // The home has no database yet, so this creates one. Creating is not a recovery, and the
    // result has to say so.
    auto init = recovery::initialize_with_recovery();
    ASSERT_TRUE(init.has_value());
    EXPECT_FALSE(init->recovered());
    // Folder and file are open to their owner only.
    EXPECT_EQ(permission_bits(dir()), 0700u);
    EXPECT_EQ(permission_bits(db_file()), 0600u);

    auto conn = raw();
    // The eight tables and ten indexes, nothing else: no trigger, no table or index of the program's own.
    EXPECT_EQ(schema_of(conn), v35_schema());
    // The literal counts hold independently of kV35Schema: a table added both there and in the
    // program would still fail here.
    EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'"), 8);
    // Indexes that SQLite makes for primary keys have no statement, so the condition on sql leaves
    // them out of the ten.
    EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL"), 10);
    EXPECT_EQ(query_text(conn, "SELECT value FROM meta WHERE key = 'schema_version'"), "35");
    // WAL mode is recorded in the file itself, so this separate connection sees what start-up
    // chose.
    EXPECT_EQ(query_text(conn, "PRAGMA journal_mode"), "wal");

    // A second start runs no schema statement: an index dropped meanwhile stays dropped, rows stay.
    exec(conn, "INSERT INTO meta VALUES ('claude_mcp_plugin', 'true'); DROP INDEX idx_tpd_org;");
    // The file already says version 35. The missing index shows that version alone decides whether
    // schema statements run, and that a damaged schema is not repaired here.
    ASSERT_TRUE(initialize_db().has_value());
    EXPECT_EQ(query_text(conn, "SELECT value FROM meta WHERE key = 'claude_mcp_plugin'"), "true");
    EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_tpd_org'"), 0);
}

TEST_F(DbHome, V35FileFromTheSchemaStatementsOpensUnchanged) {
    {
        // The block closes this connection before start-up opens the file, so start-up finds a
        // finished database with no other user.
        auto conn = raw();
        exec(conn, kV35Schema);
        exec(conn, R"SQL(
INSERT INTO meta VALUES ('schema_version', '35'), ('remote_api_enabled', 'true');
INSERT INTO projects (id, name, houdini_version, last_used, created_at, updated_at, user_id, sort_order)
    VALUES ('p1', 'Alpha', '20.5', '2026-01-03T00:00:00+00:00', '2026-01-01T00:00:00+00:00',
    '2026-01-02T00:00:00+00:00', 'alice', 2);
INSERT INTO team_project_drafts VALUES ('tp1', 'org', 'team', '{"name":"Draft"}', '2026-01-01T00:00:00+00:00');
)SQL");
    }
    ASSERT_TRUE(initialize_db().has_value());

    auto conn = raw();
    EXPECT_EQ(schema_of(conn), v35_schema());
    EXPECT_EQ(query_text(conn, "SELECT value FROM meta WHERE key = 'schema_version'"), "35");
    // Listing the whole meta table also shows that start-up added no key, such as a recovery
    // notice. The inner query fixes the order in which group_concat sees the rows.
    EXPECT_EQ(query_text(conn, "SELECT group_concat(key || '=' || value, ' ') FROM (SELECT * FROM meta ORDER BY key)"),
              "remote_api_enabled=true schema_version=35");
    // The time keeps its +00:00 spelling, so the row was left as it was and not read and written
    // anew.
    EXPECT_EQ(query_text(conn, "SELECT last_used || ' ' || user_id || ' ' || sort_order FROM projects WHERE id = 'p1'"),
              "2026-01-03T00:00:00+00:00 alice 2");
    // A migration would have emptied this table, as the version-30 test shows. The surviving draft
    // means none took place.
    EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM team_project_drafts"), 1);
    EXPECT_TRUE(entries_starting(dir(), "pre-migration-backup-").empty());
}

// Follows one old file through the whole path: seed rows with gaps and odd types, start up, check
// what was restored, then check that the backup holds the rows as they were before the defaults
// were applied.
TEST_F(DbHome, Version30IsMigratedThroughABackup) {
    {
        auto conn = raw();
        exec(conn, kV30Schema);
        // include_default_package has no declared type in the old table, so SQLite keeps the
        // number 0 of p1 and the text '0' of p2 apart. The Ghost row has no id. The bytes 41 FF 42
        // are "A", a byte that is never valid in UTF-8, and "B".
        exec(conn, R"SQL(
INSERT INTO projects (id, name, houdini_version, created_at, updated_at, last_used, include_default_package, sort_order)
    VALUES ('p1', 'Alpha', NULL, NULL, '2026-01-02T00:00:00+00:00', '2026-01-02T00:00:00+00:00', 0, 5);
INSERT INTO projects (id, name, houdini_version, env_vars, sync_status, created_at, updated_at, last_used,
    include_default_package, sort_order)
    VALUES ('p2', 'Beta', '20.5.1', '{"A":"1"}', 'synced', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00',
    '2026-01-01T00:00:00+00:00', '0', 5000000000);
INSERT INTO projects (id, name) VALUES (NULL, 'Ghost');
INSERT INTO dev_packages VALUES ('a/x', 'library', '/x', '2026-01-01T00:00:00+00:00'), ('a/y', 'p1', '/y', NULL);
INSERT INTO local_packages VALUES ('a/z', 'library', '/z', '2026-01-01T00:00:00+00:00');
UPDATE projects SET description = CAST(X'41FF42' AS TEXT) WHERE id = 'p1';
)SQL");
    }
    // The second of slack allows for a stored time with less precision than the clock, which could
    // otherwise seem to lie before the start.
    auto before = std::chrono::system_clock::now() - std::chrono::seconds(1);
    ASSERT_TRUE(initialize_db().has_value());

    auto conn = raw();
    EXPECT_EQ(query_text(conn, "SELECT value FROM meta WHERE key = 'schema_version'"), "35");
    // Settings in meta outlive the reset, although the backup document does not contain them.
    EXPECT_EQ(query_text(conn, "SELECT value FROM meta WHERE key = 'remote_api_enabled'"), "true");
    // The seed had one draft and one cached team project. Neither is restored.
    EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM team_project_drafts"), 0);
    EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM shared_project_cache"), 0);
    // Three rows went in. Ghost cannot be restored without an id, but it is still counted in the
    // backup below.
    EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM projects"), 2);

    // Defaults fill what the old rows lack; include_default_package "0" as
    // text counts as true; an order beyond 32 bits is stored as unpositioned.
    EXPECT_EQ(query_text(conn, "SELECT houdini_version FROM projects WHERE id = 'p1'"), "20.0");
    // The number 0 stays false, in contrast to the text '0' of p2, which becomes 1.
    EXPECT_EQ(query_int(conn, "SELECT include_default_package FROM projects WHERE id = 'p1'"), 0);
    EXPECT_EQ(query_int(conn, "SELECT sort_order FROM projects WHERE id = 'p1'"), 5);
    // The row of p1 had no creation time, so the migration fills in the current one. It has to
    // parse as a timestamp and must not lie before the start of the migration.
    auto created = query_text(conn, "SELECT created_at FROM projects WHERE id = 'p1'");
    ASSERT_TRUE(created.has_value());
    auto created_at = foundation::time::parse_rfc3339(*created);
    ASSERT_TRUE(created_at.has_value()) << *created;
    EXPECT_GE(*created_at, before);
    // The old table had no such column, so the value is the default for an empty list.
    EXPECT_EQ(query_text(conn, "SELECT disabled_env_vars FROM projects WHERE id = 'p1'"), "[]");
    // Invalid UTF-8 in a restored text becomes U+FFFD, as in the backup file.
    EXPECT_EQ(query_text(conn, "SELECT description FROM projects WHERE id = 'p1'"),
              "A\xEF\xBF\xBD"
              "B");
    EXPECT_EQ(query_int(conn, "SELECT include_default_package FROM projects WHERE id = 'p2'"), 1);
    // 5000000000 is above 2147483647, the largest 32-bit value. The position is dropped rather
    // than cut down to a wrong number, and the project itself is kept.
    EXPECT_EQ(query_int(conn, "SELECT sort_order IS NULL FROM projects WHERE id = 'p2'"), 1);
    EXPECT_EQ(query_text(conn, "SELECT env_vars FROM projects WHERE id = 'p2'"), R"({"A":"1"})");
    EXPECT_EQ(query_text(conn, "SELECT sync_status FROM projects WHERE id = 'p2'"), "synced");

    // Dev links to the retired library are dropped; local links are kept.
    EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM dev_packages"), 1);
    EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM dev_packages WHERE target_id = 'p1' AND created_at IS NOT NULL"),
              1);
    // The same target 'library' is dropped for dev links but kept for local ones, so the two
    // tables cannot share one restore rule.
    EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM local_packages WHERE target_id = 'library'"), 1);

    auto backups = entries_starting(dir(), "pre-migration-backup-");
    ASSERT_EQ(backups.size(), 1u);
    // The name ends with the version that was migrated from, not the new one.
    EXPECT_TRUE(backups[0].filename().string().ends_with("-v30.json")) << backups[0];
    EXPECT_EQ(permission_bits(backups[0]), 0600u);
    const std::string text = read_file(backups[0]);
    auto doc = json::parse(text);
    // All three rows are here, Ghost included, so the backup keeps even what the restore leaves
    // out.
    EXPECT_EQ(doc["projects"].size(), 3u);
    // The first entry is p1 with its stored values: the number 0 rather than a boolean, and null
    // where the restored row has "20.0".
    EXPECT_EQ(doc["projects"][0]["include_default_package"], 0);
    EXPECT_EQ(doc["projects"][0]["houdini_version"], nullptr);
    EXPECT_EQ(doc["schema_version"], 30);
    // The version-30 file has no such table. The backup writes an empty list for it instead of
    // failing.
    EXPECT_EQ(doc["managed_houdini_installations"], json::array());
    EXPECT_FALSE(doc.contains("meta"));
    EXPECT_NE(text.find("\n  \"backed_up_at\""), std::string::npos) << "pretty-printed with two spaces";
}

// The restore must be all or nothing. initialize_db alone reports the failure and leaves the old
// file as it was, and only the recovery entry point then moves that file away.
TEST_F(DbHome, FailedRestoreLeavesTheOldDatabaseIntact) {
    {
        auto conn = raw();
        exec(conn, kV30Schema);
        // The old table had no key: two rows share an id, so the second
        // restore insert fails half-way through.
        exec(conn, R"SQL(
INSERT INTO projects (id, name, updated_at) VALUES ('dup', 'One', 't'), ('dup', 'Two', 't');
)SQL");
    }
    auto failed = initialize_db();
    ASSERT_FALSE(failed.has_value());
    // Not environmental means that the trouble lies in the file's own content. Here that leads to
    // the quarantine below, whereas a locked or unopenable file is left in place.
    EXPECT_FALSE(failed.error().environmental);
    // The message names the id of the row that could not be restored, followed by the engine's own
    // text.
    EXPECT_TRUE(failed.error().error.message.starts_with("Restore project dup: ")) << failed.error().error.message;

    {
        auto conn = raw();
        // Version, rows and drafts are checked together, because a reset that was only partly
        // undone could leave any one of them changed.
        EXPECT_EQ(query_text(conn, "SELECT value FROM meta WHERE key = 'schema_version'"), "30");
        EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM projects"), 2);
        EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM team_project_drafts"), 1);
        // user_id exists only in the new projects table, so finding none proves that the old table
        // definition is back, not just its rows.
        EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM pragma_table_info('projects') WHERE name = 'user_id'"), 0);
    }

    // Start-up then sets the whole old file aside, rows and all.
    ASSERT_TRUE(recovery::initialize_with_recovery().has_value());
    // The quarantine is a folder, and the database inside it keeps its file name, so it can be
    // opened like any other.
    auto quarantined = entries_starting(dir(), "recovery-");
    ASSERT_EQ(quarantined.size(), 1u);
    auto old = Connection::open(quarantined[0] / "projects.db");
    ASSERT_TRUE(old.has_value());
    // Both rows with the same id are still there, as is the old meta table, so nothing of the
    // failed attempt reached this file.
    EXPECT_EQ(query_int(*old, "SELECT COUNT(*) FROM projects"), 2);
    EXPECT_EQ(query_text(*old, "SELECT value FROM meta WHERE key = 'remote_api_enabled'"), "true");
}

TEST_F(DbHome, BackupWriteFailureNamesThePathOnce) {
    auto conn = raw();
    exec(conn, kV30Schema);
    // Folders in the place of the backup files of the next few seconds make
    // the write fail whichever second it happens in.
    const auto now = foundation::time::now();
    // Which second the write falls into is not known beforehand, so one full message is collected
    // for each candidate and the actual one has to be among them.
    std::vector<std::string> possible;
    for (int s = 0; s < 5; ++s) {
        const fs::path taken = dir() / ("pre-migration-backup-" +
                                        foundation::time::file_stamp(now + std::chrono::seconds(s)) + "-v30.json");
        fs::create_directories(taken);
        possible.push_back("Write backup " + taken.string() + ": Is a directory");
    }
    // Called directly with the version to migrate from, without going through start-up.
    auto result = backup::backup_and_reset(conn, dir(), 30);
    ASSERT_FALSE(result.has_value());
    // A failed write says nothing against the database, so it counts as environmental.
    EXPECT_TRUE(result.error().environmental);
    EXPECT_THAT(possible, ::testing::Contains(result.error().error.message));
    // The backup has to be written before anything is dropped. With no backup on disk, the old
    // database must still be in place.
    EXPECT_EQ(query_text(conn, "SELECT value FROM meta WHERE key = 'schema_version'"), "30");
}

TEST_F(DbHome, ForeignFileIsQuarantinedWithItsCompanions) {
    // A file of 4096 times 'x' lacks the header SQLite expects, so the first read fails. Opening
    // does not, which is why the message speaks of schema_version.
    const std::string garbage(4096, 'x');
    write_file(db_file(), garbage);
    // The temporary path is a copy, so db_file() itself is not changed. += appends the suffix to
    // the file name, where / would add a folder level.
    write_file(fs::path(db_file()) += "-wal", "wal bytes");
    write_file(fs::path(db_file()) += "-shm", "shm bytes");

    // initialize_db only reports the failure. The companion files have to survive this call, since
    // their bytes are compared after the quarantine.
    auto first = initialize_db();
    ASSERT_FALSE(first.has_value());
    EXPECT_FALSE(first.error().environmental);
    EXPECT_EQ(first.error().error.message, "Failed to read schema_version: file is not a database");

    auto init = recovery::initialize_with_recovery();
    ASSERT_TRUE(init.has_value());
    auto quarantined = entries_starting(dir(), "recovery-");
    ASSERT_EQ(quarantined.size(), 1u);
    const fs::path q = quarantined[0];
    EXPECT_EQ(init->quarantine_dir, q);  // start-up learns of the recovery from the result alone
    // The three files must move together: a log left behind next to the new database would carry
    // the name SQLite looks for there.
    EXPECT_EQ(read_file(q / "projects.db"), garbage);
    EXPECT_EQ(read_file(q / "projects.db-wal"), "wal bytes");
    EXPECT_TRUE(fs::exists(q / "projects.db-shm"));

    auto conn = raw();
    // A new, empty database now stands at the old path, and the notice is stored in it, not in the
    // quarantined file.
    EXPECT_EQ(query_text(conn, "SELECT value FROM meta WHERE key = 'schema_version'"), "35");
    auto notice_text = query_text(conn, "SELECT value FROM meta WHERE key = 'pending_recovery_notice'");
    ASSERT_TRUE(notice_text.has_value());
    // ordered_json keeps the keys in the order of the text, so the list below checks the written
    // order and that there is no further key.
    auto notice = nlohmann::ordered_json::parse(*notice_text);
    std::vector<std::string> keys;
    for (const auto& [k, v] : notice.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"at", "quarantineDir", "reason"}));
    EXPECT_EQ(notice["reason"], "database_reset");
    EXPECT_EQ(notice["quarantineDir"], q.string());
    // The quarantine path is part of this text, so the check also relies on a test home whose path
    // contains no blank.
    EXPECT_EQ(notice_text->find(' '), std::string::npos) << "compact JSON";
}

TEST_F(DbHome, Version36FileIsRefusedUntouched) {
    {
        // What unreleased builds wrote as version 36: launch times that may be
        // missing, and a listing version kept by triggers.
        std::string v36(kV35Schema);
        // Only the projects table has this exact text, since the cache table's last_used is
        // already nullable. Should the wording in kV35Schema change, find returns npos and replace
        // throws, so the test cannot go on with an unaltered schema.
        const std::string_view required = "last_used TEXT NOT NULL,";
        v36.replace(v36.find(required), required.size(), "last_used TEXT,");
        auto conn = raw();
        exec(conn, v36);
        // The row p1 leaves out last_used, which only the relaxed column accepts.
        exec(conn, R"SQL(
CREATE TABLE project_listing_version (id INTEGER PRIMARY KEY CHECK (id = 1), version INTEGER NOT NULL);
INSERT INTO project_listing_version VALUES (1, 7);
CREATE TRIGGER project_listing_updated AFTER UPDATE ON projects BEGIN
    UPDATE project_listing_version SET version = random(); END;
INSERT INTO meta VALUES ('schema_version', '36');
INSERT INTO projects (id, name, houdini_version, created_at, updated_at) VALUES ('p1', 'Pulled', '20.5',
    '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00');
)SQL");
    }
    // Read after the block has closed the connection, so that nothing is still being written when
    // the bytes are taken.
    const std::string before = read_file(db_file());
    // A newer file is refused even by the entry point that would quarantine a broken one: its data
    // is good, only this build cannot read it.
    auto result = recovery::initialize_with_recovery();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, model::ErrorCode::DatabaseError);
    EXPECT_TRUE(result.error().message.starts_with(
        "Database schema version 36 is newer than this app build (v35). Downgrading is not supported — reinstall "
        "the newer version of Vostrelle Desktop or remove ~/.vostrelle/projects.db to start fresh"))
        << result.error().message;
    // Comparing bytes also catches changes that no query on the tables would show, such as a
    // journal mode recorded in the file header.
    EXPECT_EQ(read_file(db_file()), before);
    EXPECT_FALSE(fs::exists(fs::path(db_file()) += "-wal"));
    EXPECT_FALSE(fs::exists(fs::path(db_file()) += "-shm"));
    EXPECT_TRUE(entries_starting(dir(), "recovery-").empty());
}

// Version 12 lies below the minimum of 27, so there is no migration path as there is for version
// 30. The file is set aside whole and a new one is started.
TEST_F(DbHome, TooOldDatabaseIsQuarantined) {
    {
        auto conn = raw();
        // The meta table is enough here, because the version is judged before any other table is
        // needed.
        exec(conn,
             "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
             "INSERT INTO meta VALUES ('schema_version', '12');");
    }
    auto first = initialize_db();
    ASSERT_FALSE(first.has_value());
    EXPECT_FALSE(first.error().environmental);
    EXPECT_EQ(first.error().error.message,
              "Schema v12 is no longer supported (minimum: v27). Remove ~/.vostrelle/projects.db to start fresh — "
              "local state will repopulate from API sync on next launch.");

    // The message above asks the user to remove the file. The recovery entry point moves it away
    // instead, so the start succeeds.
    ASSERT_TRUE(recovery::initialize_with_recovery().has_value());
    auto quarantined = entries_starting(dir(), "recovery-");
    ASSERT_EQ(quarantined.size(), 1u);
    EXPECT_TRUE(fs::exists(quarantined[0] / "projects.db"));
    auto conn = raw();
    EXPECT_EQ(query_text(conn, "SELECT value FROM meta WHERE key = 'schema_version'"), "35");
}

TEST_F(DbHome, UnopenableDatabaseIsAnEnvironmentalStop) {
    // A folder in place of the file cannot be opened as a database. The file inside it would be
    // lost if start-up cleared the path, so its presence is checked at the end.
    fs::create_directories(db_file());
    write_file(db_file() / "keep", "x");

    auto first = initialize_db();
    ASSERT_FALSE(first.has_value());
    EXPECT_TRUE(first.error().environmental) << first.error().error.message;

    // An environmental failure is passed on as an error. Moving the folder away would hide a
    // problem that lies outside the database.
    auto result = recovery::initialize_with_recovery();
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().message.starts_with("Failed to open database: ")) << result.error().message;
    EXPECT_TRUE(fs::is_directory(db_file()));
    EXPECT_TRUE(fs::exists(db_file() / "keep"));
    EXPECT_TRUE(entries_starting(dir(), "recovery-").empty());
}

TEST_F(DbHome, ALockedDatabaseIsNeverQuarantined) {
    auto holder = raw();
    // The old schema is committed before the lock is taken, so the later COMMIT adds only the
    // 'held' row.
    exec(holder, kV30Schema);
    // Outside WAL mode an exclusive transaction keeps other connections from reading too. Start-up
    // therefore fails at its very first read, that of the version.
    exec(holder, "BEGIN EXCLUSIVE; INSERT INTO meta VALUES ('held', 'yes');");

    auto first = initialize_db();
    ASSERT_FALSE(first.has_value());
    EXPECT_TRUE(first.error().environmental) << first.error().error.message;
    EXPECT_EQ(first.error().error.message, "Failed to read schema_version: database is locked");
    // The file is intact and merely in use, so neither a quarantine folder nor a backup may
    // appear.
    ASSERT_FALSE(recovery::initialize_with_recovery().has_value());
    EXPECT_TRUE(entries_starting(dir(), "recovery-").empty());
    EXPECT_TRUE(entries_starting(dir(), "pre-migration-backup-").empty());

    // Once the lock is gone the same file migrates normally: a migration is no recovery.
    exec(holder, "COMMIT");
    auto init = recovery::initialize_with_recovery();
    ASSERT_TRUE(init.has_value());
    // The migration from version 30 rewrites the tables, yet recovered() stays false, since it is
    // reserved for a database that was set aside.
    EXPECT_FALSE(init->recovered());
    // The connection that held the lock is still open and reads the migrated file. The row it
    // committed has survived along with the rest of meta.
    EXPECT_EQ(query_text(holder, "SELECT value FROM meta WHERE key = 'held'"), "yes");
    EXPECT_EQ(query_text(holder, "SELECT value FROM meta WHERE key = 'schema_version'"), "35");
}

// Treating an unreadable version as 0 would make an existing database look like a new one. Only a
// missing row means 0, and text that is not a whole 32-bit number is an error quoting the stored
// value.
TEST_F(DbHome, CorruptSchemaVersionIsNotTakenAsZero) {
    struct Case {
        std::string_view stored;
        std::string want;
    };
    // "35 " shows that blanks are not trimmed. 2147483648 is one more than the largest 32-bit
    // integer and gets a message of its own instead of wrapping round.
    const Case cases[] = {
        {"35 ", "Corrupt schema_version meta value '35 ': invalid digit found in string"},
        {"abc", "Corrupt schema_version meta value 'abc': invalid digit found in string"},
        {"", "Corrupt schema_version meta value '': cannot parse integer from empty string"},
        {"2147483648", "Corrupt schema_version meta value '2147483648': number too large to fit in target type"},
    };
    auto conn = raw();
    exec(conn, "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
    // The fallback of -1 keeps an error from passing as version 0.
    EXPECT_EQ(get_schema_version(conn).value_or(-1), 0) << "no row means version 0";
    // A leading plus sign is accepted, so '+35' reads as 35. This row is also the one the loop
    // below updates; without it the updates would change nothing.
    ASSERT_TRUE(conn.execute("INSERT INTO meta VALUES ('schema_version', '+35')").has_value());
    EXPECT_EQ(get_schema_version(conn).value_or(-1), 35);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        ASSERT_TRUE(conn.execute("UPDATE meta SET value = ?1 WHERE key = 'schema_version'", c.stored).has_value());
        auto v = get_schema_version(conn);
        ASSERT_FALSE(v.has_value());
        EXPECT_EQ(v.error().message, c.want);
    }
}

TEST_F(DbHome, StaleBackupsArePrunedAfterThirtyDays) {
    using namespace std::chrono;
    // Every stamp is derived from this one reading of the clock. The ages of 31 and 29 days lie a
    // full day to either side of the limit, so the running time of the test cannot tip them over.
    const auto now = foundation::time::now();
    const fs::path old_named =
        dir() / ("pre-migration-backup-" + foundation::time::file_stamp(now - days(31)) + "-v30.json");
    const fs::path recent_named =
        dir() / ("pre-migration-backup-" + foundation::time::file_stamp(now - days(29)) + "-v30.json");
    const fs::path old_unnamed = dir() / "pre-migration-backup-manual.json";
    const fs::path other = dir() / "notes.json";
    // All four files are new on disk at this point, so only the stamp in its name can make
    // old_named count as old.
    for (const auto& p : {old_named, recent_named, old_unnamed, other}) write_file(p, "{}");
    // Judged by the name, not the (fresh) modification time...
    // ...while a name without a stamp falls back to the modification time.
    fs::last_write_time(old_unnamed, fs::file_time_type::clock::now() - days(40));
    // This file is just as old but lacks the backup prefix. It shows that pruning leaves other
    // files in the folder alone.
    fs::last_write_time(other, fs::file_time_type::clock::now() - days(40));

    // Pruning is part of a normal start and needs no migration: this home has no database before
    // the call.
    ASSERT_TRUE(initialize_db().has_value());
    EXPECT_FALSE(fs::exists(old_named));
    EXPECT_TRUE(fs::exists(recent_named));
    EXPECT_FALSE(fs::exists(old_unnamed));
    EXPECT_TRUE(fs::exists(other));
}

}  // namespace
}  // namespace vo::db::test
