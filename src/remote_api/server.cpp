// The HTTP side of the remote control API: binding, the serving task, the
// request guard, the four routes and the error responses. The HTTP itself
// (connections, limits, deadlines) is http_server's.

#include "commands/settings/settings_store.hpp"
#include "db/db.hpp"
#include "foundation/log/log.hpp"
#include "remote_api/command_table.hpp"
#include "remote_api/control.hpp"
#include "remote_api/http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstring>
#include <thread>

namespace vo::remote_api {

namespace log = vo::foundation::log;
namespace json = vo::foundation::json;
using dispatch::Json;
using model::AppError;
using model::ErrorCode;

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

http::Response json_response(int status, const Json& body) {
    return {status, kJsonType, commands::table::remote_json_text(body)};
}

http::Response text_response(int status, std::string text) {
    return {status, "text/plain; charset=utf-8", std::move(text)};
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// The first value of header `name` in the head as received, without the
// blanks that follow the colon but with everything up to the line's end: the
// parsed value has its trailing blanks trimmed, and a token with a trailing
// blank is not the token.
std::optional<std::string> raw_header(std::string_view head, std::string_view name) {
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

http::Response deny(int status, std::string_view message) {
    log::warn(kServerTarget, "Remote API: rejected request ({})", message);
    return json_response(status, Json{{"error", {{"message", message}}}});
}

bool is_loopback_peer(const std::string& address) {
    in_addr v4{};
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

bool readable(std::string_view value) {
    for (char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        if (c != '\t' && (c < 32 || c > 126)) return false;
    }
    return true;
}

// The first value of a header when it is present and readable.
std::optional<std::string> header(const http::Request& req, std::string_view name) {
    const std::string* value = req.header(name);
    if (value == nullptr || !readable(*value)) return std::nullopt;
    return *value;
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

// The current token, read on every request so a regenerated token applies at
// once. The read goes through one connection held while the server runs:
// opening and closing a connection per request would, with no other
// connection open, re-create and delete the database's -wal and -shm files
// each time. A token not yet stored, or a failed read, goes to the settings
// store, which creates the token or says why it cannot be read.
class TokenSource {
public:
    TokenSource() { open(); }

    std::expected<std::string, AppError> current() {
        {
            std::lock_guard lock(mutex_);
            if (!conn_) open();
            if (conn_) {
                auto stored = db::get_meta(*conn_, commands::settings::kRemoteApiToken);
                if (stored && *stored && !(*stored)->empty()) return std::move(**stored);
                if (!stored) conn_.reset();
            }
        }
        return commands::settings::remote_api_token();
    }

private:
    void open() {
        if (auto conn = db::open_connection()) conn_.emplace(std::move(*conn));
    }

    std::mutex mutex_;
    std::optional<db::Connection> conn_;
};

// A refusal, or none when the request may go on. The path compared is the
// one sent, never percent-decoded: "/v1/%68ealth" is not the health check.
std::optional<http::Response> guard(const http::Request& req, TokenSource& tokens) {
    if (!is_loopback_peer(req.peer_address)) return deny(403, "non-loopback peer");
    auto host = header(req, "Host");
    if (!host || !is_loopback_host(*host)) return deny(403, "non-loopback Host header");
    // Any Origin, whatever its value (empty too), means a web page sent the request.
    if (req.header("Origin") != nullptr || raw_header(req.head, "Origin"))
        return deny(403, "browser Origin not allowed");
    if (req.path == kHealthPath) return std::nullopt;

    std::optional<std::string> presented;
    auto auth = header(req, "Authorization");
    // The value as sent, trailing blanks included.
    if (auth) {
        if (auto raw = raw_header(req.head, "Authorization"); raw && readable(*raw)) auth = std::move(raw);
    }
    if (auth && auth->starts_with("Bearer ")) presented = auth->substr(7);
    auto current = tokens.current();
    if (!current) {
        log::error(kServerTarget, "Remote API: could not read token: {}", current.error().message);
        return deny(500, "token unavailable");
    }
    if (!presented || presented->empty()) return deny(401, kMissingToken);
    if (!tokens_match(*presented, *current)) return deny(401, kRejectedToken);
    return std::nullopt;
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

http::Response invoke(const ipc::Context& app, const http::Request& req) {
    const std::string* type = req.header("Content-Type");
    if (type == nullptr || !is_json_type(*type))
        return text_response(415, "Expected request with `Content-Type: application/json`");
    auto doc = json::parse(req.body);
    if (!doc) return text_response(400, "Failed to parse the request body as JSON: " + doc.error().to_string());
    auto body = json::read<InvokeBody>(*doc);
    if (!body)
        return text_response(422, "Failed to deserialize the JSON body into the target type: " +
                                      json::with_position(std::move(body.error()), req.body).to_string());
    log::info(kServerTarget, "Remote API: invoke '{}'", log::escape_line(body->command));
    auto result = dispatch::dispatch_text(app, body->command, body->args);
    if (!result) return json_response(status_for(result.error()), Json{{"error", model::to_json(result.error())}});
    return http::Response{200, kJsonType, std::move(*result)};
}

struct Route {
    std::string_view path;
    std::string_view method;
};
constexpr Route kRoutes[] = {
    {"/v1/health", "GET"}, {"/v1/commands", "GET"}, {"/v1/manifest", "GET"}, {"/v1/invoke", "POST"}};

// Paths and methods match exactly; an unknown path is 404 and a known path
// with another method (HEAD on a GET route included) 405, both with an empty
// body.
std::optional<int> route_miss(const http::Request& req) {
    for (const auto& r : kRoutes) {
        if (req.path != r.path) continue;
        if (req.method == r.method) return std::nullopt;
        return 405;
    }
    return 404;
}

// Everything but the invoke route is answered from the head alone.
std::optional<http::Response> answer_head(const http::Request& req, TokenSource& tokens, const std::string& version) {
    if (auto refusal = guard(req, tokens)) return refusal;
    if (auto miss = route_miss(req)) return http::Response{*miss, {}, {}};
    if (req.path == kHealthPath)
        return json_response(200, Json{{"ok", true}, {"service", "vostrelle-desktop"}, {"version", version}});
    if (req.path == "/v1/commands") return json_response(200, dispatch::command_list());
    if (req.path == "/v1/manifest") return json_response(200, dispatch::command_manifest());
    return std::nullopt;
}

std::string os_error_text(int error) { return fmt::format("{} (os error {})", std::strerror(error), error); }

}  // namespace

// ---- Serving -------------------------------------------------------------------

namespace detail {

struct Serving {
    TokenSource tokens;
    std::unique_ptr<http::Server> server;
};

}  // namespace detail

namespace {

http::Handlers handlers(detail::Serving& serving, const ipc::Context& app, const std::string& version) {
    return http::Handlers{
        .head = [&serving, version](const http::Request& req) { return answer_head(req, serving.tokens, version); },
        .with_body = [app](const http::Request& req) { return invoke(app, req); },
        .body_too_large = [] { return text_response(413, "Failed to buffer the request body: length limit exceeded"); },
    };
}

struct Bound {
    std::shared_ptr<detail::Serving> serving;
    std::uint16_t port = 0;
};

// Binds in the caller's thread and serves on the runtime's workers.
std::expected<Bound, std::string> bind_and_spawn(const ipc::Context& app, const RemoteApiControl::Options& options,
                                                 std::weak_ptr<RemoteApiControl::Inner> control) {
    auto serving = std::make_shared<detail::Serving>();
    http::Limits limits;
    limits.head_deadline = options.head_deadline;
    limits.max_body = kBodyLimit;
    auto server = http::Server::bind(kListenAddress, options.port, limits, handlers(*serving, app, options.version));
    if (!server) return std::unexpected(os_error_text(server.error().value()));
    serving->server = std::move(*server);
    const std::uint16_t port = serving->server->port();
    std::weak_ptr<detail::Serving> weak = serving;
    serving->server->start([weak, control](std::optional<std::string> failure) {
        if (!failure) {
            log::info(kServerTarget, "Remote API server stopped");
            return;
        }
        log::error(kServerTarget, "Remote API server exited with error: {}", *failure);
        // A server that is gone must not report running; a start may then
        // bring up a new one.
        auto inner = control.lock();
        auto gone = weak.lock();
        if (!inner || !gone) return;
        std::lock_guard lock(inner->mutex);
        if (inner->serving == gone) {
            inner->retired.push_back(std::move(inner->serving));
            inner->serving.reset();
            inner->running = false;
            inner->port = 0;
        }
    });
    return Bound{std::move(serving), port};
}

bool finished(const std::shared_ptr<detail::Serving>& serving) { return serving->server->finished(); }

}  // namespace

// ---- Control -------------------------------------------------------------------

RemoteApiControl::RemoteApiControl(Options options) : options_(std::move(options)), inner_(std::make_shared<Inner>()) {}

RemoteApiControl::~RemoteApiControl() {
    std::vector<std::shared_ptr<detail::Serving>> servings;
    {
        std::lock_guard lock(inner_->mutex);
        if (inner_->serving) {
            inner_->serving->server->stop();
            inner_->retired.push_back(std::move(inner_->serving));
        }
        servings = std::move(inner_->retired);
        inner_->running = false;
    }
    // Requests under way use the application's state; let them end first.
    for (const auto& serving : servings)
        while (!finished(serving)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

bool RemoteApiControl::wait_finished(std::chrono::steady_clock::time_point deadline) const {
    std::vector<std::shared_ptr<detail::Serving>> servings;
    {
        std::lock_guard lock(inner_->mutex);
        servings = inner_->retired;
        if (inner_->serving) servings.push_back(inner_->serving);
    }
    for (const auto& serving : servings) {
        while (!finished(serving)) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    return true;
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
    std::lock_guard lock(control.inner_->mutex);
    auto& inner = *control.inner_;
    inner.running = false;
    inner.port = 0;
    if (!inner.serving) return;
    log::info(kTarget, "Remote control API stopping");
    inner.serving->server->stop();
    // Kept until its last request has ended, which the control's end waits for.
    std::erase_if(inner.retired, finished);
    inner.retired.push_back(std::move(inner.serving));
    inner.serving.reset();
}

}  // namespace vo::remote_api
