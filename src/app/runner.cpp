#include "app/runner.hpp"

#include "api/client.hpp"
#include "app/command_line.hpp"
#include "app/context.hpp"
#include "app/identity.hpp"
#include "app/opener.hpp"
#include "app/process_start.hpp"
#include "app/run_events.hpp"
#include "app/setup.hpp"
#include "app/shell.hpp"
#include "app/single_instance.hpp"
#include "app/update/plugin.hpp"
#include "app/update/updater.hpp"
#include "app/webview_events.hpp"
#include "app/window_placement.hpp"
#include "commands/auth/oauth.hpp"
#include "commands/diagnostics/logs.hpp"
#include "commands/images/images.hpp"
#include "commands/launch/dev_build/register.hpp"
#include "commands/launch/register.hpp"
#include "commands/quarn/hooks/scripts.hpp"
#include "commands/settings/desktop_services.hpp"
#include "commands/settings/memory_flags.hpp"
#include "commands/sidefx/download_manager.hpp"
#include "commands/table/folder_opener.hpp"
#include "commands/teams/sync.hpp"
#include "foundation/build_info.hpp"
#include "foundation/io/app_dirs.hpp"
#include "foundation/json/json_reader.hpp"
#include "foundation/log/log.hpp"
#include "foundation/log/log_file.hpp"
#include "foundation/log/panic.hpp"
#include "foundation/net/curl.hpp"
#include "foundation/process/child_process.hpp"
#include "foundation/process/task_runtime.hpp"
#include "ipc/catalogue.hpp"
#include "ipc/dispatch.hpp"
#include "ipc/event_catalogue.hpp"
#include "remote_api/control.hpp"
#include "session/hub.hpp"
#include "session/ipc.hpp"
#include "session/launch_holds.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

#include <signal.h>
#include <unistd.h>

namespace vo::app {

namespace log = vo::foundation::log;
namespace paths = vo::foundation::paths;
constexpr std::string_view kRunnerTarget = "vostrelle_desktop_lib";
constexpr int kFatalStatus = 101;
// Another instance holds the lock but would not take this launch.
constexpr int kNotStartedStatus = 1;

namespace {

int fatal(std::string_view message) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    log::error(kRunnerTarget, "{}", message);
    log::flush();
    return kFatalStatus;
}

// A start that ends before the log file is open: the log writes to standard
// error until then, so the message is printed there once, by itself.
int fatal_before_logging(std::string_view message) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    return kFatalStatus;
}

// Names are unique by construction; a duplicate is a programming error.
std::optional<std::string> duplicate_name() {
    std::set<std::string_view> seen;
    for (const auto& c : ipc::commands())
        if (!seen.insert(c.name).second) return std::string(c.name);
    for (const auto& e : ipc::ui_events())
        if (!seen.insert(e.name).second) return e.name;
    return std::nullopt;
}

// The remote control API's port: fixed, except that tests move it with
// VO_REMOTE_API_PORT (0 picks a free one) so they never hold the real port.
std::uint16_t remote_api_port() {
    const char* text = std::getenv("VO_REMOTE_API_PORT");
    if (text == nullptr || *text == '\0') return remote_api::kDefaultPort;
    std::uint16_t port = 0;
    std::string_view s(text);
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), port);
    if (ec != std::errc() || end != s.data() + s.size()) return remote_api::kDefaultPort;
    return port;
}

// The settings commands' way to the windows and the desktop's opener.
class ShellDesktop final : public commands::settings::DesktopServices {
public:
    explicit ShellDesktop(Shell& shell) : shell_(shell) {}
    void save_window_placement() override { window_placement::save_now(shell_.native_window("main")); }
    std::expected<void, std::string> open_path(const std::string& path) override { return open_local_path(path); }

private:
    Shell& shell_;
};

