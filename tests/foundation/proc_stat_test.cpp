// Reading a process's entry in /proc/<pid>/stat: names that hold spaces and
// parentheses, the state of an ended process, and a start time that matches
// the clock.
#include "foundation/process/proc_stat.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace {

// Fields 5 to 21 of a stat line, then the start time (field 22) and a few more.
std::string proc_stat_line(std::string_view name, char state, std::string_view parent, std::string_view start) {
    return "4242 (" + std::string(name) + ") " + state + " " + std::string(parent) +
           " 4242 4242 0 -1 4194560 300 0 0 0 5 3 0 0 20 0 1 0 " + std::string(start) + " 1234 567 1844\n";
}

TEST(ProcStat, ReadsTheFieldsAfterTheNameWhateverTheNameHolds) {
    struct Case {
        std::string line;
        std::optional<vo::foundation::process::ProcStat> want;
    };
    const Case cases[] = {
        {proc_stat_line("houdini-bin", 'S', "17", "98765"),
         vo::foundation::process::ProcStat{"houdini-bin", 'S', 17, 98765}},
        {proc_stat_line("a) Z 1 (b", 'R', "3", "5"), vo::foundation::process::ProcStat{"a) Z 1 (b", 'R', 3, 5}},
        {proc_stat_line("with space", 'Z', "1", "7"), vo::foundation::process::ProcStat{"with space", 'Z', 1, 7}},
        {proc_stat_line("", 'S', "2", "8"), vo::foundation::process::ProcStat{"", 'S', 2, 8}},
        {proc_stat_line("x", 'S', "parent", "8"), std::nullopt},
        {proc_stat_line("x", 'S', "1", "-8"), std::nullopt},
        {"4242 (short) S 1 2 3\n", std::nullopt},
        {"4242 no name S 1\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const auto got = vo::foundation::process::parse_proc_stat(c.line);
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (!got) continue;
        EXPECT_EQ(got->name, c.want->name);
        EXPECT_EQ(got->state, c.want->state);
        EXPECT_EQ(got->parent, c.want->parent);
        EXPECT_EQ(got->start_ticks, c.want->start_ticks);
    }
    EXPECT_TRUE(vo::foundation::process::parse_proc_stat(proc_stat_line("z", 'Z', "1", "1"))->has_ended());
    EXPECT_TRUE(vo::foundation::process::parse_proc_stat(proc_stat_line("x", 'X', "1", "1"))->has_ended());
    EXPECT_FALSE(vo::foundation::process::parse_proc_stat(proc_stat_line("s", 'S', "1", "1"))->has_ended());
}

TEST(ProcStat, ALiveChildHasItsParentAndStartAndEndsAsAZombie) {
    const auto before = vo::foundation::time::now();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    const auto pid = static_cast<std::uint32_t>(child);
    const auto stat = vo::foundation::process::read_proc_stat(pid);
    ASSERT_TRUE(stat);
    EXPECT_EQ(stat->parent, static_cast<std::uint32_t>(::getpid()));
    EXPECT_FALSE(stat->has_ended());
    const auto started = vo::foundation::process::started_at(*stat);
    ASSERT_TRUE(started);
    // The boot time is known to the second, the start to a clock tick.
    EXPECT_LT(std::chrono::abs(*started - before), std::chrono::seconds(2));

    ::kill(child, SIGKILL);
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
    EXPECT_TRUE(vo::foundation::process::read_proc_stat(pid)->has_ended());
    ::waitpid(child, nullptr, 0);
    EXPECT_FALSE(vo::foundation::process::read_proc_stat(pid));
}

}  // namespace
