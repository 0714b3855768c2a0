#include "commands/launch/sequence.hpp"

#include "api/endpoints.hpp"
#include "commands/houdini/discovery.hpp"
#include "commands/houdini/installation.hpp"
#include "commands/launch/launch_log.hpp"
#include "commands/launch/package_sync.hpp"
#include "commands/launch/project_dir.hpp"
#include "commands/launch/quitting.hpp"
#include "commands/launch/required_vars.hpp"
#include "commands/launch/splash_cache.hpp"
#include "commands/quarn/hooks/hooks.hpp"
#include "commands/quarn/in_use.hpp"
#include "db/db.hpp"
#include "db/houdini_editions.hpp"
#include "db/projects.hpp"
#include "db/sync_cache.hpp"
#include "foundation/io/app_dirs.hpp"
#include "foundation/io/remove_tree.hpp"
#include "foundation/log/log.hpp"
#include "foundation/process/child_process.hpp"
#include "foundation/text/utf8.hpp"
#include "model/host_platform.hpp"
#include "model/houdini_env.hpp"
#include "session/launch_holds.hpp"
#include "session/launcher.hpp"
#include "session/packages.hpp"
#include "session/watcher/watcher.hpp"
#include "session/watcher_handles.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <exception>
#include <optional>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace vo::commands::launch {

namespace log = foundation::log;
using model::AppError;
using model::ErrorCode;

namespace {

constexpr std::string_view kSequenceTarget = "vostrelle_desktop_lib::launch";

std::string utc_stamp() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    char buf[32];
    const auto n = std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
    return std::string(buf, n);
}

// The arguments before the scene. Started from a command line, a Linux
// Houdini puts itself in the background unless told `-foreground`: the
// process the launch started would end at once while Houdini goes on as
// another, and the session would lose it. Under a profiler the option goes
// to Houdini, right after its program at the end of the profiler's own.
std::vector<std::string> houdini_arguments(const std::optional<ResolvedProfiler>& profiler,
                                           model::project::Platform host) {
    std::vector<std::string> args;
    if (profiler) args = profiler->args;
    if (host == model::project::Platform::Linux) args.emplace_back("-foreground");
    return args;
}

struct Executable {
    std::string install_path;
    std::string path;
};

std::expected<Executable, AppError> find_executable(const db::Project& project) {
    auto installs = houdini::discover_houdini_installations();
    if (!installs) return std::unexpected(installs.error());
    auto install = resolve_install_path(*installs, project);
    if (!install) return std::unexpected(install.error());
    auto conn = db::open_connection();
    if (!conn) return std::unexpected(conn.error());
    auto edition = db::houdini_editions::db_get_edition(*conn, project.id);
    if (!edition) return std::unexpected(edition.error());
    auto exe = houdini::discovery::executable_for_install(*install, *edition);
    if (!exe) return std::unexpected(exe.error());
    Executable out{*install, foundation::utf8::display_path(*exe)};
    log::debug(kSequenceTarget, "Resolved executable ({}): {}", houdini::app_name(*edition), out.path);
    return out;
}

// Layers 2 to 5 of the child's environment; the application's own
// environment (layer 1) is inherited, the session's (6, 7) go on the command.
EnvMap build_environment(const LaunchServices& services, const LaunchTarget& target, quarn::PackageRun& run,
                         const std::filesystem::path& project_dir, const std::filesystem::path& packages_dir,
                         bool packages_exist, bool dev) {
    const auto& project = target.project;
    const auto& steps = services.steps;
    auto vars = filter_package_owned_env_vars(project.effective_env_vars(), project.id, project, packages_exist,
                                              declared_env_keys_of(steps, run));
    EnvMap env = model::env::create_houdini_env_vars(packages_exist ? std::optional(packages_dir) : std::nullopt,
                                                     project.name, std::move(vars), project.env_var_methods);
    if (!env.contains("HOUDINI_SPLASH_FILE") && project.splash_url && steps.cache_splash) {
        if (auto splash = steps.cache_splash(*project.splash_url, project_dir)) {
            env["HOUDINI_SPLASH_FILE"] = splash->native();
            log::info(kSequenceTarget, "HOUDINI_SPLASH_FILE = {}", foundation::utf8::display_path(*splash));
        } else {
            log::warn(kSequenceTarget, "Failed to cache image for splash screen: {}", splash.error());
        }
    }
    env.try_emplace("HOUDINI_SPLASH_MESSAGE", project.name);
    try_apply_remote_session_compat(env);
    apply_vo_context_vars(env, project, project_dir, target.scope, dev);
    if (steps.apply_prepare_hooks) steps.apply_prepare_hooks(project_dir, env);
    return env;
}