// The update endpoints are on the product's API host: a run pointed at
// another host (VO_API_BASE_URL) asks that one.
std::vector<std::string> update_endpoints(const UpdaterSettings& settings) {
    const std::string built = config::api_origin(foundation::build_info::default_api_base_url());
    const std::string running = config::api_origin(api::default_base_url());
    std::vector<std::string> endpoints;
    for (const auto& e : settings.endpoints)
        endpoints.push_back(e.starts_with(built) ? running + e.substr(built.size()) : e);
    return endpoints;
}

// The file an update replaces: the AppImage this process runs from. Any other
// installation is updated by its package manager.
std::optional<std::filesystem::path> running_appimage() {
    const char* appimage = std::getenv("APPIMAGE");
    if (appimage == nullptr || appimage[0] != '/') return std::nullopt;
    return std::filesystem::path(appimage);
}

// Starts the application again once this process has let go of everything a
// new instance needs (the instance lock, the remote API's port): it is
// destroyed last in run(). The program is read at start-up, since an update
// may replace the file meanwhile.
class RelaunchOnExit {
public:
    explicit RelaunchOnExit(std::vector<std::string> args) : args_(std::move(args)) {
        if (auto appimage = running_appimage()) {
            program_ = appimage->string();
        } else {
            std::error_code ec;
            program_ = std::filesystem::read_symlink("/proc/self/exe", ec).string();
        }
    }
    RelaunchOnExit(const RelaunchOnExit&) = delete;
    RelaunchOnExit& operator=(const RelaunchOnExit&) = delete;
    ~RelaunchOnExit() { start_if_requested(); }

    void request() { requested_ = true; }

    // Also called by an exit that skips the destructors.
    void start_if_requested() {
        if (!requested_.exchange(false) || program_.empty()) return;
        namespace process = foundation::process;
        process::Command cmd{.program = program_};
        if (args_.size() > 1) cmd.args.assign(args_.begin() + 1, args_.end());
        cmd.in = process::Stdio::inherit();
        cmd.out = process::Stdio::inherit();
        cmd.err = process::Stdio::inherit();
        cmd.new_session = true;
        cmd.starts_while_quitting = true;
        if (!process::spawn(cmd))
            std::fprintf(stderr, "Vostrelle Desktop could not restart itself from %s\n", program_.c_str());
    }

private:
    std::vector<std::string> args_;
    std::string program_;
    std::atomic<bool> requested_{false};
};

// The updater's restart: Quit, then start again once this process has let
// go. It runs on a worker task that Quit does not wait for, so the task
// reaches the shell and the relauncher only through a state it shares, which
// this detaches as it goes out of scope: declared after both, it goes before
// them on every way out, and a restart asked after that does nothing.
class UpdaterRestart {
public:
    UpdaterRestart(Shell& shell, RelaunchOnExit& relaunch) : state_(std::make_shared<State>()) {
        state_->shell = &shell;
        state_->relaunch = &relaunch;
    }
    UpdaterRestart(const UpdaterRestart&) = delete;
    UpdaterRestart& operator=(const UpdaterRestart&) = delete;
    ~UpdaterRestart() {
        std::lock_guard lock(state_->mutex);
        state_->shell = nullptr;
        state_->relaunch = nullptr;
    }

    [[nodiscard]] std::function<void()> callback() const {
        return [state = state_] {
            std::lock_guard lock(state->mutex);
            if (state->shell == nullptr) return;
            state->relaunch->request();
            state->shell->quit(0);
        };
    }

private:
    struct State {
        std::mutex mutex;
        Shell* shell = nullptr;
        RelaunchOnExit* relaunch = nullptr;
    };
    std::shared_ptr<State> state_;
};

// How long quitting waits for the calls under way once their transfers are
// cancelled; a call still running then is left to end with the process.
constexpr std::chrono::seconds kQuitPatience{3};
// How long a program the application started (uv, a hook, a script) has to
// end on SIGTERM at quit before its process group is killed.
constexpr std::chrono::seconds kChildQuitGrace{1};

