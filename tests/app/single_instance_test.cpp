#include "app/single_instance.hpp"

#include "support/desktop_session.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/open_fds.hpp"
#include "support/run_capture.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>

#include <sys/resource.h>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

using namespace vo::app;
using namespace std::chrono_literals;

namespace {

struct Inbox {
    std::mutex m;
    std::condition_variable cv;
    std::vector<SecondLaunch> launches;

    void push(SecondLaunch l) {
        std::lock_guard lock(m);
        launches.push_back(std::move(l));
        cv.notify_all();
    }
    bool wait_count(std::size_t n) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, 120s, [&] { return launches.size() >= n; });
    }
};

// A real process holding the instance lock of `home`, as a running instance
// does; the launches forwarded to it land in a file, one line each.
struct LockHolder {
    std::filesystem::path launches;
    vo::test::Child child;

    explicit LockHolder(const vo::test::TempHome& home)
        : launches(home.root() / "launches.txt"),
          child({VO_TOOLS_DIR "/instance-holder", launches.string()}, {"HOME=" + home.home().string()}) {
        const auto socket = home.vostrelle() / "instance.sock";
        const auto until = std::chrono::steady_clock::now() + 120s;
        while (!std::filesystem::exists(socket) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(20ms);
        EXPECT_TRUE(std::filesystem::exists(socket)) << "the holder never listened";
    }
    [[nodiscard]] std::string received() const { return vo::test::read_file(launches); }

    // SIGSTOP reaches each thread in its own time: wait until every one is
    // stopped, or the holder may still answer the launch that follows.
    void stop() const {
        ASSERT_EQ(::kill(child.pid(), SIGSTOP), 0);
        const auto tasks = std::filesystem::path("/proc") / std::to_string(child.pid()) / "task";
        const auto until = std::chrono::steady_clock::now() + 120s;
        for (;;) {
            bool all_stopped = true;
            for (const auto& task : std::filesystem::directory_iterator(tasks)) {
                const std::string stat = vo::test::read_file(task.path() / "stat");
                const auto close = stat.rfind(')');
                if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'T')
                    all_stopped = false;
            }
            if (all_stopped) return;
            ASSERT_LT(std::chrono::steady_clock::now(), until) << "the holder never stopped";
            std::this_thread::sleep_for(5ms);
        }
    }
};

}  // namespace

TEST(SingleInstance, SecondLaunchIsForwardedToTheFirst) {
    vo::test::TempHome home;
    const auto dir = home.vostrelle();
    // A socket file left by a crashed run does not stop the next one.
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "instance.sock") << "stale";

    auto first = SingleInstance::acquire(dir, SecondLaunch{{"/app"}, "/"});
    ASSERT_TRUE(first) << first.error();
    auto* owner = std::get_if<std::unique_ptr<SingleInstance>>(&*first);
    ASSERT_NE(owner, nullptr);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "instance.sock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    Inbox inbox;
    (*owner)->serve([&](SecondLaunch l) { inbox.push(std::move(l)); });
    auto second = SingleInstance::acquire(dir, SecondLaunch{{"/app", "vostrelle://callback?x"}, "/work"});
    ASSERT_TRUE(second) << second.error();
    EXPECT_TRUE(std::holds_alternative<SingleInstance::Forwarded>(*second));
    ASSERT_TRUE(inbox.wait_count(1));
    EXPECT_EQ(inbox.launches[0].argv, (std::vector<std::string>{"/app", "vostrelle://callback?x"}));
    EXPECT_EQ(inbox.launches[0].cwd, "/work");
}

