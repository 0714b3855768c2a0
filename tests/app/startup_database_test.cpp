// Start-up against a damaged or newer database, with the real binary on a
// private X server.

#include "db/db.hpp"
#include "support/desktop_session.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using vo::test::read_file;

// Runs the application binary on a prepared home folder, then inspects what it left on disk. In
// the recovery case the application keeps running, so the test polls the log through wait_for_log,
// kills the process and only then reads the files. In the refusal case it waits for the process to
// end by itself and compares the database with a copy taken beforehand.
bool wait_for_log(const fs::path& log, const std::string& needle, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (read_file(log).find(needle) != std::string::npos) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

}  // namespace

TEST(StartupDatabase, CorruptDatabaseIsQuarantinedAndANoticeIsLeft) {
    vo::test::TempHome home;
    vo::test::Xvfb x;
    const fs::path db = home.write(".vostrelle/projects.db", "this is not a database, just bytes");
    // SQLite looks for its write-ahead log under this suffix, so a stale one must leave together
    // with the damaged database.
    home.write(".vostrelle/projects.db-wal", "stale journal");

    vo::test::Child app({VO_APP_EXE}, vo::test::app_env(home, x));
    const fs::path log = home.vostrelle() / "logs" / "vostrelle.log";
    ASSERT_TRUE(wait_for_log(log, "Continuing startup on a freshly recovered database", 20s)) << read_file(log);
    // Stopped first, so the application cannot change the folder while it is being examined.
    app.kill_and_wait();

    std::vector<fs::path> quarantines;
    for (const auto& e : fs::directory_iterator(home.vostrelle()))
        if (e.path().filename().string().starts_with("recovery-")) quarantines.push_back(e.path());
    ASSERT_EQ(quarantines.size(), 1u);
    EXPECT_EQ(read_file(quarantines[0] / "projects.db"), "this is not a database, just bytes");
    EXPECT_EQ(read_file(quarantines[0] / "projects.db-wal"), "stale journal");

    // No path is passed, so this process must itself resolve to the temporary home to reach the
    // application's new database.
    auto conn = vo::db::open_connection();
    ASSERT_TRUE(conn);
    auto notice = vo::db::get_meta(*conn, "pending_recovery_notice");
    // Both levels must hold before the double dereference below.
    ASSERT_TRUE(notice && *notice);
    auto parsed = nlohmann::json::parse(**notice);
    EXPECT_EQ(parsed["reason"], "database_reset");
    EXPECT_EQ(parsed["quarantineDir"], quarantines[0].string());
}

TEST(StartupDatabase, NewerDatabaseStopsStartupUntouched) {
    vo::test::TempHome home;
    vo::test::Xvfb x;
    fs::create_directories(home.vostrelle());
    const fs::path db = home.vostrelle() / "projects.db";
    sqlite3* handle = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
    // The case works only while the build's own schema version is below 37.
    ASSERT_EQ(sqlite3_exec(handle,
                           "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
                           "INSERT INTO meta VALUES ('schema_version', '37');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    // Closed before the snapshot, so this connection holds no lock when the application opens the
    // file.
    sqlite3_close(handle);
    const std::string before = read_file(db);

    auto status = vo::test::run_to_end({VO_APP_EXE}, vo::test::app_env(home, x), 30s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 101);
    // Comparing bytes also catches a partial migration, not just a replaced file.
    EXPECT_EQ(read_file(db), before);
    for (const auto& e : fs::directory_iterator(home.vostrelle()))
        EXPECT_FALSE(e.path().filename().string().starts_with("recovery-")) << e.path();
    const std::string log = read_file(home.vostrelle() / "logs" / "vostrelle.log");
    EXPECT_NE(log.find("Database is newer than this app build (downgrade); refusing to reset it."), std::string::npos);
    EXPECT_NE(log.find("Fatal: database could not be initialized or recovered: "), std::string::npos);
}
