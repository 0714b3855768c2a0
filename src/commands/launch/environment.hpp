#pragma once
// The steps of a launch's environment that belong to the launch itself: which
// Houdini to start, which project variables the packages own, the OpenCL
// defaults for remote sessions, the "VO_" context variables, the folders of
// the project's packages under development, and the package store's
// "in use" error turned into one that names the sessions holding the package.

#include "commands/houdini/installation.hpp"
#include "commands/launch/target.hpp"
#include "db/project_record.hpp"
#include "model/app_error.hpp"
#include "session/packages.hpp"
#include "session/registry.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vo::commands::launch {

// Variable name to value; names compare exactly.
using EnvMap = std::map<std::string, std::string>;

// The variables the project's packages declare in their runtime tables, by
// name, for the project id and its effective package specs.
using DeclaredEnvKeys = std::function<std::expected<std::vector<std::string>, model::AppError>(
    std::string_view project_id, const std::vector<std::string>& specs)>;

// Drops from `vars` every name in `owned`.
void retain_unowned_env_vars(EnvMap& vars, const std::set<std::string>& owned);

// The project's variables without those its packages declare, so the
// package's own Houdini package file applies them. Unchanged when the
// packages folder is missing or the declarations cannot be read (logged).
[[nodiscard]] EnvMap filter_package_owned_env_vars(EnvMap vars, std::string_view project_id, const db::Project& project,
                                                   bool packages_dir_exists, const DeclaredEnvKeys& declared);

// HOUDINI_OCL_DEVICETYPE=GPU and HOUDINI_USE_HFS_OCL=0, each only when absent.
void apply_remote_session_compat(EnvMap& env);
// The same, when the "remote_session_compat" setting is on (default on).
void try_apply_remote_session_compat(EnvMap& env);

// VO_DEBUG, VO_PROJECT_NAME, VO_PROJECT_DIR, VO_HOUDINI_VERSION,
// VO_PROJECT_SCOPE, VO_ORGANIZATION_SLUG and the signed-in user's
// VO_USER_EMAIL / VO_USER_NAME, each only when absent.
void apply_vo_context_vars(EnvMap& env, const db::Project& project, const std::filesystem::path& project_dir,
                           ProjectScope scope, bool dev_launch);

// The project's explicit Houdini path, else the installation matching its
// version; "No Houdini installation found for version {}. …" otherwise.
[[nodiscard]] std::expected<std::string, model::AppError> resolve_install_path(
    const std::vector<houdini::HoudiniInstallation>& installs, const db::Project& project);

// "slug@version" of each dev and local package linked to the project, to its
// (canonical) folder; local packages win over dev packages. Never fails.
[[nodiscard]] session::packages::DevWorkspaces dev_workspace_paths(std::string_view project_id);

// A running session that may hold a package the store cannot replace.
struct HolderCandidate {
    std::string session_id;
    std::string label;
    std::vector<std::string> dev_package_names;
    std::optional<std::uint32_t> pid;
    bool dead = false;
};

struct HolderMatch {
    std::string session_id;
    std::string label;
    std::optional<std::uint32_t> pid;
};

// The live candidates whose dev packages end in the same slug as
// `package_name`, one per session, by pid (none first), then session id.
[[nodiscard]] std::vector<HolderMatch> resolve_dev_package_holders(const std::vector<HolderCandidate>& candidates,
                                                                   std::string_view package_name);

// The store's "Package {spec} is in use by another process" error, rewritten
// to name the running sessions that hold the package; any other error, or
// one no live session explains, comes back unchanged.
[[nodiscard]] model::AppError enrich_package_in_use(const session::SessionRegistry* registry, model::AppError error);

}  // namespace vo::commands::launch
