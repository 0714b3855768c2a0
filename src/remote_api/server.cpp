// The HTTP side of the remote control API: binding, the serving task, the
// request guard, the four routes and the error responses.

#include "commands/settings/settings_store.hpp"
#include "foundation/log/log.hpp"
#include "foundation/process/task_runtime.hpp"
#include "remote_api/control.hpp"
#include "remote_api/command_table.hpp"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace vo::remote_api {

namespace log = vo::foundation::log;
namespace json = vo::foundation::json;
using dispatch::Json;
using foundation::AppError;
using foundation::ErrorCode;

namespace {

constexpr std::string_view kTarget = "vostrelle_desktop_lib::remote_api";
constexpr std::string_view kServerTarget = "vostrelle_desktop_lib::remote_api::server";
constexpr const char* kListenAddress = "127.0.0.1";
constexpr std::size_t kBodyLimit = 4 * 1024 * 1024;
constexpr const char* kJsonType = "application/json";
constexpr std::string_view kHealthPath = "/v1/health";

constexpr std::string_view kMissingToken =
    "missing bearer token: pass --token / --token-file, or set VOSTRELLE_REMOTE_TOKEN (copy it from Settings → "
    "General → Remote Control API)";
constexpr std::string_view kRejectedToken =
    "bearer token rejected: it does not match this app's current Remote Control API token. You are not signed "
    "out — signing in again will not help. If your client cached the token at startup, restart the client; "
    "otherwise re-copy the token from Settings → General → Remote Control API";

std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

void send_json(httplib::Response& res, int status, const Json& body) {
    res.status = status;
    res.set_content(dump(body), kJsonType);
}

void send_text(httplib::Response& res, int status, std::string text) {
    res.status = status;
    res.set_content(std::move(text), "text/plain; charset=utf-8");
}

// ---- Raw request heads -----------------------------------------------------------
//
// The HTTP library trims white space from the end of header values. The guard
// compares the bearer token exactly as sent (a token with a trailing blank is
// not the token), so each connection records its request head as received.

// The head of the request being served on this thread, as received.
thread_local const std::string* t_raw_head = nullptr;

// A socket stream for one request that keeps the bytes of the request head.
class RecordingStream final : public httplib::Stream {
public:
    RecordingStream(socket_t sock, int read_timeout_ms, int write_timeout_ms)
        : sock_(sock), read_timeout_ms_(read_timeout_ms), write_timeout_ms_(write_timeout_ms) {}

    bool is_readable() const override { return wait(POLLIN, read_timeout_ms_); }
    bool is_writable() const override { return wait(POLLOUT, write_timeout_ms_); }

