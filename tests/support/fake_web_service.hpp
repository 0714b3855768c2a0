#pragma once
// A loopback stand-in for the product's web service, for tests.
//
// It listens on 127.0.0.1 with a port chosen by the system, serves on its own
// threads and points the application at itself through VO_API_BASE_URL for
// as long as it lives (the earlier value comes back when it is destroyed).
//
// What it does:
//  - Routes: `route(method, pattern, handler)`. A pattern is a path without its
//    query; "{}" matches one raw segment, and the decoded segment is handed to
//    the handler in `RecordedRequest::captures`. When several routes match, the
//    one added last wins, so a test can override a built-in route.
//  - Scripted answers: `enqueue(method, pattern, reply)` queues replies that
//    are used one by one, in order, before the route's own behaviour and
//    before any token check: a status with a body and headers, a delay before
//    answering, a body cut short (the connection drops mid-way), or one that
//    stalls after its head.
//  - Tokens: routes added with Auth::Bearer (the default) answer 401 unless the
//    request carries "Authorization: Bearer <a valid access token>". Valid
//    pairs come from `add_session`; the built-in POST /v1/auth/refresh trades a
//    valid refresh token for a new pair ("access-N", "refresh-N",
//    "expires_in" 3600), retiring the old pair (rotation). GET /v1/user/profile
//    answers user "u1" (ada@example.com) to any valid session.
//  - Start-up listings: the library, the organizations, the personal and team
//    projects and the creator's packages answer empty lists, and the update
//    check answers 204 (nothing newer), until a test routes them itself.
//  - Every request is recorded with its method, raw target (before any
//    decoding), headers and raw body, so tests can assert encodings, key order
//    and call counts.
//
// Signing a test in: `fake.add_session("a0", "r0")`, then store credentials
// with access token "a0" (or a stale one, to exercise the refresh) and refresh
// token "r0" through `api::store_credentials_internal` inside a TempHome.
//
// Extending it for a new area (teams, projects, builds …): add a small file
// in tests/support that takes a FakeWebService& and registers its routes and
// state, e.g. `install_team_routes(fake, state)`, using `route` with handlers
// that read `RecordedRequest` and answer with `Reply::json`.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace vo::test {

struct RecordedRequest {
    std::string method;
    std::string target;  // raw request target, query included
    std::string path;    // the target without its query, still encoded
    std::string query;   // the text after "?", still encoded ("" when none)
    std::string body;    // raw bytes
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::string> captures;  // decoded "{}" segments of the matching route

    // First header of that name, compared without regard to case.
    [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
    // The token of "Authorization: Bearer <token>", if any.
    [[nodiscard]] std::optional<std::string> bearer() const;
};

struct Reply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::milliseconds delay{0};
    // Announce the whole body, send only this many bytes, then drop the connection.
    std::optional<std::size_t> cut_after;
    // With cut_after: hold the connection this long after the cut before
    // dropping it, sending nothing more (a server that stalls mid-answer).
    std::chrono::milliseconds stall{0};

    static Reply json(int status, std::string body);
    static Reply text(int status, std::string body);
    Reply& with_header(std::string name, std::string value);
    Reply& after(std::chrono::milliseconds wait);
    // Sends the head and the first `bytes` of the body, then stalls for `hold`.
    Reply& stall_after(std::size_t bytes, std::chrono::milliseconds hold);
};

using Handler = std::function<Reply(const RecordedRequest&)>;

enum class Auth { None, Bearer };

class FakeWebService {
public:
    FakeWebService();
    // On a given port of 127.0.0.1: the service that was down at an address the application
    // already uses comes up there.
    explicit FakeWebService(int port);
    ~FakeWebService();
    FakeWebService(const FakeWebService&) = delete;
    FakeWebService& operator=(const FakeWebService&) = delete;

    [[nodiscard]] std::string base_url() const;
    [[nodiscard]] int port() const { return port_; }

    void route(std::string method, std::string pattern, Handler handler, Auth auth = Auth::Bearer);
    // A route that always gives the same JSON reply.
    void route_json(std::string method, std::string pattern, int status, std::string body, Auth auth = Auth::Bearer);
    void enqueue(std::string method, std::string pattern, Reply reply);

    // A valid access/refresh token pair.
    void add_session(std::string access_token, std::string refresh_token);
    [[nodiscard]] bool is_valid_access_token(std::string_view token) const;
    // Wait this long inside the built-in refresh, so concurrent callers overlap it.
    void set_refresh_delay(std::chrono::milliseconds delay);

    [[nodiscard]] std::vector<RecordedRequest> requests() const;
    // The recorded requests whose method and path match.
    [[nodiscard]] std::vector<RecordedRequest> requests(std::string_view method, std::string_view pattern) const;
    [[nodiscard]] std::size_t count(std::string_view method, std::string_view pattern) const;

private:
    struct Route {
        std::string method;
        std::string pattern;
        Handler handler;
        Auth auth;
    };
    struct Scripted {
        std::string method;
        std::string pattern;
        Reply reply;
    };
    struct Session {
        std::string access;
        std::string refresh;
    };

    void serve(const httplib::Request& req, httplib::Response& res);
    Reply refresh(const RecordedRequest& request);

    mutable std::mutex mutex_;
    std::vector<Route> routes_;
    std::vector<Scripted> queue_;
    std::vector<Session> sessions_;
    std::vector<RecordedRequest> log_;
    std::chrono::milliseconds refresh_delay_{0};
    int issued_ = 0;

    std::atomic<bool> stopping_{false};  // ends the stalls of replies under way
    std::unique_ptr<httplib::Server> server_;
    int port_ = 0;
    std::thread thread_;
    std::optional<std::string> saved_base_url_;
    std::optional<std::string> saved_no_proxy_;
    std::optional<std::string> saved_no_proxy_lower_;
};

// True when `path` (raw, without query) matches `pattern`; "{}" matches one segment.
[[nodiscard]] bool path_matches(std::string_view pattern, std::string_view path,
                                std::vector<std::string>* captures = nullptr);

}  // namespace vo::test
