#pragma once
// Unpublished local edits of team projects: the three draft commands, and the
// part of a draft that is laid over the server copy when the project is
// prepared or launched.

#include "db/project_record.hpp"
#include "db/team_drafts.hpp"
#include "model/app_error.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vo::commands::teams {

using model::AppError;

// Every draft, the latest save first.
[[nodiscard]] std::expected<std::vector<db::TeamProjectDraft>, AppError> team_project_draft_list();
// Stores `data` whatever its shape, replacing the project's earlier draft.
[[nodiscard]] std::expected<db::TeamProjectDraft, AppError> team_project_draft_save(const std::string& project_id,
                                                                                    const std::string& org_slug,
                                                                                    const std::string& team_slug,
                                                                                    const nlohmann::json& data);
// A project without a draft is no error.
[[nodiscard]] std::expected<void, AppError> team_project_draft_delete(const std::string& project_id);

// The fields of a draft that change the project; absent (or null) ones leave
// the project's value. Keys are matched exactly; other keys are ignored.
struct TeamProjectDraftOverlay {
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::optional<std::string> houdini_version;
    std::optional<std::vector<std::string>> package_ids;
    std::optional<std::vector<std::string>> disabled_package_ids;
    std::optional<std::vector<std::string>> disabled_env_vars;
    std::optional<std::string> banner_url;
    std::optional<std::string> splash_url;
    std::optional<db::EnvVars> env_vars;
    std::optional<db::EnvVarMethods> env_var_methods;
    std::optional<bool> include_default_package;
};

// A value of the wrong type anywhere makes the whole draft unreadable; the
// error text is for the log.
[[nodiscard]] std::expected<TeamProjectDraftOverlay, std::string> read_draft_overlay(nlohmann::json data);

// Replaces each project field the overlay carries: lists and maps whole,
// optional texts set but never cleared.
void apply_draft_overlay(db::Project& project, TeamProjectDraftOverlay overlay);

}  // namespace vo::commands::teams
