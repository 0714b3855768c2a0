// A stand-in for a Houdini GUI process in session tests.
//   fake_houdini exit N      exits with status N
//   fake_houdini sleep       sleeps until killed
//   fake_houdini checkin N   registers on $VO_SESSION_ENDPOINT with its own pid
//                            using $VO_SESSION_ID/$VO_SESSION_TOKEN, then exits N
//   fake_houdini bridge      serves the in-Houdini bridge's JSON-RPC on
//                            127.0.0.1 until killed (see serve_bridge)
//   fake_houdini [-foreground] [scene.hip]
//                            started as a launch starts Houdini (see launched)
// Its own /proc/<pid>/exe is this program, as a real Houdini's would be.

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace {

std::string env_or(const char* name, const std::string& fallback = "") {
    const char* v = std::getenv(name);
    return v != nullptr ? std::string(v) : fallback;
}

// One request on the callback socket; the reply line, or "" when unreachable.
std::string ask_socket(const std::string& endpoint, const std::string& line) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, endpoint.c_str(), sizeof addr.sun_path - 1);
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
        char buf[512];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) reply.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return reply;
}

int register_session(int port) {
    const std::string endpoint = env_or("VO_SESSION_ENDPOINT");
    const std::string id = env_or("VO_SESSION_ID");
    const std::string token = env_or("VO_SESSION_TOKEN");
    if (endpoint.empty() || id.empty() || token.empty() || std::getenv("VO_SESSION_NONCE") == nullptr) return 10;
    nlohmann::json params{{"sessionId", id}, {"token", token}, {"pid", ::getpid()}, {"port", port}};
    const std::string reply = ask_socket(
        endpoint,
        nlohmann::json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "sessions.register"}, {"params", params}}.dump() +
            "\n");
    if (reply.empty()) return 11;
    return reply.find(R"("result":{"ok":true})") == std::string::npos ? 13 : 0;
}

int check_in() { return register_session(4567); }

