// The bridge client against the fake Houdini's bridge on 127.0.0.1.

#include "session/bridge_client.hpp"
#include "foundation/json/json_writer.hpp"
#include "foundation/process/child_process.hpp"
#include "support/files.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <chrono>
#include <sstream>
#include <thread>

namespace vo::session {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Joins code and message into one string, so a single comparison checks both. It has to stand
// before the template below, whose call with r.error() finds this overload by ordinary lookup.
std::string render(const model::AppError& e) { return std::string(model::to_string(e.code)) + ": " + e.message; }
// Success becomes plain "ok" and the value is dropped, so a test that cares about the value has to
// check it separately.
template <typename T>
std::string render(const bridge_client::Result<T>& r) {
    return r ? "ok" : render(r.error());
}

// A running fake bridge with the given token, and the session that points at it.
class FakeBridge : public ::testing::Test {
protected:
    // Starts the process, waits for its port, then registers a session for it. GoogleTest builds a
    // new fixture for each test, so every test has its own process, log and registry. A failed
    // ASSERT here skips the test body, but TearDown still runs.
    void SetUp() override {
        foundation::process::Command cmd;
        cmd.program = std::string(VO_TOOLS_DIR) + "/fake_houdini";
        cmd.args = {"bridge"};
        // This token has to match the one stored in the session below, or calls end in the 401
        // that AWrongTokenGetsTheTokenMismatchMessage provokes.
        cmd.env = {{"VO_SESSION_TOKEN", "tok-1"},
                   {"FAKE_BRIDGE_LOG", (home_.root() / "rpc.jsonl").string()},
                   {"FAKE_BRIDGE_PORT_FILE", (home_.root() / "port").string()}};
        cmd.out = foundation::process::Stdio::null();
        cmd.err = foundation::process::Stdio::inherit();
        auto child = foundation::process::spawn(cmd);
        ASSERT_TRUE(child);
        child_.emplace(std::move(*child));
        // Polls until the file holds a number, sleeping at most 100 times 50 ms, about 5 seconds.
        // Empty text counts as not written yet, and the loop ends on the first port other than 0.
        for (int i = 0; i < 100 && port_ == 0; ++i) {
            const std::string text = test::read_file(home_.root() / "port");
            if (!text.empty()) port_ = static_cast<std::uint16_t>(std::stoi(text));
            else std::this_thread::sleep_for(50ms);
        }
        ASSERT_NE(port_, 0) << "the fake bridge never reported its port";
        ids_ = registry_.create_starting("p1", SessionSource::Spawned);
        // A session needs a port before it can be called; without one the client refuses it, as
        // SessionsThatCannotBeCalledAreRefusedBeforeAnyTraffic shows.
        registry_.mutate(ids_.session_id, [&](Session& s) {
            s.port = port_;
            s.token = "tok-1";
            s.state = SessionState::Running;
        });
    }
    // child_ is empty when the spawn failed, and there is nothing to stop then. Otherwise the wait
    // after the kill reaps the process, so none is left over when the next test starts.
    void TearDown() override {
        if (!child_) return;
        (void)child_->kill(SIGKILL);
        (void)child_->wait();
    }
    // Reads the log afresh on each call, one JSON document per line in the order logged. Call it
    // after the reply has come back; a line that is not complete JSON makes parse throw.
    std::vector<json> requests() const {
        std::vector<json> out;
        std::istringstream in(test::read_file(home_.root() / "rpc.jsonl"));
        for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
        return out;
    }

