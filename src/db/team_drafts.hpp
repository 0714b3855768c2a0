#pragma once
// Local, not yet sent edits of team projects: one draft per team project.

#include "db/db.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vo::db {

struct TeamProjectDraft {
    std::string project_id;
    std::string org_slug;
    std::string team_slug;
    nlohmann::json data;     // the desktop form's edit payload, kept opaque
    std::string updated_at;  // RFC 3339 time of the last save
};

// "projectId", "orgSlug", "teamSlug", "data", "updatedAt", in this order.
[[nodiscard]] nlohmann::ordered_json to_json(const TeamProjectDraft& draft);

}  // namespace vo::db

namespace vo::db::team_drafts {

// Saves (or replaces) the project's draft, stamped now.
[[nodiscard]] DbResult<TeamProjectDraft> db_upsert_team_project_draft(Connection& conn, std::string_view project_id,
                                                                      std::string_view org_slug,
                                                                      std::string_view team_slug,
                                                                      const nlohmann::json& data);
// Nothing when the project has no draft.
[[nodiscard]] DbResult<std::optional<TeamProjectDraft>> db_get_team_project_draft(Connection& conn,
                                                                                  std::string_view project_id);
// Every draft, the latest save first; one corrupt draft fails the list.
[[nodiscard]] DbResult<std::vector<TeamProjectDraft>> db_list_team_project_drafts(Connection& conn);
// A missing draft is not an error.
[[nodiscard]] DbResult<void> db_delete_team_project_draft(Connection& conn, std::string_view project_id);
// Builds a draft from the five texts of a row; `data` must be JSON.
[[nodiscard]] DbResult<TeamProjectDraft> parse_draft_row(std::string project_id, std::string org_slug,
                                                         std::string team_slug, std::string_view data,
                                                         std::string updated_at);

}  // namespace vo::db::team_drafts
