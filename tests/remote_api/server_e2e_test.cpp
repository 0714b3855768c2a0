// The remote control API driven over real loopback sockets: a real HTTP client
// for the routes, raw requests where the guard's exact header handling matters.

#include "api/client.hpp"
#include "commands/projects/crud.hpp"
#include "commands/settings/memory_flags.hpp"
#include "commands/settings/settings_store.hpp"
#include "db/db.hpp"
#include "foundation/text/utf8.hpp"
#include "ipc/command.hpp"
#include "remote_api/control.hpp"
#include "support/fake_web_service.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/signed_in.hpp"
#include "support/temp_home.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/resource.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace remote_api = vo::remote_api;
namespace settings = vo::commands::settings;
using nlohmann::json;

namespace {

// The log target under which the server writes its request lines. Tests pass it to log.messages()
// so that lines from other targets are not counted.
constexpr std::string_view kServerTarget = "vostrelle_desktop_lib::remote_api::server";
// Sent when no usable "Bearer <token>" value is present, whereas kRejected answers a value that
// was present but did not match. Both are compared byte for byte, so a change of wording in the
// server must be made here too.
constexpr std::string_view kMissing =
    "missing bearer token: pass --token / --token-file, or set VOSTRELLE_REMOTE_TOKEN (copy it from Settings → "
    "General → Remote Control API)";
constexpr std::string_view kRejected =
    "bearer token rejected: it does not match this app's current Remote Control API token. You are not signed "
    "out — signing in again will not help. If your client cached the token at startup, restart the client; "
    "otherwise re-copy the token from Settings → General → Remote Control API";

// A listening socket on 127.0.0.1 that the test holds (port 0: any free one).
struct HeldPort {
    // -1 means nothing is held, which release() and the destructor rely on.
    int fd = -1;
    std::uint16_t port = 0;
    HeldPort() {
        // These checks use EXPECT because gtest's ASSERT macros return from the function, which a
        // constructor does not allow.
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(fd, 4), 0);
        // The address was bound with port 0, so the kernel chose the port; getsockname reads back
        // which one.
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~HeldPort() { release(); }
    void release() {
        // Resetting fd makes a second call harmless. Otherwise the destructor could close a
        // descriptor number that has since been given to another socket.
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// The port number is copied out before the local HeldPort is destroyed, so the port is free again
// when the caller gets it. Nothing reserves it from then on.
std::uint16_t free_port() {
    HeldPort p;
    return p.port;
}

// Status 0 stands for "no readable reply". A refused connection or a cut-off answer therefore
// shows up as a failed status check, not as an exception.
struct RawReply {
    int status = 0;
    std::string head;
    std::string body;
};

// A socket connected to 127.0.0.1:`port` (-1 when refused), reads giving up after 5 s.
int connect_to(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    // With this time-out a silent server makes recv fail after five seconds, so a read loop ends
    // and the test can fail instead of hanging.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// send may accept just part of the bytes, so this repeats with the rest. MSG_NOSIGNAL turns a
// write to a closed connection into an error return; without it SIGPIPE would end the whole test
// process.
bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads the reply until the server closes, then closes `fd`.
RawReply read_reply(int fd) {
    std::string all;
    char buf[4096];
    // Ends on 0 (the server closed) and also on -1 (an error or the five-second time-out). In both
    // cases what arrived so far is still parsed.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) all.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    RawReply r;
    auto split = all.find("\r\n\r\n");
    if (split == std::string::npos || all.size() < 12) return r;
    // In "HTTP/1.1 200 OK" the version and its space take 9 characters, so characters 9 to 11 are
    // "200". The test for 12 bytes above makes sure they are there.
    r.status = std::stoi(all.substr(9, 3));
    r.head = all.substr(0, split);
    // Skips the four bytes of the blank line. The rest is taken as sent: chunked framing in a
    // reply would not be decoded.
    r.body = all.substr(split + 4);
    return r;
}

// Sends `request` as written and reads the reply until the server closes.
RawReply raw_request(std::uint16_t port, const std::string& request) {
    int fd = connect_to(port);
    if (fd < 0) return {};
    // The result is ignored on purpose: a server that refuses a long body may close before all of
    // it is sent, and its answer is still worth reading.
    send_all(fd, request);
    return read_reply(fd);
}

// Closes its sockets when the test ends, however it ends.
struct Sockets {
    // A descriptor that goes to read_reply must not also be listed here, because read_reply closes
    // it and it would be closed twice.
    std::vector<int> fds;
    ~Sockets() {
        for (int fd : fds) ::close(fd);
    }
};

using Clock = std::chrono::steady_clock;

using vo::test::read_file;

// The body of a guard refusal, {"error":{"message":"..."}}, which has no "code" key, unlike the
// errors of the invoke route.
json error_message(std::string_view message) { return json{{"error", {{"message", message}}}}; }

// Starts a fresh server for each test, with its own home folder, database, port and token. Member
// order matters: log takes its folder from home, and app points at state, so each must be built
// after, and is destroyed before, what it uses.
struct RemoteApi : ::testing::Test {
    vo::test::TempHome home;
    vo::test::LogCapture log{home.root() / "logs"};
    vo::ipc::ManagedState state;
    vo::ipc::Context app{nullptr, &state};
    // Chosen once per test, so a server that is stopped and started again comes back on the same
    // port and client() still finds it.
    std::uint16_t port = free_port();
    std::string token;

    void SetUp() override {
        // The database has to exist before the start, because the token and the enabled switch are
        // kept in it.
        ASSERT_TRUE(vo::db::initialize_db().has_value());
        state.manage(std::make_shared<settings::MinimizeToTrayFlag>());
        state.manage(std::make_shared<remote_api::RemoteApiControl>(remote_api::RemoteApiControl::Options{port}));
        remote_api::start(app);
        ASSERT_TRUE(control().is_running());
        token = settings::remote_api_token().value();
    }
    // Also runs after tests that have already stopped the server; a second stop does nothing.
    void TearDown() override { remote_api::stop(app); }

    remote_api::RemoteApiControl& control() { return state.get<remote_api::RemoteApiControl>(); }

    // A new client for each call, so each request opens its own connection. This matters after a
    // stop, where a reused connection would not show whether new ones are refused.
    httplib::Client client() {
        httplib::Client c("127.0.0.1", port);
        c.set_connection_timeout(5);
        c.set_read_timeout(10);
        return c;
    }
    httplib::Headers auth() const { return {{"Authorization", "Bearer " + token}}; }

    // The result is empty when no answer came at all, so a test should check it before it reads
    // the status or the body.
    httplib::Result invoke(const json& body) {
        return client().Post("/v1/invoke", auth(), body.dump(), "application/json");
    }

    // A raw request with the given extra header lines.
    RawReply raw(const std::string& method, const std::string& path, const std::string& headers,
                 const std::string& body = {}) {
        // Adds no Host line by itself, so a case can send a wrong one or none. "Connection: close"
        // makes the server end the connection, which is what lets read_reply finish without
        // waiting for its time-out.
        std::string req = method + " " + path + " HTTP/1.1\r\n" + headers + "Connection: close\r\n";
        // Added even when the given headers already announce chunked coding, which is how one of
        // the malformed cases comes to send both.
        if (!body.empty()) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        return raw_request(port, req + "\r\n" + body);
    }
};

TEST_F(RemoteApi, HealthAnswersWithoutATokenWithItsExactBody) {
    auto res = client().Get("/v1/health");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    // Compared as text, so key order and the absence of spaces count as part of the answer.
    EXPECT_EQ(res->body, R"({"ok":true,"service":"vostrelle-desktop","version":"0.49.3"})");
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
}

TEST_F(RemoteApi, CommandListAndManifestMatchTheGoldenFiles) {
    const std::filesystem::path golden = std::filesystem::path(VO_SOURCE_DIR) / "tests/remote_api/golden";
    for (auto [path, file] : {std::pair{"/v1/commands", "commands.json"}, std::pair{"/v1/manifest", "manifest.json"}}) {
        auto res = client().Get(path, auth());
        ASSERT_TRUE(res) << path;
        EXPECT_EQ(res->status, 200) << path;
        // Parsing the golden file and dumping it again removes its layout and sorts its keys, so
        // the file may be indented for reading while the served bytes are still compared exactly.
        json expected = json::parse(read_file(golden / file));
        // Compact, with every object's keys in ascending order.
        EXPECT_EQ(res->body, expected.dump()) << path;
    }
}

TEST_F(RemoteApi, InvokeRunsCommandsWithAGoodToken) {
    // The unknown argument "extra" is ignored, and a command without a result answers null. The
    // flag checked afterwards is the very object in state, which shows that the server works on
    // the application's own state.
    auto set = invoke({{"command", "set_minimize_to_tray"}, {"args", {{"enabled", false}, {"extra", 1}}}});
    ASSERT_TRUE(set);
    EXPECT_EQ(set->status, 200);
    EXPECT_EQ(set->body, "null");
    EXPECT_FALSE(state.get<settings::MinimizeToTrayFlag>().value.load());
    auto get = invoke({{"command", "get_minimize_to_tray"}});
    ASSERT_TRUE(get);
    EXPECT_EQ(get->body, "false");

    // Database-backed switches: defaults, then the stored value.
    EXPECT_EQ(invoke({{"command", "get_claude_plugins_discovery"}})->body, "false");
    // A null "args" is accepted and treated like a missing one.
    EXPECT_EQ(invoke({{"command", "get_remote_session_compat"}, {"args", nullptr}})->body, "true");
    EXPECT_EQ(invoke({{"command", "set_remote_session_compat"}, {"args", {{"enabled", false}}}})->status, 200);
    EXPECT_EQ(invoke({{"command", "get_remote_session_compat"}})->body, "false");
    // One line for each call, in order, with the command's name but none of its arguments.
    EXPECT_EQ(log.messages(kServerTarget, "invoke"),
              (std::vector<std::string>{"INFO Remote API: invoke 'set_minimize_to_tray'",
                                        "INFO Remote API: invoke 'get_minimize_to_tray'",
                                        "INFO Remote API: invoke 'get_claude_plugins_discovery'",
                                        "INFO Remote API: invoke 'get_remote_session_compat'",
                                        "INFO Remote API: invoke 'set_remote_session_compat'",
                                        "INFO Remote API: invoke 'get_remote_session_compat'"}));
}

TEST_F(RemoteApi, InvokeRefusesUnknownCommandsAndBadArguments) {
    struct Case {
        json body;
        std::string message;
    };
    const std::string unknown = " (GET /v1/commands lists supported names)";
    // Command and argument names are case-sensitive. Missing args, args given as an array and a
    // misspelt key all read as null. No value is converted: neither the string "true" nor the
    // number 1 passes as a boolean.
    const Case cases[] = {
        {{{"command", "no_such_command"}}, "unknown or unsupported command 'no_such_command'" + unknown},
        {{{"command", "Get_Autostart"}}, "unknown or unsupported command 'Get_Autostart'" + unknown},
        {{{"command", "set_autostart"}}, "invalid argument 'enabled': invalid type: null, expected a boolean"},
        {{{"command", "set_autostart"}, {"args", json::array({true})}},
         "invalid argument 'enabled': invalid type: null, expected a boolean"},
        {{{"command", "set_autostart"}, {"args", {{"Enabled", true}}}},
         "invalid argument 'enabled': invalid type: null, expected a boolean"},
        {{{"command", "set_autostart"}, {"args", {{"enabled", "true"}}}},
         "invalid argument 'enabled': invalid type: string \"true\", expected a boolean"},
        {{{"command", "set_minimize_to_tray"}, {"args", {{"enabled", 1}}}},
         "invalid argument 'enabled': invalid type: integer `1`, expected a boolean"},
    };
    for (const auto& c : cases) {
        auto res = invoke(c.body);
        ASSERT_TRUE(res) << c.body;
        EXPECT_EQ(res->status, 400) << c.body;
        // Compared as parsed JSON, so key order plays no part here; the test of ascending keys
        // covers that with exact text.
        EXPECT_EQ(json::parse(res->body), (json{{"error", {{"code", "validation_error"}, {"message", c.message}}}}))
            << c.body;
    }
    // Nothing ran: the flag keeps its start value.
    EXPECT_TRUE(state.get<settings::MinimizeToTrayFlag>().value.load());
}

TEST_F(RemoteApi, ErrorBodiesListEveryObjectsKeysInAscendingOrder) {
    vo::test::FakeWebService web;
    ASSERT_TRUE(vo::test::sign_in(web));
    state.manage(std::make_shared<vo::api::ApiClient>());
    // Two replies are queued for the same route and are used in turn, one for each org_list call
    // below. This one lists slug, reason and path in that order, so the expected path, reason,
    // slug proves the keys were sorted inside nested arrays too.
    web.enqueue("GET", "/v1/organizations",
                vo::test::Reply::json(422, R"({"error":{"code":"PACKAGE_NOT_PUBLISHABLE","message":"not for all",)"
                                           R"("details":{"blockers":[{"slug":"wave","reason":"ARCHIVED",)"
                                           R"("path":"acme/wave"}]}}})"));
    // An empty body gives no sizes to report, so maxBytes and sizeBytes are expected as null and
    // not left out.
    web.enqueue("GET", "/v1/organizations", vo::test::Reply::json(413, ""));
    auto refused = invoke({{"command", "org_list"}});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->body, R"({"error":{"code":"api_error","details":{"blockers":[{"path":"acme/wave",)"
                             R"("reason":"ARCHIVED","slug":"wave"}],"kind":"package_not_publishable"},)"
                             R"("message":"not for all","status":422}})");
    auto too_large = invoke({{"command", "org_list"}});
    ASSERT_TRUE(too_large);
    EXPECT_EQ(too_large->body, R"({"error":{"code":"payload_too_large","details":{"kind":"payload_too_large",)"
                               R"("maxBytes":null,"sizeBytes":null},"message":"Upload rejected: payload too large",)"
                               R"("status":413}})");
}

// Text that is not UTF-8 (a folder named in Latin-1, stored by an earlier
// program) is answered made valid, each broken sequence one U+FFFD.
TEST_F(RemoteApi, TextThatIsNotUtf8IsAnsweredMadeValid) {
    auto conn = vo::db::open_connection();
    ASSERT_TRUE(conn.has_value());
    // Casting a blob literal to TEXT stores its bytes unchecked. That is how a value ending in the
    // lone byte E9 gets into the column, where an ordinary string literal would hold valid UTF-8.
    ASSERT_TRUE(conn->execute_batch("INSERT INTO dev_packages (name, target_id, path, created_at) VALUES "
                                    "('acme/wave', 'p1', CAST(X'2F73747564696F2F636166E9' AS TEXT), 't')")
                    .has_value());
    auto res = invoke({{"command", "list_all_dev_packages"}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    // The parser throws on invalid UTF-8, so this line already fails if the raw byte reaches the
    // answer.
    const auto listed = json::parse(res->body);
    ASSERT_EQ(listed.size(), 1u) << res->body;
    EXPECT_EQ(listed[0]["path"], vo::foundation::utf8::from_lossy("/studio/caf\xE9"));
}

TEST_F(RemoteApi, MalformedInvokeBodiesAreAnsweredInPlainText) {
    // The port in Host is not the one the server listens on, and the requests still pass: the
    // guard looks at the host name and the form of the value, not at the port number.
    const std::string bearer = "Host: 127.0.0.1:18925\r\nAuthorization: Bearer " + token + "\r\n";
    const std::string as_json = bearer + "Content-Type: application/json\r\n";
    struct Case {
        std::string headers;
        std::string body;
        int status;
        std::string starts;
    };
    // Each status marks how far a body got: 415 for the wrong media type, 400 for text that is not
    // JSON, 422 for JSON of the wrong shape and 413 for one byte over 4 MiB. These answers are
    // plain text, so they are compared by how they begin.
    const Case cases[] = {
        {bearer + "Content-Type: text/plain\r\n", R"({"command":"get_autostart"})", 415,
         "Expected request with `Content-Type: application/json`"},
        {as_json, R"({"command": )", 400, "Failed to parse the request body as JSON"},
        {as_json, R"({"args": {}})", 422,
         "Failed to deserialize the JSON body into the target type: missing field `command`"},
        {as_json, R"({"command": "a", "command": "b"})", 422,
         "Failed to deserialize the JSON body into the target type: duplicate field `command`"},
        {as_json, R"("get_autostart")", 422, "Failed to deserialize the JSON body into the target type: "},
        // A declared length and chunked coding together could make two
        // readers see two different bodies: refused.
        {as_json + "Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n0\r\n\r\n", 400, ""},
        {as_json, std::string(4 * 1024 * 1024 + 1, ' '), 413,
         "Failed to buffer the request body: length limit exceeded"},
    };
    for (const auto& c : cases) {
        auto r = raw("POST", "/v1/invoke", c.headers, c.body);
        // The label is cut to 40 characters so that a failure of the oversized case does not print
        // 4 MiB of spaces.
        EXPECT_EQ(r.status, c.status) << c.body.substr(0, 40);
        EXPECT_TRUE(r.body.starts_with(c.starts)) << r.body;
    }
    // A +json media type with parameters is JSON too.
    auto ok = raw("POST", "/v1/invoke", bearer + "Content-Type: application/vnd.api+json; charset=utf-8\r\n",
                  R"({"command":"get_minimize_to_tray"})");
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, "true");
}

// Raw requests are used because an HTTP client would fill in a Host of its own. The table also
// fixes the order of checks: a bad Host or any Origin gives 403 even with a good token, a missing
// or wrong token gives 401 before the route is looked up, and 404 or 405 is seen by callers with a
// good token alone.
TEST_F(RemoteApi, GuardRefusesExactlyAsSpecified) {
    const std::string good = "Authorization: Bearer " + token + "\r\n";
    struct Case {
        std::string path;
        std::string headers;
        int status;
        json body;  // null: only the status is checked
    };
    // The host names are matched exactly, so LOCALHOST is refused, and the IPv6 address passes in
    // brackets with a port but not without one. An Origin header is refused even when it is empty
    // or names the server itself. "Bearer" is case-sensitive, and a trailing space becomes part of
    // the token.
    const Case cases[] = {
        {"/v1/health", "Host: localhost:18925\r\n", 200, nullptr},
        {"/v1/health?probe=1", "Host: 127.0.0.1:18925\r\n", 200, nullptr},
        {"/v1/commands", "Host: [::1]:18925\r\n" + good, 200, nullptr},
        {"/v1/commands", "Host: localhost\r\n" + good, 200, nullptr},
        {"/v1/commands", "Host: localhost:18925\r\n", 401, error_message(kMissing)},
        {"/v1/health", "Host: LOCALHOST:18925\r\n", 403, error_message("non-loopback Host header")},
        {"/v1/health", "Host: evil.example\r\n", 403, error_message("non-loopback Host header")},
        {"/v1/health", "Host: evil.example:18925\r\n", 403, error_message("non-loopback Host header")},
        {"/v1/health", "", 403, error_message("non-loopback Host header")},
        {"/v1/health", "Host: [::1]\r\n", 403, error_message("non-loopback Host header")},
        {"/v1/health", "Host: ::1\r\n", 403, error_message("non-loopback Host header")},
        {"/v1/health", "Host: 127.0.0.1:18925:18925\r\n", 403, error_message("non-loopback Host header")},
        {"/v1/health", "Host: 127.0.0.1\xff:1\r\n", 403, error_message("non-loopback Host header")},
        {"/v1/health", "Host: 127.0.0.1:18925\r\nOrigin: null\r\n", 403, error_message("browser Origin not allowed")},
        {"/v1/commands", "Host: 127.0.0.1:18925\r\nOrigin: http://127.0.0.1:18925\r\n" + good, 403,
         error_message("browser Origin not allowed")},
        {"/v1/health", "Host: 127.0.0.1:18925\r\nOrigin:\r\n", 403, error_message("browser Origin not allowed")},
        {"/v1/health", "Host: 127.0.0.1:18925\r\nOrigin: \r\n", 403, error_message("browser Origin not allowed")},
        {"/v1/health/", "Host: 127.0.0.1:18925\r\n", 401, error_message(kMissing)},
        // The guard and the router see the path as sent, never percent-decoded.
        {"/v1/%68ealth", "Host: 127.0.0.1:18925\r\n", 401, error_message(kMissing)},
        {"/v1/%68ealth", "Host: 127.0.0.1:18925\r\n" + good, 404, nullptr},
        {"/v1/commands", "Host: 127.0.0.1:18925\r\nAuthorization: bearer " + token + "\r\n", 401,
         error_message(kMissing)},
        {"/v1/commands", "Host: 127.0.0.1:18925\r\nAuthorization: Bearer \r\n", 401, error_message(kMissing)},
        {"/v1/commands", "Host: 127.0.0.1:18925\r\nAuthorization: Bearer " + token + " \r\n", 401,
         error_message(kRejected)},
        {"/v1/commands", "Host: 127.0.0.1:18925\r\nAuthorization: Bearer " + token + " x\r\n", 401,
         error_message(kRejected)},
        {"/v1/commands", "Host: 127.0.0.1:18925\r\nAuthorization: Bearer " + token.substr(0, 63) + "\r\n", 401,
         error_message(kRejected)},
        {"/v1/nothing", "Host: 127.0.0.1:18925\r\n", 401, error_message(kMissing)},
        {"/v1/nothing", "Host: 127.0.0.1:18925\r\n" + good, 404, nullptr},
        {"/v1/invoke", "Host: 127.0.0.1:18925\r\n" + good, 405, nullptr},
    };
    std::size_t refusals = 0;
    for (const auto& c : cases) {
        auto r = raw("GET", c.path, c.headers);
        EXPECT_EQ(r.status, c.status) << c.path << " " << c.headers;
        if (!c.body.is_null()) {
            EXPECT_EQ(r.body, c.body.dump()) << c.headers;
            // Counts the cases with an expected guard message, to be matched with the number of
            // log lines below.
            ++refusals;
        } else if (c.status >= 400) {
            // A 404 or 405 comes from routing and not from the guard, so it has an empty body and
            // adds no "rejected request" line.
            EXPECT_EQ(r.body, "") << c.headers;
        }
    }
    // One warn line per refusal.
    EXPECT_EQ(log.messages(kServerTarget, "rejected request").size(), refusals);

    // A route answers its own method only: HEAD on a GET route is 405 too.
    for (const auto& [method, path] : {std::pair{"HEAD", "/v1/health"}, std::pair{"HEAD", "/v1/commands"},
                                       std::pair{"POST", "/v1/health"}, std::pair{"PUT", "/v1/manifest"}}) {
        // The token is good, so a 405 here can come from the method alone and not from the guard.
        auto r = raw(method, path, "Host: 127.0.0.1:18925\r\n" + good);
        EXPECT_EQ(r.status, 405) << method << " " << path;
        EXPECT_EQ(r.body, "") << method << " " << path;
    }
}

TEST_F(RemoteApi, ARegeneratedTokenAppliesToTheNextRequest) {
    const std::string old_token = token;
    ASSERT_EQ(client().Get("/v1/commands", auth())->status, 200);
    // Assigned to the fixture's member, so auth() sends the new token from here on. The server is
    // not restarted in between, which shows that it does not keep the token it started with.
    token = settings::regenerate_remote_api_token().value();
    ASSERT_EQ(client().Get("/v1/commands", auth())->status, 200);
    auto stale = client().Get("/v1/commands", {{"Authorization", "Bearer " + old_token}});
    ASSERT_TRUE(stale);
    EXPECT_EQ(stale->status, 401);
    EXPECT_EQ(stale->body, error_message(kRejected).dump());
}

TEST_F(RemoteApi, StopThenStartServesAgain) {
    remote_api::start(app);  // already running: nothing happens
    EXPECT_EQ(log.messages("vostrelle_desktop_lib::remote_api", "listening").size(), 1u);

    remote_api::stop(app);
    EXPECT_FALSE(control().is_running());
    // Waits up to 200 × 10 ms, about two seconds, and leaves the loop as soon as a request gets no
    // answer. The check after it then decides the result.
    for (int i = 0; i < 200 && client().Get("/v1/health"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(client().Get("/v1/health")) << "new connections are refused after stop";
    remote_api::stop(app);  // nothing to stop: no log line
    EXPECT_EQ(log.messages("vostrelle_desktop_lib::remote_api", "stopping").size(), 1u);

    // The same control object is started again, so a stop must leave it in a state that can be
    // reused.
    remote_api::start(app);
    ASSERT_TRUE(control().is_running());
    auto res = client().Get("/v1/health");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
}

TEST_F(RemoteApi, DisabledSettingKeepsTheServerDown) {
    // The setting takes effect at the start, so the running server has to be stopped first;
    // start() on a running server would do nothing.
    remote_api::stop(app);
    ASSERT_TRUE(settings::set_bool_setting(settings::kRemoteApiEnabled, false).has_value());
    remote_api::start(app);
    EXPECT_FALSE(control().is_running());
    EXPECT_EQ(log.messages("vostrelle_desktop_lib::remote_api", "disabled"),
              std::vector<std::string>{"INFO Remote control API disabled in settings — not starting"});
}

// `body` in chunked transfer coding, `chunk_size` bytes a chunk.
std::string chunked(std::string_view body, std::size_t chunk_size) {
    std::ostringstream out;
    // The last chunk may be shorter. "hello!" with a chunk size of 4 becomes
    // "4\r\nhell\r\n2\r\no!\r\n" and then the closing "0\r\n\r\n". An empty body gives the closing
    // part alone.
    for (std::size_t at = 0; at < body.size(); at += chunk_size) {
        auto chunk = body.substr(at, chunk_size);
        // Chunk sizes are written in hexadecimal, as the coding demands: a chunk of 65536 bytes is
        // announced as 10000.
        out << std::hex << chunk.size() << "\r\n" << chunk << "\r\n";
    }
    out << "0\r\n\r\n";
    return out.str();
}

TEST_F(RemoteApi, ChunkedBodiesObeyTheSameLimitAsDeclaredOnes) {
    const std::string head =
        "POST /v1/invoke HTTP/1.1\r\nHost: 127.0.0.1:18925\r\nAuthorization: Bearer " + token +
        "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    // Valid JSON of `size` bytes (other keys are ignored), so only its length can refuse it.
    auto body_of = [](std::size_t size) {
        std::string body = R"({"command":"get_minimize_to_tray","pad":")";
        // The 2 leaves room for the closing quote and brace. The opening text has 41 characters,
        // so a size of 64 gets 21 pad characters: 41 + 21 + 2 = 64. A size under 43 would wrap the
        // unsigned subtraction.
        body.append(size - body.size() - 2, 'x');
        return body + "\"}";
    };
    struct Case {
        std::size_t size;
        int status;
        std::string body;
    };
    const Case cases[] = {
        {64, 200, "true"},
        {4 * 1024 * 1024, 200, "true"},
        {4 * 1024 * 1024 + 1, 413, "Failed to buffer the request body: length limit exceeded"},
    };
    for (const auto& c : cases) {
        // At 64 KiB a chunk, 4 MiB is exactly 64 chunks, and the refused case adds a 65th of a
        // single byte. The accepted 4 MiB case also shows that the limit counts the body's bytes
        // and not the chunk framing around them.
        auto r = raw_request(port, head + chunked(body_of(c.size), 64 * 1024));
        EXPECT_EQ(r.status, c.status) << c.size;
        EXPECT_EQ(r.body, c.body) << c.size;
    }
    // The body over the limit never reached the command table.
    EXPECT_EQ(log.messages(kServerTarget, "invoke").size(), 2u);
}

TEST_F(RemoteApi, IdleAndSlowConnectionsDoNotDelayOthers) {
    Sockets held;
    for (int i = 0; i < 64; ++i) {
        held.fds.push_back(connect_to(port));
        ASSERT_GE(held.fds.back(), 0);
    }
    // Eight more stop in the middle of their head, as a client sending one
    // line every few seconds does.
    for (int i = 0; i < 8; ++i) {
        held.fds.push_back(connect_to(port));
        ASSERT_GE(held.fds.back(), 0);
        ASSERT_TRUE(send_all(held.fds.back(), "GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1:18925\r\n"));
    }
    // The clock starts once all 72 connections are open, so just the two real requests are timed.
    // A server that handled one connection after another would be stuck on the silent ones and
    // miss the two seconds.
    const auto start = Clock::now();
    auto health = client().Get("/v1/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    auto commands = client().Get("/v1/commands", auth());
    ASSERT_TRUE(commands);
    EXPECT_EQ(commands->status, 200);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
}

// With the process out of descriptors, the server closes the connections
// that have waited longest for their head to take new ones: a request is
// answered at once, not when the idle ones reach their deadline.
TEST_F(RemoteApi, OutOfDescriptorsTheOldestIdleConnectionsMakeWay) {
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    std::size_t open = 0;
    // The count includes the descriptor the listing itself uses. Client and server share this
    // process, so the limit set below applies to both.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++open;
    rlimit low = saved;
    // Lowers the soft limit alone, which lets the process raise it again without privileges. Each
    // idle connection costs two descriptors, the client's end and the accepted end, so 300
    // attempts are far more than 100 spare descriptors allow.
    low.rlim_cur = open + 100;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    Sockets idle;
    // Once descriptors run out, socket() fails and connect_to returns -1, so those attempts are
    // skipped and not treated as errors.
    for (int i = 0; i < 300; ++i)
        if (const int fd = connect_to(port); fd >= 0) idle.fds.push_back(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the server meets EMFILE meanwhile
    // The client needs descriptors of its own for its request.
    for (int i = 0; i < 8 && !idle.fds.empty(); ++i) {
        ::close(idle.fds.back());
        idle.fds.pop_back();
    }
    const auto start = Clock::now();
    auto health = client().Get("/v1/health");
    const auto took = Clock::now() - start;
    // Closed by hand to free descriptors at once, and cleared so that the destructor does not
    // close the same numbers again.
    for (int fd : idle.fds) ::close(fd);
    idle.fds.clear();
    // Restored before the checks on the answer: a failed ASSERT returns from the test, and the low
    // limit would then stay for the tests that follow.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    EXPECT_LT(took, std::chrono::seconds(1));
}

TEST_F(RemoteApi, ABodyAwaitingContinueIsAskedFor) {
    const std::string body = R"({"command":"get_minimize_to_tray"})";
    int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    // Sends the head alone. The body is held back until the interim answer arrives, as a client
    // that asks for 100-continue does.
    ASSERT_TRUE(send_all(fd, "POST /v1/invoke HTTP/1.1\r\nHost: 127.0.0.1:18925\r\nAuthorization: Bearer " + token +
                                 "\r\nContent-Type: application/json\r\nExpect: 100-continue\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n"));
    std::string interim(64, '\0');
    const ssize_t n = ::recv(fd, interim.data(), interim.size(), 0);
    interim.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    // The buffer has room for 64 bytes and the interim answer takes 25, so equality also shows
    // that no final reply was sent along with it before the body.
    EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(send_all(fd, body));
    auto r = read_reply(fd);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "true");
}

// A listing far larger than a socket takes at once, read by a client that
// waits before it reads: the part the socket refused goes out later, after
// the head and the part already sent, byte for byte the command's own text.
TEST_F(RemoteApi, ALargeAnswerArrivesWholeBehindItsHead) {
    {
        // The inner block closes this connection before the listing is read and the server is
        // asked.
        auto conn = vo::db::open_connection().value();
        // Makes 4000 projects; SQLite's printf with a precision on %c repeats the character, which
        // gives each a description of 2000 bytes.
        ASSERT_TRUE(conn.execute_batch(
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 3999) "
            "INSERT INTO projects (id, name, houdini_version, description, created_at, updated_at, last_used, "
            "sort_order) SELECT 'p' || i, 'Project ' || i, '20.5', printf('%.2000c', 'x'), "
            "'2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00', 3999 - i "
            "FROM n"));
    }
    // Taken directly from the function behind the command, so the comparison shows whether the
    // transport changed anything.
    const auto expected = vo::commands::projects::get_projects_remote_text();
    ASSERT_TRUE(expected.has_value());
    // The descriptions alone are 8,000,000 bytes and the bound is 8,388,608, so the other fields
    // make up the rest. The check stops the test from passing on an answer too small to fill a
    // socket.
    ASSERT_GT((*expected)->size(), std::size_t{8} << 20);

    const std::string body = R"({"command":"get_projects"})";
    int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, "POST /v1/invoke HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                                 "\r\nContent-Type: application/json\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body));
    // Nothing is read during this pause, so the socket buffers fill up and the server has to keep
    // the remainder for later.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto r = read_reply(fd);
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.head.find("\r\nContent-Length: " + std::to_string((*expected)->size()) + "\r\n"), std::string::npos)
        << r.head;
    // Uses == inside EXPECT_TRUE because EXPECT_EQ would print both texts, over 8 MB each, on a
    // failure.
    EXPECT_TRUE(r.body == **expected) << "body of " << r.body.size() << " bytes differs";
}

// Listings come back as the signed-in user's: one whose sign-in cannot be
// read is refused with the reason, never answered with an empty list.
TEST_F(RemoteApi, AListingWithAnUnreadableSignInFails) {
    ASSERT_TRUE(vo::test::store_credentials({"u1", "ada@example.com", std::nullopt, std::nullopt}));
    // The control case: with a readable sign-in the same command succeeds, so the later refusal
    // can be put down to the credentials file.
    auto listed = invoke({{"command", "get_projects"}});
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->status, 200);
    std::filesystem::remove(home.vostrelle() / "credentials.json");
    // A folder in place of the file makes the read fail with "Is a directory". Taking away read
    // permission would not fail for a test run as root.
    std::filesystem::create_directories(home.vostrelle() / "credentials.json");
    auto refused = invoke({{"command", "get_projects"}});
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->status, 200);
    EXPECT_NE(refused->body.find("Failed to read credentials file: Is a directory"), std::string::npos)
        << refused->body;
}

