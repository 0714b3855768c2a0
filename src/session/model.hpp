#pragma once
// One tracked Houdini process (a session), how it ended, and the UI event that
// says some session changed. The JSON form here is the one the session file,
// the UI and the remote API share; it never carries the token or `owned`.

#include "foundation/json/json_reader.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vo::session {

enum class SessionState { Starting, Running, Unresponsive, BridgeUnavailable, Exited, Crashed };
enum class SessionSource { Spawned, Adopted };

// "starting", "running", … as JSON writes them.
[[nodiscard]] std::string_view state_json(SessionState s);
// `Starting`, `Running`, … as log lines write them.
[[nodiscard]] std::string_view state_log(SessionState s);
[[nodiscard]] std::string_view source_json(SessionSource s);
[[nodiscard]] bool is_terminal(SessionState s);

struct ExitInfo {
    std::optional<std::int32_t> code;
    std::string kind;  // "clean", "crash", "killed" or "unknown"
    std::string at;
    friend bool operator==(const ExitInfo&, const ExitInfo&) = default;
};

struct Session {
    std::string session_id;
    std::string launch_nonce;
    std::optional<std::uint32_t> pid;
    std::optional<std::string> exe_path;
    std::optional<std::uint16_t> port;
    SessionState state = SessionState::Starting;
    std::optional<std::string> project_id;
    std::optional<std::string> hip_file;
    std::optional<std::string> custom_name;
    std::optional<std::string> activity;
    std::optional<std::string> last_heartbeat;
    SessionSource source = SessionSource::Spawned;
    std::string started_at;
    std::optional<ExitInfo> exit;
    bool use_dev_overrides = false;
    // Never leave the process.
    std::string token;
    bool owned = false;
    // The absolute paths the package files named that the launch gave this
    // session's Houdini, read when it was started: what that Houdini may read
    // for as long as it runs, whatever happens to its project since. None for
    // a session the launch did not start here (adopted, or found again after
    // a restart of the application).
    std::optional<std::vector<std::string>> launch_package_paths;
    friend bool operator==(const Session&, const Session&) = default;
};

// The current UTC time in the sessions' time form ("…T10:00:00.250+00:00").
[[nodiscard]] std::string now_text();

// The record's JSON object, keys in record order; no token, no `owned`.
[[nodiscard]] nlohmann::ordered_json to_json(const Session& s);

// Reads one record; the token is empty and `owned` false whatever the input says.
foundation::json::Result<void> read_json(const foundation::json::Value& v, Session& out);
foundation::json::Result<void> read_json(const foundation::json::Value& v, ExitInfo& out);

// Tells the UI that some session changed; no payload.
struct SessionChangedEvent {
    static constexpr std::string_view kTypeName = "SessionChangedEvent";
    static constexpr std::string_view kName = "session-changed-event";
    void write_json(nlohmann::ordered_json& out) const;
};

}  // namespace vo::session
