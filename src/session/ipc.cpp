/*
 * Turns a line of JSON-RPC read from a Unix socket into a change of the session registry and a
 * line of response. `start` binds the socket and hands it to the line server, whose requests pass
 * through `answer` and `handle_line` to `dispatch`. `dispatch` works on the registry and returns
 * flags rather than saving or notifying itself; `handle_line` acts on them before the response
 * goes back. A peer without a session must call `sessions.connect` first, because the other
 * session methods need the id and token it returns. The socket's identity is kept process-wide, so
 * that `remove_bound_socket` can later tell its own file from a newer one.
 */
#include "session/ipc.hpp"

#include "foundation/io/app_dirs.hpp"
#include "foundation/io/unique_fd.hpp"
#include "foundation/json/json_reader.hpp"
#include "foundation/json/json_text.hpp"
#include "foundation/log/log.hpp"
#include "foundation/net/line_server.hpp"
#include "foundation/text/trim.hpp"
#include "foundation/text/utf8.hpp"
#include "session/identity.hpp"
#include "session/persist.hpp"

#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <mutex>

namespace vo::session::ipc {

namespace {

constexpr std::string_view kTarget = "vostrelle_desktop_lib::session::ipc";
// Bytes in one request line, 1 MiB; the line server gets it as its `max_line`.
constexpr std::size_t kMaxRequest = 1'048'576;
constexpr std::size_t kMaxAdopted = 64;
// A bridge writes its one line at once and reads the answer: a connection that
// has not been answered this long after it was accepted is closed, however
// its peer spaces its bytes, so silent or trickling peers cannot hold it.
constexpr std::chrono::seconds kRequestDeadline{10};
// Connections held at once; beyond it the one that has waited longest for its
// line is closed to make room, so idle peers cannot crowd out a check-in.
constexpr std::size_t kMaxConnections = 128;

using nlohmann::json;

// In these brace lists nlohmann makes an object when each element is a pair starting with a
// string, so `{{"ok", true}}` becomes `{"ok": true}`. An element of another shape would turn the
// whole list into an array.
json ok(const json& id, json result) { return json{{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}}; }

json err(const json& id, int code, std::string message) {
    return json{{"error", {{"code", code}, {"message", std::move(message)}}}, {"id", id}, {"jsonrpc", "2.0"}};
}

std::optional<std::string> string_param(const json& params, const char* key) {
    if (!params.is_object()) return std::nullopt;
    auto it = params.find(key);
    if (it == params.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// A non-negative JSON integer that fits `T`; anything else counts as absent,
// so a value out of range is never silently cut to its low bits.
template <typename T>
std::optional<T> uint_param(const json& params, const char* key) {
    if (!params.is_object()) return std::nullopt;
    auto it = params.find(key);
    if (it == params.end() || !it->is_number_unsigned()) return std::nullopt;
    const auto v = it->get<std::uint64_t>();
    // For a 16-bit port, 70000 is above 65535 and gives none, where a bare cast would have made it
    // 4464. Zero passes.
    if (v > std::numeric_limits<T>::max()) return std::nullopt;
    return static_cast<T>(v);
}

// A process id that may be signalled later: 2..INT_MAX. Anything else (0 and
// 1, or a value kill() would read as negative, a group) counts as absent.
std::optional<std::uint32_t> pid_param(const json& params) {
    const auto pid = uint_param<std::uint32_t>(params, "pid");
    // The upper bound matters because `uint_param` lets through all 32 bits: 4294967295 fits
    // there, but as an int it is -1, which `kill` takes as every process it may signal.
    if (!pid || *pid < 2 || *pid > static_cast<std::uint32_t>(std::numeric_limits<int>::max())) return std::nullopt;
    return pid;
}

// The methods whose success must reach the session file. A new method that changes a session has
// to be listed here, or `done` reports nothing to save and the change stays in memory.
bool is_state_changing(std::string_view m) {
    return m == "sessions.connect" || m == "sessions.register" || m == "sessions.heartbeat" ||
           m == "sessions.set_hip_file" || m == "sessions.set_activity" || m == "sessions.notify_rpc_ready";
}

// Creates a session for a process that has none yet, so it runs before the credential check in
// `dispatch`. Absent or unusable parameters don't refuse the call; the matching fields are just
// left empty.
json connect(SessionRegistry& reg, const json& id, const json& params) {
    std::size_t adopted = 0;
    for (const auto& s : reg.list())
        if (s.source == SessionSource::Adopted) ++adopted;
    // Adopted sessions count whatever their state, as long as the registry lists them: with 64
    // listed, the next connect is refused before anything is created.
    if (adopted >= kMaxAdopted) return err(id, -32602, "too many adopted sessions");

    const auto pid = pid_param(params);
    const auto port = uint_param<std::uint16_t>(params, "port");
    const auto hip = string_param(params, "hipFile");
    auto ids = reg.create_starting(string_param(params, "projectId"), SessionSource::Adopted);
    // The session is created as starting, then filled in and moved to Running in one mutation.
    reg.mutate(ids.session_id, [&](Session& s) {
        s.pid = pid;
        s.port = port;
        s.hip_file = hip;
        s.state = SessionState::Running;
        s.last_heartbeat = now_text();
    });
    if (pid) {
        // Needs the new session's id, so it comes after the creation. When an older session had
        // this pid, the new one inherits its project only if the caller named none, but always
        // takes over its dev-overrides choice.
        if (auto older = reg.supersede_pid(*pid, ids.session_id)) {
            reg.mutate(ids.session_id, [&](Session& s) {
                if (!s.project_id) s.project_id = older->project_id;
                s.use_dev_overrides = older->use_dev_overrides;
            });
        }
    }
    // The caller must keep the id and token: later session calls are refused without both.
    return ok(id, {{"launchNonce", ids.launch_nonce}, {"sessionId", ids.session_id}, {"token", ids.token}});
}

}  // namespace

std::optional<std::filesystem::path> socket_path() {
    auto dir = foundation::paths::vostrelle_dir();
    if (!dir) return std::nullopt;
    return *dir / "daemon.sock";
}

// The checks run in a fixed order: request shape, ping, registry, connect, credentials, then the
// remaining methods. Ping therefore answers even with a null registry, and an unknown method sent
// without a `sessionId` is told that the id is missing, not that the method is unknown.
Outcome dispatch(SessionRegistry* registry, const ServerInfo& info, const json& request) {
    // Taken before validation so that error responses can echo the id; null stands in when there
    // is none or the request is no object.
    const json id = request.is_object() && request.contains("id") ? request["id"] : json(nullptr);
    const json params = request.is_object() && request.contains("params") ? request["params"] : json(nullptr);
    if (!request.is_object() || !request.contains("method") || !request["method"].is_string())
        return {err(id, -32700, "missing method")};
    const std::string method = request["method"].get<std::string>();

    if (method == "admin.ping")
        return {ok(id, {{"server", "vostrelle-desktop"}, {"startedAt", info.started_at}, {"version", info.version}})};
    if (!registry) return {err(id, -32601, "unknown method: " + method)};
    auto& reg = *registry;
    // Derives both flags from the method and the response: a refused connect sets neither, a
    // heartbeat is saved without telling the UI, and other successful changes do both. `changed`
    // is computed before the response is moved away.
    const auto done = [&](json response) {
        const bool changed = is_state_changing(method) && !response.contains("error");
        return Outcome{std::move(response), changed, changed && method != "sessions.heartbeat"};
    };
    if (method == "sessions.connect") return done(connect(reg, id, params));

    const auto session_id = string_param(params, "sessionId");
    if (!session_id) return {err(id, -32602, "missing sessionId")};
    const auto token = string_param(params, "token");
    if (!token) return {err(id, -32602, "missing token")};
    if (!reg.authorize(*session_id, *token)) return {err(id, -32001, "unauthorized")};

    const json okay = ok(id, {{"ok", true}});
    if (method == "sessions.register") {
        const auto pid = pid_param(params);
        const auto port = uint_param<std::uint16_t>(params, "port");
        const auto hip = string_param(params, "hipFile");
        // A launched Houdini reports its own pid once it runs: what it runs
        // then (behind its wrapper, through the install's links) is what its
        // identity is checked against from now on, also once the spawned
        // path has gone.
        std::optional<std::string> program;
        // Only a session with a recorded executable path is looked up again. If the lookup yields
        // nothing, `program` stays empty and the old path is kept.
        if (pid && identity::host_exe_rule() == identity::ExeRule::SameInstall) {
            if (auto current = reg.get(*session_id); current && current->exe_path)
                program = identity::install_program(*current->exe_path, *pid);
        }
        // Only parameters that were sent overwrite their fields, so registering again without a
        // port keeps the known one.
        reg.mutate(*session_id, [&](Session& s) {
            if (pid) s.pid = pid;
            if (program) s.exe_path = program;
            if (port) s.port = port;
            if (hip) s.hip_file = hip;
            s.state = SessionState::Running;
            s.last_heartbeat = now_text();
        });
        return done(okay);
    }
    if (method == "sessions.heartbeat") {
        reg.mutate(*session_id, [&](Session& s) {
            s.last_heartbeat = now_text();
            // A heartbeat revives only an Unresponsive session; one in another state, such as
            // starting, stays there.
            if (s.state == SessionState::Unresponsive) s.state = SessionState::Running;
        });
        return done(okay);
    }
    if (method == "sessions.set_hip_file") {
        const auto hip = string_param(params, "hipFile");
        // Unlike register, this assigns even when the parameter is absent or no string, which
        // clears the stored file. `sessions.set_activity` does the same with the activity.
        reg.mutate(*session_id, [&](Session& s) { s.hip_file = hip; });
        return done(okay);
    }
    if (method == "sessions.set_activity") {
        const auto activity = string_param(params, "activity");
        reg.mutate(*session_id, [&](Session& s) { s.activity = activity; });
        return done(okay);
    }
    if (method == "sessions.notify_rpc_ready") {
        const auto port = uint_param<std::uint16_t>(params, "port");
        // Refused before the mutation, so a call without a usable port leaves state and heartbeat
        // untouched.
        if (!port) return {err(id, -32602, "missing port")};
        reg.mutate(*session_id, [&](Session& s) {
            s.port = port;
            s.state = SessionState::Running;
            s.last_heartbeat = now_text();
        });
        return done(okay);
    }
    return {err(id, -32601, "unknown method: " + method)};
}

std::string handle_line(const SessionHub& hub, const ServerInfo& info, std::string_view line) {
    Outcome out;
    auto parsed = foundation::json::parse(foundation::text::trim_unicode(line));
    if (!parsed) {
        // The id cannot be read from text that does not parse, so the response carries null.
        out.response = err(nullptr, -32700, "invalid JSON: " + parsed.error().to_string());
    } else {
        out = dispatch(hub.registry.get(), info, foundation::json::to_nlohmann(*parsed));
    }
    // Saving comes before the event and the reply, so the save has been attempted by the time the
    // peer reads its answer.
    if (out.save && hub.registry) persist::save(hub.registry->list());
    if (out.emit) emit_changed(hub);
    return foundation::json::to_text(out.response) + "\n";
}

namespace {

void warn_unavailable(const std::filesystem::path& path, std::string_view error) {
    foundation::log::warn(kTarget, "Session IPC: callback channel unavailable ({}): {}", path.string(), error);
}

// The reply to one request line; an empty or invalid one gets none.
foundation::net::LineReply answer(const SessionHub& hub, const ServerInfo& info, foundation::net::LineRequest request) {
    if (request.text.empty()) return {};
    if (!foundation::utf8::is_valid(request.text)) {
        foundation::log::debug(kTarget, "Session IPC: connection error: stream did not contain valid UTF-8");
        return {};
    }
    return {handle_line(hub, info, request.text), {}};
}

// The socket file this process bound: its path and identity on disk.
struct BoundSocket {
    // Guards the other fields, as the binding and the removal may run on different threads. An
    // empty path means there is nothing to remove.
    std::mutex mutex;
    std::filesystem::path path;
    dev_t device = 0;
    ino_t inode = 0;
};

BoundSocket& bound_socket() {
    static BoundSocket bound;
    return bound;
}

bool fill_address(const std::filesystem::path& path, sockaddr_un& addr) {
    addr = {};
    addr.sun_family = AF_UNIX;
    const std::string& p = path.native();
    // The terminating NUL must fit as well: with a 108-byte `sun_path`, 107 characters are the
    // longest path accepted.
    if (p.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
    return true;
}

}  // namespace

void start(SessionHub hub, std::filesystem::path path, ServerInfo info, std::stop_token stop) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return warn_unavailable(path, ec.message());
    ::chmod(path.parent_path().c_str(), 0700);

    sockaddr_un addr{};
    if (!fill_address(path, addr)) return warn_unavailable(path, std::strerror(ENAMETOOLONG));
    {
        foundation::UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        // A socket file outlives its process, so its presence proves nothing; a connection that
        // succeeds shows that someone is listening. Otherwise the name is treated as stale and
        // unlinked, since `bind` fails on an existing one.
        if (probe.get() >= 0 && ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
            foundation::log::warn(kTarget, "Session IPC: another manager already owns {}; this instance will not bind",
                                  path.string());
            return;
        }
    }
    ::unlink(path.c_str());
    foundation::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (listener.get() < 0) return warn_unavailable(path, std::strerror(errno));
    // The 0700 folder keeps other users out until the socket itself is 0600;
    // the umask is process-wide (other threads create files meanwhile), so it
    // is left alone.
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        return warn_unavailable(path, std::strerror(errno));
    // Must come before `listen`: until then connections are refused, so none is accepted under the
    // wider mode.
    if (::chmod(path.c_str(), 0600) != 0) return warn_unavailable(path, std::strerror(errno));
    if (::listen(listener.get(), 64) != 0) return warn_unavailable(path, std::strerror(errno));
    // Records which file the bind created. If this fails, the path stays empty and the later
    // removal does nothing.
    if (struct stat st{}; ::lstat(path.c_str(), &st) == 0) {
        auto& bound = bound_socket();
        std::lock_guard lock(bound.mutex);
        bound.path = path;
        bound.device = st.st_dev;
        bound.inode = st.st_ino;
    }
    foundation::log::info(kTarget, "Session IPC listening on {}", path.string());
    foundation::net::LineServerOptions options;
    options.deadline = kRequestDeadline;
    options.max_line = kMaxRequest;
    options.max_connections = kMaxConnections;
    options.log_target = kTarget;
    // The first handler borrows `hub` and `info` from this frame, which lasts until `serve_lines`
    // returns.
    const foundation::net::LineHandlers handlers{
        [&](foundation::net::LineRequest request) { return answer(hub, info, std::move(request)); },
        [](uid_t) { foundation::log::warn(kTarget, "Session IPC: refused a peer of another user"); }};
    foundation::net::serve_lines(listener.get(), options, handlers, stop);
}

void remove_bound_socket() {
    auto& bound = bound_socket();
    std::lock_guard lock(bound.mutex);
    if (bound.path.empty()) return;
    struct stat st {};
    // Device and inode are compared because the path alone is not enough: another instance may
    // have unlinked this file and bound its own under the same name.
    if (::lstat(bound.path.c_str(), &st) == 0 && st.st_dev == bound.device && st.st_ino == bound.inode)
        ::unlink(bound.path.c_str());
    // Makes a second call a no-op.
    bound.path.clear();
}

}  // namespace vo::session::ipc
