#pragma once
// Calls into the bridge that runs inside a session's Houdini: JSON-RPC 2.0
// over HTTP on 127.0.0.1 at the port the bridge reported, with the session's
// capability token. Every way a call can fail becomes an AppError with a
// message for the user; the client never changes the session.

#include "foundation/json/fields.hpp"
#include "model/app_error.hpp"
#include "session/registry.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace vo::session::bridge_client {

template <typename T>
using Result = std::expected<T, model::AppError>;

// What Python run inside Houdini gave: its printed output, the value of its
// trailing expression, or the exception it raised (still no failure here).
struct BridgeExec {
    std::string stdout_text;
    std::string stderr_text;
    std::optional<nlohmann::json> result;  // null counts as absent
    std::optional<std::string> error;
    std::optional<std::string> traceback;

    static constexpr std::string_view kTypeName = "BridgeExec";
    static constexpr auto fields() {
        namespace json = foundation::json;
        return std::tuple{
            json::key("stdout", &BridgeExec::stdout_text),
            json::key("stderr", &BridgeExec::stderr_text),
            json::key_left_out_when_empty("result", &BridgeExec::result),
            json::key_left_out_when_empty("error", &BridgeExec::error),
            json::key_left_out_when_empty("traceback", &BridgeExec::traceback),
        };
    }
};

struct Endpoint {
    std::uint16_t port = 0;
    std::string token;
};

// The session's port and token, refused for unknown, ended, restored and
// not-yet-reported sessions before any traffic.
[[nodiscard]] Result<Endpoint> endpoint(const SessionRegistry& registry, const std::string& session_id);

// Sends one request and returns the reply's "result" (null when it has none).
// Null params are sent as an empty object. Waits at most 120 seconds.
[[nodiscard]] Result<nlohmann::json> call(const SessionRegistry& registry, const std::string& session_id,
                                          const std::string& method, const nlohmann::json& params);

// How a reply of this status and JSON body reads.
[[nodiscard]] Result<nlohmann::json> map_response(std::uint16_t status, const nlohmann::json& body);

// Runs `code` through "exec.python".
[[nodiscard]] Result<BridgeExec> exec_python(const SessionRegistry& registry, const std::string& session_id,
                                             const std::string& code);

// The result of "exec.python" read as a BridgeExec ("missing field `stdout`", …).
[[nodiscard]] Result<BridgeExec> read_exec(const nlohmann::json& result);

}  // namespace vo::session::bridge_client
