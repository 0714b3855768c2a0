// The application as one process among others: the desktop's SIGTERM and a
// closed terminal's SIGHUP end it as its Quit does, and the programs it
// starts get the descriptor limit it was started with, not the one it raised
// for itself.

#include "support/app_calls.hpp"
#include "support/desktop_session.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <cstring>
#include <filesystem>
#include <sstream>

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

bool app_log_has(const vo::test::TempHome& home, const std::string& text) {
    return vo::test::read_file(home.vostrelle() / "logs" / "vostrelle.log").find(text) != std::string::npos;
}

}  // namespace

TEST(AppProcessE2E, SigtermAndSighupQuitAsTheUserWouldLeavingNoJournalOrSocketBehind) {
    for (const int sig : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(::strsignal(sig));
        vo::test::TempHome home;
        vo::test::Xvfb x;
        vo::test::Child app({VO_APP_EXE}, vo::test::app_env(home, x));
        const fs::path dir = home.vostrelle();
        const char* const left_behind[] = {"projects.db-wal", "projects.db-shm", "daemon.sock", "instance.sock"};
        // Up: the database open in write-ahead mode, both sockets bound and
        // the remote control API listening (the last step of start-up).
        ASSERT_TRUE(vo::test::poll_until(
            [&] {
                for (const char* name : left_behind)
                    if (!fs::exists(dir / name)) return false;
                return app_log_has(home, "Remote control API listening");
            },
            60s))
            << vo::test::read_file(dir / "logs" / "vostrelle.log");

        ASSERT_EQ(::kill(app.pid(), sig), 0);
        EXPECT_EQ(app.wait_for(30s), 0);
        for (const char* name : left_behind) EXPECT_FALSE(fs::exists(dir / name)) << name;
        EXPECT_TRUE(app_log_has(home, "Termination signal received — quitting"));
        EXPECT_TRUE(app_log_has(home, "Remote API server stopped"));
    }
}

TEST(AppProcessE2E, AProgramItStartsHasTheDescriptorLimitTheApplicationWasStartedWith) {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max <= 1000) GTEST_SKIP() << "needs a hard descriptor limit above 1000";
    // The application inherits this soft limit and raises its own to the hard one.
    const rlimit saved = limit;
    limit.rlim_cur = 1000;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    struct Restore {
        rlimit limit;
        ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
    } restore{saved};

    vo::test::TempHome home;
    const auto seen = home.root() / "limits.txt";
    const auto bin = home.root() / "bin";
    vo::test::write_file(bin / "xdg-open", "#!/bin/sh\ngrep '^Max open files' /proc/self/limits > '" + seen.string() +
                                               ".part' && mv '" + seen.string() + ".part' '" + seen.string() + "'\n");
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    vo::test::Xvfb x;
    vo::test::WebDriver driver(VO_APP_EXE, {"--automation"}, vo::test::app_env(home, x, {vo::test::path_before(bin)}));
    ASSERT_TRUE(vo::test::page_rendered(driver));

    const auto opened = vo::test::ipc_call(driver, "open_path", {{"path", (home.vostrelle() / "logs").string()}});
    ASSERT_EQ(opened, json({{"ok", nullptr}}));
    ASSERT_TRUE(vo::test::poll_until([&] { return fs::exists(seen); }, 20s));
    std::istringstream line(vo::test::read_file(seen));
    std::string max, open, files, soft, hard;
    line >> max >> open >> files >> soft >> hard;
    EXPECT_EQ(soft, "1000") << vo::test::read_file(seen);
    EXPECT_EQ(hard, std::to_string(saved.rlim_max)) << vo::test::read_file(seen);
}
