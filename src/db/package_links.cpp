/*
 * Keeps links from package names to folders in two SQL tables of the same shape, with one add, one
 * list and one remove shared by both. Each public function picks a LinkTable, which supplies the
 * table name and the wording of errors, and a link type to return. Values travel as bound
 * parameters, while table names and query tails are formatted into the SQL text. A failed
 * statement comes back as an error that names the action and the kind of package.
 */
#include "db/package_links.hpp"

#include "db/errors.hpp"
#include "db/row_reader.hpp"
#include "foundation/text/time.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vo::db {
namespace {

// The two link tables differ only in their name and their messages.
struct LinkTable {
    // Formatted straight into the SQL, since a table name cannot be a bound parameter; it must
    // stay a constant.
    std::string_view table;
    std::string_view noun;  // "dev package" or "local package"
};

constexpr LinkTable kDev{"dev_packages", "dev package"};
constexpr LinkTable kLocal{"local_packages", "local package"};

template <typename Link>
nlohmann::ordered_json link_json(const Link& l) {
    // An ordered_json keeps insertion order, so the order of these assignments is the order of the
    // written keys.
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["name"] = l.name;
    j["targetId"] = l.target_id;
    j["path"] = l.path;
    j["createdAt"] = l.created_at;
    return j;
}

template <typename Link>
DbResult<Link> add(const LinkTable& t, Connection& conn, std::string_view name, std::string_view path,
                   std::string_view target_id) {
    // Taken once, so the stored row and the returned link carry the same time without reading the
    // row back.
    std::string now = now_db_text();
    // REPLACE relies on the unique (name, target_id) pair: adding "a/b" to target "t" with path
    // "/x" and then "/y" leaves one row, with "/y" and the later time.
    auto done = conn.execute(
        fmt::format("INSERT OR REPLACE INTO {} (name, target_id, path, created_at) VALUES (?1, ?2, ?3, ?4)", t.table),
        name, target_id, path, now);
    if (!done) return std::unexpected(sql_error(fmt::format("Failed to add {}", t.noun), done.error()));
    // Filled by position in the struct's field order, target before path, unlike the parameters.
    // Both are strings, so a swap would still compile.
    return Link{std::string(name), std::string(target_id), std::string(path), std::move(now)};
}

// `where_order` becomes part of the SQL, so callers pass literals and hand values over in `args`,
// in the order of the placeholders.
template <typename Link, typename... Args>
DbResult<std::vector<Link>> list(const LinkTable& t, Connection& conn, std::string_view where_order,
                                 const Args&... args) {
    // The column order must match the indexes 0 to 3 read below and the field order of both link
    // structs.
    auto stmt = conn.prepare(fmt::format("SELECT name, target_id, path, created_at FROM {} {}", t.table, where_order));
    if (!stmt) return std::unexpected(sql_error(fmt::format("Failed to query {}s", t.noun), stmt.error()));
    if (auto bound = stmt->bind_all(args...); !bound) {
        return std::unexpected(sql_error(fmt::format("Failed to read {}s", t.noun), bound.error()));
    }
    const std::string query_failed = fmt::format("Failed to read {}s", t.noun);
    const std::string row_failed = fmt::format("Failed to deserialize {} row", t.noun);
    return collect_rows(*stmt, {query_failed, row_failed}, BadRow::Fail, [](const Statement& row) {
        RowReader r(row);
        return r.finish(Link{r.text(0), r.text(1), r.text(2), r.text(3)});
    });
}

// Both halves of the key must match, so the same name linked to another target stays.
DbResult<void> remove(const LinkTable& t, Connection& conn, std::string_view name, std::string_view target_id) {
    auto done =
        conn.execute(fmt::format("DELETE FROM {} WHERE name = ?1 AND target_id = ?2", t.table), name, target_id);
    if (!done) return std::unexpected(sql_error(fmt::format("Failed to remove {}", t.noun), done.error()));
    return {};
}

}  // namespace

nlohmann::ordered_json to_json(const DevPackage& link) { return link_json(link); }
nlohmann::ordered_json to_json(const LocalPackage& link) { return link_json(link); }

namespace dev_packages {

DbResult<DevPackage> db_add_dev_package(Connection& conn, std::string_view name, std::string_view path,
                                        std::string_view target_id) {
    return add<DevPackage>(kDev, conn, name, path, target_id);
}

DbResult<std::vector<DevPackage>> db_list_dev_packages(Connection& conn, std::string_view target_id) {
    return list<DevPackage>(kDev, conn, "WHERE target_id = ?1 ORDER BY created_at DESC", target_id);
}

DbResult<std::vector<DevPackage>> db_list_all_dev_packages(Connection& conn) {
    // DESC applies to created_at alone; target ids ascend. With no placeholder in the text,
    // nothing is passed to bind.
    return list<DevPackage>(kDev, conn, "ORDER BY target_id, created_at DESC");
}

DbResult<void> db_remove_dev_package(Connection& conn, std::string_view name, std::string_view target_id) {
    return remove(kDev, conn, name, target_id);
}

}  // namespace dev_packages

namespace local_packages {

DbResult<LocalPackage> db_add_local_package(Connection& conn, std::string_view name, std::string_view path,
                                            std::string_view target_id) {
    return add<LocalPackage>(kLocal, conn, name, path, target_id);
}

DbResult<std::vector<LocalPackage>> db_list_local_packages(Connection& conn, std::string_view target_id) {
    return list<LocalPackage>(kLocal, conn, "WHERE target_id = ?1 ORDER BY created_at DESC", target_id);
}

DbResult<void> db_remove_local_package(Connection& conn, std::string_view name, std::string_view target_id) {
    return remove(kLocal, conn, name, target_id);
}

}  // namespace local_packages
}  // namespace vo::db
