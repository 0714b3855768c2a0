/*
 * Runs the session server inside the test process and speaks to it as a Houdini bridge would, one
 * JSON request per connection over a Unix socket in a temporary home. The fixture starts the
 * server on its own thread; tests send requests, then look straight into the shared registry, the
 * saved sessions file and the recorded events to see what each request changed. Two tests call the
 * dispatcher directly, where only the rules on pids and the cap matter. The later ones load the
 * server with idle peers, starve it of descriptors, start a rival server and connect as another
 * user.
 */
#include "session/ipc.hpp"
#include "session/persist.hpp"
#include "support/event_recorder.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/temp_home.hpp"
#include "support/unprivileged.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

namespace vo::session {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Sends raw bytes on a fresh connection and reads until the server closes it.
std::string send_raw(const std::filesystem::path& sock, std::string_view bytes) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address is zeroed and one byte is held back, so the path stays terminated. A path too
    // long for the field is cut short and then names some other socket.
    std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        // A marker instead of an empty string, because an empty string means that the server took
        // the connection and closed it without a word. The test with another user's peer relies on
        // the difference.
        return "<connect failed>";
    }
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // A send may take only part of the bytes, so the loop goes on from where it stopped.
        // MSG_NOSIGNAL turns a connection closed by the server into an error here instead of a
        // SIGPIPE that would end the whole test program.
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    // There is no timeout: reading ends when the server closes the connection or on an error. A
    // server that kept the connection open after its reply would hang the test here.
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
}

// Server and test share hub_, so a test can prepare or inspect sessions in the registry without a
// request. Members are built in the order they are declared and destroyed in reverse, so home_
// comes first, as log_ needs its folder, and server_ last, as its thread uses the others.
class SessionSocket : public ::testing::Test {
protected:
    // Everything the server's lambda reaches through this is set before the thread starts. The
    // socket file is awaited for up to 200 times 10 ms, about 2 s, so that no test connects before
    // the server has bound it.
    void SetUp() override {
        auto reg = std::make_shared<foundation::events::EventRegistry>();
        reg->add<SessionChangedEvent>();
        events_ = std::make_shared<foundation::events::AppEvents>(reg, recorder_);
        hub_ = {std::make_shared<SessionRegistry>(), events_};
        path_ = *ipc::socket_path();
        server_ = std::jthread([this](std::stop_token stop) { ipc::start(hub_, path_, info_, stop); });
        for (int i = 0; i < 200 && !std::filesystem::exists(path_); ++i) std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(std::filesystem::exists(path_));
    }
    // Stops and joins the server while the hub, the events and the temporary home still exist.
    void TearDown() override {
        server_.request_stop();
        if (server_.joinable()) server_.join();
    }

    // An empty reply or the connect marker is no JSON, so parse throws and the test fails instead
    // of going on with a bogus value.
    json call(const json& request) { return json::parse(send_raw(path_, request.dump() + "\n")); }
    std::size_t events() const { return recorder_->payloads("session-changed-event").size(); }

    test::TempHome home_;
    test::LogCapture log_{home_.root() / "logs"};
    std::shared_ptr<test::EventRecorder> recorder_ = std::make_shared<test::EventRecorder>();
    std::shared_ptr<foundation::events::AppEvents> events_;
    SessionHub hub_;
    // Fixed values, so that the ping's reply can be compared as exact text.
    ipc::ServerInfo info_{"2024-05-01T10:00:00+00:00", "0.49.3"};
    std::filesystem::path path_;
    std::jthread server_;
};

