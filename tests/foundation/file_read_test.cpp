#include "foundation/io/file_read.hpp"

#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace vo::foundation {
namespace {

// Bytes that are no text and a size past any one read, so a short read or a
// text-mode conversion would show.
std::string binary_blob(std::size_t size) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
    return out;
}

TEST(ReadRegularFile, ReturnsTheStoredBytesOrTheSystemError) {
    test::TempHome home;
    const auto blob = binary_blob(300 * 1024 + 17);
    struct Case {
        const char* name;
        std::filesystem::path path;
        std::expected<std::string, int> want;
    };
    const Case cases[] = {
        {"empty file", home.write("empty", ""), std::string()},
        {"large binary file", home.write("blob.bin", blob), blob},
        {"missing file", home.home() / "absent", std::unexpected(ENOENT)},
        {"folder", home.home(), std::unexpected(EISDIR)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = read_regular_file(c.path, kTextFileBound);
        if (c.want) {
            ASSERT_TRUE(got.has_value()) << got.error().message();
            EXPECT_TRUE(*got == *c.want);  // not EXPECT_EQ: a failure would print 300 KiB
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), std::error_code(c.want.error(), std::generic_category()));
        }
    }
}

TEST(ReadRegularFile, ReadsOnlyARegularFileWithinItsBoundAndNeverWaits) {
    test::TempHome home;
    const auto dir = home.home();
    const auto small = home.write("small.json", "{}");
    ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
    std::filesystem::create_symlink("/dev/zero", dir / "zero.json");
    std::filesystem::create_symlink(small, dir / "link.json");
    {
        // Sparse: a terabyte on paper, nothing on disk.
        const UniqueFd big(::open((dir / "big.json").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_TRUE(big);
        ASSERT_EQ(::ftruncate(big.get(), off_t{1} << 40), 0);
    }
    struct Case {
        const char* name;
        std::string file;
        Links links;
        std::expected<std::string, std::error_code> want;
    };
    const Case cases[] = {
        {"regular", "small.json", Links::Refuse, std::string("{}")},
        {"link followed", "link.json", Links::Follow, std::string("{}")},
        {"link refused", "link.json", Links::Refuse, std::unexpected(make_error_code(FileReadErrc::Link))},
        {"fifo", "fifo.json", Links::Follow, std::unexpected(make_error_code(FileReadErrc::NotRegular))},
        {"device", "zero.json", Links::Follow, std::unexpected(make_error_code(FileReadErrc::NotRegular))},
        {"over the bound", "big.json", Links::Follow, std::unexpected(make_error_code(FileReadErrc::TooLarge))},
        {"folder", ".", Links::Follow, std::unexpected(std::make_error_code(std::errc::is_a_directory))},
        {"missing", "absent.json", Links::Follow,
         std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_regular_file(dir / c.file, kTextFileBound, c.links), c.want);
    }
    // The bound counts bytes read, not the size seen at the open.
    EXPECT_EQ(read_regular_file(small, 1), std::unexpected(make_error_code(FileReadErrc::TooLarge)));
    EXPECT_EQ(read_regular_file(small, 2), std::string("{}"));
    // What a log line says of a file over its bound names the bound.
    EXPECT_EQ(read_error_text(make_error_code(FileReadErrc::TooLarge), 4096), "larger than 4096 bytes");
    EXPECT_EQ(read_error_text(make_error_code(FileReadErrc::NotRegular), 4096), "not a regular file");
}

// The kernel's files under /proc say they hold nothing yet read their text.
TEST(ReadRegularFile, ReadsAProcFileWhoseSizeSaysNothing) {
    const auto stat = read_regular_file("/proc/self/stat", 4096);
    ASSERT_TRUE(stat) << stat.error().message();
    EXPECT_TRUE(stat->starts_with(std::to_string(::getpid()) + " (")) << *stat;
}

}  // namespace
}  // namespace vo::foundation
