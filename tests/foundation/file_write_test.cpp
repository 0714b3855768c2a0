/*
 * Checks opening files for writing and copying one file over another, on ordinary files and on
 * whatever else may stand at a path. One helper opens, writes and reads back, so the three ways to
 * treat an existing file can be compared by their resulting bytes. For FIFOs, links and folders
 * the tests plant the object, try the call, then check that the object and an outside file are
 * unchanged. An alarm surrounds the calls that might block, so that a hang ends the test program.
 */
#include "foundation/io/file_write.hpp"

#include "foundation/io/write_all.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace vo::foundation {
namespace {

namespace fs = std::filesystem;
using test::Planted;

// Opens `path` as `existing` says and writes "new"; the file's bytes after.
std::expected<std::string, std::error_code> write_new(const fs::path& path, Existing existing) {
    // The mode matters only when the open creates the file; an existing file keeps its own.
    auto fd = open_for_writing(path, existing, 0600);
    if (!fd) return std::unexpected(fd.error());
    EXPECT_TRUE(write_all(fd->get(), "new"));
    fd->reset();
    return test::read_file(path);
}

TEST(OpenForWriting, WritesARegularFileAsAskedAndCreatesAMissingOne) {
    test::TempHome home;
    struct Case {
        Existing existing;
        std::string want;
    };
    // Keep writes from the start and leaves the tail: "new" over the first three bytes of "old
    // data" gives "new data". Truncate drops the old bytes first, and Append adds after them.
    const Case cases[] = {{Existing::Keep, "new data"}, {Existing::Truncate, "new"}, {Existing::Append, "old datanew"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.existing));
        const auto file = home.write("file", "old data");
        EXPECT_EQ(write_new(file, c.existing), c.want);
        const auto made = home.root() / "made";
        // Removes the file made in the round before, so each mode starts from a missing one.
        // Nothing is there in the first round, which fs::remove accepts.
        fs::remove(made);
        EXPECT_EQ(write_new(made, c.existing), "new");
        EXPECT_EQ(test::mode_of(made), 0600u);
    }
}

