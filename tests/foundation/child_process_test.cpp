// What a child gets from this program and what quitting does to it: no
// descriptor but its three streams, the environment the program was started
// with, a guarded stack while it starts, and its process group ended at quit
// unless it is meant to outlive the application; once quit begins, no child
// starts, and none started meanwhile slips past the sweep.
#include "foundation/process/child_process.hpp"
#include "foundation/process/child_stack.hpp"
#include "foundation/process/run_process.hpp"
#include "foundation/process/spawn.hpp"
#include "process_test_util.hpp"
#include "support/open_fds.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
namespace process = vo::foundation::process;
using namespace std::chrono_literals;

namespace {

// The permissions /proc/self/maps gives the mapping that holds `at` ("rw-p"),
// or "" when nothing is mapped there.
std::string mapping_permissions(const void* at) {
    const auto address = reinterpret_cast<std::uintptr_t>(at);
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        std::istringstream fields(line);
        std::string range, perms;
        fields >> range >> perms;
        const auto dash = range.find('-');
        const auto start = std::stoull(range.substr(0, dash), nullptr, 16);
        const auto end = std::stoull(range.substr(dash + 1), nullptr, 16);
        if (address >= start && address < end) return perms;
    }
    return "";
}

// The first line the child writes: the pid of the program it started.
pid_t first_line_pid(process::Child& child) {
    auto out = child.take_stdout();
    std::string line;
    char c;
    while (::read(out.get(), &c, 1) == 1 && c != '\n') line += c;
    return static_cast<pid_t>(std::stol(line));
}

}  // namespace

TEST(ChildProcess, HoldsOnlyItsThreeStreamsWhateverThisProgramHasOpen) {
    // Opened the way a library would, without close-on-exec.
    const vo::foundation::UniqueFd file(::open("/dev/null", O_RDONLY));
    const vo::foundation::UniqueFd socket(::socket(AF_INET, SOCK_STREAM, 0));
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    const vo::foundation::UniqueFd read_end(pipe_ends[0]), write_end(pipe_ends[1]);
    ASSERT_TRUE(file && socket);

    for (const auto stdio : {process::Stdio::pipe(), process::Stdio::inherit()}) {
        auto child = process::spawn({.program = "sleep", .args = {"30"}, .out = stdio, .err = stdio});
        ASSERT_TRUE(child) << child.error().message();
        // The program's own start (the loader, the locale) opens files for a moment; a descriptor it
        // was handed stays for good, so the list is read until it shows only the three streams.
        const std::vector<std::string> streams{"0", "1", "2"};
        auto held = vo::test::open_descriptors(child->pid());
        for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
             held != streams && std::chrono::steady_clock::now() < until;
             held = vo::test::open_descriptors(child->pid()))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(held, streams);
        child->kill(SIGKILL);
        (void)child->wait();
    }
}

TEST(ChildProcess, GetsTheEnvironmentThisProgramWasStartedWith) {
    auto run =
        process::run({.program = std::string(VO_TOOLS_DIR) + "/start-env-probe", .env = {{"VO_PROBE", "at start"}}});
    ASSERT_TRUE(run) << run.error().message();
    EXPECT_TRUE(run->status.success()) << run->status.describe();
    EXPECT_EQ(run->out, "at start|unset|given|at start\n");
}

TEST(ChildStack, FaultsOnThePageBelowTheStack) {
    auto stack = process::ChildStack::allocate(64 * 1024);
    ASSERT_TRUE(stack) << stack.error().message();
    EXPECT_EQ(stack->top() - stack->lowest(), 64 * 1024);
    EXPECT_EQ(mapping_permissions(stack->lowest()), "rw-p");
    EXPECT_EQ(mapping_permissions(stack->top() - 1), "rw-p");
    EXPECT_EQ(mapping_permissions(stack->lowest() - 1), "---p");
    EXPECT_EQ(mapping_permissions(stack->lowest() - stack->guard_size()), "---p");
}

