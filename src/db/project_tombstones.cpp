/*
 * Stores one meta row per tombstone, with the project id in the key and the account id in the
 * value. Adding and clearing are therefore single-key writes made through the kept listing, while
 * listing looks rows up by value on the caller's own connection.
 */
#include "db/project_tombstones.hpp"

#include "db/kept_listing.hpp"

namespace vo::db::project_tombstones {
namespace {

std::string tombstone_key(std::string_view project_id) {
    std::string key(kTombstonePrefix);
    key += project_id;
    return key;
}

}  // namespace

DbResult<void> db_add_project_tombstone(Connection& conn, std::string_view project_id, std::string_view account_id) {
    return detail::through_listing(
        conn, [&](Connection& writer) { return set_meta(writer, tombstone_key(project_id), account_id); });
}

DbResult<void> db_clear_project_tombstone(Connection& conn, std::string_view project_id) {
    return detail::through_listing(conn,
                                   [&](Connection& writer) { return delete_meta(writer, tombstone_key(project_id)); });
}

DbResult<std::vector<std::string>> db_list_project_tombstones(Connection& conn, std::string_view account_id) {
    auto keys = list_meta_keys_with_value(conn, account_id);
    if (!keys) return std::unexpected(std::move(keys.error()));
    std::vector<std::string> ids;
    for (const auto& key : *keys) {
        // Other meta rows may hold the same value, so the prefix decides:
        // "deleted_remote_project:p1" gives "p1".
        if (key.starts_with(kTombstonePrefix)) ids.push_back(key.substr(kTombstonePrefix.size()));
    }
    return ids;
}

}  // namespace vo::db::project_tombstones
