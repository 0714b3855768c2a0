#pragma once
// Trees deeper than any path can name, and a child process with few
// descriptors to remove them in.
//
//   vo::test::make_deep_tree(root / "tree", 20000, outside);
//   EXPECT_EQ(vo::test::exit_code_in_child(64, [&] { return remove_tree(root / "tree") ? 1 : 0; }), 0);

#include <filesystem>
#include <functional>

namespace vo::test {

// Makes `depth` folders "d" nested below `root` (made if missing), each
// holding a file "f", and at the bottom a link "link" to `link_target`.
// Fails the running test if it cannot.
void make_deep_tree(const std::filesystem::path& root, int depth, const std::filesystem::path& link_target);

// Runs `body` in a forked child that may open at most `max_open`
// descriptors; its exit code, or minus the signal that ended it (a stack
// overflow gives -SIGSEGV).
[[nodiscard]] int exit_code_in_child(unsigned max_open, const std::function<int()>& body);

}  // namespace vo::test
