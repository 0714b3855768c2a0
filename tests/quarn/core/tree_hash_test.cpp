#include "quarn/core/store/tree_hash.hpp"

#include "foundation/io/unique_fd.hpp"
#include "support/open_fds.hpp"
#include "support/temp_home.hpp"
#include "support/unprivileged.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <vector>

using quarn::core::tree_hash::hash_tree;
namespace fs = std::filesystem;

namespace {

// The digest computed apart from the code under test: one-shot SHA-256 of
// the stream the test lays out itself.
std::string digest_of(std::string_view stream) {
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(stream.data()), stream.size(), md);
    std::string hex;
    for (unsigned char b : md) hex += fmt::format("{:02x}", b);
    return hex;
}

void put_file(const fs::path& path, std::string_view contents) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << contents;
}

std::string hash(const fs::path& root) {
    auto h = hash_tree(root);
    EXPECT_TRUE(h) << (h ? "" : h.error().message());
    return h ? *h : "";
}

struct Tree {
    vo::test::TempHome home;
    fs::path root = home.root() / "pkg";
    Tree() { fs::create_directories(root); }
};

}  // namespace

TEST(TreeHash, MatchesThePathAndContentStream) {
    Tree t;
    put_file(t.root / "a-b" / "x", "2");
    put_file(t.root / "a" / "x", "1");
    put_file(t.root / "ab", "three");
    put_file(t.root / "a" / "deep" / "z", "");
    put_file(t.root / ".quarn-checksum", "ignored");
    put_file(t.root / "a" / ".quarn-checksum", "ignored too");
    put_file(t.root / ".quarn-checksum.bak", "counted");
    put_file(t.root / "Z", "upper sorts first");
    fs::create_directories(t.root / "empty" / "dirs");
    fs::create_symlink("ab", t.root / "link-to-file");
    fs::create_symlink(t.root / "a", t.root / "link-to-dir");
    ::mkfifo((t.root / "fifo").c_str(), 0644);
    put_file(t.root / "bin" / "\xff.sh", "bytes");

    // Component order: a/x before a-b/x although '-' sorts before '/'.
    const std::string stream =
        ".quarn-checksum.bak"
        "counted"
        "Z"
        "upper sorts first"
        "a/deep/z"
        "a/x"
        "1"
        "a-b/x"
        "2"
        "ab"
        "three"
        "bin/\xEF\xBF\xBD.sh"
        "bytes";
    EXPECT_EQ(hash(t.root), digest_of(stream));

    // A root given as a link is followed; modes and times do not count.
    fs::create_symlink(t.root, t.home.root() / "root-link");
    EXPECT_EQ(hash(t.home.root() / "root-link"), digest_of(stream));
    fs::permissions(t.root / "ab", fs::perms::owner_all);
    fs::last_write_time(t.root / "a" / "x", fs::file_time_type::clock::now() - std::chrono::hours(5));
    EXPECT_EQ(hash(t.root), digest_of(stream));
}

TEST(TreeHash, EdgesOfTheStream) {
    const std::string empty = digest_of("");
    {
        Tree t;
        EXPECT_EQ(hash(t.root), empty);
        fs::create_directories(t.root / "only" / "dirs");
        fs::create_symlink("/etc", t.root / "only" / "link");
        EXPECT_EQ(hash(t.root), empty);
    }
    {
        // Path and content run together: ab+"c" equals a+"bc".
        Tree t1, t2;
        put_file(t1.root / "ab", "c");
        put_file(t2.root / "a", "bc");
        EXPECT_EQ(hash(t1.root), hash(t2.root));
        EXPECT_EQ(hash(t1.root), digest_of("abc"));
    }
    {
        Tree t;
        put_file(t.root / "d" / "f", "content");
        const auto before = hash(t.root);
        put_file(t.root / "d" / "f", "contenT");
        EXPECT_NE(hash(t.root), before);
        put_file(t.root / "d" / "f", "content");
        fs::rename(t.root / "d" / "f", t.root / "d" / "g");
        EXPECT_NE(hash(t.root), before);
        fs::create_directories(t.root / "e");
        fs::rename(t.root / "d" / "g", t.root / "e" / "f");
        EXPECT_NE(hash(t.root), before);

        // A regular-file root: its relative path is empty.
        EXPECT_EQ(hash(t.root / "e" / "f"), digest_of("content"));
    }
}

