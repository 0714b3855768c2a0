#include "app/single_instance.hpp"

#include "support/desktop_session.hpp"
#include "support/open_fds.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <condition_variable>
#include <fstream>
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
        return cv.wait_for(lock, 5s, [&] { return launches.size() >= n; });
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
    struct stat st{};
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

TEST(SingleInstance, DescriptorsCloseWithTheOwnerAndOnEveryFailure) {
    vo::test::TempHome home;
    const auto dir = home.vostrelle();
    const auto before = vo::test::open_fd_count();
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
