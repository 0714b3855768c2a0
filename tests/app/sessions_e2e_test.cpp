// The running application serves the session callback socket and re-adopts
// the live sessions of sessions.json at start-up.

#include "support/desktop_session.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Sends one request line and gathers the reply until the peer closes. The receive has no time
// limit, so this relies on the server closing the connection after its answer. A failed connect or
// a partial send gives an empty string, which lets the caller simply try again.
std::string ask(const std::filesystem::path& sock, const std::string& line) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
    std::string out;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) {
        char buf[4096];
        ssize_t n;
        while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

TEST(SessionsE2E, SocketAnswersAndLiveSessionsAreReadopted) {
    vo::test::TempHome home;
    vo::test::Xvfb x;
    // A real process, so that the record carrying its pid counts as live when the application
    // checks it.
    vo::test::Child houdini({std::string(VO_TOOLS_DIR) + "/fake_houdini", "sleep"});
    const auto record = [](const std::string& id, int pid) {
        return json{{"sessionId", id},    {"launchNonce", "n"},  {"pid", pid},
                    {"state", "running"}, {"source", "adopted"}, {"startedAt", "2024-05-01T10:00:00+00:00"}};
    };
    const auto file = home.vostrelle() / "sessions.json";
    // Written before the application starts, since the sessions are read at start-up. 0x7ffffff0
    // is 2,147,483,632, which fits an int but lies far above the highest pid Linux hands out
    // (4,194,304), so that record can never match a running process.
    vo::test::write_file(file, json::array({record("live", houdini.pid()), record("gone", 0x7ffffff0)}).dump());

    vo::test::Child app({VO_APP_EXE}, vo::test::app_env(home, x));
    const auto sock = home.vostrelle() / "daemon.sock";
    std::string reply;
    // Until the application listens, ask returns an empty string; 300 tries with 100 ms pauses
    // allow it at least 30 s.
    for (int i = 0; i < 300 && reply.empty(); ++i) {
        std::this_thread::sleep_for(100ms);
        reply = ask(sock, "{\"id\":1,\"method\":\"admin.ping\"}\n");
    }
    ASSERT_FALSE(reply.empty()) << "the socket never answered";
    const json ping = json::parse(reply);
    EXPECT_EQ(ping["result"]["server"], "vostrelle-desktop");
    EXPECT_EQ(ping["result"]["version"], "0.49.3");

    const auto log = home.vostrelle() / "logs" / "vostrelle.log";
    // The socket may answer before the log line is written, so the log is polled too. The count of
    // 1 shows that only one of the two records was taken up.
    bool readopted = false;
    for (int i = 0; i < 100 && !readopted; ++i) {
        readopted = vo::test::read_file(log).find("Session reconcile: re-adopted 1 live session(s) from disk") !=
                    std::string::npos;
        if (!readopted) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(readopted);

    // The bridge of the re-adopted Houdini comes back through sessions.connect.
    const json connect = json::parse(
        ask(sock, json{{"id", 2}, {"method", "sessions.connect"}, {"params", {{"pid", houdini.pid()}}}}.dump() + "\n"));
    ASSERT_TRUE(connect.contains("result")) << connect;
    const json saved = json::parse(vo::test::read_file(file));
    // One record means that the dead session is gone from the file and that connecting with a
    // known pid did not add a second entry beside the first.
    ASSERT_EQ(saved.size(), 1u) << saved;
    EXPECT_EQ(saved[0]["sessionId"], connect["result"]["sessionId"]);
    app.kill_and_wait();
    houdini.kill_and_wait();
}

}  // namespace
