#pragma once
// Helpers for the database tests: a temporary home with its database path,
// and one-line queries against a real file.

#include "db/db.hpp"
#include "db/sqlite.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

namespace vo::db::test {

struct DbHome : ::testing::Test {
    vo::test::TempHome temp;
    std::filesystem::path dir() const { return temp.home() / ".vostrelle"; }
    std::filesystem::path db_file() const { return dir() / "projects.db"; }

    // A connection straight to the file, for building fixtures and checking.
    Connection raw() const {
        std::filesystem::create_directories(dir());
        auto conn = Connection::open(db_file());
        EXPECT_TRUE(conn.has_value());
        return std::move(*conn);
    }
};

// A home whose database was initialized, with one open connection.
struct Store : DbHome {
    Connection conn = [] {
        EXPECT_TRUE(initialize_db().has_value());
        auto c = open_connection();
        EXPECT_TRUE(c.has_value());
        return std::move(*c);
    }();
};

inline void exec(Connection& conn, std::string_view sql) {
    auto done = conn.execute_batch(sql);
    ASSERT_TRUE(done.has_value()) << done.error().text() << "\n" << sql;
}

inline std::int64_t query_int(Connection& conn, std::string_view sql) {
    auto v = conn.query_row(sql, [](const Statement& r) { return r.int64(0); });
    EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().text()) << "\n" << sql;
    return v.value_or(-1);
}

inline std::optional<std::string> query_text(Connection& conn, std::string_view sql) {
    auto v = conn.query_row(sql, [](const Statement& r) { return r.optional_text(0); });
    if (!v) return std::nullopt;
    return *v;
}

using vo::test::read_file;
using vo::test::write_file;

}  // namespace vo::db::test
