/*
 * Decides whether the process behind a recorded session is still the one that was launched, and
 * updates the registry or sends signals on that verdict. A background thread first restores the
 * saved sessions, then sweeps at a fixed period. A sweep judges a copy of the registry's list
 * against one process snapshot, applies changes by id, and saves and announces them when something
 * changed. Signals go through the same judgement on a fresh snapshot.
 */
#include "session/reaper.hpp"

#include "foundation/log/log.hpp"
#include "session/launch_holds.hpp"
#include "session/persist.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <condition_variable>

namespace vo::session::reaper {

namespace {

constexpr std::string_view kTarget = "vostrelle_desktop_lib::session::reaper";
constexpr std::int64_t kPidGraceSeconds = 150;
constexpr std::int64_t kHeartbeatSeconds = 30;
constexpr auto kSweepPeriod = std::chrono::seconds(5);

std::vector<std::uint32_t> pids_of(const std::vector<Session>& sessions) {
    std::vector<std::uint32_t> pids;
    for (const auto& s : sessions)
        if (s.pid) pids.push_back(*s.pid);
    return pids;
}

// Yields nothing for a missing or unreadable time, and callers then take no action. The cast cuts
// fractions off: 30.9 seconds count as 30, which is not over a limit of 30, and a time in the
// future gives zero or a negative age.
std::optional<std::int64_t> whole_seconds_since(const std::optional<std::string>& when,
                                                foundation::time::Timestamp now) {
    if (!when) return std::nullopt;
    auto t = foundation::time::parse_rfc3339(*when);
    if (!t) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::seconds>(now - *t).count();
}

}  // namespace

// The order matters: a missing process is Dead, a start time that is too late is Recycled whatever
// the program, then the recorded executable decides, and the name is consulted when none was
// recorded.
Liveness liveness_for(const Session& session, const identity::Snapshot& snapshot, identity::ExeRule rule) {
    if (!session.pid) return Liveness::Dead;
    const auto it = snapshot.find(*session.pid);
    if (it == snapshot.end()) return Liveness::Dead;
    const auto& proc = it->second;
    // A process started at 12:00 cannot have sent a heartbeat heard at 11:00, so the pid has
    // passed to a new one; kStartSlack is the tolerance between the two times. With either time
    // unknown this check is passed over.
    if (proc.started_at && session.last_heartbeat) {
        if (auto heard = foundation::time::parse_rfc3339(*session.last_heartbeat);
            heard && *proc.started_at > *heard + identity::kStartSlack)
            return Liveness::Recycled;
    }
    if (session.exe_path) {
        const auto launched = foundation::time::parse_rfc3339(session.started_at);
        return identity::runs_program_of(*session.exe_path, proc, rule,
                                         launched ? std::optional(*launched) : std::nullopt)
                   ? Liveness::Alive
                   : Liveness::Recycled;
    }
    std::string text = proc.exe.value_or("") + " " + proc.name;
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text.find("houdini") != std::string::npos ? Liveness::Alive : Liveness::Recycled;
}

void reconcile_on_start(const SessionHub& hub) {
    if (hub.holds) hub.holds->drop_ended();
    if (!hub.registry) return;
    // With no records the function returns before the save below, so a file that could not be read
    // is left as it is.
    auto records = persist::load();
    if (records.empty()) return;
    const auto snapshot = identity::probe(pids_of(records));
    std::vector<Session> kept;
    for (auto& r : records) {
        if (liveness_for(r, snapshot) != Liveness::Alive) continue;
        // A restored session must be left to the sweep, hence not owned, and authorize() refuses
        // its empty token. It begins as Unresponsive because nothing has been heard from its
        // bridge in this run.
        r.token.clear();
        r.owned = false;
        r.source = SessionSource::Adopted;
        r.state = SessionState::Unresponsive;
        kept.push_back(std::move(r));
    }
    const std::size_t count = kept.size();
    hub.registry->restore(std::move(kept));
    if (count > 0) foundation::log::info(kTarget, "Session reconcile: re-adopted {} live session(s) from disk", count);
    persist::save(hub.registry->list());
}

void sweep_once(const SessionHub& hub, foundation::time::Timestamp now) {
    if (!hub.registry) return;
    auto& reg = *hub.registry;
    const auto sessions = reg.list();
    if (sessions.empty()) return;
    const auto snapshot = identity::probe(pids_of(sessions));
    const std::string now_text = foundation::time::to_db_string(now);
    bool changed = false;
    const auto set = [&](const std::string& id, const std::function<void(Session&)>& change) {
        reg.mutate(id, change);
        changed = true;
    };
    for (const auto& s : sessions) {
        // Asked of the registry now instead of read from the copy, because ownership may have
        // changed since list() was taken.
        if (reg.is_owned(s.session_id)) continue;
        // Looks at the state in the copy, so a session marked Exited further down stays for at
        // least one save and announcement before a later sweep can remove it.
        if (is_terminal(s.state)) {
            reg.remove(s.session_id);
            changed = true;
        } else if (s.pid) {
            switch (liveness_for(s, snapshot)) {
                case Liveness::Dead:
                    set(s.session_id, [&](Session& x) {
                        x.state = SessionState::Exited;
                        x.exit = ExitInfo{std::nullopt, "unknown", now_text};
                    });
                    break;
                case Liveness::Recycled:
                    reg.remove(s.session_id);
                    changed = true;
                    break;
                case Liveness::Alive:
                    if (s.state != SessionState::Running) break;
                    if (auto age = whole_seconds_since(s.last_heartbeat, now); age && *age > kHeartbeatSeconds)
                        set(s.session_id, [](Session& x) { x.state = SessionState::Unresponsive; });
                    break;
            }
        } else if (s.state == SessionState::Starting) {
            if (auto age = whole_seconds_since(s.started_at, now); age && *age > kPidGraceSeconds) {
                reg.remove(s.session_id);
                changed = true;
            }
        }
    }
    if (!changed) return;
    persist::save(reg.list());
    emit_changed(hub);
}

std::jthread start(SessionHub hub, std::function<void()> after_reconcile) {
    return std::jthread([hub = std::move(hub), after = std::move(after_reconcile)](std::stop_token stop) {
        ::pthread_setname_np(::pthread_self(), "vo-session-reap");
        reconcile_on_start(hub);
        if (after) after();
        std::mutex m;
        std::condition_variable_any cv;
        while (!stop.stop_requested()) {
            sweep_once(hub);
            std::unique_lock lock(m);
            // The predicate is always false, so a spurious wake-up does not shorten the period,
            // while a stop request ends the wait at once.
            cv.wait_for(lock, stop, kSweepPeriod, [] { return false; });
        }
    });
}

Liveness judge(const Session& session) {
    if (!session.pid) return Liveness::Dead;
    return liveness_for(session, identity::probe({*session.pid}));
}

namespace {

SignalOutcome signal_checked(const Session& session, int signal, bool whole_group) {
    // 0 and 1 are no process of ours, and a value kill() reads as negative
    // names a group.
    if (!session.pid || *session.pid < 2 || *session.pid > static_cast<std::uint32_t>(INT_MAX))
        return {Liveness::Recycled, {}};
    const auto verdict = judge(session);
    if (verdict != Liveness::Alive) return {verdict, {}};
    // A name that says Houdini is all an adopted session has to go by, and
    // root may signal anyone: another user's program is refused as the
    // system would refuse it to that user.
    if (!identity::runs_as_this_user(*session.pid)) return {verdict, std::error_code(EPERM, std::system_category())};
    // The range check above makes the value fit pid_t. For pid 4321 leading its own group, kill()
    // gets -4321 and reaches the whole group; the lower bound of 2 matters here too, as -1 would
    // address every process this user may signal.
    auto pid = static_cast<pid_t>(*session.pid);
    // Only a group the process leads itself: a shared group (an adopted
    // Houdini started from a shell) would take unrelated programs along.
    if (whole_group && ::getpgid(pid) == pid) pid = -pid;
    if (::kill(pid, signal) == 0) return {verdict, {}};
    return {verdict, std::error_code(errno, std::system_category())};
}

}  // namespace

SignalOutcome signal_if_same(const Session& session, int signal) { return signal_checked(session, signal, false); }

SignalOutcome signal_group_if_same(const Session& session, int signal) { return signal_checked(session, signal, true); }

}  // namespace vo::session::reaper
