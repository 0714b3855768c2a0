#pragma once
// The callback socket ~/.vostrelle/daemon.sock on which the bridge inside
// Houdini checks in: newline-delimited JSON-RPC 2.0, one request and one
// response per connection. Only processes of the same user may talk to it.

#include "session/hub.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace vo::session::ipc {

// What admin.ping answers besides the server name.
struct ServerInfo {
    std::string started_at;  // when the set-up started the server
    std::string version;     // the application's version text
};

// ~/.vostrelle/daemon.sock, or none without a home directory.
[[nodiscard]] std::optional<std::filesystem::path> socket_path();

// Binds the socket and serves it until `stop` is requested (in the application,
// never). Blocks; every failure is logged and ends the server for the run.
void start(SessionHub hub, std::filesystem::path path, ServerInfo info, std::stop_token stop = {});

// Removes the socket file this process bound, for a quit: only while the path
// still holds that very socket, never one another program bound there since.
void remove_bound_socket();

// Answers one parsed request and says whether the session file should be
// saved and the UI told; exposed for the connection handler and tests.
struct Outcome {
    nlohmann::json response;
    bool save = false;
    bool emit = false;
};
[[nodiscard]] Outcome dispatch(SessionRegistry* registry, const ServerInfo& info, const nlohmann::json& request);

// The response (compact JSON, keys sorted, with a line feed) for one request
// line, applying its effect and its save and event.
[[nodiscard]] std::string handle_line(const SessionHub& hub, const ServerInfo& info, std::string_view line);

}  // namespace vo::session::ipc