TEST(ChildProcess, QuitEndsTheGroupsOfRunningChildrenAndLeavesThoseMeantToOutliveIt) {
    // A child and the program it started; one that ignores SIGTERM, as its
    // program does (an ignored signal stays ignored across exec); one meant
    // to outlive the application; one that leads no group of its own.
    const std::string starts_one = "sleep 300 & echo $!; wait";
    auto plain = process::spawn({.program = "sh", .args = {"-c", starts_one}, .own_process_group = true});
    auto stubborn =
        process::spawn({.program = "sh", .args = {"-c", "trap '' TERM; " + starts_one}, .own_process_group = true});
    auto session = process::spawn({.program = "sleep",
                                   .args = {"300"},
                                   .out = process::Stdio::null(),
                                   .err = process::Stdio::null(),
                                   .own_process_group = true,
                                   .outlives_application = true});
    auto helper = process::spawn({.program = "sleep", .args = {"300"}, .out = process::Stdio::null()});
    // And one whose owner let go of it while it runs: it is reaped in the background.
    auto dropped = process::spawn({.program = "sleep",
                                   .args = {"300"},
                                   .out = process::Stdio::null(),
                                   .err = process::Stdio::null(),
                                   .own_process_group = true});
    ASSERT_TRUE(plain && stubborn && session && helper && dropped);
    const pid_t plain_program = first_line_pid(*plain);
    const pid_t stubborn_program = first_line_pid(*stubborn);
    const pid_t dropped_pid = dropped->pid();
    { const process::Child let_go = std::move(*dropped); }

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(process::end_running_children(500ms), 3u);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms) << "the stubborn group was killed without its grace";

    EXPECT_EQ(plain->wait()->signal(), SIGTERM);
    EXPECT_EQ(stubborn->wait()->signal(), SIGKILL);
    EXPECT_TRUE(vo::test::gone_within(plain_program, 5s));
    EXPECT_TRUE(vo::test::gone_within(stubborn_program, 5s));
    EXPECT_TRUE(vo::test::gone_within(dropped_pid, 5s));
    EXPECT_FALSE(session->has_ended());
    EXPECT_FALSE(helper->has_ended());
    for (auto* child : {&*session, &*helper}) {
        child->kill(SIGKILL);
        (void)child->wait();
    }
    // Once reaped, a child is never signalled again.
    EXPECT_EQ(process::end_running_children(500ms), 0u);
}