// A dev launch's packages under development, copied for this session alone
// and kept in step with their workspaces. Returns the staged packages folder.
std::optional<std::filesystem::path> stage_dev_packages(const LaunchServices& services, const std::string& session_id,
                                                        const std::string& project_id,
                                                        const std::filesystem::path& packages_dir,
                                                        const std::string& install_path) {
    auto root = session::packages::default_staging_root();
    if (!root) {
        log::warn(kSequenceTarget,
                  "Cannot resolve session staging root: {} — keeping project-shared HOUDINI_PACKAGE_DIR",
                  root.error().message);
        return std::nullopt;
    }
    auto staged =
        session::packages::stage_for_session(session_id, packages_dir, *root, dev_workspace_paths(project_id));
    if (!staged) {
        log::warn(kSequenceTarget,
                  "Per-session package staging failed for session {}: {} — falling back to project dir", session_id,
                  staged.error().message);
        return std::nullopt;
    }
    if (!*staged) return std::nullopt;
    const auto& session = **staged;
    log::info(kSequenceTarget, "Per-session HOUDINI_PACKAGE_DIR for session {}: {}", session_id,
              session.packages_dir.string());
    const auto hotl = session::watcher::resolve_hotl(install_path);
    std::vector<session::watcher::WatchPlan> plans;
    for (const auto& package : session.packages) {
        log::debug(kSequenceTarget, "Watcher plan for session {} package={}: {} -> {}", session_id, package.name,
                   package.workspace.string(), package.staging.string());
        plans.push_back({package.workspace, package.staging, session_id, hotl});
    }
    if (!plans.empty()) {
        if (auto handle = session::watcher::start_for_session(services.sessions, std::move(plans))) {
            session::watcher_handles::register_handle(session_id, std::move(*handle));
        } else {
            log::warn(kSequenceTarget, "Could not start the watchers of session {}: {}", session_id, handle.error());
        }
    }
    return session.packages_dir;
}

AppError launch_error(std::string_view why) {
    return AppError(ErrorCode::HoudiniError, fmt::format("Failed to launch Houdini: {}", why));
}

// The steps from the session's making to Houdini's start: the dev packages
// staged for the session, what Houdini will hold (read before it starts), the
// bridge's variables and the spawn. An error leaves the session for the caller
// to end.
std::expected<foundation::process::Child, AppError> spawn_in_session(
    const LaunchServices& services, const session::SessionIds& ids, const std::string& project_id, bool dev,
    const std::filesystem::path& packages_dir, const std::string& install_path,
    const std::optional<ResolvedProfiler>& profiler, foundation::process::Command& command) {
    auto& registry = *services.sessions.registry;
    registry.mutate(ids.session_id, [dev](session::Session& s) { s.use_dev_overrides = dev; });
    if (dev) {
        if (auto staged = stage_dev_packages(services, ids.session_id, project_id, packages_dir, install_path)) {
            command.env["HOUDINI_PACKAGE_DIR"] = staged->native();
        }
    } else {
        log::debug(kSequenceTarget, "Production launch for session {}: skipping dev-package staging", ids.session_id);
    }
    // The versions this Houdini loads stay in use until it ends, whatever
    // its project's package files say after another preparation or launch.
    const auto package_dir = command.env.find("HOUDINI_PACKAGE_DIR");
    auto held = read_held_paths(services.steps, package_dir == command.env.end() ? "" : package_dir->second);
    if (!held) return std::unexpected(launch_error(held.error()));
    registry.mutate(ids.session_id, [&held](session::Session& s) { s.launch_package_paths = std::move(*held); });
    for (auto& [name, value] : session::launcher::bridge_env_for_launch(ids)) command.env[name] = std::move(value);

    auto child = foundation::process::spawn(command);
    if (!child) {
        const auto why = child.error().message();
        if (!profiler) return std::unexpected(launch_error(why));
        return std::unexpected(AppError(
            ErrorCode::HoudiniError, fmt::format("Failed to launch Houdini under profiler '{}': {}. Is '{}' installed "
                                                 "and on PATH?",
                                                 profiler->program, why, profiler->program)));
    }
    return std::move(*child);
}

