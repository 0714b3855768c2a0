#pragma once
// Runs a check in a child process without root's privileges, for tests that
// need a permission failure (CI runs tests as root, who may open anything).
//
//   ::chmod(dir.c_str(), 0755);                      // the child must reach the fixture
//   EXPECT_EQ(vo::test::run_unprivileged([&] {
//       return ::open(secret.c_str(), O_RDONLY) < 0 ? 0 : 1;
//   }), 0);
//
// As root the child switches to uid and gid 65534 (nobody) first; otherwise
// it keeps the caller's ids. The check's return value is the child's exit
// status; 100 means the switch failed, 101 that the child died otherwise.
// The check runs in a forked copy of the test: use no threads in it and keep
// it to system calls and plain computation.

#include <sys/types.h>

#include <functional>
#include <vector>

namespace vo::test {

[[nodiscard]] int run_unprivileged(const std::function<int()>& check);

// Who run_as runs a check as: a user, their primary group and the other
// groups they belong to.
struct Identity {
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
};

// As run_unprivileged, as `who`; only root can switch, so elsewhere the child
// ends with 100 at once.
[[nodiscard]] int run_as(const Identity& who, const std::function<int()>& check);

// Starts `work` as `who` in a child process and returns its pid (or -1) at
// once, for a neighbour that races the test until it is killed.
[[nodiscard]] pid_t start_as(const Identity& who, const std::function<int()>& work);

// Waits for a child that start_as started: its exit status as run_as gives it.
int wait_for_child(pid_t pid);

}  // namespace vo::test