namespace {

// What went wrong in a process that quit, one line each, for its exit to
// report: status 0 when nothing did.
[[noreturn]] void exit_with(const std::vector<std::string>& faults) {
    for (const auto& f : faults) std::fprintf(stderr, "%s\n", f.c_str());
    std::fflush(stderr);
    std::_Exit(faults.empty() ? 0 : 1);
}

[[noreturn]] void start_after_quit_began() {
    std::vector<std::string> faults;
    process::stop_starting_programs();
    if (!process::quitting()) faults.push_back("quitting() is false after stop_starting_programs");
    // A hook, a session meant to outlive the application, a helper.
    const process::Command refused[] = {
        {.program = "true", .own_process_group = true},
        {.program = "true", .own_process_group = true, .outlives_application = true},
        {.program = "true"},
    };
    for (const auto& command : refused) {
        auto child = process::spawn(command);
        if (child) faults.push_back("a program started after quit began");
        else if (child.error() != process::quitting_error() ||
                 child.error().message() != "Vostrelle Desktop is quitting; no new program is started")
            faults.push_back("refused with " + child.error().message());
    }
    auto hook = process::spawn_dispatch("true", fs::current_path(), {}, "acme/tools:vo_prepare", "hook");
    if (hook ||
        hook.error().message() != "Failed to spawn hook: Vostrelle Desktop is quitting; no new program is started")
        faults.push_back("the hook's spawn: " + (hook ? std::string("started") : hook.error().message()));
    auto restart = process::spawn({.program = "true",
                                   .out = process::Stdio::null(),
                                   .err = process::Stdio::null(),
                                   .new_session = true,
                                   .starts_while_quitting = true});
    if (!restart) faults.push_back("the restart did not start: " + restart.error().message());
    else if (auto status = restart->wait(); !status || !status->success()) faults.push_back("the restart failed");
    exit_with(faults);
}

// Three threads spawn children in a loop while the quit begins and sweeps.
[[noreturn]] void spawn_while_the_sweep_runs() {
    std::vector<std::string> faults;
    std::mutex mutex;
    std::vector<process::Child> children;
    std::atomic<bool> swept{false};
    std::atomic<int> started{0};
    auto spawn_until_refused = [&] {
        // A child the sweep missed would be followed by more after it: a
        // few rounds past it show that.
        for (int after_sweep = 0; after_sweep < 20;) {
            auto child = process::spawn({.program = "sleep",
                                         .args = {"300"},
                                         .out = process::Stdio::null(),
                                         .err = process::Stdio::null(),
                                         .own_process_group = true});
            std::lock_guard lock(mutex);
            if (!child) {
                if (child.error() != process::quitting_error())
                    faults.push_back("spawn failed: " + child.error().message());
                return;
            }
            ++started;
            children.push_back(std::move(*child));
            if (swept) ++after_sweep;
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) threads.emplace_back(spawn_until_refused);
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (started < 30 && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
    process::stop_starting_programs();
    (void)process::end_running_children(1s);
    swept = true;
    for (auto& t : threads) t.join();
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    for (auto& child : children) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        auto status = child.wait_for(std::max(left, 0ms));
        if (!status || !*status) faults.push_back("pid " + std::to_string(child.pid()) + " runs on after the sweep");
        else if ((*status)->signal() != SIGTERM) faults.push_back("a child ended with " + (*status)->describe());
    }
    for (auto& child : children) {
        (void)child.kill_group(SIGKILL);
        (void)child.wait();
    }
    exit_with(faults);
}

// A quit signal sent to the process refuses new programs before any thread
// has taken it: here the only thread blocks it, as a loaded machine may leave
// the thread woken for it waiting for a core. Once let through, the handler
// runs as before. This process has no other thread the signal could go to.
[[noreturn]] void refuse_while_a_quit_signal_waits() {
    std::vector<std::string> faults;
    static std::atomic<int> handled{0};
    struct sigaction action {};
    action.sa_handler = [](int) {
        process::stop_starting_programs_at_signal();
        handled.fetch_add(1);
    };
    sigemptyset(&action.sa_mask);
    const int quit_signals[] = {SIGTERM, SIGINT};
    for (int signal : quit_signals) ::sigaction(signal, &action, nullptr);
    process::count_quit_signals_from_sending(quit_signals);
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int signal : {SIGTERM, SIGUSR1}) sigaddset(&blocked, signal);
    ::pthread_sigmask(SIG_BLOCK, &blocked, nullptr);

    // Another signal waiting changes nothing.
    ::kill(::getpid(), SIGUSR1);
    if (process::quitting()) faults.push_back("quitting() is true with only SIGUSR1 waiting");
    if (!process::spawn({.program = "true"})) faults.push_back("a program was refused before the quit signal");
    ::kill(::getpid(), SIGTERM);
    if (handled.load() != 0) faults.push_back("the blocked signal was handled");
    if (!process::quitting()) faults.push_back("quitting() is false while SIGTERM waits");
    auto refused = process::spawn({.program = "true"});
    if (refused) faults.push_back("a program started while SIGTERM waited");
    else if (refused.error() != process::quitting_error())
        faults.push_back("refused with " + refused.error().message());
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ::pthread_sigmask(SIG_UNBLOCK, &term, nullptr);
    if (handled.load() != 1) faults.push_back("the handler ran " + std::to_string(handled.load()) + " times");
    exit_with(faults);
}

}  // namespace

// Quitting is for good, so each case runs in a process of its own.
TEST(ChildProcessQuitting, NoProgramStartsOnceQuitBeginsButTheApplicationsOwnRestart) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(start_after_quit_began(), ::testing::ExitedWithCode(0), "");
}

// Every child either started before the sweep and was ended by it, or was
// refused: none started meanwhile runs on.
TEST(ChildProcessQuitting, NoChildStartedWhileTheSweepRunsOutlivesIt) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(spawn_while_the_sweep_runs(), ::testing::ExitedWithCode(0), "");
}

TEST(ChildProcessQuitting, AQuitSignalNoThreadHasTakenYetAlreadyRefusesNewPrograms) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(refuse_while_a_quit_signal_waits(), ::testing::ExitedWithCode(0), "");
}
