// The application as one process among others: the desktop's SIGTERM, a
// closed terminal's SIGHUP and Ctrl+C's SIGINT end it as its Quit does, from
// the first moments of its start on; quitting ends the programs it started (uv here) before the
// database closes; and the programs it starts get the descriptor limit it was
// started with, not the one it raised for itself.

#include "support/app_calls.hpp"
#include "support/desktop_session.hpp"
#include "support/files.hpp"
#include "support/process_table.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

bool app_log_has(const vo::test::TempHome& home, const std::string& text) {
    return vo::test::read_file(home.vostrelle() / "logs" / "vostrelle.log").find(text) != std::string::npos;
}

// Whether `pid` runs the application and has a handler for `sig` in place.
bool catches(pid_t pid, int sig) {
    std::error_code ec;
    if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) != fs::canonical(VO_APP_EXE)) return false;
    const auto status = vo::test::read_file("/proc/" + std::to_string(pid) + "/status");
    const auto at = status.find("SigCgt:");
    if (at == std::string::npos) return false;
    const auto caught = std::stoull(status.substr(at + 7), nullptr, 16);
    return (caught & (1ULL << (sig - 1))) != 0;
}

}  // namespace

TEST(AppProcessE2E, SigtermSighupAndSigintQuitAsTheUserWouldLeavingNoJournalOrSocketBehind) {
    for (const int sig : {SIGTERM, SIGHUP, SIGINT}) {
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

// A signal in the first moments of a start ends it as a Quit would: status 0,
// and no instance socket left for the next launch to hand itself to.
TEST(AppProcessE2E, ASignalWhileStartingEndsTheStartCleanly) {
    vo::test::Xvfb x;
    struct Case {
        int sig;
        std::chrono::milliseconds delay;
    };
    for (const auto [sig, delay] :
         {Case{SIGTERM, 0ms}, Case{SIGTERM, 50ms}, Case{SIGINT, 150ms}, Case{SIGTERM, 300ms}, Case{SIGINT, 0ms}}) {
        SCOPED_TRACE(::strsignal(sig) + std::string(" after ") + std::to_string(delay.count()) + " ms");
        vo::test::TempHome home;
        const auto socket = home.vostrelle() / "instance.sock";
        vo::test::Child app({VO_APP_EXE}, vo::test::app_env(home, x));
        // Counted from when the program can first take the signal, or at the
        // latest from when its instance socket exists.
        const auto limit = std::chrono::steady_clock::now() + 20s;
        while (!catches(app.pid(), sig) && !fs::exists(socket) && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(delay);
        ASSERT_EQ(::kill(app.pid(), sig), 0);
        EXPECT_EQ(app.wait_for(30s), 0);
        EXPECT_FALSE(fs::exists(socket));
    }
}

// A Quit while a call waits for uv ends uv and what it started, then the
// call, then closes the database: nothing keeps running, nothing is left.
TEST(AppProcessE2E, QuitEndsTheProgramsItStartedThenClosesTheDatabase) {
    vo::test::TempHome home;
    const auto pids = home.root() / "uv-pids";
    // uv blocked (in a download, a build) with a program of its own.
    const auto uv =
        home.write(".quarn/tools/uv", "#!/bin/sh\nsleep 300 &\necho \"$$ $PPID $!\" > '" + pids.string() +
                                          ".part' && mv '" + pids.string() + ".part' '" + pids.string() + "'\nwait\n");
    fs::permissions(uv, fs::perms::owner_all);
    const auto package = home.root() / "tools";
    vo::test::write_file(package / "quarn.toml",
                         "[package]\npath = \"acme/tools\"\nname = \"Tools\"\nversion = \"1.0.0\"\n"
                         "[scripts]\ntool = { cmd = \"true\", python = \"3.11\" }\n");
    vo::test::Xvfb x;
    vo::test::WebDriver driver(VO_APP_EXE, {"--automation"}, vo::test::app_env(home, x));
    ASSERT_TRUE(vo::test::page_rendered(driver));
    std::thread caller([&] {
        try {
            (void)vo::test::ipc_call(
                driver, "run_package_script",
                {{"source", {{"type", "path"}, {"path", package.string()}}}, {"scriptName", "tool"}});
        } catch (...) {
            // The application went away with the call: that is the point.
        }
    });
    const bool blocked = vo::test::poll_until([&] { return fs::exists(pids); }, 30s);
    pid_t uv_pid = 0, app_pid = 0, program_pid = 0;
    if (blocked) std::istringstream(vo::test::read_file(pids)) >> uv_pid >> app_pid >> program_pid;
    ASSERT_TRUE(blocked && vo::test::process_running(app_pid))
        << vo::test::read_file(home.vostrelle() / "logs" / "vostrelle.log");
    ASSERT_TRUE(fs::exists(home.vostrelle() / "projects.db-wal"));

    ASSERT_EQ(::kill(app_pid, SIGTERM), 0);
    // Well within the patience quitting has for calls that do not end.
    EXPECT_TRUE(vo::test::poll_until([&] { return !vo::test::process_running(app_pid); }, 2500ms));
    caller.join();
    EXPECT_FALSE(vo::test::process_running(uv_pid));
    EXPECT_FALSE(vo::test::process_running(program_pid));
    for (const char* name : {"projects.db-wal", "projects.db-shm"})
        EXPECT_FALSE(fs::exists(home.vostrelle() / name)) << name;
    EXPECT_TRUE(app_log_has(home, "Ended 1 program(s) still running"));
    EXPECT_FALSE(app_log_has(home, "calls still running"));
}
