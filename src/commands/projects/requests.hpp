#pragma once
// The two requests through which the UI and the remote control API create and
// change personal projects, read from a JSON value the caller already holds.
// Both doors use these readers, so they accept the same input and fail with
// the same messages.
//
//   auto create = json::read<CreateProjectRequest>(args);    // "name", "houdiniVersion" required
//   auto update = json::read<db::UpdateProjectRequest>(args); // "id" required; tri-state texts:
//   // absent keeps, null clears, a string (even "") sets

#include "db/project_record.hpp"
#include "foundation/json/json_reader.hpp"
#include "model/project_settings.hpp"

#include <optional>
#include <string>
#include <vector>

namespace vo::commands::projects {

// A new project as asked for; a field left out (or null) is decided by the
// create command (an empty map or list, null, "macos", true).
struct CreateProjectRequest : model::ProjectSettings {
    std::string name;
    std::string houdini_version;
    std::optional<db::EnvVars> env_vars;
    std::optional<db::EnvVarMethods> env_var_methods;
    std::optional<std::vector<std::string>> package_ids;
    std::optional<std::vector<std::string>> disabled_package_ids;
    std::optional<std::vector<std::string>> disabled_env_vars;
    std::optional<std::string> organization_slug;
    std::optional<bool> include_default_package;
};

// The 16 keys in order; unknown keys are skipped.
foundation::json::Result<void> read_json(const foundation::json::Value& v, CreateProjectRequest& out);

}  // namespace vo::commands::projects

namespace vo::db {

// The 17 keys in order. Declared in the record's namespace, where the strict
// reader looks a record's reader up.
foundation::json::Result<void> read_json(const foundation::json::Value& v, UpdateProjectRequest& out);

}  // namespace vo::db