// The status a page's exit asks for: its "code" when that is a 32-bit
// integer, otherwise 0.
int exit_code_of(const foundation::json::Value* args) {
    const auto* code = args != nullptr && args->is_object() ? args->find("code") : nullptr;
    if (code == nullptr) return 0;
    if (code->kind() == foundation::json::Value::Kind::UInt && code->as_uint() <= INT32_MAX)
        return static_cast<int>(code->as_uint());
    if (code->kind() == foundation::json::Value::Kind::Int && code->as_int() >= INT32_MIN &&
        code->as_int() <= INT32_MAX)
        return static_cast<int>(code->as_int());
    return 0;
}

// Which display GTK was asked for, so the message says what to fix.
std::string no_display_message() {
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    auto shown = [](const char* v) {
        return v == nullptr || *v == '\0' ? std::string("unset") : "\"" + std::string(v) + "\"";
    };
    return "error while building the application: cannot open a display (DISPLAY is " + shown(x11) +
           ", WAYLAND_DISPLAY is " + shown(wayland) + ")";
}

// The desktop ends its session with SIGTERM, a closed terminal with SIGHUP,
// Ctrl+C in the terminal that started it with SIGINT: each is the user's
// Quit, with the same way out (calls waited for, the database closed, the
// sockets removed) and status 0. GLib turns the signal into a source on the
// main loop; in the signal handler itself only the gate for new programs
// closes (close_starting_gate_on_quit_signals).
gboolean quit_on_signal(gpointer shell) {
    log::info(kRunnerTarget, "Termination signal received — quitting");
    static_cast<Shell*>(shell)->quit(0);
    return G_SOURCE_CONTINUE;
}

// A signal that came while the application was starting, once the main loop runs.
gboolean quit_on_early_signal(gpointer shell) {
    quit_on_signal(shell);
    return G_SOURCE_REMOVE;
}

std::string current_dir() {
    std::error_code ec;
    auto p = std::filesystem::current_path(ec);
    return ec ? std::string() : p.string();
}

}  // namespace

