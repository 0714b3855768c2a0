#pragma once
// Keeps the registry true to the processes that run: re-adopts live sessions
// from sessions.json at start-up, then every 5 seconds marks ended sessions,
// drops sessions whose process id now belongs to another program, marks
// silent bridges unresponsive and removes finished sessions. Sessions owned
// by a wait thread are left to it.

#include "foundation/text/time.hpp"
#include "session/hub.hpp"
#include "session/identity.hpp"

#include <functional>
#include <system_error>
#include <thread>

namespace vo::session::reaper {

enum class Liveness { Dead, Alive, Recycled };

// Whether the process holding the session's pid is the session's Houdini:
// one that runs the recorded executable (by the host's rule, see
// identity::ExeRule and its launch-time condition), or for a session without
// one a process whose name or path contains "houdini"; and never a process
// that started after the session last heard from its bridge.
[[nodiscard]] Liveness liveness_for(const Session& session, const identity::Snapshot& snapshot,
                                    identity::ExeRule rule = identity::host_exe_rule());

// liveness_for on the process table as it is now.
[[nodiscard]] Liveness judge(const Session& session);

// Restores the live sessions of sessions.json and rewrites the file; drops
// the launch holds of Houdinis that no longer run.
void reconcile_on_start(const SessionHub& hub);

// One sweep, judged at `now`.
void sweep_once(const SessionHub& hub, foundation::time::Timestamp now);
inline void sweep_once(const SessionHub& hub) { sweep_once(hub, foundation::time::now()); }

// Runs reconcile_on_start, then `after_reconcile` (work that must not run
// before the registry knows the restored sessions), then a sweep every
// 5 seconds until the thread is asked to stop.
[[nodiscard]] std::jthread start(SessionHub hub, std::function<void()> after_reconcile = {});

// What a checked signal found: the verdict on the session's process, and
// the system's error when the signal to a process judged Alive failed. A
// signal is sent only when the verdict is Alive.
struct SignalOutcome {
    Liveness verdict;
    std::error_code error;
    [[nodiscard]] bool sent() const { return verdict == Liveness::Alive && !error; }
};

// Sends `signal` to the session's process only when that process is still the
// session's Houdini; a pid outside 2..INT_MAX is never signalled (its verdict
// is Recycled), nor a process of another user (EPERM, whatever this program's
// privileges).
SignalOutcome signal_if_same(const Session& session, int signal);

// signal_if_same for the session's whole process group when its process leads
// a group of its own (a spawned Houdini does, so its helpers go with it);
// otherwise for the process alone. Same identity check, same refusals.
SignalOutcome signal_group_if_same(const Session& session, int signal);

}  // namespace vo::session::reaper
