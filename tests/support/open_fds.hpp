#pragma once
// How many file descriptors this process holds, for tests that check a walk
// or a read closes everything it opened, on success and on failure alike.
//
//   const auto before = vo::test::open_fd_count();
//   hash_tree(root);
//   EXPECT_EQ(vo::test::open_fd_count(), before);

#include <cstddef>

namespace vo::test {

[[nodiscard]] std::size_t open_fd_count();

}  // namespace vo::test
