/*
 * Stores which Houdini edition to launch for a target, as a short lower-case word in a table. Auto
 * is represented by having no row: setting it deletes the row, and reading a target without one
 * yields it. The two text conversions must stay in step, since what to_string writes is what
 * from_str_or_auto later reads back.
 */
#include "db/houdini_editions.hpp"

#include "db/errors.hpp"
#include "db/row_reader.hpp"
#include "foundation/text/time.hpp"

namespace vo::db {

std::string_view to_string(HoudiniEdition edition) {
    switch (edition) {
        case HoudiniEdition::Core: return "core";
        case HoudiniEdition::Fx: return "fx";
        case HoudiniEdition::Indie: return "indie";
        case HoudiniEdition::Apprentice: return "apprentice";
        // Leaving the switch without a default lets the compiler warn when a new enumerator is not
        // handled.
        case HoudiniEdition::Auto: break;
    }
    return "auto";
}

}  // namespace vo::db

namespace vo::db::houdini_editions {

// The match is exact and case-sensitive, so "fx" gives Fx but "FX" gives Auto. Unknown text is
// never an error, so a stored word this code does not know still reads as a usable value.
HoudiniEdition from_str_or_auto(std::string_view text) {
    if (text == "core") return HoudiniEdition::Core;
    if (text == "fx") return HoudiniEdition::Fx;
    if (text == "indie") return HoudiniEdition::Indie;
    if (text == "apprentice") return HoudiniEdition::Apprentice;
    return HoudiniEdition::Auto;
}

DbResult<HoudiniEdition> db_get_edition(Connection& conn, std::string_view target_id) {
    auto text = conn.query_row(
        "SELECT edition FROM project_launch_editions WHERE target_id = ?1",
        [](const Statement& row) { return row.text(0); }, target_id);
    if (text) return from_str_or_auto(*text);
    if (text.error().kind == SqlError::Kind::NoRows) return HoudiniEdition::Auto;
    return std::unexpected(sql_error("Failed to read launch edition", text.error()));
}

DbResult<void> db_set_edition(Connection& conn, std::string_view target_id, HoudiniEdition edition) {
    // Storing the word "auto" would read back the same but leave a row behind, so the choice is
    // removed instead.
    if (edition == HoudiniEdition::Auto) return db_delete_edition(conn, target_id);
    auto done = conn.execute(
        "INSERT OR REPLACE INTO project_launch_editions (target_id, edition, updated_at) VALUES (?1, ?2, ?3)",
        target_id, to_string(edition), now_db_text());
    if (!done) return std::unexpected(sql_error("Failed to set launch edition", done.error()));
    return {};
}

// Targets without a row are absent from the map, so a caller must take a missing key as Auto. A
// row with an unknown word does appear, with the value Auto.
DbResult<std::map<std::string, HoudiniEdition>> db_list_editions(Connection& conn) {
    auto stmt = conn.prepare("SELECT target_id, edition FROM project_launch_editions");
    if (!stmt) return std::unexpected(sql_error("Failed to query launch editions", stmt.error()));
    std::map<std::string, HoudiniEdition> editions;
    // One unreadable row fails the whole listing, so a caller never mistakes a partial map for the
    // full set of choices.
    auto walked = for_each_row(
        *stmt, {"Failed to read launch editions", "Failed to read launch edition row"}, BadRow::Fail,
        [](const Statement& row) {
            RowReader r(row);
            return r.finish(std::pair<std::string, std::string>{r.text(0), r.text(1)});
        },
        [&](std::pair<std::string, std::string> row) {
            editions[std::move(row.first)] = from_str_or_auto(row.second);
        });
    if (!walked) return std::unexpected(std::move(walked.error()));
    return editions;
}

// Deleting a target that has no row succeeds, so setting Auto twice is harmless.
DbResult<void> db_delete_edition(Connection& conn, std::string_view target_id) {
    auto done = conn.execute("DELETE FROM project_launch_editions WHERE target_id = ?1", target_id);
    if (!done) return std::unexpected(sql_error("Failed to delete launch edition", done.error()));
    return {};
}

}  // namespace vo::db::houdini_editions
