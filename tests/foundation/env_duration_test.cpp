#include "foundation/text/env_duration.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace vo::foundation {
namespace {

using namespace std::chrono_literals;

// Only a positive whole number of milliseconds that fits shortens the limit;
// anything else leaves the built-in one.
TEST(EnvMilliseconds, TakesOnlyAPositiveWholeNumberThatFits) {
    constexpr const char* kName = "VO_TEST_ENV_MILLISECONDS";
    const struct {
        std::optional<std::string> value;
        std::chrono::milliseconds expected;
    } cases[] = {
        {std::nullopt, 30s},
        {"", 30s},
        {"1500", 1500ms},
        {"0", 30s},
        {"-5", 30s},
        {"+5", 30s},
        {"12ms", 30s},
        {" 12", 30s},
        {"4294967295", 4294967295ms},
        {"4294967296", 30s},
        {"99999999999", 30s},
    };
    for (const auto& c : cases) {
        if (c.value) ::setenv(kName, c.value->c_str(), 1);
        else ::unsetenv(kName);
        EXPECT_EQ(env_milliseconds(kName, 30s), c.expected) << (c.value ? *c.value : "(unset)");
    }
    ::unsetenv(kName);
}

}  // namespace
}  // namespace vo::foundation
