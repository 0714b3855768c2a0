/*
 * Keeps a local copy of an organization's shared projects, one row per project, and answers
 * queries from it. A sync writes through upsert_cache and can then drop the rows that are gone
 * with remove_stale_cache; comparing versions tells which projects differ from the cached ones.
 * Next to the synced fields a row carries local state: when the project was last used and whether
 * its packages are in place. An upsert replaces the whole row, so that state is read first and
 * written back. Most writes go through through_listing, while the package reconcile updates the
 * given connection directly.
 */
#include "db/sync_cache.hpp"

#include "db/errors.hpp"
#include "db/kept_listing.hpp"
#include "db/record_forms.hpp"
#include "db/row_reader.hpp"
#include "foundation/log/log.hpp"
#include "foundation/text/time.hpp"

#include <fmt/format.h>

namespace vo::db::sync_cache {
namespace {

using db::detail::through_listing;

constexpr std::string_view kTarget = "vostrelle_desktop_lib::db::sync_cache";

// Column positions are a contract with read_cached, which reads by number: a new column belongs at
// the end, or the numbers there must shift too. The text stops before WHERE so that callers can
// append their own filter.
constexpr std::string_view kSelectColumns =
    "SELECT id, organization_slug, team_name, team_slug, name, description, houdini_version, platform, "
    "houdini_path, scene_path, hip_path, env_vars, package_ids, banner_url, version, packages_synced, "
    "packages_sync_error, updated_at, cached_at, include_default_package, env_var_methods, splash_url, "
    "sort_order, "
    "disabled_package_ids, disabled_env_vars FROM shared_project_cache";

// OR REPLACE deletes the old row and inserts a fresh one, so a column left out would fall back to
// its default. The order differs from the select list: sort_order is index 22 there but ?24 here,
// one for counting from 1 and one for last_used, which the select omits.
constexpr std::string_view kUpsertSql =
    "INSERT OR REPLACE INTO shared_project_cache (id, organization_slug, team_name, team_slug, name, "
    "description, "
    "houdini_version, platform, houdini_path, scene_path, hip_path, env_vars, package_ids, banner_url, "
    "version, "
    "packages_synced, packages_sync_error, updated_at, cached_at, include_default_package, env_var_methods, "
    "splash_url, last_used, sort_order, disabled_package_ids, disabled_env_vars) VALUES (?1, ?2, ?3, ?4, ?5, "
    "?6, "
    "?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23, ?24, ?25, ?26)";

SqlResult<SharedProjectCache> read_cached(const Statement& row) {
    RowReader r(row);
    SharedProjectCache c;
    c.id = r.text(0);
    c.organization_slug = r.text(1);
    c.team_name = r.optional_text(2);
    c.team_slug = r.optional_text(3);
    c.name = r.text(4);
    c.description = r.optional_text(5);
    c.houdini_version = r.optional_text(6);
    c.platform = r.optional_parsed(7, project::parse_platform);
    c.houdini_path = r.optional_text(8);
    c.scene_path = r.optional_text(9);
    c.hip_path = r.optional_text(10);
    // The JSON columns are taken as plain text first and parsed once the plain fields are read.
    const auto env_vars = r.text(11);
    const auto package_ids = r.text(12);
    c.banner_url = r.optional_text(13);
    c.version = r.int32(14);
    // Exactly 1 counts as synced; any other integer reads as false.
    c.packages_synced = r.int64(15) == 1;
    c.packages_sync_error = r.optional_text(16);
    c.updated_at = r.text(17);
    c.cached_at = r.text(18);
    c.include_default_package = r.boolean(19);
    const auto env_var_methods = r.text(20);
    c.splash_url = r.optional_text(21);
    c.sort_order = r.optional_int32(22);
    const auto disabled_package_ids = r.text(23);
    const auto disabled_env_vars = r.text(24);

    // Builds the message maker for one column, so a parse failure reads like "Corrupt env_vars: "
    // plus the reason. The view is captured by value and points at a literal, which outlives the
    // call.
    auto corrupt = [](std::string_view column) {
        return [column](const std::string& why) { return fmt::format("Corrupt {}: {}", column, why); };
    };
    // The number repeats the index the text was read from and has to change along with it.
    r.json(env_vars, 11, c.env_vars, corrupt("env_vars"));
    r.json(package_ids, 12, c.package_ids, corrupt("package_ids"));
    r.json(env_var_methods, 20, c.env_var_methods, corrupt("env_var_methods"));
    r.json(disabled_package_ids, 23, c.disabled_package_ids, corrupt("disabled_package_ids"));
    r.json(disabled_env_vars, 24, c.disabled_env_vars, corrupt("disabled_env_vars"));
    return r.finish(std::move(c));
}

// The columns that decide what survives a rewrite of the row. The defaults describe a project
// whose packages are not yet synced.
struct CachedState {
    std::int64_t version = 0;
    std::int64_t packages_synced = 0;
    std::optional<std::string> packages_sync_error;
    std::optional<std::string> last_used;
};

// The key a package id is matched by: its slug without a version suffix.
std::string_view reconcile_key(std::string_view id) {
    id = package_spec_slug(id);
    // Drops everything up to the last slash: "studio/tools" has it at position 6, so 7 characters
    // go and "tools" remains. A key without a slash stays whole.
    if (auto slash = id.rfind('/'); slash != std::string_view::npos) id.remove_prefix(slash + 1);
    return id;
}

// One project's row, keeping what the cache holds of its own for it.
SqlResult<std::int64_t> write_cached(Connection& conn, const TeamProject& p, std::string_view organization_slug,
                                     const detail::ListColumns& json, const std::string& now) {
    // Has to run before the upsert, which destroys the values read here.
    auto existing = conn.query_row(
        "SELECT version, packages_synced, packages_sync_error, last_used FROM shared_project_cache WHERE "
        "id = ?1",
        [](const Statement& row) -> SqlResult<CachedState> {
            RowReader r(row);
            // Braces evaluate their elements left to right, so the columns are read in order.
            return r.finish(CachedState{r.int64(0), r.int64(1), r.optional_text(2), r.optional_text(3)});
        },
        p.id);
    std::optional<CachedState> cached;
    // A missing row is the normal case for a new project and stays silent. Any other failure is
    // logged and then treated the same way, so the project is still written, but without its
    // earlier local state.
    if (existing) {
        cached = std::move(*existing);
    } else if (existing.error().kind != SqlError::Kind::NoRows) {
        foundation::log::warn(kTarget, "shared_project_cache lookup failed for {}: {}", p.id, existing.error().text());
    }
    // Package state belongs to one version. With version 4 cached and packages_synced 1, an
    // incoming 4 keeps the 1, while an incoming 5 writes 0 and clears the error. last_used does
    // not depend on the version and is kept in both cases.
    const bool same_version = cached && cached->version == p.version;
    const std::int64_t packages_synced = same_version ? cached->packages_synced : 0;
    const std::optional<std::string> sync_error = same_version ? cached->packages_sync_error : std::nullopt;
    const std::optional<std::string> last_used = cached ? cached->last_used : std::nullopt;

    // The argument order must follow ?1 to ?26. A project without updated_at gets the sync time,
    // and one that does not say whether to include the default package gets true. sort_order is
    // the incoming value, not the one in the old row.
    return conn.execute(kUpsertSql, p.id, organization_slug, p.team_name, p.team_slug, p.name, p.description,
                        p.houdini_version, detail::platform_text(p.platform), p.houdini_path, p.scene_path, p.hip_path,
                        json.env_vars, json.package_ids, p.banner_url, p.version, packages_synced, sync_error,
                        p.updated_at.value_or(now), now, p.include_default_package.value_or(true), json.env_var_methods,
                        p.splash_url, last_used, p.sort_order, json.disabled_package_ids, json.disabled_env_vars);
}

}  // namespace

DbResult<void> upsert_cache(Connection& conn, const std::vector<TeamProject>& projects,
                            std::string_view organization_slug) {
    if (projects.empty()) return {};
    // Taken once, so all rows of one call share the same cached_at.
    const std::string now = now_db_text();
    for (const TeamProject& p : projects) {
        // Puts the project id into the message, since the loop ends at the first project that
        // fails.
        auto failed = [&](const std::string& why) {
            return std::unexpected(database_error(fmt::format("Failed to cache project {}: {}", p.id, why)));
        };
        // Absent lists are encoded as empty ones, because their columns are NOT NULL. Encoding
        // comes before the write is handed over, so a project that cannot be encoded never reaches
        // the database.
        auto json = detail::list_columns(p.env_vars.value_or(EnvVars{}), p.env_var_methods.value_or(EnvVarMethods{}),
                                         p.package_ids.value_or(std::vector<std::string>{}), p.disabled_package_ids,
                                         p.disabled_env_vars);
        if (!json) return failed(json.error().reason);

        // Row by row through the listing's connection, so a listing waits
        // for one row at a time rather than the whole list.
        auto done = through_listing(
            conn, [&](Connection& writer) { return write_cached(writer, p, organization_slug, *json, now); });
        // Projects written earlier in the loop are not undone here.
        if (!done) return failed(done.error().text());
    }
    return {};
}

DbResult<void> remove_stale_cache(Connection& conn, const std::vector<std::string>& keep_ids,
                                  std::string_view organization_slug) {
    // An empty list deletes nothing. Without this return the query would end in NOT IN (), which
    // SQLite takes as true for each row, and the organization's whole cache would go.
    if (keep_ids.empty()) return {};
    // Scoped to the synced organization: the others' rows carry local state
    // (last launch, package flags) that no sync of theirs would restore.
    std::string placeholders;
    // Three ids give "?,?,?". Only the marks enter the SQL text; the ids themselves are bound.
    for (std::size_t i = 0; i < keep_ids.size(); ++i) placeholders += i == 0 ? "?" : ",?";
    return through_listing(conn, [&](Connection& writer) -> DbResult<void> {
        auto stmt = writer.prepare(fmt::format(
            "DELETE FROM shared_project_cache WHERE organization_slug = ? AND id NOT IN ({})", placeholders));
        if (!stmt) return std::unexpected(sql_error("Failed to prepare cleanup query", stmt.error()));
        auto bound = stmt->bind(1, organization_slug);
        // Parameter 1 is the organization, so id 0 goes to parameter 2, id 1 to 3 and so on. The
        // loop condition stops at the first failed bind and leaves its error for the check below.
        for (std::size_t i = 0; bound && i < keep_ids.size(); ++i)
            bound = stmt->bind(static_cast<int>(i) + 2, keep_ids[i]);
        if (!bound) return std::unexpected(sql_error("Failed to clean stale cache entries", bound.error()));
        if (auto done = stmt->run(); !done)
            return std::unexpected(sql_error("Failed to clean stale cache entries", done.error()));
        return {};
    });
}

// Without an error the column is set to NULL, which clears an earlier one. An unknown id changes
// no row and still succeeds.
DbResult<void> mark_packages_synced_db(Connection& conn, std::string_view id, bool synced,
                                       std::optional<std::string_view> error) {
    auto done = through_listing(conn, [&](Connection& writer) {
        return writer.execute(
            "UPDATE shared_project_cache SET packages_synced = ?1, packages_sync_error = ?2 WHERE id = ?3", synced,
            error, id);
    });
    if (!done) return std::unexpected(sql_error("Failed to update sync status", done.error()));
    return {};
}

namespace {

// Stores each id's position as its sort_order: {"b", "a"} gives b 0 and a 1. Cached projects not
// listed keep their old value, and ids not in the cache have no effect.
DbResult<void> reorder_cached(Connection& conn, const std::vector<std::string>& ids) {
    // Makes the order all or nothing, since an early return below rolls back. Declared before the
    // statement, it is destroyed after it, so the statement is already finalized when the rollback
    // runs.
    auto tx = conn.transaction();
    if (!tx) return std::unexpected(sql_error("Begin cache reorder tx", tx.error()));
    auto stmt = conn.prepare("UPDATE shared_project_cache SET sort_order = ?1 WHERE id = ?2");
    if (!stmt) return std::unexpected(sql_error("Reorder cached project", stmt.error()));
    for (std::size_t i = 0; i < ids.size(); ++i) {
        // Needed from the second round on, because SQLite refuses to bind a statement that has
        // been stepped and not reset; on the first round it is harmless.
        stmt->reset();
        auto bound = stmt->bind_all(static_cast<std::int64_t>(i), ids[i]);
        if (!bound) return std::unexpected(sql_error("Reorder cached project", bound.error()));
        if (auto done = stmt->run(); !done) return std::unexpected(sql_error("Reorder cached project", done.error()));
    }
    if (auto committed = tx->commit(); !committed) {
        return std::unexpected(sql_error("Commit cache reorder tx", committed.error()));
    }
    return {};
}

}  // namespace

DbResult<void> db_reorder_cached_projects(Connection& conn, const std::vector<std::string>& ids) {
    return through_listing(conn, [&](Connection& writer) { return reorder_cached(writer, ids); });
}

std::vector<std::string> compare_versions_with_cache(Connection& conn,
                                                     const std::vector<ProjectVersionInfo>& versions) {
    std::vector<std::string> changed;
    for (const auto& v : versions) {
        auto cached = db_get_cached_project_version(conn, v.id);
        // Tests for difference, not for newer: with 3 cached, both 4 and 2 are reported and 3 is
        // not. A project that is missing or whose lookup failed is reported too, so doubt leads to
        // a refresh. The result keeps the input order.
        if (!cached || *cached != v.version) changed.push_back(v.id);
    }
    return changed;
}

DbResult<SharedProjectCache> db_get_cached_project_by_id(Connection& conn, std::string_view id) {
    auto stmt = conn.prepare(fmt::format("{} WHERE id = ?1", kSelectColumns));
    if (!stmt) return std::unexpected(sql_error("Failed to query cache", stmt.error()));
    // Bind, step, missing row and unreadable row share this one message; the SqlError passed along
    // tells them apart.
    auto not_found = [](const SqlError& e) {
        return std::unexpected(sql_error("Shared project not found in cache", e));
    };
    if (auto bound = stmt->bind(1, id); !bound) return not_found(bound.error());
    auto row = stmt->step();
    if (!row) return not_found(row.error());
    if (!*row) return not_found(SqlError::no_rows());
    // The record is built while the statement still stands on its row. Unlike in the organization
    // listing, a row that cannot be read is an error here.
    auto cached = read_cached(*stmt);
    if (!cached) return not_found(cached.error());
    return std::move(*cached);
}

// Gives nullopt both for an uncached project and for a failed lookup; the failure alone leaves a
// warning in the log.
std::optional<std::int32_t> db_get_cached_project_version(Connection& conn, std::string_view id) {
    auto version = conn.query_row(
        "SELECT version FROM shared_project_cache WHERE id = ?1", [](const Statement& row) { return row.int32(0); },
        id);
    if (version) return *version;
    if (version.error().kind != SqlError::Kind::NoRows) {
        foundation::log::warn(kTarget, "shared_project_cache version lookup failed for {}: {}", id,
                              version.error().text());
    }
    return std::nullopt;
}

DbResult<std::vector<SharedProjectCache>> db_get_cached_projects_for_org(Connection& conn,
                                                                         std::string_view organization_slug) {
    // "sort_order IS NULL" is 0 or 1, so ordered projects come before unordered ones: the values
    // 1, NULL, 0 come out as 0, 1, NULL. Without it SQLite would put NULL first. Equal positions
    // fall back to the name.
    auto stmt = conn.prepare(fmt::format(
        "{} WHERE organization_slug = ?1 ORDER BY sort_order IS NULL, sort_order ASC, name ASC", kSelectColumns));
    if (!stmt) return std::unexpected(sql_error("Failed to query cache", stmt.error()));
    if (auto bound = stmt->bind(1, organization_slug); !bound) {
        return std::unexpected(sql_error("Failed to read cache", bound.error()));
    }
    // A row that no longer reads is passed over: the next sync rewrites it.
    return collect_rows(*stmt, {"Failed to read cache", "Failed to read cache"}, BadRow::Skip, read_cached);
}

DbResult<void> db_touch_cached_project_last_used(Connection& conn, std::string_view id) {
    auto done = through_listing(conn, [&](Connection& writer) {
        // The time is taken when the write runs, not when the call was made. An id that is not
        // cached updates nothing and is no error.
        return writer.execute("UPDATE shared_project_cache SET last_used = ?1 WHERE id = ?2", now_db_text(), id);
    });
    if (!done) return std::unexpected(sql_error("Failed to stamp last_used", done.error()));
    return {};
}

// Clears the synced flag of cached projects that list a package not found in installed_slugs. The
// set must hold names in the form reconcile_key returns, or packages that are present would count
// as missing.
DbResult<std::uint64_t> reset_unsynced_for_missing_cas(Connection& conn, const std::set<std::string>& installed_slugs) {
    auto stmt = conn.prepare("SELECT id, package_ids FROM shared_project_cache WHERE packages_synced = 1");
    if (!stmt) return std::unexpected(sql_error("Failed to query cache for reconcile", stmt.error()));
    // Every row is read before anything changes.
    std::vector<std::string> to_reset;
    constexpr std::string_view kReadFailed = "Failed to read cache for reconcile";
    auto walked = for_each_row(
        *stmt, {kReadFailed, kReadFailed}, BadRow::Skip,
        [](const Statement& row) {
            RowReader r(row);
            return r.finish(std::pair<std::string, std::string>{r.text(0), r.text(1)});
        },
        [&](std::pair<std::string, std::string> row) {
            auto ids = foundation::json::read_text<std::vector<std::string>>(row.second);
            // A package list that does not parse leaves its row as it is, since nothing can be
            // said about its packages.
            if (!ids) return;
            for (const auto& package : *ids) {
                // One missing package is enough. Returning at once adds the id a single time and
                // makes it fine to move from the row. An empty list never gets here, so such a
                // project stays synced. The key is copied into a std::string because the set looks
                // up by that type.
                if (!installed_slugs.contains(std::string(reconcile_key(package)))) {
                    to_reset.push_back(std::move(row.first));
                    return;
                }
            }
        });
    if (!walked) return std::unexpected(std::move(walked.error()));
    std::uint64_t reset = 0;
    for (const auto& id : to_reset) {
        // Each reset stands alone: a failed one is logged and left out of the count, and the
        // remaining ids are still tried.
        auto done = conn.execute(
            "UPDATE shared_project_cache SET packages_synced = 0, packages_sync_error = NULL WHERE id = ?1", id);
        if (done) {
            ++reset;
        } else {
            foundation::log::warn(kTarget, "Reconcile: failed to reset packages_synced for {}: {}", id,
                                  done.error().text());
        }
    }
    if (reset > 0) {
        foundation::log::info(
            kTarget, "Reconcile: reset packages_synced for {} team project(s) — CAS no longer has their packages",
            reset);
    }
    return reset;
}

}  // namespace vo::db::sync_cache
