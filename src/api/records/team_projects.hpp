#pragma once
// Team projects on the wire: the listing reply, the create, update and reorder
// bodies, and the team fields a create or update reply leaves for the caller
// to fill, and the team project's reader. The project record itself
// (`db::TeamProject`) and its UI form live with the local cache that mirrors it.

#include "db/team_project_record.hpp"
#include "foundation/json/json_reader.hpp"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vo::db {

// Declared in the record's namespace: the strict reader finds it by
// argument-dependent lookup. "id" and "name" required; the two disabled lists
// default to empty and "version" to 0 (null refused); every other key may be
// missing or null.
foundation::json::Result<void> read_json(const foundation::json::Value& v, TeamProject& out);

}  // namespace vo::db

namespace vo::api {

using db::TeamProject;

// GET /v1/organizations/{org}/teams/my-projects and GET /v1/user/team-projects.
struct TeamProjectsResponse {
    std::vector<TeamProject> projects;
};

// The fields a team project body may carry (written in the order to_body gives). In a
// create, `name` must be set; in an update, every field is optional and an
// absent (or null) one leaves the service's value unchanged.
struct TeamProjectFields : model::ProjectSettings {
    std::optional<std::string> name;
    std::optional<std::string> houdini_version;
    std::optional<db::EnvVars> env_vars;
    std::optional<db::EnvVarMethods> env_var_methods;
    std::optional<std::vector<std::string>> package_ids;
    std::optional<std::vector<std::string>> disabled_package_ids;
    std::optional<std::vector<std::string>> disabled_env_vars;
    std::optional<bool> include_default_package;
};

struct CreateTeamProjectRequest : TeamProjectFields {};
struct UpdateTeamProjectRequest : TeamProjectFields {};

// The full ordered list of a team's project ids, first card first.
struct ReorderTeamProjectsRequest {
    std::vector<std::string> project_ids;
};

foundation::json::Result<void> read_json(const foundation::json::Value& v, TeamProjectsResponse& out);
// "name" missing or null fails with "missing field `name`" / an invalid type.
foundation::json::Result<void> read_json(const foundation::json::Value& v, CreateTeamProjectRequest& out);
foundation::json::Result<void> read_json(const foundation::json::Value& v, UpdateTeamProjectRequest& out);

// The listing as the UI receives it: an array of the projects' UI forms.
[[nodiscard]] nlohmann::ordered_json to_json(const std::vector<TeamProject>& projects);

// Bodies: keys in declared order, absent ones left out; an empty update is "{}".
[[nodiscard]] nlohmann::ordered_json to_body(const CreateTeamProjectRequest& request);
[[nodiscard]] nlohmann::ordered_json to_body(const UpdateTeamProjectRequest& request);
[[nodiscard]] nlohmann::ordered_json to_body(const ReorderTeamProjectsRequest& request);

// A create or update reply carries no team details: fills "teamSlug" and
// "teamName" from what the caller knows, only where the reply left them out.
void backfill_team_fields(TeamProject& project, std::string_view team_slug, std::string_view team_name);

}  // namespace vo::api
