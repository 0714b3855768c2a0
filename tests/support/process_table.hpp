#pragma once
// What the system's process table says about this process's children, for
// tests and benchmarks that look for a helper the code under test started.
//
//   const pid_t helper = vo::test::live_child_named("vo-image-helper");   // 0: none runs
//   EXPECT_FALSE(vo::test::process_running(helper));                     // gone, or a zombie

#include <sys/types.h>

#include <string_view>

namespace vo::test {

// A child of this process that has not ended and whose name, as the kernel
// keeps it (the program's file name cut to 15 bytes), is `name`; 0 for none.
[[nodiscard]] pid_t live_child_named(std::string_view name);

// Whether `pid` names a process that has not ended: a zombie no one reaped
// yet no longer runs.
[[nodiscard]] bool process_running(pid_t pid);

// The three kinds of process a leftover's name may carry as its writer: one
// that has ended, a running copy of this program, and a running other
// program ("sleep"). The two that run are killed and reaped when it goes.
struct LeftoverWriters {
    pid_t gone = 0;
    pid_t sibling = 0;
    pid_t other = 0;
    LeftoverWriters();
    ~LeftoverWriters();
    LeftoverWriters(const LeftoverWriters&) = delete;
    LeftoverWriters& operator=(const LeftoverWriters&) = delete;
};

}  // namespace vo::test