// The bridge: POST /rpc with X-VO-Session-Token equal to $VO_SESSION_TOKEN.
//   admin.ping          -> {"pong":true}
//   exec.python         -> {"stdout":"ran: <code>\n","stderr":"","result":42};
//                          code beginning "raise" answers error and traceback,
//                          code "bad shape" answers a result without "stdout"
//   test.rpc_error      -> 200 with {"error":{"code":params.code,"message":params.message}}
//   test.status         -> params.status with params.body as the raw body
//   anything else       -> {"echo": {"method":…, "params":…}}
// Every request is appended as one JSON line to $FAKE_BRIDGE_LOG (method,
// params, token); the port goes to $FAKE_BRIDGE_PORT_FILE, and with the
// session variables set the bridge registers on the callback socket. A
// Houdini started outside the application ($FAKE_BRIDGE_CONNECT holding the
// socket path, no session variables) dials in with sessions.connect, serves
// with the token it was given and writes its session id to
// $FAKE_BRIDGE_SESSION_FILE.
int serve_bridge() {
    std::string token = env_or("VO_SESSION_TOKEN");
    const std::string log_path = env_or("FAKE_BRIDGE_LOG");
    std::mutex log_mutex;
    httplib::Server server;
    server.Post("/rpc", [&](const httplib::Request& req, httplib::Response& res) {
        const std::string presented = req.get_header_value("X-VO-Session-Token");
        auto body = nlohmann::json::parse(req.body, nullptr, false);
        if (!log_path.empty()) {
            std::lock_guard lock(log_mutex);
            std::ofstream(log_path, std::ios::app)
                << nlohmann::json{{"method", body.value("method", "")},
                                  {"params", body.is_object() && body.contains("params") ? body["params"] : nullptr},
                                  {"token", presented},
                                  {"request", req.body}}
                       .dump()
                << "\n";
        }
        if (presented != token) {
            res.status = 401;
            res.set_content(R"({"error":"unauthorized"})", "application/json");
            return;
        }
        const std::string method = body.value("method", "");
        const nlohmann::json params = body.value("params", nlohmann::json::object());
        nlohmann::json result;
        if (method == "admin.ping") {
            result = {{"pong", true}};
        } else if (method == "exec.python") {
            const std::string code = params.value("code", "");
            if (code.rfind("raise", 0) == 0)
                result = {{"stdout", ""},
                          {"stderr", ""},
                          {"result", nullptr},
                          {"error", "ValueError: boom"},
                          {"traceback", "Traceback (most recent call last):\nValueError: boom"}};
            else if (code == "bad shape") result = {{"stderr", ""}};
            else result = {{"stdout", "ran: " + code + "\n"}, {"stderr", ""}, {"result", 42}};
        } else if (method == "test.rpc_error") {
            res.set_content(
                nlohmann::json{{"jsonrpc", "2.0"},
                               {"id", 1},
                               {"error", {{"code", params.value("code", 0)}, {"message", params.value("message", "")}}}}
                    .dump(),
                "application/json");
            return;
        } else if (method == "test.status") {
            res.status = params.value("status", 500);
            res.set_content(params.value("body", ""), "text/plain");
            return;
        } else {
            result = {{"echo", {{"method", method}, {"params", params}}}};
        }
        res.set_content(nlohmann::json{{"jsonrpc", "2.0"}, {"id", 1}, {"result", result}}.dump(), "application/json");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) return 20;
    if (const std::string file = env_or("FAKE_BRIDGE_PORT_FILE"); !file.empty()) {
        const std::string tmp = file + ".tmp";
        std::ofstream(tmp) << port;
        std::rename(tmp.c_str(), file.c_str());
    }
    if (std::getenv("VO_SESSION_ENDPOINT") != nullptr)
        if (const int r = register_session(port); r != 0) return r;
    if (const std::string sock = env_or("FAKE_BRIDGE_CONNECT"); !sock.empty()) {
        const auto reply =
            nlohmann::json::parse(ask_socket(sock, nlohmann::json{{"jsonrpc", "2.0"},
                                                                  {"id", 1},
                                                                  {"method", "sessions.connect"},
                                                                  {"params", {{"pid", ::getpid()}, {"port", port}}}}
                                                           .dump() +
                                                       "\n"),
                                  nullptr, false);
        if (!reply.is_object() || !reply.contains("result")) return 14;
        token = reply["result"].value("token", "");
        const std::string file = env_or("FAKE_BRIDGE_SESSION_FILE");
        const std::string tmp = file + ".tmp";
        std::ofstream(tmp) << reply["result"].value("sessionId", "");
        std::rename(tmp.c_str(), file.c_str());
    }
    server.listen_after_bind();
    return 0;
}

extern "C" char** environ;

// Started by a launch, with no argument or a scene: writes "arg: <scene>" and
// every variable of its environment, sorted, as "env: NAME=value" to its
// standard output (the launch log), checks in on the session socket when the
// launch gave it one ("checkin: <result>", written once it has closed that
// socket again) unless $FAKE_HOUDINI_CHECKIN is "no" (a Houdini still
// loading), starts $FAKE_HOUDINI_CHILD (a shell command, such as a program
// owning the session's window) as a child of its own, stays
// $FAKE_HOUDINI_LINGER_MS milliseconds, then exits with
// $FAKE_HOUDINI_EXIT (default 0).
int launched(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) std::printf("arg: %s\n", argv[i]);
    std::vector<std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) vars.emplace_back(*e);
    std::sort(vars.begin(), vars.end());
    for (const auto& v : vars) std::printf("env: %s\n", v.c_str());
    if (std::getenv("VO_SESSION_ENDPOINT") != nullptr && env_or("FAKE_HOUDINI_CHECKIN") != "no")
        std::printf("checkin: %d\n", check_in());
    std::fflush(stdout);
    if (const std::string child = env_or("FAKE_HOUDINI_CHILD"); !child.empty() && ::fork() == 0) {
        ::execl("/bin/sh", "sh", "-c", child.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const long linger = std::atol(env_or("FAKE_HOUDINI_LINGER_MS", "0").c_str());
    if (linger > 0) ::usleep(static_cast<useconds_t>(linger * 1000));
    return std::atoi(env_or("FAKE_HOUDINI_EXIT", "0").c_str());
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode.empty() || mode == "-foreground" || mode.ends_with(".hip")) return launched(argc, argv);
    const int code = argc > 2 ? std::atoi(argv[2]) : 0;
    if (mode == "exit") return code;
    if (mode == "sleep") {
        for (;;) ::pause();
    }
    if (mode == "checkin") {
        const int r = check_in();
        return r != 0 ? r : code;
    }
    if (mode == "bridge") return serve_bridge();
    std::fprintf(stderr, "fake_houdini: unknown mode\n");
    return 2;
}
