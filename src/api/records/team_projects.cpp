/*
 * Translates team projects between JSON and their records. Each reader builds a list that ties
 * JSON keys to members of the record and hands it to the struct reader, which fills the record in
 * place; the create and update readers share one such list and differ only in whether a name is
 * demanded. On the way out, both requests pass through one body writer that skips unset members,
 * and a listing becomes an array of the projects' UI forms. The backfill step belongs after a
 * reply has been read, since it fills only what is still empty.
 */
#include "api/records/team_projects.hpp"

#include "api/records/json_write.hpp"
#include "api/records/project_fields.hpp"

namespace vo::db {

namespace json = foundation::json;

// The shared settings keys are not spelled out here: fields_around_settings receives the whole
// record, together with the keys that go before and after them. A new key of the record itself
// belongs in one of the two lists.
json::Result<void> read_json(const json::Value& v, TeamProject& out) {
    return json::read_struct(v, "TeamProject",
                             api::detail::fields_around_settings(
                                 {
                                     json::field("id", out.id),
                                     json::field("name", out.name),
                                     json::field("description", out.description),
                                     json::field("teamName", out.team_name),
                                     json::field("teamSlug", out.team_slug),
                                     json::field("organizationSlug", out.organization_slug),
                                     json::field("organizationName", out.organization_name),
                                 },
                                 out,
                                 {
                                     json::field_or_default("disabledPackageIds", out.disabled_package_ids),
                                     json::field_or_default("disabledEnvVars", out.disabled_env_vars),
                                     json::field("bannerUrl", out.banner_url),
                                     json::field("splashUrl", out.splash_url),
                                     json::field("includeDefaultPackage", out.include_default_package),
                                     json::field_or_default("version", out.version),
                                     json::field("sortOrder", out.sort_order),
                                     json::field("createdAt", out.created_at),
                                     json::field("updatedAt", out.updated_at),
                                 }));
}

}  // namespace vo::db

namespace vo::api {

namespace json = foundation::json;
using detail::put_if;

namespace {

// The returned fields refer to members of `out`, so they must be used while that record is alive
// and before `out.name` is reset. Keys that body_of writes but neither list names, such as
// "platform", are left to fields_around_settings.
std::vector<json::Field> fields_of(TeamProjectFields& out, bool name_required) {
    // A required name is read straight into the value, so a missing or null name is refused.
    if (name_required) out.name.emplace();
    // With `name_required` the first field targets the string inside the optional, which exists
    // only because of the emplace above. Otherwise it targets the optional itself, so an update
    // without a name leaves it empty and body_of sends no "name".
    return detail::fields_around_settings(
        {
            name_required ? json::field("name", *out.name) : json::field("name", out.name),
            json::field("description", out.description),
        },
        out,
        {
            json::field("disabledPackageIds", out.disabled_package_ids),
            json::field("disabledEnvVars", out.disabled_env_vars),
            json::field("bannerUrl", out.banner_url),
            json::field("splashUrl", out.splash_url),
            json::field("includeDefaultPackage", out.include_default_package),
        });
}

// ordered_json keeps insertion order, so the order of these statements is the key order in the
// body.
nlohmann::ordered_json body_of(const TeamProjectFields& f) {
    // A default-constructed value would serialize as null, so the explicit object is what makes an
    // update with nothing set come out as "{}".
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    put_if(body, "name", f.name);
    put_if(body, "description", f.description);
    put_if(body, "houdiniVersion", f.houdini_version);
    if (f.platform) body["platform"] = std::string(db::project::to_string(*f.platform));
    put_if(body, "houdiniPath", f.houdini_path);
    put_if(body, "scenePath", f.scene_path);
    put_if(body, "hipPath", f.hip_path);
    if (f.env_vars) body["envVars"] = *f.env_vars;
    if (f.env_var_methods) body["envVarMethods"] = detail::methods_json(*f.env_var_methods);
    put_if(body, "packageIds", f.package_ids);
    // An empty list is still a set value: it is sent as [], while an unset one is omitted.
    put_if(body, "disabledPackageIds", f.disabled_package_ids);
    put_if(body, "disabledEnvVars", f.disabled_env_vars);
    put_if(body, "bannerUrl", f.banner_url);
    put_if(body, "splashUrl", f.splash_url);
    put_if(body, "includeDefaultPackage", f.include_default_package);
    return body;
}

}  // namespace

json::Result<void> read_json(const json::Value& v, TeamProjectsResponse& out) {
    return json::read_struct(v, "TeamProjectsResponse", {json::field("projects", out.projects)});
}

json::Result<void> read_json(const json::Value& v, CreateTeamProjectRequest& out) {
    return json::read_struct(v, "CreateTeamProjectRequest", fields_of(out, true));
}

json::Result<void> read_json(const json::Value& v, UpdateTeamProjectRequest& out) {
    return json::read_struct(v, "UpdateTeamProjectRequest", fields_of(out, false));
}

nlohmann::ordered_json to_json(const std::vector<TeamProject>& projects) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& p : projects) out.push_back(db::to_json(p));
    return out;
}

nlohmann::ordered_json to_body(const CreateTeamProjectRequest& request) { return body_of(request); }

nlohmann::ordered_json to_body(const UpdateTeamProjectRequest& request) { return body_of(request); }

nlohmann::ordered_json to_body(const ReorderTeamProjectsRequest& request) {
    return {{"projectIds", request.project_ids}};
}

// Only an empty optional is filled; a value the reply did carry wins, even an empty string. With a
// reply holding slug "fx" and no team name, a call with "other" and "Effects" leaves the slug "fx"
// and sets the name to "Effects".
void backfill_team_fields(TeamProject& project, std::string_view team_slug, std::string_view team_name) {
    if (!project.team_slug) project.team_slug = std::string(team_slug);
    if (!project.team_name) project.team_name = std::string(team_name);
}

}  // namespace vo::api
