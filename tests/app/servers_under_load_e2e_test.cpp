// The running application's servers under idle, trickling and too many
// connections, with its descriptor limit held at 1,024: the remote control
// API's health check and the session callback socket's ping stay answered
// within a second.

#include "support/desktop_session.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The caller owns the returned descriptor and must close it; -1 means the socket could not be made
// or the connect failed. A successful connect shows only that the kernel finished the handshake,
// not that the application has accepted the connection.
int connect_tcp(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

// Same contract as connect_tcp. The address starts zeroed and the copy stops one byte short of the
// array, so the path stays null-terminated.
int connect_unix(const std::filesystem::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

// Sends `request` on `fd` and reads until the peer closes or `limit` passes.
std::string exchange(int fd, const std::string& request, std::chrono::milliseconds limit) {
    std::string out;
    // A failed connect passes -1 straight in here, so callers see an empty reply instead of having
    // to check the descriptor themselves.
    if (fd < 0) return out;
    // The deadline is fixed once, so a peer that sends its reply in small pieces cannot stretch
    // the wait: each poll gets only the time still left.
    const auto end = Clock::now() + limit;
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buf[4096];
    for (;;) {
        // The cast drops fractions, so 0.7 ms left counts as 0 and ends the loop. A negative value
        // must not reach poll, which would take it as a wait without end.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

// How long the answer took, when it came within `limit`.
std::optional<std::chrono::milliseconds> health(std::uint16_t port, std::chrono::milliseconds limit) {
    // The clock starts before the connect and stops once exchange returns, which is when the peer
    // closes or the limit passes. An instant reply on a connection held open for the full 5 s
    // limit would therefore measure about 5,000 ms and fail the one-second check.
    const auto start = Clock::now();
    const std::string reply = exchange(connect_tcp(port), "GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", limit);
    if (!reply.starts_with("HTTP/1.1 200")) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

std::optional<std::chrono::milliseconds> ping(const std::filesystem::path& sock, std::chrono::milliseconds limit) {
    const auto start = Clock::now();
    const std::string reply = exchange(connect_unix(sock), "{\"id\":1,\"method\":\"admin.ping\"}\n", limit);
    if (reply.find("vostrelle-desktop") == std::string::npos) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// Owns the descriptors put in it, so a failed ASSERT that returns early still closes them. A copy
// would close each one a second time.
struct Connections {
    std::vector<int> fds;
    ~Connections() {
        for (int fd : fds) ::close(fd);
    }
};

TEST(ServersUnderLoadE2E, IdleAndTricklingClientsAtTheDescriptorLimitNeverStarveAnAnswer) {
    // This process holds the clients' ends: well over a thousand descriptors.
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    // The soft limit can be raised only up to the hard one without privilege. The test opens 1,100
    // + 72 = 1,172 client sockets, besides what the process already has open.
    if (limit.rlim_max < 4096) GTEST_SKIP() << "needs a hard descriptor limit of at least 4096";
    const rlimit saved = limit;
    limit.rlim_cur = limit.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);

    vo::test::TempHome home;
    vo::test::Xvfb x;
    const auto port = static_cast<std::uint16_t>(vo::test::unused_loopback_port());
    // The application raises its soft limit to the hard one: both are 1,024 here.
    vo::test::Child app({"/usr/bin/prlimit", "--nofile=1024:1024", "--", VO_APP_EXE},
                        vo::test::app_env(home, x, {"VO_REMOTE_API_PORT=" + std::to_string(port)}));
    const auto sock = home.vostrelle() / "daemon.sock";
    // Both servers must answer in the same attempt before load is applied, so slow start-up is not
    // mistaken for starvation.
    ASSERT_TRUE(vo::test::poll_until([&] { return health(port, 1s) && ping(sock, 1s); }, 60s));

    Connections idle;
    // More connections than the application's 1,024 descriptors, so it cannot hold all of them
    // open at once.
    for (int i = 0; i < 1100; ++i) {
        const int fd = connect_tcp(port);
        ASSERT_GE(fd, 0) << i;
        idle.fds.push_back(fd);
    }
    for (int i = 0; i < 40 + 32; ++i) {
        const int fd = connect_unix(sock);
        ASSERT_GE(fd, 0) << i;
        idle.fds.push_back(fd);
    }
    // Three rounds, the last 32 callback clients sending a byte before each.
    for (int round = 0; round < 3; ++round) {
        // With 1,172 entries this covers indexes 1140 to 1171, all callback clients from the
        // second loop. The byte sent never completes a line, and MSG_NOSIGNAL keeps a connection
        // the server has already closed from killing the test with SIGPIPE.
        for (std::size_t i = idle.fds.size() - 32; i < idle.fds.size(); ++i)
            (void)::send(idle.fds[i], "{", 1, MSG_NOSIGNAL);
        // The limit is wider than the one-second bound, so an answer after 3 s fails with its
        // measured time instead of as no answer.
        const auto api = health(port, 5s);
        ASSERT_TRUE(api) << "round " << round;
        EXPECT_LT(*api, 1000ms) << "round " << round;
        const auto callback = ping(sock, 5s);
        ASSERT_TRUE(callback) << "round " << round;
        EXPECT_LT(*callback, 1000ms) << "round " << round;
        std::this_thread::sleep_for(500ms);
    }
    app.kill_and_wait();
    // Lowering the limit leaves open descriptors alone, so the idle connections can still be
    // closed afterwards, when they go out of scope.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
}

}  // namespace