// A session whose Houdini never started, or could not be watched, keeps
// nothing: no record, no watchers, no staged copy. The failed spawn's end of
// a session, and that of every failure after the session was made.
void discard_session(const LaunchServices& services, const std::string& session_id) {
    try {
        if (services.sessions.registry) services.sessions.registry->remove(session_id);
        session::watcher_handles::unregister(session_id);
        if (auto root = session::packages::default_staging_root()) (void)foundation::remove_tree(*root / session_id);
    } catch (const std::exception& e) {
        log::warn(kSequenceTarget, "Could not end session {}: {}", session_id, e.what());
    }
}

std::expected<void, AppError> stamp_last_use(const LaunchTarget& target) {
    if (target.scope != ProjectScope::Team) return update_last_used(target.project.id);
    auto conn = db::open_connection();
    if (!conn) return std::unexpected(conn.error());
    return db::sync_cache::db_touch_cached_project_last_used(*conn, target.project.id);
}

}  // namespace

DeclaredEnvKeys declared_env_keys_of(const PackageSteps& steps, quarn::PackageRun& run) {
    if (!steps.declared_env_keys) return {};
    return [&steps, &run](std::string_view, const std::vector<std::string>& specs) {
        return steps.declared_env_keys(run, specs);
    };
}

PackageSteps package_steps() {
    PackageSteps steps;
    steps.check_required_vars = [](quarn::PackageRun& run) { return check_required_env_vars(run); };
    steps.sync = [](const std::filesystem::path& dir, quarn::PackageRun& run) {
        return sync_project_packages(dir, run);
    };
    steps.declared_env_keys =
        [](quarn::PackageRun& run,
           const std::vector<std::string>& specs) -> std::expected<std::vector<std::string>, AppError> {
        auto declared = quarn::collect_env_vars_for_specs(specs, run, quarn::SubstituteRoot::No);
        if (!declared) return std::unexpected(declared.error());
        std::vector<std::string> keys;
        for (auto& var : *declared) keys.push_back(std::move(var.key));
        return keys;
    };
    steps.cache_splash = [](std::string_view url, const std::filesystem::path& dir) {
        return cache_splash_image(url, dir);
    };
    steps.apply_prepare_hooks = [](const std::filesystem::path& dir, EnvMap& env) {
        quarn::hooks::apply_vo_prepare_hooks(dir, env);
    };
    steps.named_paths = [](std::string_view houdini_package_dir) {
        return quarn::paths_named_by_package_dirs(houdini_package_dir);
    };
    return steps;
}

std::expected<std::vector<std::string>, std::string> read_held_paths(const PackageSteps& steps,
                                                                     std::string_view houdini_package_dir,
                                                                     std::vector<std::string> more) {
    try {
        std::vector<std::string> paths;
        if (!houdini_package_dir.empty() && steps.named_paths) paths = steps.named_paths(houdini_package_dir);
        for (auto& path : more) {
            if (std::ranges::find(paths, path) == paths.end()) paths.push_back(std::move(path));
        }
        return paths;
    } catch (const std::exception& e) {
        return std::unexpected(held_paths_unreadable(e.what()));
    }
}

std::string held_paths_unreadable(std::string_view why) {
    return fmt::format("could not read the package files it would load: {}", why);
}

std::expected<void, AppError> check_launchable(const LaunchServices& services, const LaunchTarget& target,
                                               quarn::PackageRun& run) {
    if (services.steps.check_required_vars) {
        if (auto ok = services.steps.check_required_vars(run); !ok) return std::unexpected(ok.error());
    }
    if (auto exe = find_executable(target.project); !exe) return std::unexpected(exe.error());
    return {};
}

