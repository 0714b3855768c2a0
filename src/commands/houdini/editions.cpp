/*
 * Stores and lists the edition chosen per project, asking for a database connection on each call
 * and returning a failure to open it to the caller before any query runs.
 */
#include "commands/houdini/editions.hpp"

namespace vo::commands::houdini {

std::expected<void, AppError> set_project_houdini_edition(std::string_view project_id, db::HoudiniEdition edition) {
    auto conn = db::open_connection();
    if (!conn) return std::unexpected(std::move(conn.error()));
    return db::houdini_editions::db_set_edition(*conn, project_id, edition);
}

std::expected<std::map<std::string, db::HoudiniEdition>, AppError> list_project_houdini_editions() {
    auto conn = db::open_connection();
    if (!conn) return std::unexpected(std::move(conn.error()));
    return db::houdini_editions::db_list_editions(*conn);
}

}  // namespace vo::commands::houdini
