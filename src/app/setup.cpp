#include "app/setup.hpp"

#include "app/identity.hpp"
#include "app/deep_links.hpp"
#include "app/shell.hpp"
#include "commands/auth/deep_link.hpp"
#include "db/db.hpp"
#include "db/recovery.hpp"
#include "foundation/build_info.hpp"
#include "foundation/io/app_dirs.hpp"
#include "foundation/log/log.hpp"
#include "remote_api/control.hpp"
#include "quarn/config/config.hpp"
#include "quarn/core/store/store.hpp"
#include "session/ipc.hpp"
#include "session/reaper.hpp"

#include <filesystem>
#include <thread>

#include <pthread.h>

namespace vo::app {

namespace log = vo::foundation::log;

namespace {

constexpr std::string_view kSetup = "vostrelle_desktop_lib::setup";

// Installs and removals that a crash cut short leave stages and moved-aside
// package folders in the store's work folder. Cleared before this process
// installs anything, so no stage of its own can be taken for a leftover.
void clear_store_leftovers() {
    constexpr std::string_view kStore = "vostrelle_desktop_lib::setup::store";
    auto config = quarn::config::Config::load();
    if (!config) {
        log::warn(kStore, "Skipping the package store clean-up: {}", config.error().message());
        return;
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
    // Stale session staging is pruned in the reaper's hook, after the
    // sessions of sessions.json are restored, once staging exists.
    session::reaper::start(*hub).detach();
}

}  // namespace

std::expected<void, std::string> setup_app(Shell&, const ipc::Context& app, const std::vector<std::string>& argv) {
    log::info(kSetup, "Vostrelle Desktop v{} starting (target={}, arch={})",
              foundation::build_info::version(), "linux", "x86_64");
    foundation::paths::remove_stale_temporaries();  // copies of secrets a crash left mid-write

    // A fresh install has no database file yet (or no resolvable place for one).
    const auto db_path = db::get_db_path();
    std::error_code ec;
    const bool fresh_install = !db_path || !std::filesystem::exists(*db_path, ec);
    (void)fresh_install;  // selects the one-time work of a first start, wired with its subsystems

    auto init = db::recovery::initialize_with_recovery();
    if (!init) {
        log::error(kSetup, "Fatal: database could not be initialized or recovered: {}", init.error().message);
        return std::unexpected(init.error().message);
    }
    if (init->recovered()) log::info(kSetup, "Continuing startup on a freshly recovered database");
    clear_store_leftovers();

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
    return {};
}

}  // namespace vo::app
