/*
 * Lists, starts and cancels the scripts that a prepared project's installed packages declare.
 * Starting looks up the script, builds the environment, takes a hold on the package files in use
 * and spawns the command, then returns while a watcher on a blocking thread waits for the end.
 * Starter, watcher and cancel meet in the running-scripts registry, where a run is entered before
 * its watcher is posted and taken out by whichever of them finishes with it. A mutex shared by
 * cancels and watchers fixes the order of their finish events.
 */
#include "commands/launch/headless/project_scripts.hpp"

#include "commands/launch/headless/run_holds.hpp"
#include "commands/launch/project_dir.hpp"
#include "commands/launch/sequence.hpp"
#include "commands/quarn/access.hpp"
#include "db/db.hpp"
#include "db/project_target.hpp"
#include "foundation/events.hpp"
#include "foundation/log/log.hpp"
#include "foundation/process/spawn.hpp"
#include "foundation/process/task_runtime.hpp"
#include "foundation/text/utf8.hpp"
#include "model/houdini_env.hpp"
#include "quarn/core/python/script_env.hpp"
#include "quarn/package/scripts.hpp"
#include "session/launch_holds.hpp"

#include <fmt/format.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <variant>

namespace vo::commands::launch::headless {

namespace {

namespace fs = std::filesystem;
namespace log = foundation::log;
namespace process = foundation::process;
using model::ErrorCode;
using quarn::RunningScripts;

constexpr std::string_view kProjectScriptsTarget = "vostrelle_desktop_lib::commands::project::scripts";

AppError package_error(std::string message) { return AppError(ErrorCode::PackageError, std::move(message)); }

// A case-sensitive prefix test: "vo_setup" is reserved, "voice" is not. Listing and running both
// use it, so a script that can't be run isn't offered either.
bool is_reserved_hook(std::string_view name) { return name.starts_with("vo_"); }

std::uint64_t now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // A clock set before 1970 gives a negative count, which the unsigned cast would turn into a
    // huge number, so it becomes 0.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Held by a cancel from its first kill until its event is out, so the
// watcher of a run it killed reports after it, never before.
std::mutex& cancel_reporting() {
    // One mutex serves the whole process, so cancels of unrelated scripts also wait for each
    // other.
    static std::mutex mutex;
    return mutex;
}

// The start of a run's registry key, used both to insert a run and to find it for a cancel, so the
// two must stay in step. The closing colon keeps names apart: cancelling "p1:tools:run:" leaves a
// run under "p1:tools:run2:" alone.
std::string cancel_prefix(std::string_view project_id, std::string_view package_name, std::string_view script_name) {
    return fmt::format("{}:{}:{}:", project_id, package_name, script_name);
}

// The prepared project's folder; the id must name one folder inside the
// projects folder.
std::expected<fs::path, AppError> prepared_project_dir(std::string_view project_id) {
    auto dir = project_dir_path(project_id);
    if (!dir) return std::unexpected(dir.error());
    std::error_code ec;
    // The error-code overload doesn't throw; a folder that can't be examined counts as not
    // prepared.
    if (!fs::exists(*dir, ec)) {
        return std::unexpected(package_error("Project has not been prepared yet. Please prepare the project first."));
    }
    return dir;
}

// A failure to open the project manager is passed on unchanged, while a failure to list is wrapped
// as a package error.
std::expected<std::vector<::quarn::core::ProjectDependency>, AppError> list_dependencies(const fs::path& dir) {
    auto manager = quarn::project_manager(dir);
    if (!manager) return std::unexpected(manager.error());
    auto deps = manager->list_dependencies();
    if (!deps)
        return std::unexpected(package_error(fmt::format("Failed to list dependencies: {}", deps.error().message())));
    return std::move(*deps);
}

// Success is derived by comparing the optional code with 0, so a run without an exit code is
// reported as failed. With a null sink nothing is reported.
void emit_finished(const foundation::events::AppEvents* events, const std::string& project_id,
                   const std::string& package_name, const std::string& script_name,
                   std::optional<std::int32_t> exit_code) {
    if (events == nullptr) return;
    foundation::events::emit_event(*events, foundation::events::ScriptFinishedEvent{
                                                project_id, package_name, script_name, exit_code, exit_code == 0});
}

// Owned copies, because the watcher goes on after the call that started the run has returned and
// its string references may be gone.
struct RunNames {
    std::string project_id;
    std::string package_name;
    std::string script_name;
};

// Waits for one run on a blocking thread without holding the registry, then
// removes its entry, drops its hold and reports how it ended. A run a cancel
// removed reports no exit code, after the cancel's own event.
void watch_run(RunningScripts running, const foundation::events::AppEvents* events,
               std::shared_ptr<RunningScripts::Run> run, std::string key, RunNames names, RunHold& held) {
    std::optional<process::ExitStatus> status;
    // Three outcomes: an error if waiting failed, an empty optional if the time limit passed
    // first, or the exit status.
    auto waited = run->child.wait_for(running.time_limit());
    if (waited && !*waited) {
        log::warn(kProjectScriptsTarget, "Project script {} still running after {} ms; killing its process group", key,
                  running.time_limit().count());
        (void)run->child.kill_group(SIGKILL);
        // This wait has no limit; it relies on the kill just sent to end the process.
        waited = run->child.wait();
    }
    if (waited && *waited) status = **waited;
    else if (!waited)
        log::warn(kProjectScriptsTarget, "Failed to wait for project script {}: {}", key, waited.error().message());
    // The entry goes before the event is sent, so a listener that reacts to the event no longer
    // finds this run registered.
    running.remove(key, run);
    // Only a process known to have ended lets go of what it holds.
    if (status) held.ended();

    std::optional<std::int32_t> exit_code;
    if (run->cancelled) {
        // The lock guards no data. Taking it only makes the watcher wait until the cancel that set
        // the flag has sent its event and let go.
        const std::lock_guard after_cancel(cancel_reporting());
    } else if (status) {
        exit_code = status->code();
    }
    emit_finished(events, names.project_id, names.package_name, names.script_name, exit_code);
}

}  // namespace

// Gives the name, variables and methods that a script's environment is built from. A personal
// project supplies its effective variables directly; for a cached team project the disabled ones
// are taken out here, so with A and B set and B disabled only A remains.
std::expected<ScriptProjectInfo, AppError> load_script_project_info(std::string_view project_id) {
    auto conn = db::open_connection();
    if (!conn) return std::unexpected(conn.error());
    auto target = db::project_target::resolve_project_target(*conn, project_id);
    if (!target) return std::unexpected(target.error());
    if (const auto* personal = std::get_if<db::Project>(&*target)) {
        return ScriptProjectInfo{personal->name, personal->effective_env_vars(), personal->env_var_methods};
    }
    const auto& cached = std::get<db::SharedProjectCache>(*target);
    ScriptProjectInfo info{cached.name, cached.env_vars, cached.env_var_methods};
    for (const auto& name : cached.disabled_env_vars) info.env_vars.erase(name);
    return info;
}

// Dependencies that aren't installed are skipped, as are scripts that yield nothing to show for
// this system. A package left with no scripts is omitted rather than listed empty.
std::expected<std::vector<quarn::scripts::PackageScripts>, AppError> get_project_scripts(std::string_view project_id) {
    auto dir = prepared_project_dir(project_id);
    if (!dir) return std::unexpected(dir.error());
    auto deps = list_dependencies(*dir);
    if (!deps) return std::unexpected(deps.error());

    std::vector<quarn::scripts::PackageScripts> listed;
    const auto os_key = ::quarn::package::host_os_key();
    for (const auto& dep : *deps) {
        if (!dep.installed) continue;
        const auto& manifest = dep.installed->manifest;
        quarn::scripts::PackageScripts package{std::string(dep.installed->slug()), manifest.package.version, {}};
        for (const auto& [name, entry] : manifest.resolved_scripts()) {
            if (is_reserved_hook(name)) continue;
            if (auto shown = quarn::scripts::surface_script(name, entry, os_key))
                package.scripts.push_back(std::move(*shown));
        }
        if (!package.scripts.empty()) listed.push_back(std::move(package));
    }
    return listed;
}

// Returns once the script is started and watched; its outcome comes later through the finish
// event. The event sink is kept as a plain pointer by the watcher, so it must outlive the run.
std::expected<quarn::scripts::ScriptRunResult, AppError> run_project_script(
    RunningScripts& running, const foundation::events::AppEvents* events, const std::string& project_id,
    const std::string& package_name, const std::string& script_name, std::shared_ptr<session::LaunchHolds> holds) {
    if (is_reserved_hook(script_name)) {
        return std::unexpected(
            package_error(fmt::format("'{}' is a reserved vo_* hook and cannot be run as a user script", script_name)));
    }
    auto info = load_script_project_info(project_id);
    if (!info) return std::unexpected(info.error());
    auto dir = prepared_project_dir(project_id);
    if (!dir) return std::unexpected(dir.error());
    // What the project's package files name stays in use from here, while
    // the run is prepared, until the run's own record holds it.
    const auto packages_dir = *dir / ".quarn" / "packages";
    RunHold hold(std::move(holds), project_id, packages_dir);
    auto deps = list_dependencies(*dir);
    if (!deps) return std::unexpected(deps.error());

    // Points into the dependency list, which must stay alive and unchanged while this is used.
    const ::quarn::core::InstalledPackage* package = nullptr;
    std::optional<::quarn::package::ScriptEntry> entry;
    for (const auto& dep : *deps) {
        if (!dep.installed || dep.installed->slug() != package_name) continue;
        // The first installed package that has both the slug and the script wins. A package with
        // the right slug but without the script doesn't end the search, and both misses give the
        // same error.
        if (auto found = dep.installed->manifest.script_for(script_name)) {
            package = &*dep.installed;
            entry = std::move(found);
            break;
        }
    }
    if (package == nullptr) {
        return std::unexpected(
            package_error(fmt::format("Script '{}' not found in package '{}'", script_name, package_name)));
    }
    const auto command = entry->resolve_cmd(::quarn::package::host_os_key());
    if (!command) {
        return std::unexpected(package_error(
            fmt::format("Script '{}' in package '{}' has no command for the current OS", script_name, package_name)));
    }

    std::error_code ec;
    process::Environment env =
        model::env::create_houdini_env_vars(fs::exists(packages_dir, ec) ? std::optional(packages_dir) : std::nullopt,
                                            info->name, info->env_vars, info->env_var_methods);
    // Written after the project's variables so that it replaces a value they may have set. The
    // script's own environment is applied later still and has the last word.
    env["QUARN_PACKAGE_ROOT"] = foundation::utf8::from_lossy(package->path.native());
    auto script_env = ::quarn::core::python::script_env::prepare_script_env(*entry);
    if (!script_env) {
        return std::unexpected(
            package_error(fmt::format("Failed to prepare environment for script '{}' in package '{}': {}", script_name,
                                      package_name, script_env.error().message())));
    }
    script_env->apply_to(env);

    log::info(kProjectScriptsTarget, "Running script '{}' from package '{}' in project '{}': {}", script_name,
              package_name, info->name, *command);
    const std::string label = fmt::format("proj-script:{}:{}:{}", info->name, package_name, script_name);
    if (script_env->bin_dir)
        log::debug(kProjectScriptsTarget, "[{}] using venv bin: {}", label, script_env->bin_dir->string());

    // What the script will hold, the versions its package files name and its
    // own package, is read before it starts.
    const auto package_dirs = env.find("HOUDINI_PACKAGE_DIR");
    // A failed read stops the run here, while there is no process yet to clean up.
    if (auto read = hold.read(package_steps(), "script", package_dirs == env.end() ? "" : package_dirs->second,
                              {package->path.string()});
        !read) {
        return std::unexpected(package_error(
            fmt::format("Failed to start script '{}' in package '{}': {}", script_name, package_name, read.error())));
    }

    auto child = process::spawn_detached_shell(*command, *dir, env, label);
    if (!child) return std::unexpected(AppError(ErrorCode::InternalError, child.error().message()));
    // It stays held until its process ends.
    hold.started(child->pid());

    std::shared_ptr<RunningScripts::Run> run;
    std::optional<std::string> key;
    std::shared_ptr<RunHold> shared_hold;
    // From here a process is running, so an exception must not simply leave the function: the
    // handler has to stop and reap the child first.
    try {
        run = std::make_shared<RunningScripts::Run>(std::move(*child));
        // Registered before the watcher is posted. The other way round, a very short script could
        // be removed before it was inserted, and its entry would stay behind.
        key = running.insert(cancel_prefix(project_id, package_name, script_name), now_ms(), run);
        // Shared with the task so that the handler below can still reach the hold if posting
        // throws after it was moved in here.
        shared_hold = std::make_shared<RunHold>(std::move(hold));
        foundation::Runtime::global().post_blocking([running, events, run, key = *key,
                                                     names = RunNames{project_id, package_name, script_name},
                                                     shared_hold]() mutable {
            watch_run(std::move(running), events, std::move(run), std::move(key), std::move(names), *shared_hold);
        });
    } catch (const std::exception& e) {
        // Nothing would watch it: it is stopped with what it started and
        // waited for here, and nothing of it stays registered.
        auto& started = run ? run->child : *child;
        // How far the block got decides what to undo: the key is set only after the insert, and
        // the child and the hold are each taken from wherever they were last moved.
        if (key) running.remove(*key, run);
        (void)started.kill_group(SIGKILL);
        // If the wait fails the process may still be alive, so the hold isn't told that it ended.
        if (started.wait()) (shared_hold ? *shared_hold : hold).ended();
        return std::unexpected(AppError(
            ErrorCode::InternalError,
            fmt::format("Failed to start script '{}' in package '{}': {}", script_name, package_name, e.what())));
    }
    return quarn::scripts::ScriptRunResult{true};
}

// Stops every run of this script in the project, however many there are, and sends one event for
// them together; each run's watcher then sends its own. With nothing running it does nothing and
// sends no event.
void cancel_project_script(RunningScripts& running, const foundation::events::AppEvents* events,
                           const std::string& project_id, const std::string& package_name,
                           const std::string& script_name) {
    // Locked before any run is marked cancelled; otherwise a watcher could see the mark, pass the
    // lock and report first.
    const std::lock_guard reporting(cancel_reporting());
    auto taken = running.take_prefixed(cancel_prefix(project_id, package_name, script_name));
    if (taken.empty()) return;
    for (auto& [key, run] : taken) {
        // Set before the kill, since the kill can wake the watcher at once and it must then find
        // the run marked.
        run->cancelled = true;
        if (auto e = run->child.kill_group(SIGKILL)) {
            log::warn(kProjectScriptsTarget, "Failed to kill script process {}: {}", key, e.message());
            // The process may still be running, so waiting for it here could block while the lock
            // is held. Its watcher goes on waiting for it.
            continue;
        }
        if (auto waited = run->child.wait(); !waited)
            log::warn(kProjectScriptsTarget, "Failed to kill script process {}: {}", key, waited.error().message());
    }
    emit_finished(events, project_id, package_name, script_name, std::nullopt);
}

}  // namespace vo::commands::launch::headless
