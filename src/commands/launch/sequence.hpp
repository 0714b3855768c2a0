#pragma once
// The body of one Houdini launch: project folder and packages, the Houdini to
// start, its layered environment, the launch log, a session, the child handed
// to the session service, the last-use stamp and the activity report.

#include "api/client.hpp"
#include "commands/launch/environment.hpp"
#include "commands/launch/profiler.hpp"
#include "commands/launch/records.hpp"
#include "commands/launch/target.hpp"
#include "commands/quarn/package_run.hpp"
#include "foundation/events.hpp"
#include "model/app_error.hpp"
#include "session/hub.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vo::commands::launch {

class DevLaunchGate;
struct DevBuildHooks;

// What one launch asks for.
struct LaunchRequest {
    std::string project_id;
    bool use_dev_overrides = false;
    std::optional<ProfilerSpec> profiler;
    std::optional<std::string> hip_file;  // a scene to reopen (session restart only)
};

// The steps a launch takes from the package side of the application. Those
// that read or install the project's packages take the run: its pins and the
// registries it asks.
struct PackageSteps {
    std::function<std::expected<void, model::AppError>(quarn::PackageRun& run)> check_required_vars;
    std::function<std::expected<void, model::AppError>(const std::filesystem::path& dir, quarn::PackageRun& run)> sync;
    std::function<std::expected<std::vector<std::string>, model::AppError>(quarn::PackageRun& run,
                                                                           const std::vector<std::string>& specs)>
        declared_env_keys;
    std::function<std::expected<std::filesystem::path, std::string>(std::string_view url,
                                                                    const std::filesystem::path& dir)>
        cache_splash;
    std::function<void(const std::filesystem::path& dir, EnvMap& env)> apply_prepare_hooks;
    // The paths the package files of the folders of a HOUDINI_PACKAGE_DIR
    // value name: what a process started with it will hold.
    std::function<std::vector<std::string>(std::string_view houdini_package_dir)> named_paths;
};

// The package manager's own steps.
[[nodiscard]] PackageSteps package_steps();

// The run's declared variable names as the environment filter asks for them;
// `run` must outlive it.
[[nodiscard]] DeclaredEnvKeys declared_env_keys_of(const PackageSteps& steps, quarn::PackageRun& run);

// What a process started with `houdini_package_dir` will hold of the package
// store: the paths its package files name, and `more`. Read before the process
// starts; why not (held_paths_unreadable's words) when the read fails, and the
// run is then refused before anything runs.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> read_held_paths(const PackageSteps& steps,
                                                                                   std::string_view houdini_package_dir,
                                                                                   std::vector<std::string> more = {});

// "could not read the package files it would load: {why}"
[[nodiscard]] std::string held_paths_unreadable(std::string_view why);

// What a launch reaches of the running application.
struct LaunchServices {
    const foundation::events::AppEvents* events = nullptr;
    session::SessionHub sessions;
    const api::ApiClient* api = nullptr;
    DevLaunchGate* gate = nullptr;
    const DevBuildHooks* dev_builds = nullptr;  // none: a dev launch builds nothing first
    PackageSteps steps = package_steps();
};

// What a launch of `target` can know will fail before it prepares anything,
// with the launch's own errors: a required package variable without a value,
// no Houdini to start. It reads the packages with `run`'s pins, which the
// launch that follows takes over.
[[nodiscard]] std::expected<void, model::AppError> check_launchable(const LaunchServices& services,
                                                                    const LaunchTarget& target, quarn::PackageRun& run);

// Runs the launch of an already resolved project; emits the progress events
// and returns the started child's result, or the first error. The packages
// are read with `run`'s pins when given (a restart's check asked already),
// else with the launch's own.
[[nodiscard]] std::expected<LaunchResult, model::AppError> run_launch_sequence(const LaunchServices& services,
                                                                               const LaunchTarget& target,
                                                                               const LaunchRequest& request,
                                                                               quarn::PackageRun* run = nullptr);

// Stamps the personal project's last use (now, UTC); an unknown id is no error.
[[nodiscard]] std::expected<void, model::AppError> update_last_used(std::string_view project_id);

// Tells the service that the project was launched; never fails.
void record_launch_activity(const api::ApiClient& client, const db::Project& project);

}  // namespace vo::commands::launch
