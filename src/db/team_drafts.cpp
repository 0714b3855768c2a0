/*
 * Keeps one JSON edit payload per project in the team_project_drafts table and turns its rows back
 * into TeamProjectDraft values. Saving dumps the payload to text and upserts it. Reading takes two
 * stages: read_raw copies the five text columns, then parse_draft_row parses the data text, so SQL
 * failures and corrupt JSON are reported as separate errors. Nothing is cached here; each call
 * works directly on the caller's Connection.
 */
#include "db/team_drafts.hpp"

#include "db/errors.hpp"
#include "db/row_reader.hpp"
#include "foundation/text/time.hpp"

#include <fmt/format.h>

namespace vo::db {

// The outer keys keep insertion order, but d.data is a plain nlohmann::json, which sorts its
// object keys, so the payload's own keys come out alphabetically.
nlohmann::ordered_json to_json(const TeamProjectDraft& d) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["projectId"] = d.project_id;
    j["orgSlug"] = d.org_slug;
    j["teamSlug"] = d.team_slug;
    j["data"] = nlohmann::ordered_json(d.data);
    j["updatedAt"] = d.updated_at;
    return j;
}

}  // namespace vo::db

namespace vo::db::team_drafts {
namespace {

// read_raw addresses these columns by position, so the list here and the indexes 0 to 4 there must
// change together.
constexpr std::string_view kSelect =
    "SELECT project_id, org_slug, team_slug, data, updated_at FROM team_project_drafts";

struct RawDraft {
    std::string project_id, org_slug, team_slug, data, updated_at;
};

SqlResult<RawDraft> read_raw(const Statement& row) {
    RowReader r(row);
    return r.finish(RawDraft{r.text(0), r.text(1), r.text(2), r.text(3), r.text(4)});
}

}  // namespace

DbResult<TeamProjectDraft> parse_draft_row(std::string project_id, std::string org_slug, std::string team_slug,
                                           std::string_view data, std::string updated_at) {
    auto parsed = foundation::json::parse(data);
    if (!parsed) {
        return std::unexpected(database_error(fmt::format(
            "Corrupt team-project draft '{}': data is not valid JSON ({})", project_id, parsed.error().to_string())));
    }
    // project_id is moved only now, because the error message above still needs it.
    return TeamProjectDraft{std::move(project_id), std::move(org_slug), std::move(team_slug),
                            foundation::json::to_nlohmann(*parsed), std::move(updated_at)};
}

DbResult<TeamProjectDraft> db_upsert_team_project_draft(Connection& conn, std::string_view project_id,
                                                        std::string_view org_slug, std::string_view team_slug,
                                                        const nlohmann::json& data) {
    std::string text;
    try {
        // dump throws on strings that are not valid UTF-8; catching it here turns that into a
        // DbResult error before the database is touched.
        text = data.dump();
    } catch (const std::exception& e) {
        return std::unexpected(database_error(fmt::format("Serialize draft data: {}", e.what())));
    }
    // Taken once, so the stored row and the returned draft carry the same time.
    std::string now = now_db_text();
    // Saving "p1" twice leaves one row holding the second call's slugs, data and time.
    auto done = conn.execute(
        "INSERT INTO team_project_drafts (project_id, org_slug, team_slug, data, updated_at) VALUES (?1, ?2, "
        "?3, ?4, "
        "?5) ON CONFLICT(project_id) DO UPDATE SET org_slug = excluded.org_slug, team_slug = "
        "excluded.team_slug, "
        "data = excluded.data, updated_at = excluded.updated_at",
        project_id, org_slug, team_slug, text, now);
    if (!done) return std::unexpected(sql_error("Upsert draft", done.error()));
    return TeamProjectDraft{std::string(project_id), std::string(org_slug), std::string(team_slug), data,
                            std::move(now)};
}

DbResult<std::optional<TeamProjectDraft>> db_get_team_project_draft(Connection& conn, std::string_view project_id) {
    auto raw = conn.query_row(fmt::format("{} WHERE project_id = ?1", kSelect), read_raw, project_id);
    if (!raw) {
        // Only a missing row becomes an empty optional; every other SQL error is passed on, so
        // callers can tell "no draft" from "could not read".
        if (raw.error().kind == SqlError::Kind::NoRows) return std::optional<TeamProjectDraft>{};
        return std::unexpected(sql_error("Read draft", raw.error()));
    }
    auto draft = parse_draft_row(std::move(raw->project_id), std::move(raw->org_slug), std::move(raw->team_slug),
                                 raw->data, std::move(raw->updated_at));
    if (!draft) return std::unexpected(std::move(draft.error()));
    return std::optional<TeamProjectDraft>(std::move(*draft));
}

DbResult<std::vector<TeamProjectDraft>> db_list_team_project_drafts(Connection& conn) {
    // updated_at is compared as stored text, so newest-first relies on all times sharing one
    // format and offset.
    auto stmt = conn.prepare(fmt::format("{} ORDER BY updated_at DESC", kSelect));
    if (!stmt) return std::unexpected(sql_error("Prepare draft list", stmt.error()));
    auto rows = collect_rows(*stmt, {"Query drafts", "Read draft rows"}, BadRow::Fail, read_raw);
    if (!rows) return std::unexpected(std::move(rows.error()));
    std::vector<TeamProjectDraft> drafts;
    for (auto& raw : *rows) {
        auto draft = parse_draft_row(std::move(raw.project_id), std::move(raw.org_slug), std::move(raw.team_slug),
                                     raw.data, std::move(raw.updated_at));
        // The first corrupt payload ends the call and discards the drafts already parsed.
        if (!draft) return std::unexpected(std::move(draft.error()));
        drafts.push_back(std::move(*draft));
    }
    return drafts;
}

DbResult<void> db_delete_team_project_draft(Connection& conn, std::string_view project_id) {
    auto done = conn.execute("DELETE FROM team_project_drafts WHERE project_id = ?1", project_id);
    // A DELETE that matches no row succeeds in SQL, so deleting the same draft twice does not get
    // here.
    if (!done) return std::unexpected(sql_error("Delete draft", done.error()));
    return {};
}

}  // namespace vo::db::team_drafts
