// Connections dropped after use are handed to the next caller: only when
// nothing of the last use is left in them, and never once their file has been
// moved or replaced.

#include "db/recovery.hpp"
#include "db_test_util.hpp"

#include <sqlite3.h>

#include <functional>

namespace vo::db::test {
namespace {

int keeps_log_files(sqlite3* db) {
    int keeps = -1;
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, -1, &keeps);
    return keeps;
}

TEST_F(Store, ADroppedConnectionIsReusedOnlyWhenItsLastUseLeftNothingBehind) {
    std::optional<Statement> alive;
    struct Case {
        std::string_view what;
        std::function<void(Connection&)> use;
        bool reused;
    };
    const Case cases[] = {
        {"a read", [](Connection& c) { ASSERT_TRUE(get_meta(c, "k").has_value()); }, true},
        {"a transaction left open",
         [](Connection& c) { exec(c, "BEGIN; INSERT INTO meta (key, value) VALUES ('k', 'uncommitted')"); }, false},
        {"log files kept on close", [](Connection& c) { ASSERT_TRUE(c.keep_wal_on_close().has_value()); }, false},
        {"a statement still alive", [&](Connection& c) { alive.emplace(c.prepare("SELECT 1").value()); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sqlite3* used = nullptr;
        {
            auto first = open_connection();
            ASSERT_TRUE(first.has_value());
            used = first->raw();
            c.use(*first);
        }
        auto next = open_connection();
        ASSERT_TRUE(next.has_value());
        if (c.reused) {
            EXPECT_EQ(next->raw(), used);
        }
        // Whatever the handle, it starts clean.
        EXPECT_NE(sqlite3_get_autocommit(next->raw()), 0);
        EXPECT_EQ(keeps_log_files(next->raw()), 0);
        EXPECT_EQ(get_meta(*next, "k").value(), std::nullopt);
        alive.reset();
    }
}

TEST_F(DbHome, AMovedDatabaseIsNeitherReadNorHarmedThroughAKeptConnection) {
    ASSERT_TRUE(initialize_db().has_value());
    {
        auto before = open_connection();
        ASSERT_TRUE(before.has_value());
        ASSERT_TRUE(set_meta(*before, "k", "old").has_value());
    }
    // As a recovery does: the whole family aside, then a fresh file.
    const auto aside = dir() / "aside";
    std::filesystem::create_directories(aside);
    ASSERT_TRUE(recovery::move_db_family(db_file(), aside).has_value());
    ASSERT_TRUE(initialize_db().has_value());
    // A write still in the new file's log, which must survive the old
    // connection being closed.
    Connection writer = raw();
    ASSERT_TRUE(set_meta(writer, "fresh", "1").has_value());

    auto after = open_connection();
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(get_meta(*after, "k").value(), std::nullopt);
    EXPECT_EQ(get_meta(*after, "fresh").value(), "1");

    auto moved = Connection::open(aside / "projects.db");
    ASSERT_TRUE(moved.has_value());
    EXPECT_EQ(get_meta(*moved, "k").value(), "old");
}

}  // namespace
}  // namespace vo::db::test
