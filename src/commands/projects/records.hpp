#pragma once
// The personal project record and its requests as the command surface sends
// and describes them: the remote control API's sorted value, the UI's reply in
// the record's own key order, the indented form of a project folder's
// `project.json`, and the types the UI's typed bindings declare.

#include "commands/projects/requests.hpp"
#include "commands/table/command.hpp"
#include "commands/table/type_desc.hpp"
#include "db/project_record.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace vo::db {

// Found by nlohmann through argument-dependent lookup when the remote control
// API writes a result: the record's keys, every object sorted.
void to_json(nlohmann::json& j, const Project& project);

}  // namespace vo::db

namespace vo::commands::projects {

// The record's keys in order, indented by two spaces.
[[nodiscard]] std::string to_pretty_json(const db::Project& project);

// ASCII letters lower-cased and digits kept; every other run of characters
// becomes one "-", none at either end. Empty without a letter or digit.
[[nodiscard]] std::string slugify(std::string_view text);

}  // namespace vo::commands::projects

namespace vo::commands::table {

// The UI receives a project with its keys in the record's order.
template <>
struct OrderedReply<db::Project> {
    static nlohmann::ordered_json write(const db::Project& project);
};

#define VO_PROJECT_TYPE(Type, Name)                       \
    template <>                                           \
    struct NamedTypeOf<Type> {                            \
        static constexpr std::string_view kName = Name;   \
        static NamedType describe(TypeCollection& types); \
    }

VO_PROJECT_TYPE(model::project::Platform, "Platform");
VO_PROJECT_TYPE(foundation::EnvVarMethod, "EnvVarMethod");
VO_PROJECT_TYPE(db::SyncStatus, "SyncStatus");
VO_PROJECT_TYPE(db::Project, "Project");
VO_PROJECT_TYPE(projects::CreateProjectRequest, "CreateProjectRequest");
VO_PROJECT_TYPE(db::UpdateProjectRequest, "UpdateProjectRequest");

#undef VO_PROJECT_TYPE

}  // namespace vo::commands::table
