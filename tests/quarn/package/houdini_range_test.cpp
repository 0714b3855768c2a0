/*
 * Pins how Houdini version requirements are turned into `houdini_version` expressions, lower
 * bounds and parsed version numbers. Most checks are tables of input text and exact result, run
 * first on the free functions in `env_value`. The last test goes through `HoudiniRange`, which
 * keeps the source text and gives the same kinds of result from it.
 */
#include "quarn/package/houdini_range.hpp"

#include <gtest/gtest.h>

using namespace quarn::package;

namespace {

// Folds both outcomes into one string so a table needs a single column. They cannot be confused,
// since errors start with "invalid" and expressions do not.
std::string compiled_or_error(std::string_view req) {
    auto r = env_value::compile_houdini_req(req);
    return r ? *r : r.error().message();
}

}  // namespace

TEST(HoudiniRequirement, CompilesAndRejects) {
    struct Case {
        std::string_view req;
        std::string_view want;
    };
    // A bare version acts like a caret: the upper bound raises the leftmost nonzero part, so 20.5
    // stops at 21, 0.5 at 0.6 and 0.0.7 at 0.0.8. A tilde raises the second part if there is one,
    // so ~20.5.300 stops at 20.6 but ~20 at 21. These forms drop leading zeros, while a plain
    // comparison keeps its digits as written. The largest 64-bit number is still accepted, and its
    // upper bound is one higher without wrapping to zero.
    const Case cases[] = {
        {"20.5", "houdini_version >= '20.5' and houdini_version < '21'"},
        {"^0.5", "houdini_version >= '0.5' and houdini_version < '0.6'"},
        {"^0.0.7", "houdini_version >= '0.0.7' and houdini_version < '0.0.8'"},
        {"^0", "houdini_version >= '0' and houdini_version < '1'"},
        {"~20.5.300", "houdini_version >= '20.5.300' and houdini_version < '20.6'"},
        {"~ 20", "houdini_version >= '20' and houdini_version < '21'"},
        {"^020.05", "houdini_version >= '20.5' and houdini_version < '21'"},
        {">= 020.5", "houdini_version >= '020.5'"},
        {"=20.5", "houdini_version == '20.5'"},
        {"==20.5", "houdini_version == '20.5'"},
        {"<=21", "houdini_version <= '21'"},
        {">=20, <21", "(houdini_version >= '20' and houdini_version < '21')"},
        {"^20, ~20.5",
         "(houdini_version >= '20' and houdini_version < '21' and houdini_version >= '20.5' and "
         "houdini_version < '20.6')"},
        {"+20", "houdini_version >= '20' and houdini_version < '21'"},
        {"^18446744073709551615",
         "houdini_version >= '18446744073709551615' and houdini_version < '18446744073709551616'"},
        // Rejected: the message holds the text exactly as passed.
        {"", "invalid houdini version requirement: "},
        {"   ", "invalid houdini version requirement:    "},
        {"20.5,", "invalid houdini version requirement: 20.5,"},
        {",20", "invalid houdini version requirement: ,20"},
        {"20.5.1.2", "invalid houdini version requirement: 20.5.1.2"},
        {"^", "invalid houdini version requirement: ^"},
        {"~", "invalid houdini version requirement: ~"},
        {"*", "invalid houdini version requirement: *"},
        {"!=20", "invalid houdini version requirement: !=20"},
        {">20.x", "invalid houdini version requirement: >20.x"},
        {" >=20, bad ", "invalid houdini version requirement:  >=20, bad "},
        {"18446744073709551616", "invalid houdini version requirement: 18446744073709551616"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.req);
        EXPECT_EQ(compiled_or_error(c.req), c.want);
    }
}

TEST(HoudiniRequirement, LowerBounds) {
    struct Case {
        std::string_view req;
        std::optional<std::string> want;
    };
    // Unlike compiling, this lookup skips terms it cannot read, so "bad, >=20" still gives 20. A
    // requirement with only an upper limit has no lower bound.
    const Case cases[] = {
        {"<21, >=20.5", "20.5"}, {"< 21", std::nullopt}, {">= 020.5", "020.5"}, {"^20.5", "20.5"},
        {"~20.5", "20.5"},       {"bad, >=20", "20"},    {", 20", "20"},        {"=20.5", std::nullopt},
        {"", std::nullopt},      {"  ", std::nullopt},   {">20", "20"},         {"==21.0.1", "21.0.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.req);
        EXPECT_EQ(env_value::houdini_req_lower_bound(c.req), c.want);
    }
}

TEST(HoudiniRequirement, SimpleVersions) {
    using V = env_value::SimpleVersion;
    // Each part may carry one plus sign and leading zeros, and both are lost in the numbers.
    EXPECT_EQ(env_value::parse_simple_version("020.05"), (V{20, 5}));
    EXPECT_EQ(env_value::parse_simple_version("+5.+1"), (V{5, 1}));
    // One to three parts are allowed, none of them empty, and spaces are not trimmed here.
    for (std::string_view bad : {"", "20..5", "20.", "+", "-1", " 20", "1.2.3.4", "20a", "++1"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(env_value::parse_simple_version(bad));
    }
    EXPECT_EQ(env_value::display_version(*env_value::parse_simple_version("020.05")), "20.5");
}

TEST(HoudiniRange, KeepsTextAsWritten) {
    // The outer spaces survive in `text()` but do not reach the expression or the lower bound.
    auto r = HoudiniRange::parse(" ^20 ");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->text(), " ^20 ");
    EXPECT_EQ(r->to_enable_expression(), "houdini_version >= '20' and houdini_version < '21'");
    EXPECT_EQ(r->lower_bound(), "20");
    EXPECT_EQ(HoudiniRange::parse("nope").error().message(), "invalid houdini version requirement: nope");
}
