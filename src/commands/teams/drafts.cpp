/*
 * Keeps drafts in the local database and turns a draft's JSON into changes on a project record.
 * Each of the three commands opens its own connection and returns either the error from opening it
 * or the result of its database call. Laying a draft over a project takes two steps:
 * read_draft_overlay parses the JSON into a set of optionals, then apply_draft_overlay moves the
 * ones that are set into the project. A draft that fails to parse yields no overlay, so it cannot
 * be applied in part.
 */
#include "commands/teams/drafts.hpp"

#include "db/db.hpp"
#include "foundation/json/json_reader.hpp"

namespace vo::commands::teams {

namespace json = foundation::json;

std::expected<std::vector<db::TeamProjectDraft>, AppError> team_project_draft_list() {
    auto conn = db::open_connection();
    if (!conn) return std::unexpected(std::move(conn.error()));
    return db::team_drafts::db_list_team_project_drafts(*conn);
}

// The data is not checked against the overlay's fields here, so a wrongly typed value is reported
// only when read_draft_overlay parses it.
std::expected<db::TeamProjectDraft, AppError> team_project_draft_save(const std::string& project_id,
                                                                      const std::string& org_slug,
                                                                      const std::string& team_slug,
                                                                      const nlohmann::json& data) {
    auto conn = db::open_connection();
    if (!conn) return std::unexpected(std::move(conn.error()));
    return db::team_drafts::db_upsert_team_project_draft(*conn, project_id, org_slug, team_slug, data);
}

std::expected<void, AppError> team_project_draft_delete(const std::string& project_id) {
    auto conn = db::open_connection();
    if (!conn) return std::unexpected(std::move(conn.error()));
    return db::team_drafts::db_delete_team_project_draft(*conn, project_id);
}

// Maps the camelCase JSON keys to the overlay's members. A new overlay field needs an entry here
// and a line in apply_draft_overlay; lacking either, it would be dropped without an error.
json::Result<void> read_json(const json::Value& v, TeamProjectDraftOverlay& out) {
    return json::read_struct(v, "TeamProjectDraftOverlay",
                             {
                                 json::field("name", out.name),
                                 json::field("description", out.description),
                                 json::field("houdiniVersion", out.houdini_version),
                                 json::field("packageIds", out.package_ids),
                                 json::field("disabledPackageIds", out.disabled_package_ids),
                                 json::field("disabledEnvVars", out.disabled_env_vars),
                                 json::field("bannerUrl", out.banner_url),
                                 json::field("splashUrl", out.splash_url),
                                 json::field("envVars", out.env_vars),
                                 json::field("envVarMethods", out.env_var_methods),
                                 json::field("includeDefaultPackage", out.include_default_package),
                             });
}

std::expected<TeamProjectDraftOverlay, std::string> read_draft_overlay(nlohmann::json data) {
    auto overlay = json::read_nlohmann<TeamProjectDraftOverlay>(data);
    if (!overlay) return std::unexpected(overlay.error().to_string());
    return std::move(*overlay);
}

// Takes the overlay by value so that its strings, lists and maps can be moved into the project
// instead of copied.
void apply_draft_overlay(db::Project& project, TeamProjectDraftOverlay overlay) {
    // Tests whether the optional is set, not what it holds. With packageIds as [] a project with
    // two packages ends with none, and includeDefaultPackage as false switches the flag off; with
    // the key absent both keep their value.
    auto take = [](auto& field, auto& value) {
        if (value) field = std::move(*value);
    };
    take(project.name, overlay.name);
    take(project.houdini_version, overlay.houdini_version);
    take(project.package_ids, overlay.package_ids);
    take(project.disabled_package_ids, overlay.disabled_package_ids);
    take(project.disabled_env_vars, overlay.disabled_env_vars);
    take(project.env_vars, overlay.env_vars);
    take(project.env_var_methods, overlay.env_var_methods);
    take(project.include_default_package, overlay.include_default_package);
    // Null reads as absent, so an overlay can set these texts but never clear them.
    if (overlay.description) project.description = std::move(overlay.description);
    // Here the optional itself is assigned, so without the check an absent bannerUrl would wipe
    // the project's own.
    if (overlay.banner_url) project.banner_url = std::move(overlay.banner_url);
    if (overlay.splash_url) project.splash_url = std::move(overlay.splash_url);
}

}  // namespace vo::commands::teams