// Whatever another process put at the name: the open answers at once, and
// nothing is written anywhere, the file a link leads to included.
TEST(OpenForWriting, RefusesWhatIsNoRegularFileWithoutWaitingOrWritingThroughIt) {
    test::TempHome home;
    const auto outside = home.write("outside", "outside");
    const auto at = home.root() / "dir" / "file";
    // Matched to test::kPlanted by index: FIFO, link, folder. A kind added or moved there needs
    // the same change here, or the loop reads the wrong entry or runs past the end.
    const std::error_code want[] = {make_error_code(FileWriteErrc::NotRegular), make_error_code(FileWriteErrc::Link),
                                    std::make_error_code(std::errc::is_a_directory)};
    for (const auto existing : {Existing::Keep, Existing::Truncate, Existing::Append}) {
        for (std::size_t i = 0; i < std::size(test::kPlanted); ++i) {
            const auto kind = test::kPlanted[i];
            SCOPED_TRACE(fmt::format("{}, {}", test::describe(kind), static_cast<int>(existing)));
            test::plant(at, kind, outside);
            ::alarm(20);  // an open that waits ends the binary here
            EXPECT_EQ(open_for_writing(at, existing), std::unexpected(want[i]));
            ::alarm(0);
            EXPECT_TRUE(test::still_planted(at, kind));
            EXPECT_EQ(test::read_file(outside), "outside");
        }
    }
    // A FIFO that has a reader opens, and is refused all the same.
    test::plant(at, Planted::Fifo, outside);
    // O_NONBLOCK lets this end open without waiting for a writer. With a reader present, even a
    // non-blocking open for writing succeeds, so the refusal has to come from a check of the file
    // type.
    const UniqueFd reader(::open(at.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader);
    EXPECT_EQ(open_for_writing(at, Existing::Truncate), std::unexpected(make_error_code(FileWriteErrc::NotRegular)));
    char byte = 0;
    // Zero means end of file: no bytes are waiting and no writer is left. Had the refused open
    // kept its descriptor, this read would fail with EAGAIN instead.
    EXPECT_EQ(::read(reader.get(), &byte, 1), 0);  // nothing was written into it
    EXPECT_EQ(make_error_code(FileWriteErrc::NotRegular).message(), "not a regular file");
    EXPECT_EQ(make_error_code(FileWriteErrc::Link).message(), "a symbolic link");
}

TEST(CopyFileOver, CopiesTheBytesAndModeOverTheTargetInPlace) {
    test::TempHome home;
    // The source is 300 KiB and 5 bytes, the target below 500 KiB, so old bytes left after the end
    // of the copy would show.
    const std::string big(300 * 1024 + 5, 'b');
    const auto from = home.write("from.sh", big);
    ::chmod(from.c_str(), 0750);
    const auto to = home.write("to.sh", std::string(500 * 1024, 'o'));
    struct stat before {};
    ASSERT_EQ(::stat(to.c_str(), &before), 0);
    ASSERT_TRUE(copy_file_over(from, to));
    // EXPECT_TRUE on the comparison, since EXPECT_EQ would print both large strings on a failure.
    EXPECT_TRUE(test::read_file(to) == big);
    EXPECT_EQ(test::mode_of(to), 0750u);
    struct stat after {};
    ASSERT_EQ(::stat(to.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);  // written in place, not replaced

    // A missing target is made; the source itself is never emptied.
    ASSERT_TRUE(copy_file_over(from, home.root() / "new.sh"));
    EXPECT_TRUE(test::read_file(home.root() / "new.sh") == big);
    // Emptying the target before the copy would destroy the source when both are one file. The
    // hard link below has another path but the same inode, so comparing paths would not catch it.
    EXPECT_EQ(copy_file_over(from, from), std::unexpected(std::make_error_code(std::errc::file_exists)));
    fs::create_hard_link(from, home.root() / "hard.sh");
    EXPECT_EQ(copy_file_over(from, home.root() / "hard.sh"),
              std::unexpected(std::make_error_code(std::errc::file_exists)));
    EXPECT_TRUE(test::read_file(from) == big);
}

TEST(CopyFileOver, NeitherSideWaitsOnAFifoOrWritesThroughALink) {
    test::TempHome home;
    const auto outside = home.write("outside", "outside");
    const auto from = home.write("from", "from");
    const auto to = home.root() / "to";
    for (const auto kind : test::kPlanted) {
        SCOPED_TRACE(test::describe(kind));
        test::plant(to, kind, outside);
        ::alarm(20);
        // Takes any error; the exact one for each kind is checked in the OpenForWriting tests.
        EXPECT_FALSE(copy_file_over(from, to));
        ::alarm(0);
        EXPECT_TRUE(test::still_planted(to, kind));
        EXPECT_EQ(test::read_file(outside), "outside");
    }
    // Clears the last planted object, which may be a folder, so that the path is free for the
    // checks on the source side.
    fs::remove_all(to);
    const auto fifo = home.root() / "fifo";
    test::plant(fifo, Planted::Fifo, outside);
    ::alarm(20);
    EXPECT_EQ(copy_file_over(fifo, to), std::unexpected(make_error_code(FileReadErrc::NotRegular)));
    ::alarm(0);
    // A link as the source is followed only when the caller says so.
    fs::create_symlink(from, home.root() / "link");
    EXPECT_EQ(copy_file_over(home.root() / "link", to, Links::Refuse),
              std::unexpected(make_error_code(FileReadErrc::Link)));
    // Holds for both refusals above, the FIFO and the link: a source that is turned down must not
    // leave an empty target behind.
    EXPECT_FALSE(fs::exists(to));
    ASSERT_TRUE(copy_file_over(home.root() / "link", to, Links::Follow));
    EXPECT_EQ(test::read_file(to), "from");
}

}  // namespace
}  // namespace vo::foundation
