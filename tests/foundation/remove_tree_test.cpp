#include "foundation/io/remove_tree.hpp"
#include "foundation/io/process_umask.hpp"

#include "support/files.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

namespace vo::foundation {
namespace {

namespace fs = std::filesystem;

// A tree goes whole; a link in it or at its own name goes itself, and what
// it leads to stays.
TEST(RemoveTree, RemovesEverythingBelowAndNeverFollowsALink) {
    test::TempHome home;
    const fs::path outside = home.root() / "outside";
    test::write_file(outside / "kept.txt", "kept");

    const fs::path tree = home.root() / "tree";
    test::write_file(tree / "a" / "b" / "f.txt", "x");
    fs::create_symlink(outside, tree / "a" / "link");
    fs::create_symlink(outside / "kept.txt", tree / "file-link");
    EXPECT_FALSE(remove_tree(tree));
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));

    const fs::path link = home.root() / "link";
    fs::create_symlink(outside, link);
    EXPECT_FALSE(remove_tree(link));
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));

    EXPECT_FALSE(remove_tree(home.root() / "missing"));
    EXPECT_EQ(test::read_file(outside / "kept.txt"), "kept");
}

TEST(ProcessUmask, ReadsTheMaskWithoutChangingIt) {
    const mode_t before = ::umask(027);
    EXPECT_EQ(process_umask(), mode_t{027});
    EXPECT_EQ(::umask(before), mode_t{027});
}

}  // namespace
}  // namespace vo::foundation