// Argument lists far over a socket buffer reach the running instance whole:
// one argument of 70 KB, and 10,000 short ones.
TEST(SingleInstance, LongArgumentListsAreDeliveredWhole) {
    vo::test::TempHome home;
    const auto dir = home.vostrelle();
    auto first = SingleInstance::acquire(dir, SecondLaunch{{"/app"}, "/"});
    ASSERT_TRUE(first) << first.error();
    auto& owner = std::get<std::unique_ptr<SingleInstance>>(*first);
    Inbox inbox;
    owner->serve([&](SecondLaunch l) { inbox.push(std::move(l)); });

    const std::vector<std::string> one_long{"/app", std::string(70'000, 'a'), "vostrelle://callback?long"};
    std::vector<std::string> many{"/app"};
    for (int i = 0; i < 10'000; ++i) many.push_back("--arg-" + std::to_string(i));
    for (const auto& argv : {one_long, many}) {
        auto second = SingleInstance::acquire(dir, SecondLaunch{argv, "/work"});
        ASSERT_TRUE(second) << second.error();
        EXPECT_TRUE(std::holds_alternative<SingleInstance::Forwarded>(*second));
    }
    ASSERT_TRUE(inbox.wait_count(2));
    EXPECT_EQ(inbox.launches[0].argv, one_long);
    EXPECT_EQ(inbox.launches[1].argv, many);
    EXPECT_EQ(inbox.launches[1].cwd, "/work");
}

// A list over the limit is refused at once with its size and the limit: the
// list itself never goes down the socket and is never tried again, only a
// notice of its size, which the running instance logs once. One sent anyway
// (by a sender that does not check) is answered with the reason and logged
// once, and the instance goes on taking launches.
TEST(SingleInstance, AnArgumentListOverTheLimitIsRefusedAtOnce) {
    constexpr std::string_view kTarget = "vostrelle_desktop_lib::single_instance";
    vo::test::TempHome home;
    vo::test::LogCapture log(home.root() / "logs");
    const auto dir = home.vostrelle();
    auto first = SingleInstance::acquire(dir, SecondLaunch{{"/app"}, "/"});
    ASSERT_TRUE(first) << first.error();
    auto& owner = std::get<std::unique_ptr<SingleInstance>>(*first);
    Inbox inbox;
    owner->serve([&](SecondLaunch l) { inbox.push(std::move(l)); });

    // 41 arguments of 128 KiB: 5,373,952 bytes of text, over 4 MiB.
    std::vector<std::string> argv{"/app"};
    for (int i = 0; i < 41; ++i) argv.push_back(std::string(128 * 1024, 'x'));
    const std::size_t size = nlohmann::json{{"argv", argv}, {"cwd", "/"}}.dump().size();
    ASSERT_GT(size, kMaxLaunchBytes);
    auto refused = SingleInstance::acquire(dir, SecondLaunch{argv, "/"});
    ASSERT_FALSE(refused);
    const std::string reason =
        "The argument list is " + std::to_string(size) + " bytes; a running instance takes at most 4194304";
    EXPECT_EQ(refused.error(), reason);
    // The running instance logs it once, for a launch from the desktop shows no
    // error stream. It names the exact size, which it learns only from the
    // notice: reading the list itself it would stop at the limit (as below).
    ASSERT_TRUE(vo::test::poll_until([&] { return !log.messages(kTarget, "Refused").empty(); }, 120s));
    EXPECT_EQ(log.messages(kTarget, "Refused"), (std::vector<std::string>{"WARN Refused a second launch: " + reason}));

    // The same bytes straight down the socket.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, owner->socket_path().c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string message = nlohmann::json{{"argv", argv}, {"cwd", "/"}}.dump() + "\n";
    std::size_t sent = 0;
    while (sent < message.size()) {
        const ssize_t n = ::send(fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    EXPECT_LT(sent, message.size()) << "the instance read the whole of an over-long message";
    std::string answer;
    char buf[512];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    EXPECT_EQ(answer,
              "refused: The argument list is more than 4194304 bytes; a running instance takes at most 4194304\n");
    EXPECT_EQ(log.messages(kTarget, "Refused"),
              (std::vector<std::string>{"WARN Refused a second launch: " + reason,
                                        "WARN Refused a second launch: The argument list is more than 4194304 "
                                        "bytes; a running instance takes at most 4194304"}));
    EXPECT_TRUE(log.messages(kTarget, "malformed").empty());

    // The instance goes on, and a list of exactly the limit is taken.
    const std::size_t frame =
        nlohmann::json{{"argv", std::vector<std::string>{"/app", ""}}, {"cwd", "/"}}.dump().size();
    const std::string at_limit(kMaxLaunchBytes - frame, 'y');
    auto fits = SingleInstance::acquire(dir, SecondLaunch{{"/app", at_limit}, "/"});
    ASSERT_TRUE(fits) << fits.error();
    ASSERT_TRUE(inbox.wait_count(1));
    EXPECT_EQ(inbox.launches[0].argv[1], at_limit);
    auto over = SingleInstance::acquire(dir, SecondLaunch{{"/app", at_limit + "y"}, "/"});
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "The argument list is 4194305 bytes; a running instance takes at most 4194304");
}

// Silent and trickling peers of the instance socket, and a process out of
// descriptors, never keep a second launch from being taken at once.
TEST(SingleInstance, IdlePeersAndRunningOutOfDescriptorsNeverHoldUpALaunch) {
    vo::test::TempHome home;
    const auto dir = home.vostrelle();
    auto first = SingleInstance::acquire(dir, SecondLaunch{{"/app"}, "/"});
    ASSERT_TRUE(first) << first.error();
    auto& owner = std::get<std::unique_ptr<SingleInstance>>(*first);
    Inbox inbox;
    owner->serve([&](SecondLaunch l) { inbox.push(std::move(l)); });
    auto connect_peer = [&] {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, owner->socket_path().c_str(), sizeof addr.sun_path - 1);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
        if (fd >= 0) ::close(fd);
        return -1;
    };
    // Whether the instance still holds the connection of `peer` open, waiting
    // for its line: it closes each one at its deadline, seconds after it came.
    auto still_waiting = [](int peer) {
        char byte;
        return ::recv(peer, &byte, 1, MSG_DONTWAIT | MSG_PEEK) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    };
    auto forward = [&](const std::string& link) {
        auto second = SingleInstance::acquire(dir, SecondLaunch{{"/app", link}, "/"}, 120s);
        EXPECT_TRUE(second && std::holds_alternative<SingleInstance::Forwarded>(*second)) << link;
    };

    std::vector<int> peers;
    for (int i = 0; i < 40; ++i) peers.push_back(connect_peer());
    for (int i = 0; i < 8; ++i) (void)::send(peers[static_cast<std::size_t>(i)], "{", 1, MSG_NOSIGNAL);
    forward("vostrelle://idle");
    // Taken while the peers still wait: not after their deadline let them go.
    EXPECT_TRUE(still_waiting(peers.back()));

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    std::size_t open = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++open;
    rlimit low = saved;
    low.rlim_cur = open + 40;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    // Descriptors held back to be let go at once later: more than the
    // instance's backlog can take, so whichever thread runs first, the second
    // launch finds some free and the instance room for it beside its peers.
    std::vector<int> spare;
    for (int i = 0; i < 16; ++i) spare.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(std::ranges::none_of(spare, [](int fd) { return fd < 0; }));
    for (int fd; (fd = connect_peer()) >= 0;) peers.push_back(fd);
    std::this_thread::sleep_for(200ms);  // the server meets EMFILE meanwhile
    for (const int fd : spare) ::close(fd);
    forward("vostrelle://full");
    const bool taken_while_waiting = still_waiting(peers.back());
    for (int fd : peers) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_TRUE(taken_while_waiting);
    ASSERT_TRUE(inbox.wait_count(2));
    EXPECT_EQ(inbox.launches[1].argv[1], "vostrelle://full");
}

TEST(SingleInstance, DescriptorsCloseWithTheOwnerAndOnEveryFailure) {
    vo::test::TempHome home;
    const auto dir = home.vostrelle();
    // An earlier test's owner leaves its serving thread to close that test's
    // connections after it: count once the process's descriptors have held
    // still for half a second (five seconds at most).
    auto before = vo::test::open_fd_count();
    for (int steady = 0, round = 0; steady < 5 && round < 50; ++round) {
        std::this_thread::sleep_for(100ms);
        const auto now = vo::test::open_fd_count();
        steady = now == before ? steady + 1 : 0;
        before = now;
    }
    {
        auto first = SingleInstance::acquire(dir, SecondLaunch{{"/app"}, "/"});
        ASSERT_TRUE(first) << first.error();
        ASSERT_NE(std::get_if<std::unique_ptr<SingleInstance>>(&*first), nullptr);
    }
    EXPECT_EQ(vo::test::open_fd_count(), before);
    // Dropping the owner let go of the lock: the next launch owns again.
    {
        auto again = SingleInstance::acquire(dir, SecondLaunch{{"/app"}, "/"});
        ASSERT_TRUE(again) << again.error();
        EXPECT_NE(std::get_if<std::unique_ptr<SingleInstance>>(&*again), nullptr);
    }

    // The lock is taken, then the socket cannot be named.
    const auto deep = home.root() / std::string(120, 'd');
    auto too_long = SingleInstance::acquire(deep, SecondLaunch{{"/app"}, "/"});
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error(), "Socket path too long: " + (deep / "instance.sock").string());
    EXPECT_EQ(vo::test::open_fd_count(), before);
}

TEST(SingleInstance, LaunchesFromAnotherUserAreRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    vo::test::TempHome home;
    const auto dir = home.vostrelle();
    auto first = SingleInstance::acquire(dir, SecondLaunch{{"/app"}, "/"});
    ASSERT_TRUE(first) << first.error();
    auto& owner = std::get<std::unique_ptr<SingleInstance>>(*first);
    Inbox inbox;
    owner->serve([&](SecondLaunch l) { inbox.push(std::move(l)); });
    // Another local user who reaches the socket (here: the folder opened up)
    // still cannot inject a deep link.
    ::chmod(home.root().c_str(), 0755);
    ::chmod(home.home().c_str(), 0755);
    ::chmod(dir.c_str(), 0777);
    ::chmod(owner->socket_path().c_str(), 0777);
    const std::string path = owner->socket_path().string();
    const char msg[] = "{\"argv\":[\"/app\",\"vostrelle://evil\"],\"cwd\":\"/\"}\n";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls between fork and _exit.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(3);
        (void)!::write(fd, msg, sizeof msg - 1);
        char ack[8];
        ::_exit(::read(fd, ack, sizeof ack) > 0 ? 4 : 0);
    }
    int raw = 0;
    ASSERT_EQ(::waitpid(pid, &raw, 0), pid);
    // The peer connected but got no acknowledgement.
    EXPECT_EQ(WEXITSTATUS(raw), 0);
    // The owner still serves its own user afterwards.
    auto mine = SingleInstance::acquire(dir, SecondLaunch{{"/app", "vostrelle://ok"}, "/"});
    ASSERT_TRUE(mine) << mine.error();
    ASSERT_TRUE(inbox.wait_count(1));
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(inbox.launches.size(), 1u);
    EXPECT_EQ(inbox.launches[0].argv.back(), "vostrelle://ok");
}

TEST(SingleInstance, LaunchesAreTakenBeforeTheOwnerIsReadyAndHeldInOrder) {
    vo::test::TempHome home;
    const auto dir = home.vostrelle();
    auto first = SingleInstance::acquire(dir, SecondLaunch{{"/app"}, "/"});
    ASSERT_TRUE(first) << first.error();
    auto& owner = std::get<std::unique_ptr<SingleInstance>>(*first);
    owner->serve();  // start-up has only just taken the lock
    for (const char* link : {"vostrelle://one", "vostrelle://two"}) {
        auto second = SingleInstance::acquire(dir, SecondLaunch{{"/app", link}, "/"}, 120s);
        ASSERT_TRUE(second) << second.error();
        EXPECT_TRUE(std::holds_alternative<SingleInstance::Forwarded>(*second));
    }
    Inbox inbox;
    owner->deliver_to([&](SecondLaunch l) { inbox.push(std::move(l)); });
    ASSERT_TRUE(inbox.wait_count(2));
    EXPECT_EQ(inbox.launches[0].argv.back(), "vostrelle://one");
    EXPECT_EQ(inbox.launches[1].argv.back(), "vostrelle://two");
}

TEST(SingleInstance, AStoppedFirstInstanceIsNeverJoinedByASecond) {
    vo::test::TempHome home;
    LockHolder holder(home);
    holder.stop();

    // The real application, without a display: had it gone past the lock it
    // would have moved the log aside and created the database before failing.
    const auto started = std::chrono::steady_clock::now();
    const auto got = vo::test::run_capture({"/usr/bin/env", "DISPLAY=", "WAYLAND_DISPLAY=", "VO_REMOTE_API_PORT=0",
                                            VO_APP_EXE, "vostrelle://callback?stopped"});
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(got.exit_code, 1) << got.err;
    EXPECT_NE(got.err.find("Vostrelle Desktop did not start: Another instance is running"), std::string::npos)
        << got.err;
    EXPECT_GE(waited, 9s) << "it gives the holder its whole patience";
    EXPECT_FALSE(std::filesystem::exists(home.vostrelle() / "logs"));
    EXPECT_FALSE(std::filesystem::exists(home.vostrelle() / "projects.db"));

    // A launch that arrives while the holder is stopped is delivered once it
    // runs again within the wait; the abandoned one above is not acted on.
    vo::test::Child waiting({VO_APP_EXE, "vostrelle://callback?resumed"},
                            {"HOME=" + home.home().string(), "DISPLAY=", "VO_REMOTE_API_PORT=0"});
    std::this_thread::sleep_for(1500ms);
    ASSERT_EQ(::kill(holder.child.pid(), SIGCONT), 0);
    EXPECT_EQ(waiting.wait_for(120s), 0);
    EXPECT_EQ(holder.received(), VO_APP_EXE " vostrelle://callback?resumed\n");
}

TEST(SingleInstance, ALaunchWaitingOnAStoppedHolderStartsOnceTheHolderIsGone) {
    vo::test::TempHome home;
    LockHolder holder(home);
    holder.stop();
    auto second = std::async(std::launch::async, [&] {
        return SingleInstance::acquire(home.vostrelle(), SecondLaunch{{"/app"}, "/"}, 120s);
    });
    std::this_thread::sleep_for(500ms);
    ASSERT_EQ(::kill(holder.child.pid(), SIGKILL), 0);
    holder.child.kill_and_wait();
    auto outcome = second.get();
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_NE(std::get_if<std::unique_ptr<SingleInstance>>(&*outcome), nullptr);
}
