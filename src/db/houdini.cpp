/*
 * Lists, records and deletes rows of the managed installations table through a connection the
 * caller supplies. Each function runs a single statement and turns an engine error into an
 * AppError that names the failed step. No transaction is opened here, so a caller that needs
 * several changes to stand or fall together must open one.
 */
#include "db/houdini.hpp"

#include "db/errors.hpp"
#include "db/row_reader.hpp"
#include "foundation/text/time.hpp"

namespace vo::db::houdini {

DbResult<std::vector<ManagedInstallation>> list_managed_installations(Connection& conn) {
    auto stmt = conn.prepare(
        "SELECT id, version, build_number, platform, installed_at FROM managed_houdini_installations "
        "ORDER BY installed_at DESC");
    if (!stmt) return std::unexpected(sql_error("Failed to query managed installations", stmt.error()));
    constexpr std::string_view kReadFailed = "Failed to read managed installations";
    return collect_rows(*stmt, {kReadFailed, kReadFailed}, BadRow::Skip, [](const Statement& row) {
        // The fields are filled by position, so the order of the SELECT's columns must match the
        // order of the struct's members.
        RowReader r(row);
        return r.finish(ManagedInstallation{r.text(0), r.text(1), r.text(2), r.text(3), r.text(4)});
    });
}

DbResult<void> insert_managed_installation(Connection& conn, std::string_view id, std::string_view version,
                                           std::string_view build_number, std::string_view platform) {
    // Recording an existing id again also renews installed_at, which moves that build up the list.
    auto done = conn.execute(
        "INSERT OR REPLACE INTO managed_houdini_installations (id, version, build_number, platform, "
        "installed_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5)",
        id, version, build_number, platform, now_db_text());
    if (!done) return std::unexpected(sql_error("Failed to insert managed installation", done.error()));
    return {};
}

DbResult<void> delete_managed_installation(Connection& conn, std::string_view id) {
    auto done = conn.execute("DELETE FROM managed_houdini_installations WHERE id = ?1", id);
    if (!done) return std::unexpected(sql_error("Failed to delete managed installation", done.error()));
    return {};
}

}  // namespace vo::db::houdini
