#pragma once
// The scripts a prepared project's installed packages offer its user:
// listing the labelled ones, running one in the project's folder and scope in
// the background, and cancelling it.
//
//   auto listed = get_project_scripts(project_id);               // [PackageScripts] or AppError
//   auto started = run_project_script(running, events, id, "tools", "bake");  // returns at once
//   cancel_project_script(running, events, id, "tools", "bake");  // kills every run of it
//
// Every run leads its own process group, so a cancel stops the script with
// everything it started. A run holds what the project's package files and its
// package's folder name until its process ends, as a launch does
// (run_holds.hpp); it registers no session. A run ends with one "script-finished-event" from its
// watcher; a cancel that stopped something sends one more, before those.

#include "commands/quarn/hooks/scripts.hpp"
#include "foundation/env_var_method.hpp"
#include "model/app_error.hpp"

#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vo::foundation::events {
class AppEvents;
}

namespace vo::session {
class LaunchHolds;
}

namespace vo::commands::launch::headless {

using model::AppError;

// What a run needs of the project record.
struct ScriptProjectInfo {
    std::string name;
    std::map<std::string, std::string> env_vars;  // without the disabled names
    std::map<std::string, foundation::EnvVarMethod> env_var_methods;
};

// A personal project, else a team project from the local cache.
[[nodiscard]] std::expected<ScriptProjectInfo, AppError> load_script_project_info(std::string_view project_id);

// The labelled scripts of each installed dependency of the prepared project,
// in dependency order; packages without one are left out. The id names the
// project folder alone: no record is read.
[[nodiscard]] std::expected<std::vector<quarn::scripts::PackageScripts>, AppError> get_project_scripts(
    std::string_view project_id);

// Starts `script_name` of the installed package `package_name` in the project
// folder, with the project's Houdini variables, QUARN_PACKAGE_ROOT and the
// script's Python environment, and returns at once. Any script but the
// reserved "vo_" hooks may be run, labelled or not. Without `holds` the run
// holds nothing of the store.
[[nodiscard]] std::expected<quarn::scripts::ScriptRunResult, AppError> run_project_script(
    quarn::RunningScripts& running, const foundation::events::AppEvents* events, const std::string& project_id,
    const std::string& package_name, const std::string& script_name,
    std::shared_ptr<session::LaunchHolds> holds = nullptr);

// Kills every run of that project, package and script with its process group,
// reaps them, and sends one finished event (no exit code) when there was any.
void cancel_project_script(quarn::RunningScripts& running, const foundation::events::AppEvents* events,
                           const std::string& project_id, const std::string& package_name,
                           const std::string& script_name);

}  // namespace vo::commands::launch::headless
