#include "commands/sessions/commands.hpp"

#include "db/project_target.hpp"
#include "foundation/log/log.hpp"
#include "foundation/process/run_process.hpp"
#include "foundation/text/trim.hpp"
#include "foundation/text/utf8.hpp"
#include "model/host_platform.hpp"
#include "session/persist.hpp"
#include "session/reaper.hpp"
#include "session/window_focus.hpp"

#include <fmt/format.h>

#include <signal.h>

namespace vo::commands::sessions {

namespace {

using model::AppError;
using model::ErrorCode;
using session::SessionRegistry;

constexpr std::string_view kTarget = "vostrelle_desktop_lib::commands::sessions";
constexpr std::size_t kNameLimit = 120;
// osascript normally answers at once; one that hangs must not hold the IPC thread for good.
constexpr auto kFocusLimit = std::chrono::seconds(30);

std::unexpected<AppError> fail(ErrorCode code, std::string message) {
    return std::unexpected(AppError(code, std::move(message)));
}
std::unexpected<AppError> unknown_session() { return fail(ErrorCode::ValidationError, "Unknown session"); }

std::optional<std::string> project_name_of(db::Connection* conn, const std::optional<std::string>& project_id) {
    if (conn == nullptr || !project_id) return std::nullopt;
    auto target = db::project_target::resolve_project_target(*conn, *project_id);
    if (!target) return std::nullopt;
    return std::visit([](const auto& p) { return p.name; }, *target);
}

}  // namespace

std::optional<std::string> normalize_name(const std::optional<std::string>& name) {
    if (!name) return std::nullopt;
    const std::string text = foundation::utf8::from_lossy(*name);
    const std::string_view trimmed = foundation::text::trim_unicode(text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(foundation::utf8::first_chars(trimmed, kNameLimit));
}

nlohmann::ordered_json to_json(const SessionView& view) {
    nlohmann::ordered_json out = session::to_json(view.session);
    out["projectName"] =
        view.project_name ? nlohmann::ordered_json(*view.project_name) : nlohmann::ordered_json(nullptr);
    return out;
}

void to_json(nlohmann::json& out, const SessionView& view) { out = nlohmann::json(to_json(view)); }

std::vector<SessionView> sessions_list(const SessionRegistry& registry) {
    const auto sessions = registry.list();
    auto conn = db::open_connection();
    db::Connection* c = conn ? &*conn : nullptr;
    std::vector<SessionView> views;
    views.reserve(sessions.size());
    for (const auto& s : sessions) views.push_back(SessionView{s, project_name_of(c, s.project_id)});
    return views;
}

namespace {

// Stops the session's Houdini, or finds it already gone. A process that has
// ended, or whose pid has passed to another program since the session last
// heard from its Houdini, is never signalled: the session's Houdini is
// already gone. Only a Houdini that is still the session's and cannot be
// signalled leaves the session not stopped.
Result<void> stop_houdini(const session::Session& session, bool log_outcome) {
    const auto pid = *session.pid;
    const auto outcome = session::reaper::signal_group_if_same(session, SIGKILL);
    if (outcome.sent()) {
        if (log_outcome)
            foundation::log::info(kTarget, "Session {}: kill signalled to pid {}", session.session_id, pid);
        return {};
    }
    if (outcome.verdict != session::reaper::Liveness::Alive ||
        session::reaper::judge(session) != session::reaper::Liveness::Alive) {
        if (log_outcome) {
            if (outcome.verdict == session::reaper::Liveness::Recycled)
                foundation::log::info(
                    kTarget, "Session {}: pid {} already gone (the pid now runs another program, which is left alone)",
                    session.session_id, pid);
            else foundation::log::info(kTarget, "Session {}: pid {} already gone", session.session_id, pid);
        }
        return {};
    }
    foundation::log::warn(kTarget, "Session {}: pid {} could not be signalled: {}", session.session_id, pid,
                          outcome.error.message());
    return fail(ErrorCode::InternalError,
                fmt::format("Session could not be stopped: process {}: {}", pid, outcome.error.message()));
}

}  // namespace

Result<void> sessions_kill(SessionRegistry& registry, const std::string& session_id) {
    const auto session = registry.get(session_id);
    if (!session) return unknown_session();
    if (!session->pid) {
        (void)registry.remove(session_id);
        return {};
    }
    return stop_houdini(*session, true);
}

Result<nlohmann::json> sessions_restart(const HoudiniRelauncher* relauncher, const SessionRegistry& registry,
                                        const std::string& session_id, std::optional<bool> use_dev_overrides) {
    const auto session = registry.get(session_id);
    if (!session) return unknown_session();
    if (!session->project_id) return fail(ErrorCode::ValidationError, "Session has no project to restart");
    // Checked before anything is signalled, so a restart that cannot launch
    // never leaves the user with a killed Houdini and nothing in its place.
    if (relauncher == nullptr || !relauncher->launch)
        return fail(ErrorCode::InternalError, "Launching Houdini is not available");
    const bool dev = use_dev_overrides.value_or(session->use_dev_overrides);
    // The launch stops the old Houdini only once it knows it can start
    // another. A Houdini that is gone, or whose pid another program now
    // holds, is simply launched anew; one that is still running and could not
    // be stopped is never joined by a second one.
    return relauncher->launch(*session->project_id, dev, session->hip_file, [&session]() -> Result<void> {
        if (!session->pid) return {};
        return stop_houdini(*session, false);
    });
}

FocusRoute host_focus_route() {
    return model::host_platform() == model::project::Platform::Macos ? FocusRoute::SystemEvents : FocusRoute::Desktop;
}

Result<void> sessions_focus(const SessionRegistry& registry, const std::string& session_id, FocusRoute route) {
    const auto session = registry.get(session_id);
    if (!session) return unknown_session();
    if (!session->pid) return fail(ErrorCode::ValidationError, "Session has no process to focus yet");
    if (route == FocusRoute::Desktop) {
        // Windows are found through the process's whole tree: one whose pid
        // now belongs to another program (or is init's) would take in other
        // programs' windows.
        if (*session->pid < 2 || session::reaper::judge(*session) != session::reaper::Liveness::Alive)
            return fail(ErrorCode::InternalError, "Could not focus window: the session's Houdini is no longer running");
        return session::window_focus::focus_process_window(*session->pid);
    }
    namespace process = foundation::process;
    process::Command cmd{
        .program = "osascript",
        .args = {"-e", fmt::format("tell application \"System Events\" to set frontmost of (first process whose "
                                   "unix id is {}) to true",
                                   *session->pid)}};
    auto r = process::run(std::move(cmd), {.time_limit = kFocusLimit});
    if (!r) return fail(ErrorCode::InternalError, fmt::format("osascript failed: {}", r.error().message()));
    if (!r->status.success() || r->timed_out) {
        const std::string err = foundation::utf8::from_lossy(r->err);
        return fail(ErrorCode::InternalError,
                    fmt::format("Could not focus window: {}", foundation::text::trim_unicode(err)));
    }
    return {};
}

Result<void> sessions_set_name(const session::SessionHub& hub, const std::string& session_id,
                               const std::optional<std::string>& name) {
    if (!hub.registry) return unknown_session();
    auto custom = normalize_name(name);
    {
        auto guard = hub.registry->write();
        const auto it = guard.map.find(session_id);
        if (it == guard.map.end()) return unknown_session();
        it->second.custom_name = std::move(custom);
    }
    session::persist::save(hub.registry->list());
    session::emit_changed(hub);
    return {};
}

Result<nlohmann::json> sessions_bridge_call(const SessionRegistry& registry, const std::string& session_id,
                                            const std::string& method, const std::optional<nlohmann::json>& params) {
    return session::bridge_client::call(registry, session_id, method, params.value_or(nlohmann::json(nullptr)));
}

Result<session::bridge_client::BridgeExec> sessions_exec_python(const SessionRegistry& registry,
                                                                const std::string& session_id,
                                                                const std::string& code) {
    return session::bridge_client::exec_python(registry, session_id, code);
}

std::vector<session::recovery::RecoveryCandidate> sessions_list_autosaves() { return session::recovery::scan(); }

Result<std::string> sessions_recover(const std::string& path) { return session::recovery::recover_copy(path); }

}  // namespace vo::commands::sessions