TEST_F(SessionSocket, ModesPingAndMalformedRequests) {
    EXPECT_EQ(test::mode_of(path_), 0600u);
    EXPECT_EQ(test::mode_of(path_.parent_path()), 0700u);

    const auto sessions_file = home_.vostrelle() / "sessions.json";
    struct Case {
        std::string request;
        std::string reply;
    };
    // Replies are compared byte for byte, which works because the JSON library writes an object's
    // keys in sorted order. The id comes back with its own type, "a" as a string and 7 as a
    // number. The rows also pin the order of the checks: a method, then a sessionId, then a token,
    // then whether the token is right. So the unknown method "nope" is told about its missing
    // sessionId, and an empty token is unauthorized, not missing.
    const Case cases[] = {
        {"{\"id\":1,\"method\":\"admin.ping\"}\n",
         "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{\"server\":\"vostrelle-desktop\",\"startedAt\":"
         "\"2024-05-01T10:00:00+00:00\",\"version\":\"0.49.3\"}}\n"},
        {"{\"id\":\"a\",\"params\":{}}\n",
         "{\"error\":{\"code\":-32700,\"message\":\"missing method\"},\"id\":\"a\",\"jsonrpc\":\"2.0\"}\n"},
        {"{\"id\":7,\"method\":5}\n",
         "{\"error\":{\"code\":-32700,\"message\":\"missing method\"},\"id\":7,\"jsonrpc\":\"2.0\"}\n"},
        {"{\"id\":2,\"method\":\"nope\"}\n",
         "{\"error\":{\"code\":-32602,\"message\":\"missing sessionId\"},\"id\":2,\"jsonrpc\":\"2.0\"}\n"},
        {"{\"id\":3,\"method\":\"sessions.heartbeat\",\"params\":{\"sessionId\":\"x\"}}\n",
         "{\"error\":{\"code\":-32602,\"message\":\"missing token\"},\"id\":3,\"jsonrpc\":\"2.0\"}\n"},
        {"{\"id\":4,\"method\":\"sessions.heartbeat\",\"params\":{\"sessionId\":\"x\",\"token\":\"\"}}\n",
         "{\"error\":{\"code\":-32001,\"message\":\"unauthorized\"},\"id\":4,\"jsonrpc\":\"2.0\"}\n"},
        // Only the first of two requests on one connection is answered.
        {"{\"id\":5,\"method\":\"admin.ping\"}\n{\"id\":6,\"method\":\"admin.ping\"}\n",
         "{\"id\":5,\"jsonrpc\":\"2.0\",\"result\":{\"server\":\"vostrelle-desktop\",\"startedAt\":"
         "\"2024-05-01T10:00:00+00:00\",\"version\":\"0.49.3\"}}\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(send_raw(path_, c.request), c.reply);
    }
    // Broken JSON and an empty line have no id that could be read, so the reply's id is null. Only
    // the start of the message is compared, as the rest is the parser's own wording.
    for (const std::string bad : {"{nope\n", "\n"}) {
        const json reply = json::parse(send_raw(path_, bad));
        EXPECT_EQ(reply["error"]["code"], -32700);
        EXPECT_EQ(reply["error"]["message"].get<std::string>().rfind("invalid JSON: ", 0), 0u) << reply;
        EXPECT_TRUE(reply["id"].is_null());
    }
    EXPECT_FALSE(std::filesystem::exists(sessions_file));  // nothing above saves
    EXPECT_EQ(events(), 0u);
}

TEST_F(SessionSocket, LaunchedBridgeChecksIn) {
    auto ids = hub_.registry->create_starting("proj", SessionSource::Spawned);
    const json creds = {{"sessionId", ids.session_id}, {"token", ids.token}};
    // Adds a request's own fields to a copy of the credentials, leaving creds as it was for the
    // next call.
    auto with = [&](json extra) {
        json p = creds;
        p.update(extra);
        return p;
    };

    EXPECT_EQ(send_raw(path_, json{{"jsonrpc", "2.0"},
                                   {"id", 1},
                                   {"method", "sessions.register"},
                                   {"params", with({{"pid", 4242}, {"hipFile", "/a.hip"}})}}
                                      .dump() +
                                  "\n"),
              "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{\"ok\":true}}\n");
    // A copy of the session as it is now; later changes in the registry do not reach it, which is
    // why it is fetched again further down.
    auto s = *hub_.registry->get(ids.session_id);
    EXPECT_EQ(s.state, SessionState::Running);
    EXPECT_EQ(s.pid, 4242u);
    EXPECT_EQ(s.hip_file, "/a.hip");
    EXPECT_TRUE(s.last_heartbeat);
    EXPECT_EQ(events(), 1u);
    const auto file = home_.vostrelle() / "sessions.json";
    EXPECT_EQ(test::mode_of(file), 0600u);
    // The file is read without waiting, so the save has to be complete before the server closes
    // the connection.
    EXPECT_EQ(test::read_file(file), persist::render(hub_.registry->list()));
    // The token lets a caller act for the session, so it must not reach the disk.
    EXPECT_EQ(test::read_file(file).find(ids.token), std::string::npos);

    // A string or fractional port is not a port.
    for (const json& port : {json("5000"), json(5000.5), json(-1), json(65536)})
        EXPECT_EQ(call({{"id", 2},
                        {"method", "sessions.notify_rpc_ready"},
                        {"params", with({{"port", port}})}})["error"]["message"],
                  "missing port");
    EXPECT_EQ(
        call({{"id", 2}, {"method", "sessions.notify_rpc_ready"}, {"params", with({{"port", 5000}})}})["result"]["ok"],
        true);
    EXPECT_EQ(hub_.registry->get(ids.session_id)->port, 5000u);
    // One event from register and one from the accepted port: the four refused ports raised none.
    EXPECT_EQ(events(), 2u);

    // A heartbeat revives an unresponsive session and saves, but tells the UI nothing.
    hub_.registry->mutate(ids.session_id, [](Session& x) { x.state = SessionState::Unresponsive; });
    // With the file gone, its return can only come from a save made by the heartbeat.
    std::filesystem::remove(file);
    EXPECT_EQ(call({{"id", 3}, {"method", "sessions.heartbeat"}, {"params", creds}})["result"]["ok"], true);
    EXPECT_EQ(hub_.registry->get(ids.session_id)->state, SessionState::Running);
    EXPECT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(events(), 2u);

    // register without hipFile keeps it; set_hip_file without one clears it.
    call({{"id", 4}, {"method", "sessions.register"}, {"params", creds}});
    EXPECT_EQ(hub_.registry->get(ids.session_id)->hip_file, "/a.hip");
    call({{"id", 5}, {"method", "sessions.set_activity"}, {"params", with({{"activity", "cooking"}})}});
    call({{"id", 6}, {"method", "sessions.set_hip_file"}, {"params", creds}});
    s = *hub_.registry->get(ids.session_id);
    EXPECT_EQ(s.activity, "cooking");
    EXPECT_FALSE(s.hip_file);
    // This method is refused by name only because the credentials are right; the check for them
    // comes first.
    EXPECT_EQ(call({{"id", 7}, {"method", "sessions.bogus"}, {"params", creds}})["error"]["message"],
              "unknown method: sessions.bogus");

    // A wrong token changes nothing.
    const auto before = *hub_.registry->get(ids.session_id);
    // Counted afresh, since the calls since the last count may have raised events of their own.
    const std::size_t events_before = events();
    EXPECT_EQ(
        call({{"id", 8},
              {"method", "sessions.set_activity"},
              {"params",
               {{"sessionId", ids.session_id}, {"token", ids.token + "x"}, {"activity", "evil"}}}})["error"]["code"],
        -32001);
    EXPECT_EQ(*hub_.registry->get(ids.session_id), before);
    EXPECT_EQ(events(), events_before);
}

// A connect with the pid of an adopted session replaces that session: the old id is gone, and the
// new one inherits its project and its overrides flag. A session marked as owned keeps its place
// even when a bridge connects with its pid.
TEST_F(SessionSocket, ConnectAdoptsAndSupersedesByPid) {
    auto old = hub_.registry->create_starting("old-proj", SessionSource::Adopted);
    hub_.registry->mutate(old.session_id, [](Session& s) {
        s.pid = 777;
        s.use_dev_overrides = true;
    });
    auto owned = hub_.registry->create_starting("launched", SessionSource::Spawned);
    hub_.registry->mutate(owned.session_id, [](Session& s) { s.pid = 888; });
    hub_.registry->mark_owned(owned.session_id);

    const json reply = call({{"id", 1}, {"method", "sessions.connect"}, {"params", {{"pid", 777}, {"port", 9}}}});
    const auto sid = reply["result"]["sessionId"].get<std::string>();
    // Exactly sessionId, token and launchNonce, each checked below.
    EXPECT_EQ(reply["result"].size(), 3u);
    EXPECT_FALSE(hub_.registry->get(old.session_id));
    auto s = *hub_.registry->get(sid);
    EXPECT_EQ(s.source, SessionSource::Adopted);
    EXPECT_EQ(s.state, SessionState::Running);
    EXPECT_EQ(s.project_id, "old-proj");
    EXPECT_TRUE(s.use_dev_overrides);
    EXPECT_EQ(s.token, reply["result"]["token"]);
    EXPECT_EQ(s.launch_nonce, reply["result"]["launchNonce"]);
    // Dropping the old session and adding the new one is announced once, not twice.
    EXPECT_EQ(events(), 1u);

    // A bridge dialling in with a launched Houdini's pid does not take its session.
    call({{"id", 2}, {"method", "sessions.connect"}, {"params", {{"pid", 888}}}});
    EXPECT_TRUE(hub_.registry->get(owned.session_id));
}

TEST(SessionSocketDispatch, APidThatCannotBeSignalledIsNotKept) {
    SessionRegistry reg;
    const ipc::ServerInfo info{"t", "v"};
    // To kill(), 0 means the caller's own process group, and a group signal to 1 is kill(-1),
    // which reaches every process the caller may signal. 2147483648 is one more than a signed
    // 32-bit pid can hold, and 4294967295 would turn into -1.
    for (const json& pid : {json(0U), json(1U), json(2'147'483'648ULL), json(4'294'967'295ULL)}) {
        SCOPED_TRACE(pid.dump());
        const auto reply =
            ipc::dispatch(&reg, info, {{"id", 1}, {"method", "sessions.connect"}, {"params", {{"pid", pid}}}});
        // The connect itself succeeds; only the pid is left out. The register that follows shows
        // that a second way of setting the pid drops it too.
        ASSERT_TRUE(reply.response.contains("result"));
        const auto sid = reply.response["result"]["sessionId"].get<std::string>();
        const auto token = reply.response["result"]["token"].get<std::string>();
        EXPECT_EQ(reg.get(sid)->pid, std::nullopt);
        (void)ipc::dispatch(&reg, info,
                            {{"id", 2},
                             {"method", "sessions.register"},
                             {"params", {{"sessionId", sid}, {"token", token}, {"pid", pid}}}});
        EXPECT_EQ(reg.get(sid)->pid, std::nullopt);
    }
    // 2 is the lowest pid that is kept.
    const auto kept = ipc::dispatch(&reg, info, {{"id", 1}, {"method", "sessions.connect"}, {"params", {{"pid", 2U}}}});
    EXPECT_EQ(reg.get(kept.response["result"]["sessionId"].get<std::string>())->pid, 2u);
}

TEST(SessionSocketDispatch, AdoptedSessionsAreCapped) {
    SessionRegistry reg;
    const ipc::ServerInfo info{"t", "v"};
    reg.create_starting(std::nullopt, SessionSource::Spawned);  // launched sessions do not count
    for (int i = 0; i < 63; ++i) reg.create_starting(std::nullopt, SessionSource::Adopted);
    // Without a pid the request replaces no session, so each connect would add one.
    const json connect = {{"id", 1}, {"method", "sessions.connect"}};
    EXPECT_TRUE(ipc::dispatch(&reg, info, connect).response.contains("result"));
    // 63 adopted sessions, the one just connected and the launched one make 65. With 64 adopted
    // the cap is reached, and the next connect is refused.
    EXPECT_EQ(reg.list().size(), 65u);
    const auto refused = ipc::dispatch(&reg, info, connect);
    EXPECT_EQ(refused.response["error"]["message"], "too many adopted sessions");
    EXPECT_FALSE(refused.save);
}

// Linux lists a process's threads as entries of this folder. The server runs in this process, so
// its threads are counted too.
std::size_t thread_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// A connected client socket, or -1.
int connect_to(const std::filesystem::path& sock) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// How long a ping on a fresh connection takes to be answered; none when it is not.
std::optional<std::chrono::milliseconds> ping_time(const std::filesystem::path& sock) {
    const auto start = std::chrono::steady_clock::now();
    // The clock starts before the connect, so time spent waiting to be accepted counts. Without a
    // free descriptor send_raw gives its marker, which the next line turns into no time at all.
    const std::string reply = send_raw(sock, "{\"id\":1,\"method\":\"admin.ping\"}\n");
    if (reply.find("vostrelle-desktop") == std::string::npos) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

// Silent peers, peers that trickle a byte now and then, and more idle peers
// than the server holds: none costs a thread, a check-in is answered at
// once, and beyond the cap the peers that waited longest are closed.
TEST_F(SessionSocket, IdleAndTricklingPeersNeitherHoldThreadsNorDelayACheckIn) {
    // Taken with the server already running, so a thread started for a peer would show up as
    // growth.
    const auto before = thread_count();
    std::vector<int> peers;
    // Peers 0 to 39 stay silent, 40 to 71 trickle and the last 200 stay idle.
    for (int i = 0; i < 40 + 32 + 200; ++i) {
        const int fd = connect_to(path_);
        ASSERT_GE(fd, 0);
        peers.push_back(fd);
    }
    for (int round = 0; round < 3; ++round) {
        // No newline is ever sent, so these requests stay unfinished. The result is ignored, as
        // the server may already have closed some of these peers.
        for (std::size_t i = 40; i < 72; ++i) (void)::send(peers[i], "{", 1, MSG_NOSIGNAL);
        const auto took = ping_time(path_);
        ASSERT_TRUE(took);
        EXPECT_LT(*took, 1000ms);
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_LE(thread_count(), before);
    // 272 peers against a cap of 128: the oldest see the end of the stream.
    std::vector<pollfd> fds;
    for (int fd : peers) fds.push_back({fd, POLLIN, 0});
    // A closed connection counts as readable, so poll returns once at least one peer has been
    // closed. The first peer, the oldest, must be among them, while the newest must show nothing.
    ASSERT_GE(::poll(fds.data(), fds.size(), 1000), 1);
    EXPECT_NE(fds.front().revents, 0);
    EXPECT_EQ(fds.back().revents, 0);
    for (int fd : peers) ::close(fd);
}

// Out of descriptors, the server keeps accepting: it closes its own idle
// connections to make room, and a check-in is answered as soon as the client
// itself has a descriptor again.
TEST_F(SessionSocket, RunningOutOfDescriptorsNeverStopsTheServer) {
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    std::size_t open = 0;
    // Client and server share one process and so one limit, and an accepted connection takes a
    // descriptor on each side. Sixty above the present count is therefore used up long before 200
    // connections.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) (void)entry, ++open;
    // Only the soft limit is lowered. Raising it again up to the untouched hard limit needs no
    // privilege.
    rlimit low = saved;
    low.rlim_cur = open + 60;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> peers;
    for (int i = 0; i < 200; ++i) {
        const int fd = connect_to(path_);
        // Failing to get a socket is expected once the limit is reached.
        if (fd < 0) continue;
        peers.push_back(fd);
    }
    std::this_thread::sleep_for(300ms);  // the server meets EMFILE meanwhile
    // The client's own descriptors are what the ping needs.
    for (std::size_t i = 0; i < 4 && i < peers.size(); ++i) ::close(peers[i]);
    const auto took = ping_time(path_);
    for (std::size_t i = 4; i < peers.size(); ++i) ::close(peers[i]);
    // Restored before took is checked, since a failed ASSERT leaves the test at once and later
    // tests would run under the low limit.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_TRUE(took);
    EXPECT_LT(*took, 1000ms);
    EXPECT_TRUE(ping_time(path_));
}

TEST_F(SessionSocket, SecondServerLeavesTheSocketToTheFirst) {
    // The empty stop token can never ask for a stop, so a start that did not give up by itself
    // would hang the test here.
    ipc::start(hub_, path_, info_, {});  // returns at once: the first one answers
    // The log redacts the home folder, so only the path's tail is certain.
    const auto lines = log_.messages("vostrelle_desktop_lib::session::ipc", "another manager");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("WARN Session IPC: another manager already owns ", 0), 0u) << lines[0];
    EXPECT_TRUE(lines[0].ends_with("/daemon.sock; this instance will not bind")) << lines[0];
    EXPECT_EQ(call({{"id", 1}, {"method", "admin.ping"}})["result"]["server"], "vostrelle-desktop");
}

TEST_F(SessionSocket, PeerOfAnotherUserGetsNoAnswer) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    // Open the way on purpose so only the peer check stands between them.
    ::chmod(home_.root().c_str(), 0755);
    ::chmod(home_.home().c_str(), 0755);
    ::chmod(home_.vostrelle().c_str(), 0755);
    ::chmod(path_.c_str(), 0666);
    const auto sock = path_;
    // The exit code is 0 when the connection was made but stayed unanswered, 1 for any answer and
    // 2 when connecting failed. The last must fail the test as well, because the peer check would
    // not have been reached.
    EXPECT_EQ(test::run_unprivileged([&] {
                  const std::string reply = send_raw(sock, "{\"id\":1,\"method\":\"sessions.connect\"}\n");
                  if (reply == "<connect failed>") return 2;
                  return reply.empty() ? 0 : 1;
              }),
              0);
    // A connect that had been carried out would have left an adopted session behind.
    EXPECT_TRUE(hub_.registry->list().empty());
}

}  // namespace
}  // namespace vo::session
