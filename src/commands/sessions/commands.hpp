#pragma once
// What the UI and the remote control API do with tracked Houdini sessions:
// list, kill, restart, focus and rename them, call into their bridges, and
// recover Houdini's autosaves. The commands keep no state of their own.

#include "model/app_error.hpp"
#include "session/bridge_client.hpp"
#include "session/hub.hpp"
#include "session/recovery.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vo::commands::sessions {

template <typename T>
using Result = std::expected<T, model::AppError>;

// A session with the name of its project, as the sessions view shows it.
struct SessionView {
    session::Session session;
    std::optional<std::string> project_name;
};
// All keys of the session in its own order, then "projectName" (null when
// unknown); the second form has the keys sorted.
[[nodiscard]] nlohmann::ordered_json to_json(const SessionView& view);
void to_json(nlohmann::json& out, const SessionView& view);

// Launches Houdini for a project again: the project id, whether to use the
// developer overrides, the scene to reopen, and how to stop the Houdini it
// replaces. The launch calls `stop` once it has found the project and checked
// what it can know will fail before anything starts (a required package
// variable without a value, no Houdini to start), and goes on only when the
// stop succeeded; a launch refused before that leaves the old Houdini
// running. Registered as managed state by the launch; its result is passed
// through unread.
struct HoudiniRelauncher {
    using Stop = std::function<Result<void>()>;
    std::function<Result<nlohmann::json>(const std::string& project_id, bool use_dev_overrides,
                                         std::optional<std::string> hip_file, const Stop& stop)>
        launch;
};

[[nodiscard]] std::vector<SessionView> sessions_list(const session::SessionRegistry& registry);
[[nodiscard]] Result<void> sessions_kill(session::SessionRegistry& registry, const std::string& session_id);
[[nodiscard]] Result<nlohmann::json> sessions_restart(const HoudiniRelauncher* relauncher,
                                                      const session::SessionRegistry& registry,
                                                      const std::string& session_id,
                                                      std::optional<bool> use_dev_overrides);
// How a session's window is brought forward: System Events scripting on
// macOS, the X desktop's window manager elsewhere.
enum class FocusRoute { SystemEvents, Desktop };
[[nodiscard]] FocusRoute host_focus_route();
[[nodiscard]] Result<void> sessions_focus(const session::SessionRegistry& registry, const std::string& session_id,
                                          FocusRoute route = host_focus_route());
[[nodiscard]] Result<void> sessions_set_name(const session::SessionHub& hub, const std::string& session_id,
                                             const std::optional<std::string>& name);
[[nodiscard]] Result<nlohmann::json> sessions_bridge_call(const session::SessionRegistry& registry,
                                                          const std::string& session_id, const std::string& method,
                                                          const std::optional<nlohmann::json>& params);
[[nodiscard]] Result<session::bridge_client::BridgeExec> sessions_exec_python(const session::SessionRegistry& registry,
                                                                              const std::string& session_id,
                                                                              const std::string& code);
[[nodiscard]] std::vector<session::recovery::RecoveryCandidate> sessions_list_autosaves();
[[nodiscard]] Result<std::string> sessions_recover(const std::string& path);

// The custom name as stored: trimmed, at most 120 characters, none when blank.
[[nodiscard]] std::optional<std::string> normalize_name(const std::optional<std::string>& name);

}  // namespace vo::commands::sessions