TEST_F(RemoteApi, StopDropsConnectionsThatSentNoRequest) {
    Sockets idle;
    for (int i = 0; i < 8; ++i) {
        idle.fds.push_back(connect_to(port));
        ASSERT_GE(idle.fds.back(), 0);
    }
    // This request connects after the eight, and connections are taken from the queue in order, so
    // its answer shows that the server already holds them.
    ASSERT_EQ(client().Get("/v1/health")->status, 200);  // all eight accepted by now
    const auto start = Clock::now();
    remote_api::stop(app);
    for (int fd : idle.fds) {
        char c;
        // 0 means the server closed the connection in good order. A connection left open would
        // give -1 after the five-second time-out.
        EXPECT_EQ(::recv(fd, &c, 1, 0), 0);
    }
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
}

TEST_F(RemoteApi, OverLongHeadsAreRefusedAsSoonAsTheyPassTheLimit) {
    // Each padding line is about a hundred bytes, far below the length of the two long-line cases,
    // so just the total size of the head can cause the refusal.
    std::string many_lines = "GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1:18925\r\n";
    while (many_lines.size() < 80 * 1024) many_lines += "X-Pad: " + std::string(100, 'p') + "\r\n";
    struct Case {
        std::string_view what;
        std::string head;  // never finished: the refusal must not wait for its end
    };
    const Case cases[] = {
        {"header line", "GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1:18925\r\nX-Long: " + std::string(16 * 1024, 'a')},
        {"request line", "GET /v1/" + std::string(16 * 1024, 'a')},
        {"whole head", many_lines},
    };
    for (const auto& c : cases) {
        const auto start = Clock::now();
        int fd = connect_to(port);
        ASSERT_GE(fd, 0);
        // The result is ignored because the server may answer and close while the rest is still
        // being sent.
        send_all(fd, c.head);
        auto r = read_reply(fd);
        EXPECT_EQ(r.status, 400) << c.what;
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(2)) << c.what;
    }
    // Shows that the refusals did not harm the server for the next client.
    EXPECT_EQ(client().Get("/v1/health")->status, 200);
}

