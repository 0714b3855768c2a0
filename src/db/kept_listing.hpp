#pragma once
// The application's writes to the personal projects and to the team project
// cache go through one connection, the one the kept project listing reads
// through (db/projects_json.hpp). Its update hook names every projects row
// those writes change, so the listing reads back just those rows; a commit of
// any other connection, of this process or another, moves that connection's
// data_version, and the listing then reads every row again.

#include "db/sqlite.hpp"

#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

namespace vo::db::detail {

// Runs `write` on that connection when `conn` is a connection to the same
// file with no transaction open and no statement of its own under way;
// otherwise on `conn`, as before. `write` leaves no transaction open.
void write_through_listing(Connection& conn, const std::function<void(Connection&)>& write);

// The same for a write that returns a result.
template <typename F>
auto through_listing(Connection& conn, F&& write) -> std::invoke_result_t<F&, Connection&> {
    std::optional<std::invoke_result_t<F&, Connection&>> result;
    write_through_listing(conn, [&](Connection& used) { result.emplace(write(used)); });
    return std::move(*result);
}

}  // namespace vo::db::detail
