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

#include <functional>

namespace vo::test {

[[nodiscard]] int run_unprivileged(const std::function<int()>& check);

}  // namespace vo::test
