#include "quarn/core/store/tree_hash.hpp"

#include "foundation/io/unique_fd.hpp"
#include "support/open_fds.hpp"
#include "support/temp_home.hpp"
#include "support/unprivileged.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <stdio.h>  // renameat2, RENAME_EXCHANGE
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <thread>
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

// Entries swapped while trees are hashed, by a neighbour exchanging them as
// fast as it can: a pipe or a device never holds the hash up, and a folder
// taken away for a link or for another folder never mixes what was listed
// with what was read. A hash either matches the tree as it stood when it was
// listed or fails naming the entry; rounds go on until the swap has been seen
// to fall between the listing and the reading. Both the few-files path and
// the read-ahead one.
TEST(TreeHash, EntriesSwappedAfterTheListingFailItAtOnce) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& spare, const fs::path& outside)> make_spare;
        const char* swapped;  // under the root: exchanged with the spare
        const char* op;
    };
    const std::vector<Case> cases{
        {"file for a pipe", [](const fs::path& spare, const fs::path&) { ASSERT_EQ(::mkfifo(spare.c_str(), 0644), 0); },
         "d/f", "open file for checksum"},
        {"file for a link to /dev/zero",
         [](const fs::path& spare, const fs::path&) { fs::create_symlink("/dev/zero", spare); }, "d/f",
         "open file for checksum"},
        {"folder for a link",
         [](const fs::path& spare, const fs::path& outside) { fs::create_symlink(outside, spare); }, "d",
         "walk directory for checksum"},
        {"folder for another folder",
         [](const fs::path& spare, const fs::path& outside) { fs::copy(outside, spare, fs::copy_options::recursive); },
         "d", "walk directory for checksum"},
    };
    for (const auto& c : cases) {
        for (const int files : {1, 40}) {
            SCOPED_TRACE(fmt::format("{}, {} more files", c.what, files));
            Tree t;
            // Outside: the same names as the listed folder, other bytes.
            const fs::path outside = t.home.root() / "outside";
            const fs::path spare = t.home.root() / "spare";
            put_file(t.root / "a", "first");
            put_file(t.root / "d" / "f", "listed");
            put_file(outside / "f", "secret");
            std::string listed = "afirstd/flisted";
            std::string without_f = "afirst";
            std::string other = "afirstd/fsecret";
            for (int i = 0; i < files; ++i) {
                const std::string name = fmt::format("g{:02}", i);
                put_file(t.root / "d" / name, "more");
                put_file(outside / name, "else");
                listed += "d/" + name + "more";
                without_f += "d/" + name + "more";
                other += "d/" + name + "else";
            }
            c.make_spare(spare, outside);
            // What a hash may be: the tree as listed, with the spare in the
            // entry's place where it was listed there (a pipe or a link is
            // left out; another folder is read whole).
            std::vector<std::string> allowed{digest_of(listed)};
            if (std::string_view(c.swapped) == "d/f") allowed.push_back(digest_of(without_f));
            if (std::string_view(c.what) == "folder for a link") allowed.push_back(digest_of("afirst"));
            if (std::string_view(c.what) == "folder for another folder") allowed.push_back(digest_of(other));

            std::atomic<bool> stop{false};
            std::thread neighbour([&] {
                const fs::path entry = t.root / c.swapped;
                while (!stop.load()) ::renameat2(AT_FDCWD, spare.c_str(), AT_FDCWD, entry.c_str(), RENAME_EXCHANGE);
            });
            const vo::foundation::UniqueFd root(::open(t.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            int failures = 0;
            for (int round = 0; round < 20000 && failures == 0; ++round) {
                // A hash that waits on the pipe or reads /dev/zero for good
                // ends the test binary here rather than the run's time limit.
                ::alarm(20);
                auto h = quarn::core::tree_hash::hash_tree_at(root.get(), t.root);
                ::alarm(0);
                if (h) {
                    EXPECT_NE(std::find(allowed.begin(), allowed.end(), *h), allowed.end()) << "round " << round;
                    continue;
                }
                ++failures;
                // A file is named; a folder is named where it is found
                // swapped, or its parent where the way back up from the
                // listed folder, now moved out, no longer leads there.
                std::vector<std::string> failing{fmt::format("failed to {} {}", c.op, (t.root / c.swapped).string())};
                if (std::string_view(c.swapped) == "d")
                    failing.push_back(fmt::format("failed to {} {}", c.op, t.root.string()));
                EXPECT_NE(std::find(failing.begin(), failing.end(), h.error().message()), failing.end())
                    << h.error().message();
                EXPECT_TRUE(h.error().source) << "a reason";
            }
            stop = true;
            neighbour.join();
            EXPECT_GT(failures, 0) << "no swap fell between a listing and its reading";
        }
    }
}
