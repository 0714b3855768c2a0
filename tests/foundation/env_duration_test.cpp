/*
 * Runs env_milliseconds over a table of variable values and built-in limits, setting or clearing
 * one environment variable before each call and clearing it at the end.
 */
#include "foundation/text/env_duration.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace vo::foundation {
namespace {

using namespace std::chrono_literals;

// Only a positive whole number of milliseconds below the caller's own limit
// shortens it; anything else, a longer limit included, leaves the built-in one.
TEST(EnvMilliseconds, TakesOnlyAPositiveWholeNumberBelowTheBuiltInLimit) {
    constexpr const char* kName = "VO_TEST_ENV_MILLISECONDS";
    const struct {
        // No value means the variable is unset, which differs from the empty string, where it is
        // set but holds nothing.
        std::optional<std::string> value;
        // The limit to fall back on. It decides the result too: "45000" yields 30 s under a limit
        // of 30 s, but 45 s under one of 60 s.
        std::chrono::milliseconds fallback;
        std::chrono::milliseconds expected;
    } cases[] = {
        {std::nullopt, 30s, 30s}, {"", 30s, 30s},           {"1", 30s, 1ms},          {"1500", 30s, 1500ms},
        {"29999", 30s, 29999ms},  {"030000", 30s, 30s},     {"30000", 30s, 30s},      {"30001", 30s, 30s},
        {"45000", 30s, 30s},      {"45000", 60s, 45000ms},  {"60000", 60s, 60s},      {"0", 30s, 30s},
        {"-5", 30s, 30s},         {"+5", 30s, 30s},         {"12ms", 30s, 30s},       {" 12", 30s, 30s},
        {"1.5", 30s, 30s},        {"4294967295", 30s, 30s}, {"4294967296", 30s, 30s}, {"99999999999", 30s, 30s},
    };
    for (const auto& c : cases) {
        // The last argument lets setenv overwrite the value left by the case before.
        if (c.value) ::setenv(kName, c.value->c_str(), 1);
        else ::unsetenv(kName);
        EXPECT_EQ(env_milliseconds(kName, c.fallback), c.expected)
            << (c.value ? *c.value : "(unset)") << " with a limit of " << c.fallback.count() << " ms";
    }
    ::unsetenv(kName);
}

}  // namespace
}  // namespace vo::foundation