// SQLite deletes the -wal and -shm files when the last connection to a database closes. Files that
// stay in place between requests therefore mean the database is not fully closed and set up again
// for each token read.
TEST_F(RemoteApi, TokenReadsKeepTheDatabaseLogFilesInPlace) {
    const std::string db = vo::db::get_db_path().value().string();
    auto inode = [](const std::string& path) -> ino_t {
        struct stat st {};
        // 0 stands for a missing file, which the ASSERT_NE checks below rely on. A file that was
        // deleted and created again would normally show another inode number.
        return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
    };
    ASSERT_EQ(client().Get("/v1/commands", auth())->status, 200);
    const ino_t wal = inode(db + "-wal");
    const ino_t shm = inode(db + "-shm");
    ASSERT_NE(wal, 0u) << "the log was removed after the request";
    ASSERT_NE(shm, 0u);
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(invoke({{"command", "get_remote_session_compat"}})->status, 200);
        EXPECT_EQ(inode(db + "-wal"), wal);
        EXPECT_EQ(inode(db + "-shm"), shm);
    }
}

// Sets up its own server instead of using the fixture, because it needs a short head deadline.
TEST(RemoteApiDeadline, AHeadSentLineByLineIsCutAtItsDeadline) {
    vo::test::TempHome home;
    vo::test::LogCapture log{home.root() / "logs"};
    ASSERT_TRUE(vo::db::initialize_db().has_value());
    vo::ipc::ManagedState state;
    state.manage(std::make_shared<remote_api::RemoteApiControl>(
        remote_api::RemoteApiControl::Options{.port = 0, .head_deadline = std::chrono::milliseconds(500)}));
    vo::ipc::Context app{nullptr, &state};
    remote_api::start(app);
    // Port 0 lets the server choose a free port, so the real one has to be asked for after the
    // start.
    const std::uint16_t port = state.get<remote_api::RemoteApiControl>().bound_port();
    ASSERT_NE(port, 0);

    int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    Sockets held{{fd}};
    const auto start = Clock::now();
    ASSERT_TRUE(send_all(fd, "GET /v1/health HTTP/1.1\r\n"));
    // Each line comes well within any per-read time-out; only a deadline for
    // the whole head ends this.
    bool closed = false;
    for (int i = 0; i < 20 && !closed; ++i) {
        // A failed send is one sign that the server has closed; the read below is the other,
        // whichever comes first.
        if (!send_all(fd, "X-Slow: 1\r\n")) {
            closed = true;
            break;
        }
        pollfd p{fd, POLLIN, 0};
        char c;
        // The poll doubles as the 200 ms pause between lines. With a deadline of 500 ms the cut is
        // due in the third wait, between 400 and 600 ms. A byte received does not count as closed;
        // the end of the stream or an error does.
        if (::poll(&p, 1, 200) > 0) closed = ::recv(fd, &c, 1, 0) <= 0;
    }
    EXPECT_TRUE(closed);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    // There is no fixture here to stop the server at the end of the test.
    remote_api::stop(app);
}