TEST(TreeHash, FailuresNameTheOperationAndPath) {
    Tree t;
    const auto missing = t.root / "nope";
    EXPECT_EQ(hash_tree(missing).error().message(), "failed to walk directory for checksum " + missing.string());

    put_file(t.root / "ok", "1");
    put_file(t.root / "locked" / "inside", "2");
    put_file(t.root / "secret", "3");
    fs::permissions(t.home.root(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(t.root, fs::perms::all);
    ::chmod((t.root / "secret").c_str(), 0);

    const auto walk = "failed to walk directory for checksum " + (t.root / "locked").string();
    const auto open = "failed to open file for checksum " + (t.root / "secret").string();
    // The walk is finished before any file is read, so the directory error wins.
    ::chmod((t.root / "locked").c_str(), 0);
    EXPECT_EQ(vo::test::run_unprivileged([&] {
                  auto h = hash_tree(t.root);
                  return !h ? (h.error().message() == walk ? 0 : 1) : 2;
              }),
              0);
    ::chmod((t.root / "locked").c_str(), 0755);
    EXPECT_EQ(vo::test::run_unprivileged([&] {
                  auto h = hash_tree(t.root);
                  return !h ? (h.error().message() == open ? 0 : 1) : 2;
              }),
              0);

    // It opens, but its first page is not mapped, so the read fails.
    EXPECT_EQ(hash_tree("/proc/self/mem").error().message(), "failed to read file for checksum /proc/self/mem");
}

TEST(TreeHash, ClosesEveryDescriptorOnSuccessAndFailure) {
    Tree t;
    put_file(t.root / "a" / "b" / "c" / "file", "1");
    put_file(t.root / "a" / "other", "2");
    put_file(t.root / "locked" / "inside", "3");
    fs::permissions(t.home.root(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(t.root, fs::perms::all);

    const auto before = vo::test::open_fd_count();
    EXPECT_FALSE(hash(t.root / "a").empty());
    EXPECT_FALSE(hash_tree(t.root / "absent"));
    EXPECT_EQ(vo::test::open_fd_count(), before);

    // A folder that cannot be opened ends the walk after others were opened.
    ::chmod((t.root / "locked").c_str(), 0);
    EXPECT_EQ(vo::test::run_unprivileged([&] {
                  const auto held = vo::test::open_fd_count();
                  if (hash_tree(t.root)) return 2;
                  return vo::test::open_fd_count() == held ? 0 : 1;
              }),
              0);
}

// A tree of many files is read ahead on several threads and still hashed in
// order, small files and large ones (streamed) alike.
TEST(TreeHash, ManyFilesReadAheadStayInOrder) {
    Tree t;
    std::string stream;
    for (int i = 0; i < 300; ++i) {
        const std::string rel = fmt::format("d{}/f{:03}", i / 100, i);
        const std::size_t size = i % 50 == 7 ? 300'000 + static_cast<std::size_t>(i) : static_cast<std::size_t>(i % 5);
        const std::string content(size, static_cast<char>('a' + i % 26));
        put_file(t.root / rel, content);
        stream += rel + content;
    }
    EXPECT_EQ(hash(t.root), digest_of(stream));
}

// Entries swapped between the listing and the reading: a pipe or a device
// never holds the hash up, and a folder taken away for a link or for another
// folder never lets what lies outside into the checksum. Both the few-files
// path and the read-ahead one.
TEST(TreeHash, EntriesSwappedAfterTheListingFailItAtOnce) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& root, const fs::path& outside)> swap;
        const char* failing;  // the entry the error names, under the root
        const char* op;
    };
    const std::vector<Case> cases{
        {"file for a pipe",
         [](const fs::path& root, const fs::path&) {
             fs::remove(root / "d" / "f");
             ASSERT_EQ(::mkfifo((root / "d" / "f").c_str(), 0644), 0);
         },
         "d/f", "open file for checksum"},
        {"file for a link to /dev/zero",
         [](const fs::path& root, const fs::path&) {
             fs::remove(root / "d" / "f");
             fs::create_symlink("/dev/zero", root / "d" / "f");
         },
         "d/f", "open file for checksum"},
        {"folder for a link",
         [](const fs::path& root, const fs::path& outside) {
             fs::rename(root / "d", root / "gone");
             fs::create_symlink(outside, root / "d");
         },
         "d", "walk directory for checksum"},
        {"folder for another folder",
         [](const fs::path& root, const fs::path& outside) {
             fs::rename(root / "d", root / "gone");
             fs::rename(outside, root / "d");
         },
         "d", "walk directory for checksum"},
    };
    for (const auto& c : cases) {
        for (const int files : {1, 40}) {
            SCOPED_TRACE(fmt::format("{}, {} more files", c.what, files));
            Tree t;
            const fs::path outside = t.home.root() / "outside";
            put_file(outside / "f", "secret");
            put_file(t.root / "a", "first");
            put_file(t.root / "d" / "f", "listed");
            for (int i = 0; i < files; ++i) put_file(t.root / "d" / fmt::format("g{:02}", i), "more");
            const vo::foundation::UniqueFd root(::open(t.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            // A hash that waits on the pipe or reads /dev/zero for good ends
            // the test binary here rather than the run's time limit.
            ::alarm(20);
            auto h = quarn::core::tree_hash::hash_tree_at(root.get(), t.root, [&] { c.swap(t.root, outside); });
            ::alarm(0);
            ASSERT_FALSE(h) << *h;
            EXPECT_EQ(h.error().message(), fmt::format("failed to {} {}", c.op, (t.root / c.failing).string()));
            EXPECT_TRUE(h.error().source) << "a reason";
        }
    }
}
