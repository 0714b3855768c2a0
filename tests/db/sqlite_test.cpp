// The SQLite wrapper: strict column reads, failures kept apart by where they
// happen, and transactions that roll back unless committed.

#include "db/sqlite.hpp"
#include "db_test_util.hpp"

#include <sqlite3.h>

namespace vo::db::test {
namespace {

// The connection is a member, so it is opened after the DbHome base is constructed and before
// SetUp creates the table.
struct Wrapper : DbHome {
    Connection conn = raw();
    void SetUp() override { exec(conn, "CREATE TABLE t (id INTEGER PRIMARY KEY, s TEXT, n INTEGER)"); }
};

TEST_F(Wrapper, StrictReadsRefuseOtherStorageClasses) {
    // 4294967296 is 2^32: too large for int32, which reports OutOfRange, but readable as int64.
    // The NULL in s is an error for text() and an empty value for optional_text().
    exec(conn, "INSERT INTO t VALUES (1, NULL, 4294967296), (2, 'x', 7)");
    auto stmt = conn.prepare("SELECT s, n FROM t ORDER BY id");
    ASSERT_TRUE(stmt.has_value());
    ASSERT_TRUE(stmt->step().value());
    auto null_text = stmt->text(0);
    ASSERT_FALSE(null_text.has_value());
    EXPECT_EQ(null_text.error().kind, SqlError::Kind::InvalidColumnType);
    EXPECT_EQ(stmt->optional_text(0).value(), std::nullopt);
    EXPECT_EQ(stmt->int32(1).error().kind, SqlError::Kind::OutOfRange);
    EXPECT_EQ(stmt->int64(1).value(), 4294967296);
    EXPECT_EQ(stmt->text(1).error().kind, SqlError::Kind::InvalidColumnType);
    ASSERT_TRUE(stmt->step().value());
    EXPECT_EQ(stmt->text(0).value(), "x");
    EXPECT_EQ(stmt->int32(1).value(), 7);
    // Stepping past the last row is a successful result holding false, not an error.
    EXPECT_FALSE(stmt->step().value());
}

TEST_F(Wrapper, PrepareAndStepFailuresKeepTheirCodes) {
    auto bad = conn.prepare("SELECT * FROM missing");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().primary_code(), SQLITE_ERROR);
    EXPECT_EQ(bad.error().text(), "no such table: missing");

    exec(conn, "INSERT INTO t VALUES (1, 'a', 1)");
    // The empty optional stands for NULL, which column n allows, so the repeated id 1 is the only
    // constraint broken.
    auto dup = conn.execute("INSERT INTO t VALUES (?1, ?2, ?3)", 1, "b", std::optional<std::int64_t>{});
    ASSERT_FALSE(dup.has_value());
    EXPECT_EQ(dup.error().primary_code(), SQLITE_CONSTRAINT);
    EXPECT_EQ(dup.error().text(), "UNIQUE constraint failed: t.id");

    // A missing row has a kind of its own, so callers can tell it from a failed statement or a
    // wrong column type.
    auto none = conn.query_row("SELECT s FROM t WHERE id = 9", [](const Statement& r) { return r.text(0); });
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().kind, SqlError::Kind::NoRows);
}

TEST_F(Wrapper, TransactionsRollBackUnlessCommitted) {
    {
        // Leaving the block destroys tx without a commit, which undoes the insert. The next block
        // can then begin a transaction on the same connection.
        auto tx = conn.transaction();
        ASSERT_TRUE(tx.has_value());
        exec(conn, "INSERT INTO t VALUES (1, 'dropped', 0)");
    }
    {
        auto tx = conn.transaction();
        ASSERT_TRUE(tx.has_value());
        exec(conn, "INSERT INTO t VALUES (2, 'kept', 0)");
        ASSERT_TRUE(tx->commit().has_value());
    }
    // The count alone could not tell which insert survived, so the text is checked as well.
    EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM t"), 1);
    EXPECT_EQ(query_text(conn, "SELECT s FROM t"), "kept");
}

}  // namespace
}  // namespace vo::db::test
