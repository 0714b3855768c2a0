/*
 * Builds the environment handed to a launched process and follows that process to its end. own
 * fills in the session's record, moves the child into shared ownership and detaches a thread that
 * blocks in wait_for_end; that thread turns the raw wait status into a state with classify and
 * undoes the session's bookkeeping. The record is filled in before the thread starts, so an end is
 * not written ahead of the pid. The hub's registry and holds may each be null, and then their
 * steps are skipped.
 */
#include "session/launcher.hpp"

#include "foundation/log/log.hpp"
#include "foundation/text/utf8.hpp"
#include "session/ipc.hpp"
#include "session/launch_holds.hpp"
#include "session/persist.hpp"
#include "session/watcher_handles.hpp"

#include <pthread.h>

#include <exception>
#include <memory>
#include <optional>
#include <thread>

namespace vo::session::launcher {

namespace {
constexpr std::string_view kTarget = "vostrelle_desktop_lib::session::launcher";
}

EnvList bridge_env(const SessionIds& ids, std::string_view socket_path) {
    return {{"VO_SESSION_ENDPOINT", std::string(socket_path)},
            {"VO_SESSION_ID", ids.session_id},
            {"VO_SESSION_TOKEN", ids.token},
            {"VO_SESSION_NONCE", ids.launch_nonce}};
}

// Without a socket path the list is empty, not partial: a caller gets all four variables or none.
EnvList bridge_env_for_launch(const SessionIds& ids) {
    auto path = ipc::socket_path();
    if (!path) return {};
    return bridge_env(ids, foundation::utf8::from_lossy(path->native()));
}

std::pair<SessionState, ExitInfo> classify(int raw_status, std::string at) {
    // The low seven bits hold the terminating signal, zero for a normal exit, and the next byte
    // holds the exit code. Raw 0x0100 gives code 1 and Crashed; raw 0x0009 is a kill by signal 9
    // and has no code.
    if ((raw_status & 0x7f) == 0) {
        const int code = (raw_status >> 8) & 0xff;
        if (code == 0) return {SessionState::Exited, ExitInfo{0, "clean", std::move(at)}};
        return {SessionState::Crashed, ExitInfo{code, "crash", std::move(at)}};
    }
    return {SessionState::Crashed, ExitInfo{std::nullopt, "killed", std::move(at)}};
}

namespace {

void wait_for_end(const SessionHub& hub, const std::string& session_id, std::uint32_t pid,
                  foundation::process::Child& child, const std::function<void(const std::string&)>& on_end) {
    auto status = child.wait();
    std::pair<SessionState, ExitInfo> end;
    if (status) {
        end = classify(status->raw, now_text());
    } else {
        // With no status to classify, the session is still given an end, so a failed wait does not
        // leave it in a live state.
        foundation::log::warn(kTarget, "Session {}: wait() failed: {}", session_id, status.error().message());
        end = {SessionState::Crashed, ExitInfo{std::nullopt, "unknown", now_text()}};
    }
    if (hub.registry) {
        hub.registry->mutate(session_id, [&](Session& s) {
            s.state = end.first;
            s.exit = end.second;
        });
        hub.registry->clear_owned(session_id);
        // Saved after both changes above, so the list written to disk already has the end in it.
        persist::save(hub.registry->list());
    }
    if (hub.holds) hub.holds->release(session_id);
    watcher_handles::unregister(session_id);
    if (on_end) on_end(session_id);
    emit_changed(hub);
    foundation::log::info(kTarget, "Session {}: process {} ended ({})", session_id, pid, state_log(end.first));
}

}  // namespace

std::expected<void, std::string> own(SessionHub hub, SessionIds ids, std::uint32_t pid, std::string exe_path,
                                     foundation::process::Child& child,
                                     std::function<void(const std::string&)> on_end) {
    // The child stays reachable here until its wait thread runs, so that a
    // thread that cannot start hands it back.
    std::shared_ptr<foundation::process::Child> owned;
    std::string name;
    try {
        owned = std::make_shared<foundation::process::Child>(std::move(child));
        // Filled inside the mutate callback. It stays empty without a registry or without package
        // paths in the record, and then no hold is recorded.
        std::optional<std::vector<std::string>> held;
        if (hub.registry) {
            hub.registry->mutate(ids.session_id, [&](Session& s) {
                s.pid = pid;
                s.exe_path = std::move(exe_path);
                held = s.launch_package_paths;
            });
            hub.registry->mark_owned(ids.session_id);
        }
        // Read while the child is ours and unreaped, so its pid cannot name
        // another process yet; a child already ended holds nothing. Without a
        // record the session holds it while it lives.
        if (hub.holds && held) {
            if (auto key = process_key(pid))
                (void)hub.holds->record(LaunchHold{ids.session_id, *key, std::move(*held)});
        }
        // The system cuts thread names to 15 bytes, so the log keeps the full one.
        name = "vo-session-wait-" + std::to_string(pid);
        // The thread is detached and outlives this call, so it captures by value. owned is copied,
        // not moved, which lets the catch below still reach the child if the thread fails to
        // start.
        std::thread([hub, id = ids.session_id, pid, name, owned, on_end = std::move(on_end)] {
            ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
            wait_for_end(hub, id, pid, *owned, on_end);
        }).detach();
    } catch (const std::exception& e) {
        // A null owned means the allocation failed before the move, so child was never emptied.
        if (owned) child = std::move(*owned);
        foundation::log::warn(kTarget, "Session {}: could not watch process {}: {}", ids.session_id, pid, e.what());
        return std::unexpected(std::string(e.what()));
    }
    foundation::log::debug(kTarget, "Session {}: wait thread {} watches process {}", ids.session_id, name, pid);
    return {};
}

}  // namespace vo::session::launcher