// The listening socket of the server on `port`, found among this process's descriptors.
int listener_fd(std::uint16_t port) {
    DIR* dir = ::opendir("/proc/self/fd");
    int found = -1;
    while (dirent* e = ::readdir(dir)) {
        // The entries "." and ".." turn into 0 and are then checked like descriptor 0, which the
        // tests below sort out.
        int fd = std::atoi(e->d_name);
        sockaddr_in a{};
        socklen_t len = sizeof a;
        int listening = 0;
        socklen_t olen = sizeof listening;
        // The port alone is not enough, since accepted connections have the same local port as the
        // listener. SO_ACCEPTCONN is set just for a socket that listens.
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 && a.sin_family == AF_INET &&
            ntohs(a.sin_port) == port && ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &olen) == 0 &&
            listening)
            found = fd;
    }
    ::closedir(dir);
    return found;
}

TEST_F(RemoteApi, AServerThatEndsByItselfNoLongerReportsRunning) {
    // The descriptor belongs to the server, so the test shuts the socket down but does not close
    // it; a closed number could be reused while the server still holds it.
    int fd = listener_fd(port);
    ASSERT_GE(fd, 0);
    // Breaks the accept loop from outside, as a failing listener would.
    ::shutdown(fd, SHUT_RDWR);
    // Waits up to 500 × 10 ms, five seconds, because the server notices the broken listener on its
    // own thread.
    for (int i = 0; i < 500 && control().is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(control().is_running());
    EXPECT_EQ(log.messages(kServerTarget, "exited with error").size(), 1u);
    // And a start brings it back.
    remote_api::start(app);
    EXPECT_TRUE(control().is_running());
}

TEST(RemoteApiPort, PortTakenLeavesTheServerStopped) {
    vo::test::TempHome home;
    vo::test::LogCapture log{home.root() / "logs"};
    ASSERT_TRUE(vo::db::initialize_db().has_value());
    // Kept alive to the end of the test, so the port stays taken while the server tries to bind
    // it.
    HeldPort taken;
    vo::ipc::ManagedState state;
    state.manage(std::make_shared<remote_api::RemoteApiControl>(remote_api::RemoteApiControl::Options{taken.port}));
    vo::ipc::Context app{nullptr, &state};
    remote_api::start(app);
    EXPECT_FALSE(state.get<remote_api::RemoteApiControl>().is_running());
    auto lines = log.messages("vostrelle_desktop_lib::remote_api", "could not bind");
    ASSERT_EQ(lines.size(), 1u);
    // Compared by its beginning, so text after the system's error message does not matter.
    EXPECT_TRUE(lines[0].starts_with("ERROR Remote control API could not bind 127.0.0.1:" + std::to_string(taken.port) +
                                     " — feature unavailable: Address already in use"))
        << lines[0];
}

}  // namespace
