#include "app/setup.hpp"

#include "app/deep_links.hpp"
#include "app/identity.hpp"
#include "app/maintenance.hpp"
#include "app/shell.hpp"
#include "app/tray.hpp"
#include "app/window_placement.hpp"
#include "app/window_state.hpp"
#include "commands/auth/deep_link.hpp"
#include "commands/diagnostics/claude_mcp.hpp"
#include "commands/houdini/uninstall.hpp"
#include "commands/launch/gate.hpp"
#include "commands/launch/register.hpp"
#include "commands/settings/memory_flags.hpp"
#include "commands/sidefx/install_linux.hpp"
#include "db/db.hpp"
#include "db/recovery.hpp"
#include "foundation/build_info.hpp"
#include "foundation/io/app_dirs.hpp"
#include "foundation/io/descriptor_limit.hpp"
#include "foundation/log/log.hpp"
#include "foundation/log/log_file.hpp"
#include "quarn/config/config.hpp"
#include "quarn/core/archive/archive_fetcher.hpp"
#include "quarn/core/store/store.hpp"
#include "remote_api/control.hpp"
#include "session/ipc.hpp"
#include "session/reaper.hpp"

#include <gtk/gtk.h>

#include <filesystem>
#include <thread>

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

namespace vo::app {

namespace log = vo::foundation::log;

namespace {

constexpr std::string_view kSetup = "vostrelle_desktop_lib::setup";

// Installs and removals that a crash cut short leave stages and moved-aside
// package folders in the store's work folder, and fetches leave unpack
// folders in the fetch folder and downloads in the cache folder. Cleared
// before this process installs or fetches anything, so nothing of its own
// can be taken for a leftover.
void clear_store_leftovers() {
    constexpr std::string_view kStore = "vostrelle_desktop_lib::setup::store";
    auto config = quarn::config::Config::load();
    if (!config) {
        log::warn(kStore, "Skipping the package store clean-up: {}", config.error().message());
        return;
    }
    // Projects fetch beside the quarn home, single packages beside the store;
    // the two are one folder unless the store was moved.
    const std::filesystem::path fetch = config->storage.home_dir / "fetch";
    const std::filesystem::path beside_store = config->storage.packages_dir.parent_path() / "fetch";
    quarn::core::remove_stale_fetch_work(fetch);  // logs what it removed
    quarn::core::remove_stale_downloads(fetch.parent_path() / "cache");
    if (beside_store.lexically_normal() != fetch.lexically_normal()) {
        quarn::core::remove_stale_fetch_work(beside_store);
        quarn::core::remove_stale_downloads(beside_store.parent_path() / "cache");
    }
    auto store = quarn::core::StorageManager::create(config->storage);
    if (!store) {
        log::warn(kStore, "Skipping the package store clean-up: {}", store.error().message());
        return;
    }
    store->remove_stale_work();  // logs what it removed
}

// The callback socket first, then the reaper, so a bridge that checks in
// during start-up finds the socket; both run for the rest of the process.
void start_sessions(const ipc::Context& app) {
    const auto* hub = app.state->try_get<session::SessionHub>();
    if (hub == nullptr) return;
    if (auto path = session::ipc::socket_path()) {
        session::ipc::ServerInfo info{session::now_text(), std::string(foundation::build_info::version())};
        std::thread([hub = *hub, path = *path, info = std::move(info)] {
            ::pthread_setname_np(::pthread_self(), "vo-session-ipc");
            session::ipc::start(hub, path, info);
        }).detach();
    } else {
        log::warn("vostrelle_desktop_lib::session::ipc",
                  "Session IPC: could not resolve home dir; callback channel disabled");
    }
    // Stale staging is pruned only after the sessions of sessions.json are
    // restored, so a running Houdini's staging is never taken for stale.
    session::reaper::start(*hub, [hub = *hub] { maintenance::prune_stale_session_staging(hub); }).detach();
}

// Replaces this process with a fresh start of the same program. Descriptors
// are close-on-exec, so the new image takes the instance lock anew; it gets
// the descriptor limit this one was started with, so it raises and records
// it as the first did.
[[noreturn]] void restart_process(const std::vector<std::string>& argv) {
    log::flush();
    if (const auto limit = foundation::descriptor_limit_for_children()) (void)::setrlimit(RLIMIT_NOFILE, &*limit);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv("/proc/self/exe", args.data());
    log::error(kSetup, "Restart failed; exiting");
    log::flush();
    ::_exit(1);
}

// Builds the tray icon and makes it managed state, with the rebuild hook that
// sign-in, sign-out and project changes call.
std::expected<void, std::string> start_tray(Shell& shell, const ipc::Context& app,
                                            const std::vector<std::string>& argv) {
    tray::MenuActions actions;
    actions.shell = &shell;
    actions.events = app.state->try_get<foundation::events::AppEvents>();
    // A recent project starts as a dev launch, through the same launch as the UI's.
    actions.launch = [state = app.state](const std::string& project_id) -> std::expected<void, std::string> {
        auto services = commands::launch::launch_services(*state);
        if (!services) return std::unexpected(services.error().message);
        auto launched = commands::launch::launch_houdini_by_id(
            *services, commands::launch::LaunchRequest{project_id, true, std::nullopt, std::nullopt});
        if (!launched) return std::unexpected(launched.error().message);
        return {};
    };
    actions.restart_process = [argv] { restart_process(argv); };
    actions.tasks = app.state->try_get<foundation::TaskCount>();
    auto icon = tray::TrayIcon::create(tray::build_tray_menu(),
                                       [actions](std::string_view id) { tray::handle_menu_event(actions, id); });
    if (!icon) return std::unexpected(icon.error());
    auto state = std::make_shared<tray::TrayState>();
    state->icon = std::move(*icon);
    if (!app.state->manage(state)) return {};
    app.state->manage(std::make_shared<commands::auth::TrayRebuildHook>(
        commands::auth::TrayRebuildHook{[state]() -> std::expected<void, model::AppError> {
            if (auto rebuilt = tray::rebuild_tray_menu(state); !rebuilt)
                return std::unexpected(model::AppError(model::ErrorCode::InternalError, rebuilt.error()));
            return {};
        }}));
    return {};
}

// A size remembered from a run with other limits is raised to the main
// window's minimum (one logical pixel of tolerance).
void clamp_to_minimum_size(GtkWindow* window) {
    const auto* cfg = config::window("main");
    if (window == nullptr || cfg == nullptr || (cfg->min_width <= 0 && cfg->min_height <= 0)) return;
    int w = 0, h = 0;
    gtk_window_get_size(window, &w, &h);
    const double width = w, height = h;
    if (width + 1 >= cfg->min_width && height + 1 >= cfg->min_height) return;
    const double new_width = std::max(width, cfg->min_width), new_height = std::max(height, cfg->min_height);
    gtk_window_resize(window, static_cast<int>(new_width), static_cast<int>(new_height));
    log::info(kSetup, "Clamped main window {:.0f}x{:.0f} up to minimum {:.0f}x{:.0f} (stale persisted size)", width,
              height, new_width, new_height);
}

}  // namespace

std::expected<void, std::string> setup_app(Shell& shell, const ipc::Context& app,
                                           const std::vector<std::string>& argv) {
    log::info(kSetup, "Vostrelle Desktop v{} starting (target={}, arch={})", foundation::build_info::version(), "linux",
              "x86_64");
    foundation::paths::remove_stale_temporaries();  // copies of secrets a crash left mid-write

    // A fresh install has no database file yet (or no resolvable place for one).
    const auto db_path = db::get_db_path();
    std::error_code ec;
    const bool fresh_install = !db_path || !std::filesystem::exists(*db_path, ec);

    auto init = db::recovery::initialize_with_recovery();
    if (!init) {
        log::error(kSetup, "Fatal: database could not be initialized or recovered: {}", init.error().message);
        return std::unexpected(init.error().message);
    }
    if (init->recovered()) log::info(kSetup, "Continuing startup on a freshly recovered database");
    clear_store_leftovers();
    commands::sidefx::remove_install_leftovers();  // Houdini installs a crash cut short
    // Uninstalls that Quit or a crash cut short: their remains are found now,
    // before this run uninstalls anything, and deleted meanwhile (a build's
    // worth of files takes a while) without holding up the window.
    std::thread([remains = commands::houdini::find_uninstall_remains()] {
        ::pthread_setname_np(::pthread_self(), "vo-uninstall-rm");
        commands::houdini::remove_uninstall_remains(remains);
    }).detach();

    if (fresh_install) {
        maintenance::enable_autostart_on_fresh_install();
    } else {
        maintenance::reconcile_team_cache(app.state->try_get<foundation::events::AppEvents>());
        maintenance::clean_up_legacy_library();
    }
    maintenance::repair_package_exec_modes();

    if (auto tray = start_tray(shell, app, argv); !tray) return std::unexpected(tray.error());

    auto* main_window = static_cast<GtkWindow*>(shell.native_window("main"));
    window_state::restore(main_window, "main");
    clamp_to_minimum_size(main_window);
    window_placement::restore(main_window);
    window_placement::attach_autosave(main_window);
    shell.set_exit_handler([main_window] { window_placement::save_all(main_window); });
    // Closing the main window hides it to the tray while the flag is set.
    // Where no tray host shows the icon a hidden window could only come back
    // through a second launch, which few would think of: it is minimised
    // instead, so it stays on the task bar and the process keeps serving its
    // sessions and the remote API as the user asked.
    const auto* minimize_to_tray = app.state->try_get<commands::settings::MinimizeToTrayFlag>();
    auto* tray_state = app.state->try_get<tray::TrayState>();
    shell.set_main_close_handler([minimize_to_tray, tray_state] {
        if (minimize_to_tray == nullptr || !minimize_to_tray->value.load()) return Shell::MainClose::Quit;
        bool host = false;
        if (tray_state != nullptr) {
            std::lock_guard lock(tray_state->mutex);
            host = tray_state->icon && tray_state->icon->host_present();
        }
        if (host) return Shell::MainClose::Hide;
        log::info(kSetup, "No tray host to bring the main window back; minimising it instead of hiding it");
        return Shell::MainClose::Minimize;
    });

    // Sign-in callbacks, from a second launch or from this launch's arguments.
    deep_links::set_handler([app](const std::string& url) { commands::auth::dispatch_deep_link(app, url); });
    // A link the program was started with (the desktop entry passes it as the
    // sole argument) is replayed once start-up is done.
    for (std::size_t i = 1; i < argv.size(); ++i) {
        if (argv[i].starts_with(config::kDeepLinkPrefix)) {
            log::info("vostrelle_desktop_lib::deep_link", "App was launched via a deep link; replaying it");
            deep_links::dispatch(argv[i]);
        }
    }

    start_sessions(app);

    // Reads its own setting and logs every outcome; a taken port only costs
    // the feature.
    remote_api::start(app);

    // Last, so the assistant's MCP server finds the remote API and the token
    // it will be handed; never fails start-up.
    commands::claude_mcp::reconcile();
    return {};
}

}  // namespace vo::app
