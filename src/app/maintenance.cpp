/*
 * Runs separate start-up chores over the local database, the package store and the folders on
 * disk. They share no state in memory: each opens the connection or store it needs, and a failure
 * is logged here instead of being returned. One-time work is remembered through flags among the
 * database's meta values. The executable-mode sweep leaves the calling thread, while the other
 * chores finish before they return.
 */
#include "app/maintenance.hpp"

#include "commands/launch/claude_plugins.hpp"
#include "commands/settings/autostart.hpp"
#include "db/db.hpp"
#include "db/sync_cache.hpp"
#include "foundation/io/app_dirs.hpp"
#include "foundation/io/remove_tree.hpp"
#include "foundation/log/log.hpp"
#include "quarn/config/config.hpp"
#include "quarn/core/store/store.hpp"
#include "session/hub.hpp"
#include "session/launch_holds.hpp"
#include "session/packages.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <set>
#include <thread>

namespace vo::app::maintenance {

namespace log = vo::foundation::log;
namespace fs = std::filesystem;
constexpr std::string_view kSetup = "vostrelle_desktop_lib::setup";
constexpr std::string_view kAutostartInitialized = "autostart_initialized";
// Stored in users' databases: under a new name, an install already cleaned would look untouched
// and the cleanup would run again.
constexpr std::string_view kLibraryDirCleaned = "library_dir_cleaned";
// The assistant marketplace the standalone library once registered.
constexpr std::string_view kLegacyMarketplace = "vostrelle-library";

namespace {

// The team cache's reconcile result for the UI.
struct QuarnCacheReconciledEvent {
    static constexpr std::string_view kTypeName = "QuarnCacheReconciledEvent";
    static constexpr std::string_view kName = "quarn-cache-reconciled-event";
    std::uint64_t team_projects_reset = 0;
    // The UI reads a camelCase key: two projects reset give {"teamProjectsReset": 2}.
    void write_json(nlohmann::ordered_json& out) const { out["teamProjectsReset"] = team_projects_reset; }
};

// Loads the configuration anew on each call to learn where the store is, and reduces either
// failure to its message, so callers have one kind of error to log.
std::expected<quarn::core::StorageManager, std::string> open_store() {
    auto config = quarn::config::Config::load();
    if (!config) return std::unexpected(config.error().message());
    auto store = quarn::core::StorageManager::create(config->storage);
    if (!store) return std::unexpected(store.error().message());
    return std::move(*store);
}

}  // namespace

// Does not read the flag, so deciding that this is a fresh install is the caller's part; a later
// call would switch autostart back on for a user who had turned it off.
void enable_autostart_on_fresh_install() {
    if (auto enabled = commands::settings::autostart::enable(); enabled)
        log::info(kSetup, "Autostart enabled (fresh install)");
    else log::warn(kSetup, "Failed to enable autostart on fresh install: {}", enabled.error());
    auto conn = db::open_connection();
    if (!conn) {
        log::warn(kSetup, "Failed to open DB to persist autostart flag: {}", conn.error().message);
        return;
    }
    if (auto stored = db::set_meta(*conn, kAutostartInitialized, "true"); !stored)
        log::warn(kSetup, "Failed to persist autostart_initialized flag: {}", stored.error().message);
}

// An unreadable store must not pass for an empty one, since every synced project would then look
// as if its package were gone. Hence each failure returns before the reset.
void reconcile_team_cache(const foundation::events::AppEvents* events) {
    auto store = open_store();
    if (!store) {
        log::warn(kSetup, "Reconcile: skipped — could not read QUARN CAS: {}", store.error());
        return;
    }
    auto installed = store->list_installed();
    if (!installed) {
        log::warn(kSetup, "Reconcile: skipped — could not read QUARN CAS: Failed to list packages: {}",
                  installed.error().message());
        return;
    }
    std::set<std::string> names;
    // Each package is entered under both its slug and its manifest path, so a lookup by either
    // form finds it.
    for (const auto& p : *installed) {
        names.insert(std::string(p.slug()));
        names.insert(p.manifest.package.path.str());
    }
    auto conn = db::open_connection();
    if (!conn) {
        log::warn(kSetup, "Reconcile: could not open DB for team-cache reset: {}", conn.error().message);
        return;
    }
    auto reset = db::sync_cache::reset_unsynced_for_missing_cas(*conn, names);
    if (!reset) {
        log::warn(kSetup, "Reconcile: team-cache reset failed: {}", reset.error().message);
        return;
    }
    // `events` may be null: the cache is corrected all the same and only the notice is left out. A
    // run that reset nothing sends none.
    if (*reset > 0 && events != nullptr) foundation::events::emit_event(*events, QuarnCacheReconciledEvent{*reset});
}

// The flag is read first and written last, so a run cut off midway is repeated in full at the next
// start, where a folder already gone is simply skipped. A failed removal or unregistering is only
// logged and does not hold the flag back.
void clean_up_legacy_library() {
    auto conn = db::open_connection();
    if (!conn) {
        log::warn(kSetup, "Legacy-library cleanup: could not open DB: {}", conn.error().message);
        return;
    }
    auto flag = db::get_meta(*conn, kLibraryDirCleaned);
    // A failed read is not the same as an absent flag: nothing is removed until the flag is known
    // to be unset.
    if (!flag) {
        log::warn(kSetup, "Legacy-library cleanup: could not read flag: {}", flag.error().message);
        return;
    }
    if (*flag) return;  // any value means done
    auto home = foundation::paths::vostrelle_dir();
    // An unresolved home counts as done: the flag is set here, so later starts stop at the check
    // above.
    if (!home) {
        log::warn(kSetup, "Legacy-library cleanup: could not resolve dir: {}", home.error().message());
        (void)db::set_meta(*conn, kLibraryDirCleaned, "true");
        return;
    }
    const fs::path library = *home / "library";
    // Passing `ec` keeps a failed lookup from throwing. The result of remove_tree overwrites it,
    // so the test after that sees the removal's error alone.
    std::error_code ec;
    // symlink_status: a link named "library" is removed itself, never followed.
    if (fs::exists(fs::symlink_status(library, ec))) {
        ec = foundation::remove_tree(library);
        if (ec)
            log::warn(kSetup, "Failed to remove legacy standalone-library dir {}: {}", library.string(), ec.message());
        else log::info(kSetup, "Removed legacy standalone-library dir: {}", library.string());
    }
    // Runs whether or not the folder was there or could be removed, as the registration is kept
    // apart from it.
    if (auto unregistered = commands::claude_plugins::unregister_with_claude(kLegacyMarketplace); !unregistered)
        log::warn(kSetup, "Failed to unregister legacy '{}' Claude marketplace: {}", kLegacyMarketplace,
                  unregistered.error().message);
    if (auto stored = db::set_meta(*conn, kLibraryDirCleaned, "true"); !stored)
        log::warn(kSetup, "Failed to persist {} flag: {}", kLibraryDirCleaned, stored.error().message);
}

// The store is opened inside the thread, so nothing is borrowed from the caller, which returns at
// once. Nobody waits for the detached thread, so the end of the process can cut the sweep short.
void repair_package_exec_modes() {
    std::thread([] {
        auto store = open_store();
        if (!store) {
            log::warn(kSetup, "Executable-mode sweep skipped — no package store: {}", store.error());
            return;
        }
        const auto [packages, files] = store->repair_exec_modes();
        if (files > 0)
            log::info(kSetup, "Executable-mode sweep: repaired {} file(s) across {} installed package(s)", files,
                      packages);
        else log::debug(kSetup, "Executable-mode sweep: {} package(s), nothing to repair", packages);
    }).detach();
}

void prune_stale_session_staging(const session::SessionHub& hub) {
    // Start-up calls this once the reaper has restored sessions.json, so the
    // staging of a Houdini that still runs is kept.
    std::set<std::string> live;
    // `live` joins the ids from both sources, and a null source adds none. Whatever is not in it
    // counts as stale, so any new kind of staging owner has to be added before the prune below.
    if (hub.registry)
        for (const auto& s : hub.registry->list()) live.insert(s.session_id);
    // A Houdini that had not checked in before the last Quit is in no
    // session, yet still loads from its staged copy.
    if (hub.holds)
        for (const auto& hold : hub.holds->live()) live.insert(hold.session_id);
    session::packages::prune_stale_staging(live);
}

}  // namespace vo::app::maintenance
