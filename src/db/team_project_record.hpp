#pragma once
// Team projects: the web service's record, and the local cache's copy of it
// with the state of its package preparation on this machine.

#include "db/project_record.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vo::db {

// A team project as the web service sends it (read by api/records/team_projects.hpp).
// Times stay the service's text.
struct TeamProject : ProjectSettings {
    std::string id;
    std::string name;
    std::optional<std::string> team_name;
    std::optional<std::string> team_slug;
    std::optional<std::string> organization_slug;
    std::optional<std::string> organization_name;
    std::optional<std::string> houdini_version;
    std::optional<EnvVars> env_vars;
    std::optional<EnvVarMethods> env_var_methods;
    std::optional<std::vector<std::string>> package_ids;
    std::vector<std::string> disabled_package_ids;
    std::vector<std::string> disabled_env_vars;
    std::optional<bool> include_default_package;
    std::int32_t version = 0;
    std::optional<std::int32_t> sort_order;
    std::optional<std::string> created_at;
    std::optional<std::string> updated_at;
};

// All 24 keys in declaration order, absent values as null.
[[nodiscard]] nlohmann::ordered_json to_json(const TeamProject& project);

// A team project as the local cache holds it.
struct SharedProjectCache : ProjectSettings {
    std::string id;
    std::string organization_slug;  // the organization whose listing wrote the row
    std::optional<std::string> team_name;
    std::optional<std::string> team_slug;
    std::string name;
    std::optional<std::string> houdini_version;
    EnvVars env_vars;
    EnvVarMethods env_var_methods;
    std::vector<std::string> package_ids;
    std::vector<std::string> disabled_package_ids;
    std::vector<std::string> disabled_env_vars;
    std::int32_t version = 0;
    bool packages_synced = false;  // prepared on this machine for `version`
    std::optional<std::string> packages_sync_error;
    std::string updated_at;
    std::string cached_at;
    bool include_default_package = true;
    std::optional<std::int32_t> sort_order;

    friend bool operator==(const SharedProjectCache&, const SharedProjectCache&) = default;
};

// All 25 keys in declaration order, absent values as null.
[[nodiscard]] nlohmann::ordered_json to_json(const SharedProjectCache& cached);

// One entry of the team project version list (read by api/records/projects.hpp).
struct ProjectVersionInfo {
    std::string id;
    std::int32_t version = 0;
    std::string updated_at;
};

}  // namespace vo::db
