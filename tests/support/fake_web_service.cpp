/*
 * Runs an HTTP server on loopback that stands in for the web service and points the process at it
 * through environment variables. Every request of the five registered methods goes through serve,
 * which records it, picks a queued one-shot reply or else the newest matching route, checks the
 * bearer token where the route asks for it, and sends the reply with its delay or cut. Sessions,
 * routes, queue and log are shared between server threads and the test under mutex_, which is
 * released before handlers run. The destructor stops the server and puts the environment back.
 */
#include "support/fake_web_service.hpp"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

namespace vo::test {
namespace {

// Used for header names, which HTTP treats as case-insensitive. The casts matter because tolower
// is undefined for negative char values.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// "a%20b" becomes "a b". An incomplete or non-hex escape such as "%4" or "%zz" is kept as it
// stands, and "+" is not turned into a blank.
std::string percent_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Keeps unset apart from set but empty, so restore_env can bring back either state.
std::optional<std::string> get_env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
}

void restore_env(const char* name, const std::optional<std::string>& value) {
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
}

// Loopback must never go through a proxy that the environment names.
void add_loopback_to(const char* name, const std::optional<std::string>& old) {
    std::string value = old.value_or("");
    if (value.find("127.0.0.1") == std::string::npos) value += value.empty() ? "127.0.0.1" : ",127.0.0.1";
    ::setenv(name, value.c_str(), 1);
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return std::nullopt;
}

std::optional<std::string> RecordedRequest::bearer() const {
    auto value = header("Authorization");
    // The scheme must be spelled exactly this way. The 7 below is the length of "Bearer " with its
    // blank.
    if (!value || !value->starts_with("Bearer ")) return std::nullopt;
    return value->substr(7);
}

Reply Reply::json(int status, std::string body) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

Reply Reply::text(int status, std::string body) {
    Reply r = json(status, std::move(body));
    r.content_type = "text/plain";
    return r;
}

Reply& Reply::with_header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
}

// Setting cut_after is what makes serve stream the body and break it off. `hold` is how long the
// connection stays open after the last byte sent.
Reply& Reply::stall_after(std::size_t bytes, std::chrono::milliseconds hold) {
    cut_after = bytes;
    stall = hold;
    return *this;
}

Reply& Reply::after(std::chrono::milliseconds wait) {
    delay = wait;
    return *this;
}

// Compares segment by segment: "/teams/{}" matches "/teams/a%20b" and captures "a b". Decoding
// happens after the split, so an encoded slash stays inside its segment. Literal segments are
// compared undecoded. `captures` is written on success only, so a failed attempt leaves it
// untouched.
bool path_matches(std::string_view pattern, std::string_view path, std::vector<std::string>* captures) {
    std::vector<std::string> found;
    while (true) {
        auto pslash = pattern.find('/');
        auto xslash = path.find('/');
        std::string_view pseg = pattern.substr(0, pslash);
        std::string_view xseg = path.substr(0, xslash);
        if (pseg == "{}") {
            // A placeholder needs some text, so "/teams/" does not match "/teams/{}".
            if (xseg.empty()) return false;
            found.push_back(percent_decode(xseg));
        } else if (pseg != xseg) {
            return false;
        }
        if (pslash == std::string_view::npos || xslash == std::string_view::npos) {
            // At least one side is on its last segment here. The positions are equal only if both
            // are, otherwise one path has more segments and there is no match.
            if (pslash != xslash) return false;
            break;
        }
        pattern.remove_prefix(pslash + 1);
        path.remove_prefix(xslash + 1);
    }
    if (captures) *captures = std::move(found);
    return true;
}

FakeWebService::FakeWebService() : FakeWebService(0) {}

