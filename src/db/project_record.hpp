#pragma once
// The personal project record and the enumerations it shares with team
// projects: how a variable combines with the inherited value and where a
// project stands against the web service. The settings every project record
// shares (model::ProjectSettings) are their base.

#include "foundation/env_var_method.hpp"
#include "foundation/text/time.hpp"
#include "model/app_error.hpp"
#include "model/project_settings.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vo::db {

using model::AppError;

// How a project variable combines with the value it already has; the records
// and the launch environment share one enumeration and its texts.
using foundation::EnvVarMethod;
using foundation::to_string;

// The settings the project records share, and the platform enumeration.
using model::ProjectSettings;
namespace project {
using model::project::parse_platform;
using model::project::Platform;
using model::project::to_string;
}  // namespace project

enum class SyncStatus { Synced, Local, Modified };

[[nodiscard]] std::string_view to_string(SyncStatus status);
// "Synced", "Local", "Modified": the form log lines use.
[[nodiscard]] std::string_view debug_name(SyncStatus status);
// Exact, case included; other text is a database_error "Invalid sync_status '{}'".
[[nodiscard]] std::expected<SyncStatus, AppError> parse_sync_status(std::string_view text);

using EnvVars = std::map<std::string, std::string>;
using EnvVarMethods = std::map<std::string, EnvVarMethod>;

inline constexpr std::string_view DEFAULT_PROJECT_PACKAGE_SLUG = "vostrelle/vostrelle";

// The slug of a package spec: the text before its last '@', unless that '@'
// is the first or the last character (then the whole text).
[[nodiscard]] std::string_view package_spec_slug(std::string_view spec);

// A personal project; to_json writes its keys in the UI's order.
struct Project : ProjectSettings {
    std::string id;
    std::optional<std::string> remote_id;
    std::string name;
    std::string houdini_version;
    EnvVars env_vars;
    EnvVarMethods env_var_methods;
    std::vector<std::string> package_ids;
    std::vector<std::string> disabled_package_ids;
    std::vector<std::string> disabled_env_vars;
    std::optional<std::string> organization_slug;
    bool include_default_package = true;
    SyncStatus sync_status = SyncStatus::Local;
    std::optional<std::int32_t> sort_order;  // local to this machine
    foundation::time::Timestamp last_used{};
    foundation::time::Timestamp created_at{};
    foundation::time::Timestamp updated_at{};

    // The variables without those the user switched off.
    [[nodiscard]] EnvVars effective_env_vars() const;
    // The packages without the disabled slugs, then the unpinned default
    // package first when included and not left in the list.
    [[nodiscard]] std::vector<std::string> effective_package_ids() const;

    friend bool operator==(const Project&, const Project&) = default;
};

// The UI's form: 23 keys in field order, times as RFC 3339 ending in "Z".
[[nodiscard]] nlohmann::ordered_json to_json(const Project& project);
// The remote API's form: the same keys and values, every object sorted by key.
[[nodiscard]] nlohmann::json to_sorted_json(const Project& project);

// A field of an update that can be kept (absent), cleared (null) or set.
namespace project {
struct Update {
    enum class Kind { Keep, Clear, Set };
    Kind kind = Kind::Keep;
    std::string value;

    static Update keep() { return {}; }
    static Update clear() { return {Kind::Clear, {}}; }
    static Update set(std::string v) { return {Kind::Set, std::move(v)}; }
    // Applies the update to a stored optional value.
    void apply(std::optional<std::string>& field) const;
};
}  // namespace project

// The changes of one project update; absent fields keep the stored value.
struct UpdateProjectRequest {
    std::string id;
    std::optional<std::string> name;
    std::optional<std::string> houdini_version;
    project::Update description;
    project::Update houdini_path;
    project::Update scene_path;
    project::Update hip_path;
    project::Update banner_url;
    project::Update splash_url;
    project::Update organization_slug;
    std::optional<project::Platform> platform;
    std::optional<EnvVars> env_vars;
    std::optional<EnvVarMethods> env_var_methods;
    std::optional<std::vector<std::string>> package_ids;
    std::optional<std::vector<std::string>> disabled_package_ids;
    std::optional<std::vector<std::string>> disabled_env_vars;
    std::optional<bool> include_default_package;
};

// A personal project as the web service returns it from its listing; its
// reader is the web client's (api/records/projects.hpp).
struct ApiProject : ProjectSettings {
    std::string id;
    std::string name;
    std::optional<std::string> user_id;
    std::optional<std::string> houdini_version;
    std::optional<EnvVars> env_vars;
    std::optional<EnvVarMethods> env_var_methods;
    std::optional<std::vector<std::string>> package_ids;
    std::optional<bool> include_default_package;
    std::optional<std::string> created_at;  // the service's RFC 3339 text
    std::optional<std::string> updated_at;
};

}  // namespace vo::db
