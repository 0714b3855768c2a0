#pragma once
// The project listing written as JSON text straight from the rows, for the
// answers that carry the whole list: a tree per project, built, written and
// freed, cost more than the query itself once lists reach thousands.
//
// The text is byte for byte what writing db_get_projects' result through a
// tree gives (to_json or to_sorted_json per project, then dump). Whatever this
// writer does not handle itself (a column that will not read, a time that will
// not parse, text that is not UTF-8 where it fails) makes it give up, and the
// caller lists through db_get_projects: that path's answer, warnings and
// errors stay the only ones there are.
//
// A long list is written on a second thread while the calling one steps the
// rows (the connection never leaves it): the two halves take about as long.

#include "db/db.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vo::db::projects {

enum class JsonForm {
    Ui,      // to_json's key order; text that is not UTF-8 fails, as dump() does
    Sorted,  // to_sorted_json's sorted keys; text that is not UTF-8 is replaced
};

// The owner's projects in db_get_projects' order as one JSON array, or none
// when the caller must take the full path.
[[nodiscard]] std::optional<std::string> write_projects_json(Connection& conn, std::optional<std::string_view> owner,
                                                             JsonForm form);

using SharedText = std::shared_ptr<const std::string>;

// The whole listing as get_projects gives it (unowned rows claimed when an
// owner is given, unplaced rows numbered, then the owner's rows), kept in
// memory between calls: an unchanged table answers with the text of the last
// call, shared rather than copied; the application's own writes (which go
// through the listing's connection, db/kept_listing.hpp) are read back row by
// row, another connection's commit makes it read every row again, and only
// the objects of rows that changed are written again. Null when the caller
// must take the full path (a row the writer does not handle, any database
// failure), which then gives the answer, warnings and errors there are.
[[nodiscard]] SharedText kept_projects_json(std::optional<std::string_view> owner, JsonForm form);

}  // namespace vo::db::projects
