/*
 * Pins down how version texts are ordered and which versions a requirement accepts. Ordering goes
 * through one comparison function, fed first with pairs in the source and then with pairs from a
 * JSON fixture, and both directions are checked so that the two answers stay mirror images.
 * Requirements are parsed, matched against a parsed version and compared with a wanted verdict.
 * Malformed versions and requirements must fail to parse.
 */
#include "quarn/package/semver.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <compare>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace {

using quarn::package::compare_version_texts;
using quarn::package::SemVer;
using quarn::package::VersionReq;

TEST(VersionOrder, SemanticWhereBothParseTextOtherwise) {
    struct Case {
        std::string_view lower;
        std::string_view higher;
    };
    // Semantic rules need both texts to parse. `1.0` does not, so `1.0` against `1.0.0` falls back
    // to bytes, where a prefix sorts first; `1.10` precedes `1.9` because `1` is below `9` at the
    // third byte.
    const Case cases[] = {
        {"1.9.0", "1.10.0"},
        {"1.10.0-beta", "1.10.0"},
        {"1.0.0-alpha", "1.0.0-alpha.1"},
        {"1.0.0-alpha.1", "1.0.0-alpha.beta"},
        {"1.0.0-beta.2", "1.0.0-beta.11"},
        {"1.0.0-rc.1", "1.0.0"},
        {"1.0.0", "1.0.0+build.1"},  // equal precedence; build metadata breaks the tie
        {"1.10", "1.9"},             // not semantic: byte order
        {"2024.1", "2024.10"},
        {"1.0", "1.0.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.lower) + " < " + std::string(c.higher));
        EXPECT_EQ(compare_version_texts(c.lower, c.higher), std::strong_ordering::less);
        EXPECT_EQ(compare_version_texts(c.higher, c.lower), std::strong_ordering::greater);
    }
    EXPECT_EQ(compare_version_texts("1.2.3", "1.2.3"), std::strong_ordering::equal);
    for (auto bad : {"01.2.3", "1.2", "1.2.3-", "1.2.3-01", "1.2.3+", "a.b.c", "1.2.3.4"}) {
        EXPECT_FALSE(SemVer::parse(bad)) << bad;
    }
}

// The window orders versions by the same table (ui/src/lib/packageSpec.test.ts).
TEST(VersionOrder, SharedTableHoldsBothWays) {
    const auto path = std::filesystem::path(VO_SOURCE_DIR) / "tests/fixtures/version_order.json";
    std::ifstream in(path);
    ASSERT_TRUE(in) << path;
    const auto table = nlohmann::json::parse(in);
    // An empty table would skip the loop and let the test pass without comparing anything.
    ASSERT_FALSE(table.at("pairs").empty());
    for (const auto& pair : table.at("pairs")) {
        const auto a = pair.at(0).get<std::string>();
        const auto relation = pair.at(1).get<std::string>();
        const auto b = pair.at(2).get<std::string>();
        SCOPED_TRACE(a + " " + relation + " " + b);
        // The conditionals below treat whatever is not `<` as equality, so a mistyped relation has
        // to stop here.
        ASSERT_TRUE(relation == "<" || relation == "=");
        const auto forward = relation == "<" ? std::strong_ordering::less : std::strong_ordering::equal;
        const auto backward = relation == "<" ? std::strong_ordering::greater : std::strong_ordering::equal;
        EXPECT_EQ(compare_version_texts(a, b), forward);
        EXPECT_EQ(compare_version_texts(b, a), backward);
    }
}

TEST(VersionRequirement, MatchesLikeCargo) {
    struct Case {
        std::string_view req;
        std::string_view version;
        bool want;
    };
    // A caret holds the leftmost nonzero part: `^0.2.3` admits 0.2.9 but not 0.3.0, and `^0.0.3`
    // not even 0.0.4. A prerelease needs a comparator that itself names a prerelease of the same
    // major.minor.patch, which is why `>=1.0.0` refuses 2.0.0-beta.
    const Case cases[] = {
        {"^1.2.3", "1.9.0", true},          {"^1.2.3", "2.0.0", false},
        {"^0.2.3", "0.2.9", true},          {"^0.2.3", "0.3.0", false},
        {"^0.0.3", "0.0.4", false},         {"~1.2.3", "1.2.9", true},
        {"~1.2.3", "1.3.0", false},         {"=1.2.3", "1.2.3", true},
        {">1.2.3", "1.2.3", false},         {">=1.2.3,<2.0.0", "1.5.0", true},
        {">=1.2.3,<2.0.0", "2.0.0", false}, {"1.*", "1.7.2", true},
        {"1.2.*", "1.3.0", false},          {"*", "9.9.9", true},
        {">=1.0.0", "2.0.0-beta", false},   {">=2.0.0-alpha", "2.0.0-beta", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.req) + " vs " + std::string(c.version));
        auto req = VersionReq::parse(c.req);
        ASSERT_TRUE(req);
        auto v = SemVer::parse(c.version);
        ASSERT_TRUE(v);
        EXPECT_EQ(req->matches(*v), c.want);
    }
    for (auto bad : {"*.0.0", "1.x.3", ">=1.*", "", "1.2.3.4", "banana", "^01.2"}) {
        EXPECT_FALSE(VersionReq::parse(bad)) << bad;
    }
}

}  // namespace