FakeWebService::FakeWebService(int port) : server_(std::make_unique<httplib::Server>()) {
    // Delayed and stalled replies block their worker thread, so the pool is large enough for other
    // requests to go on meanwhile. The server takes ownership of the pool.
    server_->new_task_queue = [] { return new httplib::ThreadPool(32); };
    server_->set_keep_alive_timeout(2);
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); };
    // One catch-all per method sends every path to serve, so requests without a route are logged
    // as well.
    for (const char* m : {"GET", "POST", "PUT", "PATCH", "DELETE"}) {
        std::string method = m;
        if (method == "GET") server_->Get(".*", handler);
        else if (method == "POST") server_->Post(".*", handler);
        else if (method == "PUT") server_->Put(".*", handler);
        else if (method == "PATCH") server_->Patch(".*", handler);
        else server_->Delete(".*", handler);
    }
    // Binding happens before the thread starts, so the port is known when base_url is used below.
    if (port == 0) port_ = server_->bind_to_any_port("127.0.0.1");
    else if (server_->bind_to_port("127.0.0.1", port)) port_ = port;
    if (port_ <= 0) throw std::runtime_error("fake web service could not bind 127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() is a no-op until the loop runs; waiting here keeps the destructor from hanging.
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    // Needs no bearer token, because a client refreshes when its access token is no longer
    // accepted.
    route(
        "POST", "/v1/auth/refresh", [this](const RecordedRequest& r) { return refresh(r); }, Auth::None);
    // The main window asks who is signed in before it shows anything, and signs
    // out when that fails: every valid session is this user unless a test
    // routes the profile itself.
    route("GET", "/v1/user/profile", [](const RecordedRequest&) {
        return Reply::json(200, R"({"id":"u1","email":"ada@example.com","username":null,"avatarUrl":null})");
    });
    // The listings the main window loads as it starts, empty until a test routes
    // them with content, so a signed-in start shows empty lists rather than
    // error notices. Single pages: "totalPages" 1 ends the paging at once.
    route_json("GET", "/v1/user/library", 200, R"({"licenses":[]})");
    route_json("GET", "/v1/organizations", 200, R"({"organizations":[]})");
    route_json("GET", "/v1/user/projects", 200, R"({"projects":[],"total":0,"page":1,"limit":100,"totalPages":1})");
    route_json("GET", "/v1/user/team-projects", 200, R"({"projects":[]})");
    route_json("GET", "/v1/creator/packages", 200, R"({"packages":[],"total":0,"page":1,"limit":100,"totalPages":1})");
    // The self-update check: 204 is "nothing newer for this version".
    route(
        "GET", "/v1/desktop/update/{}/{}/{}", [](const RecordedRequest&) { return Reply::text(204, ""); }, Auth::None);

    // The old values are read before being overwritten. Since the environment belongs to the whole
    // process, overlapping instances must be destroyed in reverse order for the original values to
    // return.
    saved_base_url_ = get_env("VO_API_BASE_URL");
    saved_no_proxy_ = get_env("NO_PROXY");
    saved_no_proxy_lower_ = get_env("no_proxy");
    ::setenv("VO_API_BASE_URL", base_url().c_str(), 1);
    add_loopback_to("NO_PROXY", saved_no_proxy_);
    add_loopback_to("no_proxy", saved_no_proxy_lower_);
}

FakeWebService::~FakeWebService() {
    // Set before stop() so that a stalled reply leaves its wait loop and the join does not have to
    // sit it out.
    stopping_ = true;
    server_->stop();
    if (thread_.joinable()) thread_.join();
    restore_env("VO_API_BASE_URL", saved_base_url_);
    restore_env("NO_PROXY", saved_no_proxy_);
    restore_env("no_proxy", saved_no_proxy_lower_);
}

std::string FakeWebService::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Adds without replacing: serve searches from the newest route back, so a test overrides a default
// by registering the same pattern again.
void FakeWebService::route(std::string method, std::string pattern, Handler handler, Auth auth) {
    std::lock_guard lock(mutex_);
    routes_.push_back({std::move(method), std::move(pattern), std::move(handler), auth});
}

void FakeWebService::route_json(std::string method, std::string pattern, int status, std::string body, Auth auth) {
    route(
        std::move(method), std::move(pattern),
        [status, body = std::move(body)](const RecordedRequest&) { return Reply::json(status, body); }, auth);
}

// The reply is used once. Among matching entries the oldest goes first, ahead of any route and
// without a token check.
void FakeWebService::enqueue(std::string method, std::string pattern, Reply reply) {
    std::lock_guard lock(mutex_);
    queue_.push_back({std::move(method), std::move(pattern), std::move(reply)});
}

void FakeWebService::add_session(std::string access_token, std::string refresh_token) {
    std::lock_guard lock(mutex_);
    sessions_.push_back({std::move(access_token), std::move(refresh_token)});
}

bool FakeWebService::is_valid_access_token(std::string_view token) const {
    std::lock_guard lock(mutex_);
    return std::any_of(sessions_.begin(), sessions_.end(), [&](const Session& s) { return s.access == token; });
}

void FakeWebService::set_refresh_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    refresh_delay_ = delay;
}

std::vector<RecordedRequest> FakeWebService::requests() const {
    std::lock_guard lock(mutex_);
    return log_;
}

// The pattern is matched against the path without its query, so calls that differ in parameters
// alone are counted together.
std::vector<RecordedRequest> FakeWebService::requests(std::string_view method, std::string_view pattern) const {
    std::lock_guard lock(mutex_);
    std::vector<RecordedRequest> out;
    for (const auto& r : log_)
        if (r.method == method && path_matches(pattern, r.path)) out.push_back(r);
    return out;
}

std::size_t FakeWebService::count(std::string_view method, std::string_view pattern) const {
    return requests(method, pattern).size();
}

