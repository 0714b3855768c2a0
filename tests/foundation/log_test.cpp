#include "foundation/log.hpp"

#include <gtest/gtest.h>

TEST(LogEscape, BreaksNoLine) {
    EXPECT_EQ(vo::foundation::log::escape_line("a\r\nb"), "a\\r\\nb");
    EXPECT_EQ(vo::foundation::log::escape_line("plain"), "plain");
}
