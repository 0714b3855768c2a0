#pragma once
// The application's writes to the personal projects and to the team project
// cache go through one connection, the one the kept project listing reads
// through (db/projects_json.hpp). Its update hook names every projects row
// those writes change, so the listing reads back just those rows; a commit of
// any other connection, of this process or another, moves that connection's
// data_version, and the listing then reads every row again.

#include "db/errors.hpp"
#include "db/sqlite.hpp"

#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

namespace vo::db::detail {

// Runs `write` on that connection when `conn` is a connection to the same
// file with no transaction open and no statement of its own under way;
// otherwise on `conn`, as before. `write` leaves no transaction open.
//
// On the listing's connection the write runs inside a transaction that holds
// the file's write lock, taken before the write starts and without the
// listing waiting for it: while another process writes, listings are answered
// and only this write waits (up to the busy timeout). Its own transactions
// are savepoints of that one. The error is that transaction's failed commit.
[[nodiscard]] SqlResult<void> write_through_listing(Connection& conn, const std::function<void(Connection&)>& write);

// The same for a write that returns a result; a write that succeeded but
// whose commit failed returns that failure.
template <typename F>
auto through_listing(Connection& conn, F&& write) -> std::invoke_result_t<F&, Connection&> {
    using Result = std::invoke_result_t<F&, Connection&>;
    std::optional<Result> result;
    auto committed = write_through_listing(conn, [&](Connection& used) { result.emplace(write(used)); });
    if (!committed && *result) {
        if constexpr (std::is_same_v<typename Result::error_type, SqlError>) {
            return std::unexpected(std::move(committed.error()));
        } else {
            return std::unexpected(sql_error("Failed to commit the write", committed.error()));
        }
    }
    return std::move(*result);
}

}  // namespace vo::db::detail