    // Declared before child_, so it is destroyed after it: the home outlasts the process object
    // whose log and port file lie in it.
    test::TempHome home_;
    std::optional<foundation::process::Child> child_;
    // 0 means that no port has been reported yet.
    std::uint16_t port_ = 0;
    SessionRegistry registry_;
    SessionIds ids_;
};

TEST_F(FakeBridge, ExecPythonReachesTheBridgeWithTheSessionToken) {
    auto r = bridge_client::exec_python(registry_, ids_.session_id, "1 + 1");
    ASSERT_TRUE(r) << render(r);
    EXPECT_EQ(r->stdout_text, "ran: 1 + 1\n");
    // 42 and not 2: the fake does not evaluate the code, so this checks that the result is carried
    // through, not arithmetic.
    EXPECT_EQ(r->result, json(42));
    // The comparison covers the whole object, so an error member written for a successful run
    // would fail here.
    EXPECT_EQ(foundation::json::write_value(*r), json({{"stdout", "ran: 1 + 1\n"}, {"stderr", ""}, {"result", 42}}));
    const auto seen = requests();
    // Exactly one entry also shows that the client sends no probe or retry of its own.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["token"], "tok-1");
    // The logged request is a string, so this pins the exact text sent, including the alphabetical
    // order of the keys.
    EXPECT_EQ(seen[0]["request"], R"({"id":1,"jsonrpc":"2.0","method":"exec.python","params":{"code":"1 + 1"}})");
}

// An exception raised by the user's code is still a successful call, with the exception in the
// error member. Only a reply lacking the required fields turns into an error of the call itself.
TEST_F(FakeBridge, PythonExceptionsArriveAsTracebackAndBadShapesFail) {
    auto raised = bridge_client::exec_python(registry_, ids_.session_id, "raise ValueError('boom')");
    ASSERT_TRUE(raised) << render(raised);
    EXPECT_EQ(raised->error, "ValueError: boom");
    EXPECT_FALSE(raised->result);  // null counts as absent
    EXPECT_EQ(foundation::json::write_value(*raised).contains("result"), false);
    EXPECT_EQ(render(bridge_client::exec_python(registry_, ids_.session_id, "bad shape")),
              "internal_error: unexpected exec.python result shape: missing field `stdout`");
}

TEST_F(FakeBridge, RepliesMapToTheUsersMessages) {
    struct Case {
        std::string method;
        json params;
        std::string want;
    };
    // The JSON-RPC code decides the kind of error: -32601 becomes a validation error, while -32000
    // becomes an internal one. HTTP failures are sorted by status instead, with the body's error
    // text appended for 500 and a fixed message for 404.
    const Case cases[] = {
        {"admin.ping", nullptr, "ok"},
        {"test.rpc_error", {{"code", -32601}, {"message", "no such method"}}, "validation_error: no such method"},
        {"test.rpc_error", {{"code", -32000}, {"message", "kaput"}}, "internal_error: kaput"},
        {"test.status", {{"status", 500}, {"body", R"({"error":"down"})"}}, "network_error: Bridge HTTP 500: down"},
        {"test.status",
         {{"status", 404}, {"body", "{}"}},
         "internal_error: Bridge has no /rpc endpoint (404) — version mismatch?"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.params.dump());
        EXPECT_EQ(render(bridge_client::call(registry_, ids_.session_id, c.method, c.params)), c.want);
    }
    // Kept out of the table because only the start of the message is checked here, while the table
    // compares whole strings.
    auto plain = bridge_client::call(registry_, ids_.session_id, "test.status", {{"status", 500}, {"body", "oops"}});
    ASSERT_FALSE(plain);
    EXPECT_TRUE(plain.error().message.starts_with("bridge returned non-JSON (HTTP 500): ")) << plain.error().message;
    // Null params go out as an empty object.
    EXPECT_EQ(requests().front()["params"], json::object());
}

TEST_F(FakeBridge, AWrongTokenGetsTheTokenMismatchMessage) {
    // Only the registry's copy changes; the fake keeps the token it was started with. The test
    // thus relies on the client reading the token from the registry at call time.
    registry_.mutate(ids_.session_id, [](Session& s) { s.token = "not-the-token"; });
    EXPECT_EQ(render(bridge_client::call(registry_, ids_.session_id, "admin.ping", nullptr)),
              "validation_error: Bridge rejected the session token (401 unauthorized) — token mismatch");
}

TEST(BridgeClient, SessionsThatCannotBeCalledAreRefusedBeforeAnyTraffic) {
    SessionRegistry registry;
    // Registers a session, applies one change and returns its id. The cases below run it while
    // their array is being built, so all their sessions exist before the first call.
    const auto make = [&](auto change) {
        auto ids = registry.create_starting(std::nullopt, SessionSource::Spawned);
        registry.mutate(ids.session_id, change);
        return ids.session_id;
    };
    const test::RefusingLoopbackPort refusing;
    const int dead_port = refusing.port();
    struct Case {
        std::string id;
        std::string want;
    };
    // Each session fails for one reason. The crashed one keeps a port, so its state alone must
    // stop it; the next has a port but no token; the last is left as created and has no port.
    const Case cases[] = {
        {"nope", "validation_error: Unknown session"},
        {make([](Session& s) {
             s.port = 1;
             s.state = SessionState::Crashed;
         }),
         "validation_error: Session has exited; the in-Houdini bridge is no longer reachable"},
        {make([](Session& s) {
             s.port = 1;
             s.token.clear();
         }),
         "validation_error: Session has no capability token — bridge RPC is only available for sessions Vostrelle "
         "spawned (not restored or externally-connected ones)"},
        {make([](Session&) {}),
         "validation_error: The in-Houdini bridge has not reported its RPC port yet for this session"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(render(bridge_client::call(registry, c.id, "admin.ping", nullptr)), c.want);
    }
    // This session passes all the checks above, so the client really tries to connect. The failure
    // is then a network error, unlike the validation errors of the refused sessions.
    const auto gone = make([&](Session& s) { s.port = static_cast<std::uint16_t>(dead_port); });
    auto r = bridge_client::call(registry, gone, "admin.ping", nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, model::ErrorCode::NetworkError);
    EXPECT_TRUE(r.error().message.starts_with("Could not reach the in-Houdini bridge on 127.0.0.1:" +
                                              std::to_string(dead_port) + " (is Houdini still running"))
        << r.error().message;
}

// Calls the mapping directly with made-up replies, so no process or socket is involved.
TEST(BridgeClient, StatusTableAndErrorMembers) {
    struct Case {
        std::uint16_t status;
        json body;
        std::string want;
    };
    // An error member counts even when it is null and a result stands beside it, and a missing
    // message falls back to "bridge error". The 401 case has an array as its body, so a body that
    // is not an object must be tolerated. A status without a rule of its own, such as 302, ends as
    // a network error.
    const Case cases[] = {
        {200, {{"result", {1, 2}}}, "ok"},
        {200, json::object(), "ok"},
        {200, {{"error", nullptr}, {"result", 1}}, "internal_error: bridge error"},
        {200, {{"error", {{"code", -32602}}}}, "validation_error: bridge error"},
        {400, {{"error", "bad"}}, "validation_error: Bridge rejected the request (400): bad"},
        {413, json::object(), "validation_error: Bridge rejected the request (413): bridge rejected the request"},
        {403, json::object(), "validation_error: Bridge rejected the request host (403 forbidden)"},
        {401, json::array(), "validation_error: Bridge rejected the session token (401 unauthorized) — token mismatch"},
        {302, json::object(), "network_error: Bridge HTTP 302: bridge rejected the request"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body.dump());
        EXPECT_EQ(render(bridge_client::map_response(c.status, c.body)), c.want);
    }
    // The table shows only "ok" for a reply without a result; this adds that the value is then
    // null.
    EXPECT_EQ(*bridge_client::map_response(200, json::object()), json(nullptr));
    // The fields may also come as an array, read by position. Only acceptance is checked here, not
    // where each element ends up.
    EXPECT_EQ(render(bridge_client::read_exec(json::array({"out", "err", nullptr, "E", "T"}))), "ok");
}

}  // namespace
}  // namespace vo::session
