// The supervised run helper: capture, line callbacks, and the three ways a run
// is cut short (time limit, silence, stop request), each of which must take
// the child's own children down with it.
#include "foundation/process/run_process.hpp"
#include "foundation/io/descriptor_limit.hpp"
#include "process_test_util.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;
namespace process = vo::foundation::process;

namespace {

process::Command sh(std::string script) { return {.program = "sh", .args = {"-c", std::move(script)}}; }

}  // namespace

TEST(RunProcess, CapturesBothStreamsTheExitCodeAndLines) {
    std::vector<std::pair<process::OutputStream, std::string>> lines;
    auto r = process::run(sh("printf 'one\\r\\ntwo' ; printf 'bad \\377\\n' >&2; exit 3"),
                          {.on_line = [&](process::OutputStream s, std::string_view l) { lines.emplace_back(s, l); }});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->out, "one\r\ntwo");
    EXPECT_EQ(r->err, "bad \xff\n");
    EXPECT_EQ(r->status.code(), 3);
    EXPECT_FALSE(r->timed_out || r->cancelled || r->idle_timed_out);
    std::sort(lines.begin(), lines.end());
    const std::vector<std::pair<process::OutputStream, std::string>> want{
        {process::OutputStream::Stdout, "one"},
        {process::OutputStream::Stdout, "two"},
        {process::OutputStream::Stderr, "bad \xEF\xBF\xBD"},
    };
    EXPECT_EQ(lines, want);
}

TEST(RunProcess, FailsToStartWithTheSystemError) {
    auto r = process::run({.program = "/nonexistent/tool"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::errc::no_such_file_or_directory);
}

TEST(RunProcess, CutsShortRunsAndKillsTheirProcessGroup) {
    enum class Why { TimeLimit, Silence, Stop };
    for (Why why : {Why::TimeLimit, Why::Silence, Why::Stop}) {
        SCOPED_TRACE(static_cast<int>(why));
        std::stop_source stop;
        process::RunOptions options;
        // Long enough for a loaded machine to start the shell and print the pid.
        if (why == Why::TimeLimit) options.time_limit = 1500ms;
        if (why == Why::Silence) options.idle_limit = 1500ms;
        if (why == Why::Stop) options.stop = stop.get_token();
        std::jthread stopper([&] {
            if (why != Why::Stop) return;
            std::this_thread::sleep_for(1500ms);
            stop.request_stop();
        });
        // The grandchild would hold the pipes open for a minute if it survived.
        const auto start = std::chrono::steady_clock::now();
        auto r = process::run(sh("sleep 60 & echo $!; wait"), options);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
        EXPECT_EQ(r->status.signal(), SIGKILL);
        EXPECT_EQ(r->timed_out, why == Why::TimeLimit);
        EXPECT_EQ(r->idle_timed_out, why == Why::Silence);
        EXPECT_EQ(r->cancelled, why == Why::Stop);
        ASSERT_FALSE(r->out.empty()) << "the shell was stopped before it printed the pid";
        const pid_t grandchild = std::stoi(r->out);
        EXPECT_TRUE(vo::test::gone_within(grandchild, 5s));
    }
}

TEST(RunProcess, OutputKeepsASilentRunAlive) {
    // Gaps of 0.25 s in a run of 2 s under a 1 s silence limit: only a limit
    // that ignored the output would cut this short.
    auto r = process::run(sh("for i in 1 2 3 4 5 6 7 8; do echo $i; sleep 0.25; done"), {.idle_limit = 1s});
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->idle_timed_out);
    EXPECT_TRUE(r->status.success());
}

// The application raises its own descriptor limit; the programs it starts
// (Houdini, hooks, the desktop's opener) get the limit it was started with,
// since a program that still uses select() breaks past 1024 descriptors.
TEST(ChildProcess, StartsWithTheDescriptorLimitThisProgramWasStartedWith) {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_cur >= limit.rlim_max) {
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max / 2, 1024);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    }
    const rlimit started_with = limit;
    vo::foundation::raise_descriptor_limit();
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    ASSERT_EQ(limit.rlim_cur, limit.rlim_max) << "the program's own limit is raised";

    for (const bool new_session : {false, true}) {
        SCOPED_TRACE(new_session);
        process::Command cmd = sh("grep '^Max open files' /proc/self/limits; echo $$ $(cut -d' ' -f6 /proc/$$/stat)");
        cmd.new_session = new_session;
        auto r = process::run(cmd);
        ASSERT_TRUE(r) << r.error().message();
        std::istringstream lines(r->out);
        std::string max, open, files, soft, hard;
        lines >> max >> open >> files >> soft >> hard;
        EXPECT_EQ(soft, std::to_string(started_with.rlim_cur)) << r->out;
        EXPECT_EQ(hard, std::to_string(started_with.rlim_max)) << r->out;
        std::string pid, session;
        lines >> files >> pid >> session;
        EXPECT_EQ(pid == session, new_session) << r->out;
    }
}