// Exchanges a refresh token for a new pair. Of two calls with the same token, the second gets 401,
// because the first has already replaced it.
Reply FakeWebService::refresh(const RecordedRequest& request) {
    std::chrono::milliseconds delay;
    {
        std::lock_guard lock(mutex_);
        delay = refresh_delay_;
    }
    // Sleeps with the lock released, so other requests are served during the delay.
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    auto body = nlohmann::json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("refresh_token") || !body["refresh_token"].is_string())
        return Reply::json(400, R"({"error":{"code":"BAD_REQUEST","message":"refresh_token required"}})");
    const std::string token = body["refresh_token"].get<std::string>();
    std::lock_guard lock(mutex_);
    auto it = std::find_if(sessions_.begin(), sessions_.end(), [&](const Session& s) { return s.refresh == token; });
    if (it == sessions_.end())
        return Reply::json(401, R"({"error":{"code":"INVALID_REFRESH_TOKEN","message":"Refresh token is not valid"}})");
    // Overwrites the session in place, which ends both old tokens at once. With issued_ at 4, the
    // new pair is "access-5" and "refresh-5".
    ++issued_;
    *it = {"access-" + std::to_string(issued_), "refresh-" + std::to_string(issued_)};
    nlohmann::ordered_json reply{
        {"access_token", it->access}, {"refresh_token", it->refresh}, {"expires_in", 3600}, {"token_type", "Bearer"}};
    return Reply::json(200, reply.dump());
}

void FakeWebService::serve(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest rec;
    rec.method = req.method;
    rec.target = req.target;
    auto q = req.target.find('?');
    // Without a "?" q is npos, and substr then takes the whole target.
    rec.path = req.target.substr(0, q);
    rec.query = q == std::string::npos ? "" : req.target.substr(q + 1);
    rec.body = req.body;
    for (const auto& [k, v] : req.headers) rec.headers.emplace_back(k, v);

    std::optional<Reply> reply;
    Handler handler;
    Auth auth = Auth::None;
    {
        std::lock_guard lock(mutex_);
        // Queued replies are matched without captures, so the logged request has none in that
        // case.
        for (auto it = queue_.begin(); it != queue_.end(); ++it) {
            if (it->method == rec.method && path_matches(it->pattern, rec.path)) {
                reply = std::move(it->reply);
                queue_.erase(it);
                break;
            }
        }
        if (!reply) {
            for (auto it = routes_.rbegin(); it != routes_.rend(); ++it) {
                if (it->method == rec.method && path_matches(it->pattern, rec.path, &rec.captures)) {
                    handler = it->handler;
                    auth = it->auth;
                    break;
                }
            }
        }
        // Logged before the reply is produced, so a client that has its answer can rely on finding
        // the request in requests(). Requests that end in 401 or 404 are logged too.
        log_.push_back(rec);
    }
    if (!reply) {
        if (!handler) {
            reply = Reply::json(404, R"({"error":{"code":"NOT_FOUND","message":"No such route"}})");
        } else if (auth == Auth::Bearer && !(rec.bearer() && is_valid_access_token(*rec.bearer()))) {
            reply = Reply::json(401, R"({"error":{"code":"UNAUTHORIZED","message":"Invalid or expired token"}})");
        } else {
            // Called without mutex_ held, because handlers such as refresh lock it themselves.
            reply = handler(rec);
        }
    }
    if (reply->delay.count() > 0) std::this_thread::sleep_for(reply->delay);
    res.status = reply->status;
    for (const auto& [k, v] : reply->headers) res.set_header(k, v);
    if (reply->cut_after) {
        // The provider runs after serve has returned, so it shares ownership of a copy of the body
        // instead of referring to the local reply.
        auto body = std::make_shared<std::string>(reply->body);
        // A cut beyond the end is limited to the body size, which keeps the write in range.
        const std::size_t cut = std::min(*reply->cut_after, body->size());
        const auto stall = reply->stall;
        // Announces the full length although less is sent: with 10 bytes and a cut at 4, the
        // client is told 10, receives 4, waits out the stall and then loses the connection.
        res.set_content_provider(body->size(), reply->content_type,
                                 [this, body, cut, stall](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     if (offset < cut) {
                                         sink.write(body->data() + offset, cut - offset);
                                         return true;
                                     }
                                     // A stall ends early when the fake stops, so a test's end does not wait it out.
                                     const auto until = std::chrono::steady_clock::now() + stall;
                                     while (std::chrono::steady_clock::now() < until && !stopping_)
                                         std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                     return false;  // drops the connection mid-body
                                 });
    } else if (!reply->body.empty()) {
        // Skipped for an empty body, so replies such as 204 carry no content type.
        res.set_content(reply->body, reply->content_type);
    }
}

}  // namespace vo::test
