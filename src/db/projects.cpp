/*
 * Turns rows of the projects table into Project values and back, with the five list and map fields
 * stored as JSON text. Reads run on the caller's connection and map rows through row_to_project.
 * The public writes go through through_listing, and the statements inside its callback must use
 * the connection it hands over. A local edit turns a synced row into a modified one, a pull merges
 * by remote id or by name, and linking after a push makes the row synced again.
 */
#include "db/projects.hpp"

#include "db/errors.hpp"
#include "db/houdini_editions.hpp"
#include "db/kept_listing.hpp"
#include "db/record_forms.hpp"
#include "db/row_reader.hpp"
#include "foundation/log/log.hpp"
#include "foundation/text/time.hpp"
#include "foundation/text/uuid.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <vector>

namespace vo::db::projects {
namespace {

constexpr std::string_view kTarget = "vostrelle_desktop_lib::db::projects";

using db::detail::through_listing;
using detail::platform_text;

// A whole-project selection: one unreadable row fails the listing.
DbResult<std::vector<Project>> collect_projects(Statement& stmt, std::string_view row_context) {
    // Both messages of the pair are the same text here, so a failed query step and a row that will
    // not map read alike to the caller.
    return collect_rows(stmt, {row_context, row_context}, BadRow::Fail, row_to_project);
}

// Gives a row its owner only while it has none. The user_id IS NULL test leaves another account's
// row with that account, and matching no row counts as success.
DbResult<void> stamp_owner(Connection& conn, std::string_view id, std::string_view owner) {
    auto done = conn.execute("UPDATE projects SET user_id = ?2 WHERE id = ?1 AND user_id IS NULL", id, owner);
    if (!done) return std::unexpected(sql_error("Failed to stamp project owner", done.error()));
    return {};
}

// Runs "UPDATE ... SET sort_order = ?1 WHERE id = ?2" for each id inside one
// transaction, so a failure leaves every position as it was.
DbResult<void> write_positions(Connection& conn, const std::vector<std::pair<std::int64_t, std::string>>& positions,
                               std::string_view begin_msg, std::string_view update_msg, std::string_view commit_msg) {
    // The early returns below all leave before the commit, so the positions already written go
    // away with tx.
    auto tx = conn.transaction();
    if (!tx) return std::unexpected(sql_error(begin_msg, tx.error()));
    auto stmt = conn.prepare("UPDATE projects SET sort_order = ?1 WHERE id = ?2");
    if (!stmt) return std::unexpected(sql_error(update_msg, stmt.error()));
    for (const auto& [position, id] : positions) {
        // One prepared statement serves all the ids. SQLite refuses new bindings on a statement
        // that has been stepped and not reset, so the reset must come before the bind.
        stmt->reset();
        if (auto bound = stmt->bind_all(position, id); !bound)
            return std::unexpected(sql_error(update_msg, bound.error()));
        if (auto done = stmt->run(); !done) return std::unexpected(sql_error(update_msg, done.error()));
    }
    if (auto committed = tx->commit(); !committed) return std::unexpected(sql_error(commit_msg, committed.error()));
    return {};
}

// Missing text and unreadable text both give nullopt and nothing is logged, so a caller covers the
// two cases with a single value_or.
std::optional<foundation::time::Timestamp> parse_optional_time(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto t = foundation::time::parse_rfc3339(*text);
    if (!t) return std::nullopt;
    return *t;
}

// One time column for read_times: its name for the log, its stored text and the Project field to
// fill. The struct owns neither the text nor the field, so both must outlive it.
struct TimeColumn {
    std::string_view column;
    const std::string& text;
    foundation::time::Timestamp* out;
};

// A time is only shown and ordered by, so one that will not read never hides
// its project or fails its owner's listing: it takes another time of the same
// row (the Unix epoch when none reads) and the fault is logged. The stored
// text stays as it is.
void read_times(Project& p, std::initializer_list<TimeColumn> columns) {
    std::optional<foundation::time::Timestamp> readable;
    // Pointing into the initializer list is fine for the length of the call, as its array lives
    // until the caller's full expression ends.
    std::vector<const TimeColumn*> unreadable;
    for (const auto& c : columns) {
        auto t = foundation::time::parse_rfc3339(c.text);
        if (t) {
            *c.out = *t;
            // The first readable column in list order becomes the substitute. With last_used
            // unreadable and the other two good, last_used takes the value of created_at.
            if (!readable) readable = *t;
            continue;
        }
        foundation::log::warn(kTarget, "Invalid {} for project {}: {}", c.column, p.id, t.error());
        unreadable.push_back(&c);
    }
    // Filled in after the loop, because the first column that reads may come after one that does
    // not.
    for (const auto* c : unreadable) *c->out = readable.value_or(foundation::time::Timestamp{});
}

}  // namespace

DbResult<SerializedProject> SerializedProject::from_project(const Project& p) {
    auto columns =
        detail::list_columns(p.env_vars, p.env_var_methods, p.package_ids, p.disabled_package_ids, p.disabled_env_vars);
    if (!columns) {
        return std::unexpected(
            database_error(fmt::format("Serialize {}: {}", columns.error().column, columns.error().reason)));
    }
    // The braces fill the struct by position and all five members are strings, so two swapped
    // entries would still compile and would store one column's JSON in another.
    return SerializedProject{std::move(columns->env_vars), std::move(columns->env_var_methods),
                             std::move(columns->package_ids), std::move(columns->disabled_package_ids),
                             std::move(columns->disabled_env_vars)};
}

// Reads the plain columns by position, then decodes the JSON texts, then the times. The numbers
// are zero-based positions in PROJECT_COLUMNS, so a column added or moved there must be matched
// here, in the Column enum and in the parameters of db_insert_project. The reader remembers a
// failure, which is why ok() is asked after a group of reads and not after each one.
SqlResult<Project> row_to_project(const Statement& row) {
    RowReader r(row);
    Project p;
    p.id = r.text(0);
    p.name = r.text(1);
    p.houdini_version = r.text(2);
    p.description = r.optional_text(3);
    p.platform = r.optional_parsed(4, project::parse_platform);
    p.houdini_path = r.optional_text(5);
    p.scene_path = r.optional_text(6);
    p.hip_path = r.optional_text(7);
    const auto env_vars = r.optional_text(8);
    const auto package_ids = r.text(9);
    p.banner_url = r.optional_text(10);
    p.organization_slug = r.optional_text(11);
    p.sync_status = r.parsed(12, parse_sync_status);
    p.remote_id = r.optional_text(13);
    const auto last_used = r.text(14);
    const auto created_at = r.text(15);
    const auto updated_at = r.text(16);
    p.include_default_package = r.boolean(17);
    const auto env_var_methods = r.text(18);
    const auto disabled_package_ids = r.text(19);
    p.splash_url = r.optional_text(20);
    p.sort_order = r.optional_int32(21);
    const auto disabled_env_vars = r.text(22);
    // Checked before any decoding, since the JSON step needs texts that were really read and puts
    // p.id into its messages.
    if (!r.ok()) return std::unexpected(r.error());

    // Builds the message maker for one column. The inner lambda copies column because that is a
    // parameter of the outer call, which has returned by the time the message is made; p outlives
    // both and is taken by reference.
    auto corrupt = [&](std::string_view column) {
        return [&, column](const std::string& why) {
            return fmt::format("Corrupt {} JSON for project {}: {}", column, p.id, why);
        };
    };
    // This is the only JSON column read as optional text. A NULL skips the decoding and leaves the
    // map as it was constructed.
    if (env_vars) r.json(*env_vars, 0, p.env_vars, corrupt("env_vars"));
    r.json(env_var_methods, 0, p.env_var_methods, corrupt("env_var_methods"));
    r.json(package_ids, 0, p.package_ids, corrupt("package_ids"));
    r.json(disabled_package_ids, 0, p.disabled_package_ids, corrupt("disabled_package_ids"));
    r.json(disabled_env_vars, 0, p.disabled_env_vars, corrupt("disabled_env_vars"));

    if (!r.ok()) return std::unexpected(r.error());
    // The times come last because read_times cannot fail the row but does log, and it should not
    // log about a row that is rejected anyway.
    read_times(p, {{"last_used", last_used, &p.last_used},
                   {"created_at", created_at, &p.created_at},
                   {"updated_at", updated_at, &p.updated_at}});
    return r.finish(std::move(p));
}

// IS treats NULL as equal to NULL, where = would match nothing, so one statement serves both an
// owner and no owner. The term sort_order IS NULL yields 0 or 1 and puts positioned rows ahead, as
// SQLite sorts NULL first in ascending order. Rows with sort_order 1, NULL and 0 come out as 0, 1,
// NULL.
DbResult<Statement> select_projects(Connection& conn, std::optional<std::string_view> owner) {
    auto stmt = conn.prepare(fmt::format(
        "SELECT {} FROM projects WHERE user_id IS ?1 ORDER BY sort_order IS NULL, sort_order ASC, updated_at DESC",
        PROJECT_COLUMNS));
    if (!stmt) return std::unexpected(sql_error("Failed to prepare query", stmt.error()));
    if (auto bound = stmt->bind(1, owner); !bound)
        return std::unexpected(sql_error("Failed to query projects", bound.error()));
    return std::move(*stmt);
}

DbResult<std::vector<Project>> db_get_projects(Connection& conn, std::optional<std::string_view> owner) {
    auto stmt = select_projects(conn, owner);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    return collect_projects(*stmt, "Failed to map project");
}

DbResult<Project> db_get_project_by_id(Connection& conn, std::string_view id) {
    auto stmt = conn.prepare(fmt::format("SELECT {} FROM projects WHERE id = ?1", PROJECT_COLUMNS));
    if (!stmt) return std::unexpected(sql_error("Prepare select", stmt.error()));
    if (auto bound = stmt->bind(1, id); !bound) return std::unexpected(sql_error("Query project", bound.error()));
    // A step has three outcomes: an error, false for no row, and true for a row. Keeping the first
    // two apart lets an absent project be told from a failed query.
    auto row = stmt->step();
    if (!row) return std::unexpected(sql_error("Map project", row.error()));
    if (!*row) return std::unexpected(database_error("Project not found"));
    auto project = row_to_project(*stmt);
    if (!project) return std::unexpected(sql_error("Map project", project.error()));
    return std::move(*project);
}

// The first 23 values follow PROJECT_COLUMNS and the owner is the 24th. Parameters count from 1,
// so env_vars, column 8 in row_to_project, is ?9 here. The JSON is built before through_listing is
// entered, so a project that will not serialize causes no write. Without an owner the row is
// stored unowned and can be claimed later.
DbResult<void> db_insert_project(Connection& conn, const Project& p, std::optional<std::string_view> owner) {
    auto json = SerializedProject::from_project(p);
    if (!json) return std::unexpected(std::move(json.error()));
    auto done = through_listing(conn, [&](Connection& writer) {
        return writer.execute(
            fmt::format("INSERT INTO projects ({}, user_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, "
                        "?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23, ?24)",
                        PROJECT_COLUMNS),
            p.id, p.name, p.houdini_version, p.description, platform_text(p.platform), p.houdini_path, p.scene_path,
            p.hip_path, json->env_vars, json->package_ids, p.banner_url, p.organization_slug, to_string(p.sync_status),
            p.remote_id, foundation::time::to_db_string(p.last_used), foundation::time::to_db_string(p.created_at),
            foundation::time::to_db_string(p.updated_at), p.include_default_package, json->env_var_methods,
            json->disabled_package_ids, p.splash_url, p.sort_order, json->disabled_env_vars, owner);
    });
    if (!done) return std::unexpected(sql_error("Failed to insert project", done.error()));
    return {};
}

namespace {

// Lays the request over the stored project and writes the whole result back, so an unknown id
// fails at the read and nothing is written.
DbResult<Project> update_project(Connection& conn, const UpdateProjectRequest& req) {
    auto stored = db_get_project_by_id(conn, req.id);
    if (!stored) return std::unexpected(std::move(stored.error()));
    Project p = std::move(*stored);
    // A plain optional replaces its field only when it holds a value, so a request that carries
    // just a name leaves the others as stored.
    if (req.name) p.name = *req.name;
    if (req.houdini_version) p.houdini_version = *req.houdini_version;
    req.description.apply(p.description);
    req.houdini_path.apply(p.houdini_path);
    req.scene_path.apply(p.scene_path);
    req.hip_path.apply(p.hip_path);
    req.banner_url.apply(p.banner_url);
    req.splash_url.apply(p.splash_url);
    req.organization_slug.apply(p.organization_slug);
    if (req.platform) p.platform = *req.platform;
    if (req.env_vars) p.env_vars = *req.env_vars;
    if (req.env_var_methods) p.env_var_methods = *req.env_var_methods;
    if (req.package_ids) p.package_ids = *req.package_ids;
    if (req.disabled_package_ids) p.disabled_package_ids = *req.disabled_package_ids;
    if (req.disabled_env_vars) p.disabled_env_vars = *req.disabled_env_vars;
    if (req.include_default_package) p.include_default_package = *req.include_default_package;
    // Only a synced row changes status. A row stored as local keeps that mark, and both local and
    // modified rows are picked up by db_get_pushable_projects.
    if (p.sync_status == SyncStatus::Synced) p.sync_status = SyncStatus::Modified;
    // Stamped before the write, because db_write_project_fields stores the time the project
    // carries and sets none itself.
    p.updated_at = foundation::time::now();
    if (auto written = db_write_project_fields(conn, p); !written) return std::unexpected(std::move(written.error()));
    return p;
}

}  // namespace

// The callback covers the read as well as the write, so both use the same connection.
// db_write_project_fields then enters through_listing again with that writer.
DbResult<Project> db_update_project(Connection& conn, const UpdateProjectRequest& req) {
    return through_listing(conn, [&](Connection& writer) { return update_project(writer, req); });
}

// The parameters follow the SET clause and not PROJECT_COLUMNS: description is ?3 and
// houdini_version is ?4, the reverse of their order in the select. The count of changed rows is
// not looked at, so an id without a row still succeeds.
DbResult<void> db_write_project_fields(Connection& conn, const Project& p) {
    auto json = SerializedProject::from_project(p);
    if (!json) return std::unexpected(std::move(json.error()));
    auto done = through_listing(conn, [&](Connection& writer) {
        return writer.execute(
            "UPDATE projects SET name = ?2, description = ?3, houdini_version = ?4, platform = ?5, houdini_path "
            "= ?6, "
            "scene_path = ?7, hip_path = ?8, env_vars = ?9, env_var_methods = ?10, package_ids = ?11, "
            "disabled_package_ids = ?12, banner_url = ?13, organization_slug = ?14, sync_status = ?15, "
            "updated_at = ?16, "
            "include_default_package = ?17, remote_id = ?18, splash_url = ?19, disabled_env_vars = ?20 WHERE id "
            "= ?1",
            p.id, p.name, p.description, p.houdini_version, platform_text(p.platform), p.houdini_path, p.scene_path,
            p.hip_path, json->env_vars, json->env_var_methods, json->package_ids, json->disabled_package_ids,
            p.banner_url, p.organization_slug, to_string(p.sync_status), foundation::time::to_db_string(p.updated_at),
            p.include_default_package, p.remote_id, p.splash_url, json->disabled_env_vars);
    });
    if (!done) return std::unexpected(sql_error("Failed to write project columns", done.error()));
    return {};
}

DbResult<void> db_delete_project(Connection& conn, std::string_view id) {
    return through_listing(conn, [&](Connection& writer) -> DbResult<void> {
        if (auto done = writer.execute("DELETE FROM projects WHERE id = ?1", id); !done) {
            return std::unexpected(sql_error("Failed to delete project", done.error()));
        }
        // Reached even when no project row matched, so an edition stored under an unknown id is
        // removed as well. Its result is the result of the whole call.
        return houdini_editions::db_delete_edition(writer, id);
    });
}

// A missing row and a row whose user_id is NULL both give nullopt, so this result cannot tell an
// unknown id from an unowned project.
DbResult<std::optional<std::string>> db_project_owner(Connection& conn, std::string_view id) {
    auto owner = conn.query_row(
        "SELECT user_id FROM projects WHERE id = ?1", [](const Statement& row) { return row.optional_text(0); }, id);
    if (owner) return std::move(*owner);
    if (owner.error().kind == SqlError::Kind::NoRows) return std::optional<std::string>{};
    return std::unexpected(sql_error("Failed to read project owner", owner.error()));
}

// The index in ids becomes the position: {"b", "a"} gives b 0 and a 1. Projects that are not
// listed keep their sort_order, and an id listed twice ends up with the later position because the
// updates run in order.
DbResult<void> db_reorder_projects(Connection& conn, const std::vector<std::string>& ids) {
    std::vector<std::pair<std::int64_t, std::string>> positions;
    for (std::size_t i = 0; i < ids.size(); ++i) positions.emplace_back(static_cast<std::int64_t>(i), ids[i]);
    return through_listing(conn, [&](Connection& writer) {
        return write_positions(writer, positions, "Begin reorder tx", "Reorder project", "Commit reorder tx");
    });
}

// MIN over no rows, or over NULLs alone, still returns one row holding NULL, so an empty table
// gives nullopt and not a NoRows error.
DbResult<std::optional<std::int32_t>> db_min_sort_order(Connection& conn) {
    auto min = conn.query_row("SELECT MIN(sort_order) FROM projects",
                              [](const Statement& row) { return row.optional_int32(0); });
    if (!min) return std::unexpected(sql_error("Query min sort_order", min.error()));
    return *min;
}

namespace {

// Counts the unpositioned rows, finds the first position after the highest one in use, and numbers
// the rows from there. With stored positions 0, 1 and 4 and two NULL rows, the base is 5 and the
// rows get 5 and 6. No query here filters on user_id, so all owners share one sequence.
DbResult<void> seed_sort_order(Connection& conn) {
    auto count = conn.query_row("SELECT COUNT(*) FROM projects WHERE sort_order IS NULL",
                                [](const Statement& row) { return row.int64(0); });
    if (!count) return std::unexpected(sql_error("Count unseeded projects", count.error()));
    // Once every row has a position, a repeated call ends here without opening a transaction.
    if (*count == 0) return {};

    // With no positioned row MAX is NULL, COALESCE turns it into -1, and the numbering starts at
    // 0.
    auto base = conn.query_row("SELECT COALESCE(MAX(sort_order), -1) + 1 FROM projects WHERE sort_order IS NOT NULL",
                               [](const Statement& row) { return row.int64(0); });
    if (!base) return std::unexpected(sql_error("Compute seed base", base.error()));

    auto stmt = conn.prepare("SELECT id FROM projects WHERE sort_order IS NULL ORDER BY updated_at DESC");
    if (!stmt) return std::unexpected(sql_error("Prepare seed select", stmt.error()));
    // The ids are collected before anything is updated. write_positions changes the very column
    // this select filters on, and doing so during the walk could alter which rows are still to
    // come.
    std::vector<std::pair<std::int64_t, std::string>> positions;
    auto walked = for_each_row(
        *stmt, {"Query seed ids", "Map seed ids"}, BadRow::Fail, [](const Statement& row) { return row.text(0); },
        [&](std::string id) {
            // The size is taken before the new entry is added, so the first id gets the base
            // itself and the next one base + 1.
            positions.emplace_back(*base + static_cast<std::int64_t>(positions.size()), std::move(id));
        });
    if (!walked) return std::unexpected(std::move(walked.error()));
    return write_positions(conn, positions, "Begin seed tx", "Seed sort_order", "Commit seed tx");
}

}  // namespace

DbResult<void> seed_project_sort_order(Connection& conn) {
    return through_listing(conn, [](Connection& writer) { return seed_sort_order(writer); });
}

// Rows that already have an owner do not match, so a later claim by another account takes only
// what is unowned at that time.
DbResult<std::uint64_t> db_claim_unowned_projects(Connection& conn, std::string_view owner) {
    auto changed = through_listing(conn, [&](Connection& writer) {
        return writer.execute("UPDATE projects SET user_id = ?1 WHERE user_id IS NULL", owner);
    });
    if (!changed) return std::unexpected(sql_error("Failed to claim unowned projects", changed.error()));
    return static_cast<std::uint64_t>(*changed);
}

// Leaves updated_at and sync_status alone, so a launch neither moves the project in the listing
// nor makes it due for a push.
DbResult<void> db_touch_project_last_used(Connection& conn, std::string_view id) {
    auto done = through_listing(conn, [&](Connection& writer) {
        return writer.execute("UPDATE projects SET last_used = ?2 WHERE id = ?1", id, now_db_text());
    });
    if (!done) return std::unexpected(sql_error("Failed to update last_used", done.error()));
    return {};
}

// The remote id and the status change in one statement, so this call cannot leave a row marked
// synced without its link.
DbResult<void> db_link_pushed_project(Connection& conn, std::string_view id, std::string_view remote_id) {
    auto linked = through_listing(conn, [&](Connection& writer) {
        return writer.execute("UPDATE projects SET remote_id = ?2, sync_status = 'synced' WHERE id = ?1", id,
                              remote_id);
    });
    if (!linked) return std::unexpected(sql_error("Failed to update sync status", linked.error()));
    return {};
}

namespace {

// Looks for the local counterpart by remote id, then by name, and ends in one of three ways: a row
// with unpushed edits is only linked, a synced row is overwritten, or a new row is inserted.
DbResult<void> upsert_pulled(Connection& conn, const ApiProject& pulled, std::string_view owner) {
    // Taken once, so the times that fall back to it all hold the same instant.
    const foundation::time::Timestamp pull_time = foundation::time::now();
    auto select_id = [](const Statement& row) { return row.text(0); };

    std::optional<Project> local;
    auto by_remote = conn.query_row("SELECT id FROM projects WHERE remote_id = ?1", select_id, pulled.id);
    // Set only when the remote id is known to match no row; the name is then the second way to
    // find the project.
    bool try_name = false;
    if (by_remote) {
        auto found = db_get_project_by_id(conn, *by_remote);
        if (!found) return std::unexpected(std::move(found.error()));
        local = std::move(*found);
    } else if (by_remote.error().kind == SqlError::Kind::NoRows) {
        try_name = true;
    } else {
        foundation::log::warn(kTarget, "projects lookup by remote_id {} failed: {}", pulled.id,
                              by_remote.error().text());
    }
    if (try_name) {
        // Finds a project that exists here but is not yet linked to this server id. Rows with an
        // organization slug and rows owned by other accounts are left out, so an equal name there
        // is not taken over.
        auto by_name = conn.query_row(
            "SELECT id FROM projects WHERE name = ?1 AND organization_slug IS NULL AND (user_id = ?2 OR "
            "user_id IS NULL)",
            select_id, pulled.name, owner);
        if (by_name) {
            auto found = db_get_project_by_id(conn, *by_name);
            if (!found) return std::unexpected(std::move(found.error()));
            local = std::move(*found);
        } else if (by_name.error().kind != SqlError::Kind::NoRows) {
            foundation::log::warn(kTarget, "projects lookup by name failed: {}", by_name.error().text());
        }
    }

    // The status is left as it is, so a local or modified row stays pushable after it has been
    // linked.
    if (local && local->sync_status != SyncStatus::Synced) {
        foundation::log::info(kTarget, "Sync pull: keeping unpushed local edits for project {} (status {})", local->id,
                              debug_name(local->sync_status));
        if (auto linked = conn.execute("UPDATE projects SET remote_id = ?2 WHERE id = ?1", local->id, pulled.id);
            !linked) {
            return std::unexpected(sql_error("Failed to link remote id", linked.error()));
        }
        return stamp_owner(conn, local->id, owner);
    }

    Project p;
    p.updated_at = parse_optional_time(pulled.updated_at).value_or(pull_time);
    // Carries over what the pulled values do not set. db_write_project_fields overwrites both
    // disabled lists, so without these copies a pull would clear them. It does not write
    // created_at, last_used or sort_order, so copying those only keeps p in line with the row.
    if (local) {
        p.id = local->id;
        p.created_at = local->created_at;
        p.last_used = local->last_used;
        p.disabled_package_ids = local->disabled_package_ids;
        p.disabled_env_vars = local->disabled_env_vars;
        p.sort_order = local->sort_order;
    } else {
        // A new row gets an id of its own, and the server's id goes into remote_id. No position is
        // set, so it lists after the positioned projects until it is seeded or reordered.
        p.id = foundation::uuid::new_v4();
        p.created_at = parse_optional_time(pulled.created_at).value_or(pull_time);
        p.last_used = pull_time;
    }
    p.name = pulled.name;
    p.houdini_version = pulled.houdini_version.value_or("");
    p.description = pulled.description;
    p.houdini_path = pulled.houdini_path;
    p.scene_path = pulled.scene_path;
    p.hip_path = pulled.hip_path;
    p.banner_url = pulled.banner_url;
    p.splash_url = pulled.splash_url;
    p.platform = pulled.platform;
    // A value absent from the pull does not keep the local one: missing package_ids or env_vars
    // empty the field, and a missing include_default_package becomes true.
    p.package_ids = pulled.package_ids.value_or(std::vector<std::string>{});
    p.env_vars = pulled.env_vars.value_or(EnvVars{});
    p.env_var_methods = pulled.env_var_methods.value_or(EnvVarMethods{});
    p.include_default_package = pulled.include_default_package.value_or(true);
    p.remote_id = pulled.id;
    // A row matched by remote id may still carry a slug, as only the name lookup filters on it;
    // the overwrite clears it.
    p.organization_slug = std::nullopt;
    p.sync_status = SyncStatus::Synced;

    if (!local) return db_insert_project(conn, p, owner);
    // This update does not write user_id, so the owner is stamped in a second step, whereas the
    // insert above stores it directly.
    if (auto written = db_write_project_fields(conn, p); !written) return written;
    return stamp_owner(conn, p.id, owner);
}

}  // namespace

DbResult<void> upsert_remote_project(Connection& conn, const ApiProject& pulled, std::string_view owner) {
    return through_listing(conn, [&](Connection& writer) { return upsert_pulled(writer, pulled, owner); });
}

// A comparison with = never matches NULL, so unowned rows stay out until they are claimed. Without
// an ORDER BY the order of the result is up to the engine.
DbResult<std::vector<Project>> db_get_pushable_projects(Connection& conn, std::string_view owner) {
    auto stmt = conn.prepare(fmt::format(
        "SELECT {} FROM projects WHERE sync_status IN ('local', 'modified') AND user_id = ?1", PROJECT_COLUMNS));
    if (!stmt) return std::unexpected(sql_error("Prepare select", stmt.error()));
    if (auto bound = stmt->bind(1, owner); !bound) return std::unexpected(sql_error("Query projects", bound.error()));
    return collect_projects(*stmt, "Map project");
}

DbResult<std::vector<std::string>> db_unreferenced_remote_ids(Connection& conn,
                                                              const std::vector<std::string>& remote_ids) {
    std::vector<std::string> out;
    for (const auto& id : remote_ids) {
        auto count = conn.query_row(
            "SELECT COUNT(*) FROM projects WHERE remote_id = ?1", [](const Statement& row) { return row.int64(0); },
            id);
        if (!count) return std::unexpected(sql_error("Count remote references", count.error()));
        // References are counted across all owners, and the search through out drops repeats while
        // keeping first-seen order. For {"a", "b", "a"} with only b referenced, the result is
        // {"a"}.
        if (*count == 0 && std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
    }
    return out;
}

}  // namespace vo::db::projects
