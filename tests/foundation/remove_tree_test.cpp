#include "foundation/io/remove_tree.hpp"
#include "foundation/io/process_umask.hpp"

#include "support/deep_tree.hpp"
#include "support/files.hpp"
#include "support/link_swapper.hpp"
#include "support/mount_namespace.hpp"
#include "support/temp_home.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace vo::foundation {
namespace {

namespace fs = std::filesystem;

// Every path below `root`, in order, without following links.
std::vector<std::string> everything_below(const fs::path& root) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) out.push_back(e.path().lexically_relative(root));
    std::sort(out.begin(), out.end());
    return out;
}

void make_outside(const fs::path& outside) {
    test::write_file(outside / "kept.txt", "kept");
    test::write_file(outside / "sub" / "deep.txt", "kept");
}

const std::vector<std::string> kOutside = {"kept.txt", "sub", "sub/deep.txt"};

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

// A folder named with a trailing slash or "." is the folder itself, never
// a silent success that leaves it; a path that names no entry is refused.
TEST(RemoveTree, TrailingSlashesAndDotsNameTheFolderItself) {
    test::TempHome home;
    const fs::path outside = home.root() / "outside";
    make_outside(outside);
    const fs::path tree = home.root() / "tree";
    const std::string forms[] = {"tree/", "tree/.", "tree//", "tree/./", "./tree"};
    for (const auto& form : forms) {
        SCOPED_TRACE(form);
        test::write_file(tree / "a" / "f.txt", "x");
        fs::create_symlink(outside, tree / "a" / "link");
        EXPECT_FALSE(remove_tree(home.root().string() + "/" + form));
        EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    }
    // A link given with a trailing slash is removed as a link.
    fs::create_symlink(outside, home.root() / "link");
    EXPECT_FALSE(remove_tree(home.root().string() + "/link/"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(home.root() / "link")));

    test::write_file(tree / "f.txt", "x");
    for (const fs::path& nameless : {fs::path("/"), fs::path(""), tree / "..", tree / "../"}) {
        SCOPED_TRACE(nameless.string());
        EXPECT_EQ(remove_tree(nameless), std::make_error_code(std::errc::invalid_argument));
    }
    EXPECT_EQ(test::read_file(tree / "f.txt"), "x");
    EXPECT_EQ(everything_below(outside), kOutside);
}

// Folders swapped for links while the tree is being removed: the links go,
// what they lead to stays.
TEST(RemoveTree, FoldersSwappedForLinksMidWayAreRemovedAsLinks) {
    test::TempHome home;
    const fs::path outside = home.root() / "outside";
    make_outside(outside);
    const fs::path race = home.root() / "race";
    std::vector<std::string> folders;
    for (int d = 0; d < 8; ++d) folders.push_back(fmt::format("d{}", d));
    int swaps = 0;
    for (int round = 0; round < 40 && (round < 10 || swaps == 0); ++round) {
        SCOPED_TRACE(round);
        const fs::path tree = race / "tree";
        for (const auto& d : folders)
            for (int f = 0; f < 40; ++f) test::write_file(tree / d / "e" / fmt::format("f{}", f), "x");
        {
            test::LinkSwapper swapper(tree, outside, folders);
            (void)remove_tree(tree);  // may stop at a folder moved in meanwhile
            swapper.stop();
            swaps += swapper.swaps();
        }
        ASSERT_EQ(everything_below(outside), kOutside);
        EXPECT_FALSE(remove_tree(tree));
        EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    }
    EXPECT_GT(swaps, 0);
}

// A tree far deeper than a path can name goes whole in a process allowed
// few descriptors, and the link at its bottom is removed, not followed.
TEST(RemoveTree, RemovesAnyDepthWithFewDescriptors) {
    test::TempHome home;
    const fs::path outside = home.root() / "outside";
    make_outside(outside);
    const fs::path tree = home.root() / "tree";
    test::make_deep_tree(tree, 20000, outside);
    EXPECT_EQ(test::exit_code_in_child(64, [&] { return remove_tree(tree) ? 1 : 0; }), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    EXPECT_EQ(everything_below(outside), kOutside);
}

bool bind(const fs::path& from, const fs::path& onto) {
    return ::mount(from.c_str(), onto.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

// A file system mounted inside a tree (a folder bound from elsewhere on the
// same file system, a file bound over a file, a tree that is itself a mount
// point) keeps all it holds: the removal stops there and says why.
TEST(RemoveTree, StaysOnTheFileSystemWhereItStarted) {
    test::TempHome home;
    const fs::path outside = home.root() / "outside";
    make_outside(outside);
    const fs::path tree = home.root() / "tree";
    test::write_file(tree / "a" / "f.txt", "x");
    fs::create_directories(tree / "a" / "mounted");
    const fs::path file_tree = home.root() / "file-tree";
    test::write_file(file_tree / "over.txt", "x");
    const fs::path mount_point = home.root() / "mount-point";
    fs::create_directories(mount_point);

    const int code = test::exit_code_in_child(256, [&] {
        if (!test::enter_own_mount_namespace()) return test::kNoMountNamespace;
        const auto fails = [](int step, const std::error_code& ec) {
            if (ec == mount_point_inside_error()) return false;
            std::fprintf(stderr, "step %d: %s\n", step, ec.message().c_str());
            return true;
        };
        if (!bind(outside, tree / "a" / "mounted")) return test::kNoMountNamespace;
        if (fails(1, remove_tree(tree))) return 1;
        if (!bind(outside / "kept.txt", file_tree / "over.txt")) return 2;
        if (fails(2, remove_tree(file_tree))) return 2;
        if (!bind(outside, mount_point)) return 3;
        if (fails(3, remove_tree(mount_point))) return 3;
        return 0;
    });
    if (code == test::kNoMountNamespace)
        GTEST_SKIP() << "this process may not make a mount namespace of its own to mount in";
    EXPECT_EQ(code, 0);
    EXPECT_EQ(everything_below(outside), kOutside);
    EXPECT_EQ(test::read_file(outside / "kept.txt"), "kept");
    EXPECT_EQ(mount_point_inside_error().message(), "another file system is mounted inside it");
    EXPECT_EQ(mount_point_inside_error(), std::errc::device_or_resource_busy);
    // Unmounted (the child's namespace ended with it), the same trees go whole.
    for (const auto& p : {tree, file_tree, mount_point}) {
        EXPECT_FALSE(remove_tree(p)) << p;
        EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << p;
    }
}

TEST(ProcessUmask, ReadsTheMaskWithoutChangingIt) {
    const mode_t before = ::umask(027);
    EXPECT_EQ(process_umask(), mode_t{027});
    EXPECT_EQ(::umask(before), mode_t{027});
}

}  // namespace
}  // namespace vo::foundation
