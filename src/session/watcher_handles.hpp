#pragma once
// One watcher handle per session, kept process-wide so that the end of the
// session's Houdini stops its watchers.

#include "session/watcher/watcher.hpp"

#include <string>

namespace vo::session::watcher_handles {

// Keeps `handle` for the session; a handle already kept for it is dropped
// (its threads told to stop, not waited for).
void register_handle(const std::string& session_id, watcher::WatcherHandle handle);

// Stops the session's watchers and returns once every one of their threads
// has ended; nothing for a session without watchers.
void unregister(const std::string& session_id);

// Whether the session has watchers kept.
[[nodiscard]] bool has(const std::string& session_id);

}  // namespace vo::session::watcher_handles
