// What a child gets from this program and what quitting does to it: no
// descriptor but its three streams, the environment the program was started
// with, a guarded stack while it starts, and its process group ended at quit
// unless it is meant to outlive the application.
#include "foundation/process/child_process.hpp"
#include "foundation/process/child_stack.hpp"
#include "foundation/process/run_process.hpp"
#include "process_test_util.hpp"
#include "support/open_fds.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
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
        // The spawn returns once the program runs, so its descriptors are final.
        EXPECT_EQ(vo::test::open_descriptors(child->pid()), (std::vector<std::string>{"0", "1", "2"}));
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
