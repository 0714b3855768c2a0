#pragma once
// Start-up work that keeps local state healthy across versions and crashes.
// Every step logs its own outcome and never stops start-up.

#include "foundation/events.hpp"

#include <memory>

namespace vo::session {
struct SessionHub;
}

namespace vo::app::maintenance {

// First start on this machine: launch at login, and the flag
// `autostart_initialized` recorded whatever the outcome.
void enable_autostart_on_fresh_install();

// Team projects marked as synced whose packages the store no longer holds are
// marked unsynced, and the UI is told how many.
void reconcile_team_cache(const foundation::events::AppEvents* events);

// Removes the legacy library folder once; `library_dir_cleaned` marks it done.
void clean_up_legacy_library();

// Restores executable bits lost in stored packages, on a thread of its own.
void repair_package_exec_modes();

// Removes session staging folders that no known session nor running launched
// Houdini owns. Runs after the reaper has restored the sessions of the last
// run, so a running Houdini's staging is never taken.
void prune_stale_session_staging(const session::SessionHub& hub);

}  // namespace vo::app::maintenance
