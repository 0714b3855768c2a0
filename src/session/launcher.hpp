#pragma once
// The hand-off between the launch and the session core: the environment that
// tells a spawned Houdini's bridge where and who it is, and the ownership of
// the child, whose end a dedicated wait thread records.

#include "foundation/process/child_process.hpp"
#include "session/hub.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vo::session::launcher {

using EnvList = std::vector<std::pair<std::string, std::string>>;

// VO_SESSION_ENDPOINT, VO_SESSION_ID, VO_SESSION_TOKEN, VO_SESSION_NONCE, in that order.
[[nodiscard]] EnvList bridge_env(const SessionIds& ids, std::string_view socket_path);

// bridge_env with the socket path as text (invalid UTF-8 replaced by U+FFFD),
// or nothing when the home directory cannot be resolved. Set these last on
// the Houdini command so they win over the project's environment.
[[nodiscard]] EnvList bridge_env_for_launch(const SessionIds& ids);

// How a raw wait status ends a session: state and exit record at `at`.
[[nodiscard]] std::pair<SessionState, ExitInfo> classify(int raw_status, std::string at);

// Records the child's pid and executable in the session, marks it owned,
// keeps what the session's launch holds in the hub's launch holds (keyed by
// the child's process) and starts the wait thread "vo-session-wait-<pid>",
// which records the end, saves the session file, drops that hold, stops the
// session's watchers (and waits for them), runs `on_end`, then tells the UI.
// Takes `child` and returns at once. When nothing can wait for it (the wait
// thread cannot start), `child` is left with the caller, and why: the session
// then has no one to see its end, and the caller ends both. Never throws.
[[nodiscard]] std::expected<void, std::string> own(SessionHub hub, SessionIds ids, std::uint32_t pid,
                                                   std::string exe_path, foundation::process::Child& child,
                                                   std::function<void(const std::string& session_id)> on_end = {});

}  // namespace vo::session::launcher