int run(int argc, char** argv) {
    // A running instance is handed the whole list, whatever it holds.
    const std::vector<std::string> launch_args(argv, argv + argc);
    // --help and --version answer before anything reads or writes the home.
    if (auto answered = answer_command_line(launch_args, stdout, stderr)) return *answered;
    // GTK's --display opens the window there; WebKit's web processes follow DISPLAY.
    apply_display_option(launch_args);
    // WebKitWebDriver starts the application with this argument; it is the
    // driver's, not a user option.
    bool automation = false;
    std::vector<std::string> args = launch_args;
    std::erase_if(args, [&](const std::string& a) { return a == "--automation" && (automation = true); });
    RelaunchOnExit relaunch(args);

    foundation::install_panic_logger();

    if (auto dup = duplicate_name()) return fatal_before_logging("Duplicate IPC command or event name: " + *dup);
    auto event_registry = build_event_registry();

    auto home = paths::vostrelle_dir();
    if (!home) return fatal_before_logging("home directory must be resolvable");
    // The instance check comes before the log is touched: a second launch must
    // not move aside the log file the running instance is writing.
    // Failing to forward never starts a second instance on the same home: it
    // would fight the first over the log, the database and the port.
    auto acquired = SingleInstance::acquire(*home, SecondLaunch{launch_args, current_dir()});
    if (!acquired) {
        std::fprintf(stderr, "Vostrelle Desktop did not start: %s\n", acquired.error().c_str());
        return kNotStartedStatus;
    }
    if (std::holds_alternative<SingleInstance::Forwarded>(*acquired)) return 0;
    auto instance = std::move(std::get<std::unique_ptr<SingleInstance>>(*acquired));
    // A signal before the main loop ends the start as a Quit would: status 0,
    // and the instance's socket removed on the way out.
    if (quit_signal_received()) return 0;
    report_unknown_options(launch_args, stderr);
    // Take launches from now on; they wait for the window to be ready.
    instance->serve();

    ipc::ManagedState state;
    auto api_client = std::make_shared<api::ApiClient>();
    state.manage(api_client);
    state.manage(std::make_shared<commands::sidefx::SideFxDownloadManager>());
    state.manage(std::make_shared<commands::quarn::RunningScripts>());
    state.manage(std::make_shared<commands::auth::OAuthState>());
    state.manage(std::make_shared<commands::images::AuthorizedImagePaths>());
    state.manage(std::make_shared<commands::settings::MinimizeToTrayFlag>());
    state.manage(std::make_shared<commands::table::FolderOpener>(commands::table::system_folder_opener()));
    auto remote = std::make_shared<remote_api::RemoteApiControl>(
        remote_api::RemoteApiControl::Options{remote_api_port(), std::string(foundation::build_info::version())});
    state.manage(remote);
    // The settings commands switch the server through this interface.
    state.manage<commands::settings::RemoteApiSwitch>(remote);

    // A start that ends here was never the running instance: it leaves no
    // lock file behind.
    auto context = build_context_on_large_stack();
    if (!context) {
        instance->remove_lock_file();
        return fatal_before_logging("The generated application context failed during creation: " + context.error());
    }
    if (!gtk_init_check(&argc, &argv)) {
        instance->remove_lock_file();
        return fatal_before_logging(no_display_message());
    }
    if (quit_signal_received()) return 0;

    // The last run's log is moved aside only now that this run is really
    // starting: a start that fails before here (no display, another instance,
    // a home it cannot write) leaves the log of the last real session alone.
    auto logs = paths::logs_dir();
    if (!logs) return fatal_before_logging("home directory must be resolvable");
    log::prepare_log_folder(*logs);
    commands::logs::prune_error_reports(*logs);
    log::keep_previous_log(*logs);
    log::init_file_logging(*logs);

    Shell shell(Shell::Options{automation, context->authority});
    auto webviews = std::make_shared<WebviewEventSink>(shell);
    // Threads that outlive this function (a session's wait thread, watchers)
    // hold the event channel: from the moment the shell goes, what they send
    // is dropped.
    const DetachOnExit detach_webviews(webviews);
    auto events = std::make_shared<foundation::events::AppEvents>(event_registry, webviews);
    state.manage(events);
    // One background sync loop for the run; it holds the client and the event
    // channel itself, so it may end after the rest of the state.
    state.manage(std::make_shared<commands::teams::SyncManager>(commands::teams::SyncServices{api_client, events}));
    // One session registry for the run; the socket, the reaper and the wait
    // threads reach it (and the UI) through the hub, the commands directly.
    auto sessions = std::make_shared<session::SessionRegistry>();
    state.manage(sessions);
    state.manage(std::make_shared<session::SessionHub>(
        session::SessionHub{sessions, events, session::LaunchHolds::beside_sessions()}));
    // The dev-launch gate and the relauncher of session restarts.
    commands::launch::manage_launch_state(state);
    // The dev-build buffer and the build a dev launch runs first.
    commands::launch::dev_build::manage_dev_build_state(state);
    const ipc::Context app{&shell, &state};
    // Command bodies are synchronous (HTTP, SQLite, child processes, minutes-long
    // downloads), so task commands go to the blocking pool, which grows on
    // demand: on the fixed worker pool a few long downloads would hold every
    // worker and leave the timers and other calls waiting.
    // Counted, so that quitting can wait for them before the state goes; the
    // tray's launches are counted with them.
    foundation::TaskCount ipc_tasks;
    state.manage(std::make_shared<foundation::TaskCount>(ipc_tasks));
    ipc::Dispatcher dispatcher(ipc::commands(), app, [&ipc_tasks](std::function<void()> task) {
        foundation::Runtime::global().post_blocking(ipc_tasks.counted(std::move(task)));
    });
    auto updater = std::make_shared<update::Updater>(
        update::Options{update_endpoints(context->plugins.updater), context->plugins.updater.pubkey,
                        std::string(foundation::build_info::version()), "linux", std::string(update::this_arch()),
                        *home / "updates", running_appimage()});
    const UpdaterRestart restart(shell, relaunch);
    auto updater_plugin = std::make_shared<update::UpdaterPlugin>(updater, webviews, restart.callback());
    shell.set_plugin_handler([updater_plugin, &shell](const std::string& cmd, const foundation::json::Value* call_args,
                                                      ipc::ReplyFn deliver) {
        // The window's own Quit (where no tray shows one): the same way out as
        // the tray's, so remote requests stop and calls under way are waited for.
        if (cmd == "plugin:process|exit") {
            deliver(ipc::Reply{true, "null"});
            shell.quit(exit_code_of(call_args));
            return true;
        }
        return updater_plugin->answer(cmd, call_args, std::move(deliver));
    });
    shell.open_windows(dispatcher);
    state.manage<commands::settings::DesktopServices>(std::make_shared<ShellDesktop>(shell));

    if (auto setup = setup_app(shell, app, args); !setup)
        return fatal("error while building the application: " + setup.error());

    instance->deliver_to([&shell](SecondLaunch launch) {
        run_on_main([&shell, argv = std::move(launch.argv)] { handle_second_launch(shell, argv); });
    });
    // The main loop takes the signals over from here; one that came during
    // start-up quits as soon as the loop runs.
    const guint on_term = g_unix_signal_add(SIGTERM, quit_on_signal, &shell);
    const guint on_hup = g_unix_signal_add(SIGHUP, quit_on_signal, &shell);
    const guint on_int = g_unix_signal_add(SIGINT, quit_on_signal, &shell);
    // The gate for new programs still closes as each signal arrives.
    close_starting_gate_on_quit_signals();
    if (quit_signal_received()) g_idle_add(quit_on_early_signal, &shell);
    int status = shell.run();
    // From here a second signal ends the process at once, as it would have
    // without the handlers.
    g_source_remove(on_term);
    g_source_remove(on_hup);
    g_source_remove(on_int);
    // Quit has begun: nothing new starts from here, not even a step of a
    // launch, preparation or hython run under way (they stop at their next
    // step), and Houdini for a launch that had not started it yet.
    foundation::process::stop_starting_programs();
    // No launch or bridge finds the sockets of a program that is leaving.
    instance->stop_taking_launches();
    session::ipc::remove_bound_socket();

    // The state outlives every call that uses it: nothing new is accepted,
    // transfers under way are cancelled, and the calls still running end
    // before anything is destroyed. One that does not end in time is left to
    // end with the process, which exits without destroying what it may use.
    remote_api::stop(app);
    foundation::curl::cancel_all_transfers();
    // Every program the application started that leads a process group of
    // its own ends with it (uv, hooks, package and project scripts, hython
    // runs, the builds of dev launches), and the calls waiting for them with
    // it. Houdini sessions outlive it, and so do the children that lead no
    // group: the desktop's opener, and the image helper, which ends once its
    // socket closes with this process.
    if (const auto ended = foundation::process::end_running_children(kChildQuitGrace))
        log::info(kRunnerTarget, "Ended {} program(s) still running", ended);
    const auto deadline = std::chrono::steady_clock::now() + kQuitPatience;
    const bool settled = remote->wait_finished(deadline) && ipc_tasks.wait_idle(deadline);
    if (!settled) {
        log::warn(kRunnerTarget, "Quitting with calls still running after {} s; they end with the process",
                  kQuitPatience.count());
        log::flush();
        relaunch.start_if_requested();
        std::_Exit(status);
    }
    log::flush();
    return status;
}

}  // namespace vo::app
