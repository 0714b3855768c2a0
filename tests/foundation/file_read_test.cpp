#include "foundation/io/file_read.hpp"

#include "support/temp_home.hpp"

#include <gtest/gtest.h>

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

TEST(ReadWholeFile, ReturnsTheStoredBytesOrTheSystemError) {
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
        const auto got = read_whole_file(c.path);
        if (c.want) {
            ASSERT_TRUE(got.has_value()) << got.error().message();
            EXPECT_TRUE(*got == *c.want);  // not EXPECT_EQ: a failure would print 300 KiB
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), std::error_code(c.want.error(), std::generic_category()));
        }
    }
}

}  // namespace
}  // namespace vo::foundation
