#pragma once
// How many file descriptors this process holds, for tests that check a walk
// or a read closes everything it opened, on success and on failure alike;
// and which ones another process holds.
//
//   const auto before = vo::test::open_fd_count();
//   hash_tree(root);
//   EXPECT_EQ(vo::test::open_fd_count(), before);

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace vo::test {

[[nodiscard]] std::size_t open_fd_count();

// The descriptors process `pid` holds, as numbers in text, in ascending order
// ({"0", "1", "2"}); empty when it is gone.
[[nodiscard]] std::vector<std::string> open_descriptors(pid_t pid);

}  // namespace vo::test