std::expected<LaunchResult, AppError> run_launch_sequence(const LaunchServices& services, const LaunchTarget& target,
                                                          const LaunchRequest& request, quarn::PackageRun* given) {
    const auto& project = target.project;
    const auto& id = project.id;
    const auto& events = *services.events;
    const auto& steps = services.steps;
    const bool dev = request.use_dev_overrides;
    const std::uint64_t package_count = project.effective_package_ids().size();

    emit_launch_progress(events, id, LaunchPhase::Preparing, "Setting up project directory...");
    // Every step below reads the project's packages with these pins: one
    // answer of the registries per package for the whole launch.
    std::optional<quarn::PackageRun> own;
    quarn::PackageRun& run = given != nullptr ? *given : own.emplace(project);
    if (steps.check_required_vars) {
        if (auto ok = steps.check_required_vars(run); !ok) return std::unexpected(ok.error());
    }
    std::vector<quarn::LeftOutPackage> left_out;
    auto project_dir = setup_project_dir(project, dev ? DevOverrides::Apply : DevOverrides::Ignore,
                                         configured_registries(), run.pinner(), &left_out);
    if (!project_dir) return std::unexpected(project_dir.error());
    // From here the project's package files name what the Houdini about to
    // start will load: no removal takes it until that Houdini's own record
    // holds it, or the launch ends without one.
    const auto launching = services.sessions.holds ? services.sessions.holds->hold_while_launching(
                                                         id, {*project_dir / ".quarn" / "packages"})
                                                   : session::LaunchHolds::Pending{};
    if (package_count > 0) {
        if (auto go = unless_quitting(); !go) return std::unexpected(go.error());
        emit_launch_progress(events, id, LaunchPhase::Resolving, install_progress_message(package_count));
        if (steps.sync) {
            if (auto synced = steps.sync(*project_dir, run); !synced) {
                return std::unexpected(enrich_package_in_use(services.sessions.registry.get(), synced.error()));
            }
        }
    }

    if (auto go = unless_quitting(); !go) return std::unexpected(go.error());
    emit_launch_progress(events, id, LaunchPhase::Launching, "Locating Houdini installation...");
    auto exe = find_executable(project);
    if (!exe) return std::unexpected(exe.error());

    const auto packages_dir = *project_dir / ".quarn" / "packages";
    std::error_code ec;
    const bool packages_exist = std::filesystem::exists(packages_dir, ec);
    if (!packages_exist && package_count > 0) {
        log::warn(kSequenceTarget,
                  "Launch: project {} declares {} package(s) but none are present on disk after sync — launching "
                  "without package environment",
                  id, package_count);
        foundation::events::emit_event(events, ProjectPackagesMissingEvent{id, project.name, package_count});
    } else if (!left_out.empty()) {
        log::warn(kSequenceTarget, "Launch: project {} goes ahead without {}", id, quarn::describe_left_out(left_out));
        foundation::events::emit_event(events, ProjectPackagesMissingEvent{id, project.name, left_out.size()});
    }
    auto env = build_environment(services, target, run, *project_dir, packages_dir, packages_exist, dev);
    // The hooks may have run into the quit: Houdini is not started then.
    if (auto go = unless_quitting(); !go) return std::unexpected(go.error());

    const auto summary = format_launch_summary(id, project.houdini_version, exe->path, *project_dir, env);
    log::info(kSequenceTarget, "Launching Houdini {} for project {} ({} env vars)", project.houdini_version, id,
              env.size());
    auto launch_log = rotate_and_open_launch_log(id, summary);
    if (!launch_log) return std::unexpected(launch_log.error());
    foundation::UniqueFd err_handle(::fcntl(launch_log->file.get(), F_DUPFD_CLOEXEC, 0));
    if (!err_handle) {
        return std::unexpected(AppError(ErrorCode::FilesystemError,
                                        fmt::format("Failed to clone log file handle: {}", std::strerror(errno))));
    }

    std::optional<ResolvedProfiler> profiler;
    if (request.profiler) {
        auto profiles = foundation::paths::profiles_dir();
        if (!profiles) return std::unexpected(AppError(ErrorCode::FilesystemError, profiles.error().message()));
        std::filesystem::create_directories(*profiles, ec);
        if (ec) {
            return std::unexpected(
                AppError(ErrorCode::FilesystemError,
                         fmt::format("Failed to create profiles dir {}: {}", profiles->string(), ec.message())));
        }
        auto resolved = request.profiler->resolve(exe->path, *profiles / fmt::format("{}-{}", id, utc_stamp()));
        if (!resolved) return std::unexpected(resolved.error());
        log::info(kSequenceTarget, "Profile launch: wrapping Houdini with '{}' (args: {})", resolved->program,
                  fmt::format("{}", resolved->args));
        profiler = std::move(*resolved);
    }
    emit_launch_progress(events, id, LaunchPhase::Launching, "Starting Houdini...");

    foundation::process::Command command;
    command.program = profiler ? profiler->program : exe->path;
    command.args = houdini_arguments(profiler, model::host_platform());
    command.env = env;
    command.in = foundation::process::Stdio::null();
    command.out = foundation::process::Stdio::to_fd(launch_log->file.get());
    command.err = foundation::process::Stdio::to_fd(err_handle.get());
    command.own_process_group = true;
    // A session outlives the application: quitting leaves Houdini running.
    command.outlives_application = true;
    if (request.hip_file) {
        if (std::filesystem::is_regular_file(*request.hip_file, ec)) {
            command.args.push_back(*request.hip_file);
            log::info(kSequenceTarget, "Launch will reopen scene: {}", *request.hip_file);
        } else {
            log::warn(kSequenceTarget, "Launch: recorded scene '{}' no longer exists on disk; opening a fresh scene",
                      *request.hip_file);
        }
    }

    auto& registry = *services.sessions.registry;
    const auto ids = registry.create_starting(id, session::SessionSource::Spawned);
    // From here whatever fails, an error or an exception, ends the session as
    // a failed spawn does: no session stays without its Houdini.
    std::expected<foundation::process::Child, AppError> child =
        std::unexpected(AppError(ErrorCode::HoudiniError, "Failed to launch Houdini"));
    try {
        child = spawn_in_session(services, ids, id, dev, packages_dir, exe->install_path, profiler, command);
    } catch (const std::exception& e) {
        child = std::unexpected(launch_error(e.what()));
    }
    if (!child) {
        discard_session(services, ids.session_id);
        return std::unexpected(child.error());
    }
    const auto pid = static_cast<std::uint32_t>(child->pid());
    log::info(kSequenceTarget, "Spawned Houdini with PID {} (log: {})", pid, launch_log->path.string());
    // What Houdini last said goes to the application log as it ends: the window quotes it on the card
    // of a Houdini that did not start. It is read from this session's own log, whose name a later
    // launch of the project may have given to another file by then.
    std::expected<void, std::string> owned;
    try {
        owned = session::launcher::own(
            services.sessions, ids, pid, exe->path, *child,
            [pid, reader = std::make_shared<foundation::UniqueFd>(std::move(launch_log->reader))](
                const std::string& session_id) { log_last_houdini_line(session_id, pid, *reader); });
    } catch (const std::exception& e) {
        owned = std::unexpected(std::string(e.what()));
    }
    if (!owned) {
        // Nothing would see this Houdini end or end its session: it is
        // stopped here, and its session goes as a failed spawn's does.
        (void)child->kill_group(SIGKILL);
        const bool ended = child->wait().has_value();
        discard_session(services, ids.session_id);
        // Only a process known to have ended lets go of what it holds.
        if (ended && services.sessions.holds) services.sessions.holds->release(ids.session_id);
        return std::unexpected(launch_error(owned.error()));
    }

    // Houdini is running and owned by its session whatever happens next, so
    // the launch is reported as started even when what follows fails.
    LaunchResult result;
    result.success = true;
    result.process_id = pid;
    try {
        result.log_path = foundation::utf8::display_path(launch_log->path);
        if (profiler && profiler->report_path)
            result.report_path = foundation::utf8::display_path(*profiler->report_path);
        if (auto stamped = stamp_last_use(target); !stamped) {
            log::warn(kSequenceTarget, "Could not record the last use of project {}: {}", id, stamped.error().message);
        }
        if (services.api != nullptr) record_launch_activity(*services.api, project);
        emit_launch_progress(events, id, LaunchPhase::Complete,
                             left_out.empty()
                                 ? std::string("Houdini launched successfully")
                                 : fmt::format("Houdini launched without {}", quarn::describe_left_out(left_out)));
    } catch (const std::exception& e) {
        log::warn(kSequenceTarget, "Launch of project {}: Houdini {} started, yet {}", id, pid, e.what());
    }
    return result;
}

std::expected<void, AppError> update_last_used(std::string_view project_id) {
    auto conn = db::open_connection();
    if (!conn) return std::unexpected(conn.error());
    if (auto done = db::projects::db_touch_project_last_used(*conn, project_id); !done) return done;
    log::debug(kSequenceTarget, "Updated last_used for project {}", project_id);
    return {};
}

void record_launch_activity(const api::ApiClient& client, const db::Project& project) {
    // The platform the launch happened on, whatever platform the project was
    // made for: a macOS team project opened on a Linux workstation reports
    // "linux".
    nlohmann::ordered_json body{{"projectName", project.name},
                                {"houdiniVersion", project.houdini_version},
                                {"platform", model::project::to_string(model::host_platform())}};
    (void)client.auth_post<nlohmann::json>(api::paths::kActivityLaunch, body);
    log::debug(kSequenceTarget, "Recorded launch activity event");
}

}  // namespace vo::commands::launch