    ssize_t read(char* ptr, size_t size) override {
        if (!is_readable()) return -1;
        ssize_t n;
        do n = ::recv(sock_, ptr, size, 0);
        while (n < 0 && errno == EINTR);
        if (n > 0 && !head_done_) {
            head_.append(ptr, static_cast<std::size_t>(n));
            if (auto end = head_.find("\r\n\r\n"); end != std::string::npos) {
                head_.resize(end + 2);
                head_done_ = true;
            } else if (head_.size() > kMaxHead) {
                head_done_ = true;
            }
        }
        return n;
    }
    ssize_t write(const char* ptr, size_t size) override {
        if (!is_writable()) return -1;
        ssize_t n;
        do n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
        while (n < 0 && errno == EINTR);
        return n;
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override { address(::getpeername, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { address(::getsockname, ip, port); }
    socket_t socket() const override { return sock_; }

    const std::string& head() const { return head_; }

private:
    static constexpr std::size_t kMaxHead = 64 * 1024;

    bool wait(short events, int timeout_ms) const {
        pollfd p{sock_, events, 0};
        int r;
        do r = ::poll(&p, 1, timeout_ms);
        while (r < 0 && errno == EINTR);
        return r > 0 && (p.revents & (events | POLLHUP | POLLERR)) != 0;
    }
    template <typename F>
    void address(F query, std::string& ip, int& port) const {
        sockaddr_storage a{};
        socklen_t len = sizeof a;
        if (query(sock_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return;
        char text[INET6_ADDRSTRLEN] = {};
        if (a.ss_family == AF_INET) {
            auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
            ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
            port = ntohs(v4->sin_port);
        } else if (a.ss_family == AF_INET6) {
            auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
            ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
            port = ntohs(v6->sin6_port);
        }
        ip = text;
    }

    socket_t sock_;
    int read_timeout_ms_;
    int write_timeout_ms_;
    std::string head_;
    bool head_done_ = false;
};

// Serves one request per connection through a RecordingStream.
class RecordingServer final : public httplib::Server {
private:
    bool process_and_close_socket(socket_t sock) override {
        RecordingStream stream(sock, 5000, 5000);
        bool closed = false;
        t_raw_head = &stream.head();
        const bool ok = process_request(stream, true, closed, nullptr);
        t_raw_head = nullptr;
        ::shutdown(sock, SHUT_RDWR);
        ::close(sock);
        return ok;
    }
};

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// The first value of header `name` in the recorded head, without the blanks
// that follow the colon but with everything up to the line's end.
std::optional<std::string> raw_header(std::string_view name) {
    if (t_raw_head == nullptr) return std::nullopt;
    std::string_view head = *t_raw_head;
    auto eol = head.find('\n');
    if (eol == std::string_view::npos) return std::nullopt;
    head.remove_prefix(eol + 1);  // the request line
    while (!head.empty()) {
        eol = head.find('\n');
        std::string_view line = head.substr(0, eol);
        head.remove_prefix(eol == std::string_view::npos ? head.size() : eol + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        auto colon = line.find(':');
        if (colon == std::string_view::npos || !ascii_iequals(line.substr(0, colon), name)) continue;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        return std::string(value);
    }
    return std::nullopt;
}

// ---- Request guard -------------------------------------------------------------

void deny(httplib::Response& res, int status, std::string_view message) {
    log::warn(kServerTarget, "Remote API: rejected request ({})", message);
    send_json(res, status, Json{{"error", {{"message", message}}}});
}

bool is_loopback_peer(const std::string& address) {
    in_addr v4{};
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

bool readable(std::string_view value) {
    for (unsigned char c : value)
        if (c != '\t' && (c < 32 || c > 126)) return false;
    return true;
}

// The first value of a header when it is present and readable.
std::optional<std::string> header(const httplib::Request& req, const char* name) {
    if (!req.has_header(name)) return std::nullopt;
    std::string value = req.get_header_value(name);
    if (!readable(value)) return std::nullopt;
    return value;
}

bool is_loopback_host(std::string_view host) {
    if (auto colon = host.rfind(':'); colon != std::string_view::npos) host = host.substr(0, colon);
    return host == "127.0.0.1" || host == "localhost" || host == "::1" || host == "[::1]";
}

// Constant time over the current token's length: the time never tells where
// the first difference lies.
bool tokens_match(std::string_view presented, std::string_view current) {
    unsigned diff = static_cast<unsigned>(presented.size() ^ current.size()) != 0 ? 1u : 0u;
    for (std::size_t i = 0; i < current.size(); ++i) {
        unsigned char p = i < presented.size() ? static_cast<unsigned char>(presented[i]) : 0;
        diff |= static_cast<unsigned>(p ^ static_cast<unsigned char>(current[i]));
    }
    return diff == 0;
}

// True when the request may go on; otherwise `res` holds the refusal.
bool guard(const httplib::Request& req, httplib::Response& res) {
    if (!is_loopback_peer(req.remote_addr)) {
        deny(res, 403, "non-loopback peer");
        return false;
    }
    auto host = header(req, "Host");
    if (!host || !is_loopback_host(*host)) {
        deny(res, 403, "non-loopback Host header");
        return false;
    }
    // Any Origin, whatever its value, means a web page sent the request.
    if (req.has_header("Origin")) {
        deny(res, 403, "browser Origin not allowed");
        return false;
    }
    if (req.path == kHealthPath) return true;

    std::optional<std::string> presented;
    auto auth = header(req, "Authorization");
    // The value as sent, trailing blanks included, when the head was recorded.
    if (auth) {
        if (auto raw = raw_header("Authorization"); raw && readable(*raw)) auth = std::move(raw);
    }
    if (auth && auth->starts_with("Bearer "))
        presented = auth->substr(7);
    // Read on every request so a regenerated token applies at once.
    auto current = commands::settings::remote_api_token();
    if (!current) {
        log::error(kServerTarget, "Remote API: could not read token: {}", current.error().message);
        deny(res, 500, "token unavailable");
        return false;
    }
    if (!presented || presented->empty()) {
        deny(res, 401, kMissingToken);
        return false;
    }
    if (!tokens_match(*presented, *current)) {
        deny(res, 401, kRejectedToken);
        return false;
    }
    return true;
}

// ---- Routes --------------------------------------------------------------------

int status_for(const AppError& error) {
    if (error.status && *error.status >= 100 && *error.status <= 999) return *error.status;
    switch (error.code) {
        case ErrorCode::Unauthorized: return 401;
        case ErrorCode::ValidationError: return 400;
        case ErrorCode::RateLimited: return 429;
        case ErrorCode::PayloadTooLarge: return 413;
        default: return 500;
    }
}

void send_error(httplib::Response& res, const AppError& error) {
    send_json(res, status_for(error), Json{{"error", foundation::to_json(error)}});
}

bool is_json_type(std::string type) {
    if (auto semi = type.find(';'); semi != std::string::npos) type.resize(semi);
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.pop_back();
    while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.erase(0, 1);
    for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!type.starts_with("application/")) return false;
    std::string_view subtype = std::string_view(type).substr(12);
    return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

struct InvokeBody {
    std::string command;
    json::Value args;
};

json::Result<void> read_json(const json::Value& v, InvokeBody& out) {
    return json::read_struct(v, "InvokeBody",
                             {json::field("command", out.command), json::field_or_default("args", out.args)});
}

void invoke(const ipc::Context& app, const httplib::Request& req, httplib::Response& res) {
    if (!req.has_header("Content-Type") || !is_json_type(req.get_header_value("Content-Type"))) {
        send_text(res, 415, "Expected request with `Content-Type: application/json`");
        return;
    }
    auto doc = json::parse(req.body);
    if (!doc) {
        send_text(res, 400, "Failed to parse the request body as JSON: " + doc.error().to_string());
        return;
    }
    auto body = json::read<InvokeBody>(*doc);
    if (!body) {
        send_text(res, 422,
                  "Failed to deserialize the JSON body into the target type: " +
                      json::with_position(std::move(body.error()), req.body).to_string());
        return;
    }
    log::info(kServerTarget, "Remote API: invoke '{}'", log::escape_line(body->command));
    auto result = dispatch::dispatch(app, body->command, body->args);
    if (!result) {
        send_error(res, result.error());
        return;
    }
    send_json(res, 200, *result);
}

struct Route {
    std::string_view path;
    std::string_view method;
};
constexpr Route kRoutes[] = {
    {"/v1/health", "GET"}, {"/v1/commands", "GET"}, {"/v1/manifest", "GET"}, {"/v1/invoke", "POST"}};

// Paths match exactly; an unknown path is 404 and a known path with another
// method 405, both with an empty body.
std::optional<int> route_miss(const httplib::Request& req) {
    for (const auto& r : kRoutes) {
        if (req.path != r.path) continue;
        if (req.method == r.method || (r.method == "GET" && req.method == "HEAD")) return std::nullopt;
        return 405;
    }
    return 404;
}

std::string os_error_text(int error) { return fmt::format("{} (os error {})", std::strerror(error), error); }

}  // namespace

// ---- Serving -------------------------------------------------------------------

namespace detail {

struct Serving {
    RecordingServer server;
    std::mutex mutex;
    bool stop_requested = false;
    std::atomic<bool> done{false};

    // Stops a listener that may not have begun listening yet: the library
    // ignores a stop before that, so wait for it to start or to have ended.
    void request_stop() {
        {
            std::lock_guard lock(mutex);
            stop_requested = true;
        }
        while (!done.load() && !server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        server.stop();
    }
};

}  // namespace detail

namespace {

void configure(detail::Serving& serving, const ipc::Context& app, const std::string& version) {
    auto& svr = serving.server;
    // Only SO_REUSEADDR: the library's default also sets SO_REUSEPORT, which
    // would let a second process share the port and take its requests.
    svr.set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });
    svr.set_payload_max_length(kBodyLimit);
    svr.set_keep_alive_timeout(1);
    svr.new_task_queue = [] { return new httplib::ThreadPool(8); };
    svr.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
        if (!guard(req, res)) return httplib::Server::HandlerResponse::Handled;
        if (auto miss = route_miss(req)) {
            res.status = *miss;
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    svr.set_error_handler(
        httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
            if (res.status != 413) return httplib::Server::HandlerResponse::Unhandled;
            send_text(res, 413, "Failed to buffer the request body: length limit exceeded");
            return httplib::Server::HandlerResponse::Handled;
        }));
    svr.Get("/v1/health", [version](const httplib::Request&, httplib::Response& res) {
        send_json(res, 200, Json{{"ok", true}, {"service", "vostrelle-desktop"}, {"version", version}});
    });
    svr.Get("/v1/commands",
            [](const httplib::Request&, httplib::Response& res) { send_json(res, 200, dispatch::command_list()); });
    svr.Get("/v1/manifest", [](const httplib::Request&, httplib::Response& res) {
        send_json(res, 200, dispatch::command_manifest());
    });
    svr.Post("/v1/invoke",
             [app](const httplib::Request& req, httplib::Response& res) { invoke(app, req, res); });
}

struct Bound {
    std::shared_ptr<detail::Serving> serving;
    std::uint16_t port = 0;
};

// Binds in the caller's thread and hands the listener to a task of its own.
std::expected<Bound, std::string> bind_and_spawn(const ipc::Context& app, const RemoteApiControl::Options& options,
                                                 std::weak_ptr<RemoteApiControl::Inner> control) {
    auto serving = std::make_shared<detail::Serving>();
    configure(*serving, app, options.version);
    int port = options.port;
    errno = 0;
    if (options.port == 0) {
        port = serving->server.bind_to_any_port(kListenAddress);
        if (port < 0) return std::unexpected(os_error_text(errno != 0 ? errno : EADDRNOTAVAIL));
    } else if (!serving->server.bind_to_port(kListenAddress, options.port)) {
        return std::unexpected(os_error_text(errno != 0 ? errno : EADDRINUSE));
    }
    foundation::Runtime::global().post_blocking([serving, control] {
        const bool clean = serving->server.listen_after_bind();
        bool stopped = false;
        {
            std::lock_guard lock(serving->mutex);
            stopped = serving->stop_requested;
        }
        if (stopped) {
            log::info(kServerTarget, "Remote API server stopped");
        } else {
            log::error(kServerTarget, "Remote API server exited with error: {}",
                       clean ? "the listener closed unexpectedly" : "the listener failed");
            // A server that is gone must not report running; a start may then
            // bring up a new one.
            if (auto inner = control.lock()) {
                std::lock_guard lock(inner->mutex);
                if (inner->serving == serving) {
                    inner->serving.reset();
                    inner->running = false;
                    inner->port = 0;
                }
            }
        }
        serving->done.store(true);
    });
    return Bound{std::move(serving), static_cast<std::uint16_t>(port)};
}

}  // namespace

// ---- Control -------------------------------------------------------------------

RemoteApiControl::RemoteApiControl(Options options)
    : options_(std::move(options)), inner_(std::make_shared<Inner>()) {}

RemoteApiControl::~RemoteApiControl() {
    std::shared_ptr<detail::Serving> serving;
    {
        std::lock_guard lock(inner_->mutex);
        serving = std::move(inner_->serving);
        inner_->running = false;
    }
    // The serving task holds the application's state; let it end first.
    if (serving) {
        serving->request_stop();
        while (!serving->done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

bool RemoteApiControl::is_running() const {
    std::lock_guard lock(inner_->mutex);
    return inner_->running;
}

std::uint16_t RemoteApiControl::bound_port() const {
    std::lock_guard lock(inner_->mutex);
    return inner_->port;
}

std::uint16_t RemoteApiControl::port() const {
    std::lock_guard lock(inner_->mutex);
    return inner_->running ? inner_->port : options_.port;
}

void RemoteApiControl::start(const ipc::Context& app) { remote_api::start(app); }
void RemoteApiControl::stop(const ipc::Context& app) { remote_api::stop(app); }

void start(const ipc::Context& app) {
    if (!commands::settings::read_bool_setting(commands::settings::kRemoteApiEnabled, true)) {
        log::info(kTarget, "Remote control API disabled in settings — not starting");
        return;
    }
    auto& control = app.state->get<RemoteApiControl>();
    std::lock_guard lock(control.inner_->mutex);
    if (control.inner_->running) return;
    auto bound = bind_and_spawn(app, control.options_, control.inner_);
    if (!bound) {
        log::error(kTarget, "Remote control API could not bind 127.0.0.1:{} — feature unavailable: {}",
                   control.options_.port, bound.error());
        return;
    }
    control.inner_->serving = std::move(bound->serving);
    control.inner_->running = true;
    control.inner_->port = bound->port;
    log::info(kTarget, "Remote control API listening on http://127.0.0.1:{}", bound->port);
}

void stop(const ipc::Context& app) {
    auto& control = app.state->get<RemoteApiControl>();
    std::shared_ptr<detail::Serving> serving;
    {
        std::lock_guard lock(control.inner_->mutex);
        serving = std::move(control.inner_->serving);
        control.inner_->running = false;
        control.inner_->port = 0;
        if (serving) log::info(kTarget, "Remote control API stopping");
    }
    if (serving) serving->request_stop();
}

}  // namespace vo::remote_api
