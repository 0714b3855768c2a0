/*
 * Checks how dotted version text becomes numeric sort keys, a version and build pair, one chosen
 * version, a matching installation and a list of majors. The cases are small tables of strings,
 * and two helpers shorten them: one fills an installation record, the other flattens an optional
 * pair to text so that a single comparison covers both halves and the empty result. Records are
 * built in memory, so the paths in them serve as labels that tell equal versions apart.
 */
#include "commands/houdini/version.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace houdini = vo::commands::houdini;
namespace version = vo::commands::houdini::version;
using houdini::HoudiniInstallation;

namespace {

HoudiniInstallation install(std::string v, std::string path, bool valid = true) {
    HoudiniInstallation h;
    h.version = std::move(v);
    h.path = std::move(path);
    h.is_valid = valid;
    return h;
}

std::string render(const std::optional<std::pair<std::string, std::string>>& r) {
    return r ? r->first + " / " + r->second : "none";
}

TEST(HoudiniVersion, SortKeysKeepOnlyNumericParts) {
    using Key = std::vector<std::uint64_t>;
    EXPECT_EQ(version::version_sort_key("21.0.440"), (Key{21, 0, 440}));
    EXPECT_EQ(version::version_sort_key("21.0.x"), (Key{21, 0}));
    // A leading plus is accepted. Empty parts and the lone minus give no number, and the 20-digit
    // part is too large for 64 bits, so it is dropped rather than wrapped; 21 and 7 remain.
    EXPECT_EQ(version::version_sort_key("+21..-.99999999999999999999.7"), (Key{21, 7}));
    EXPECT_EQ(version::version_sort_key(""), Key{});
    // Vectors compare element by element and a prefix is the smaller one, so {21, 0, 440} beats
    // {21, 0}.
    EXPECT_GT(version::version_sort_key("21.0.440"), version::version_sort_key("21.0.x"));
    EXPECT_GT(version::version_sort_key("21.0.440.1"), version::version_sort_key("21.0.440"));
}

TEST(HoudiniVersion, VersionAndBuildFromNames) {
    struct Case {
        std::string_view text;
        std::string_view want;
    };
    const Case cases[] = {
        {"Houdini FX 21.0.440.app", "21.0.440 / 440"},
        {"20.5", "20.5 / 5"},
        {"21.0.440.1", "21.0.440.1 / 440.1"},
        {"Houdini21.0.440-py3", "21.0.440 / 440"},
        {"..21.0..", "21.0 / 0"},
        {"Houdini FX.app", " / "},  // the dot of ".app" is a run of its own: an empty version
        {"hfs", "none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(render(version::parse_version_build(c.text)), c.want);
    }
}

TEST(HoudiniVersion, NameVersionWinsOnlyWhenItExtendsTheMetadata) {
    EXPECT_EQ(version::choose_version("21.0.440", "21.0"), "21.0.440");
    EXPECT_EQ(version::choose_version("20.5", "21.0.440"), "21.0.440");
    // 21.05 begins with the characters of 21.0 but not with its parts, so the metadata stays.
    EXPECT_EQ(version::choose_version("21.05", "21.0"), "21.0");
    EXPECT_EQ(version::choose_version(std::nullopt, "21.0"), "21.0");
    EXPECT_EQ(version::choose_version("21.0", std::nullopt), "21.0");
    EXPECT_EQ(version::choose_version(std::nullopt, std::nullopt), std::nullopt);
}

TEST(HoudiniVersion, MatchingPrefersExactThenNewestOfThePrefix) {
    // List order matters: /core stands before /fx and /a before /b, which lets the cases tell the
    // first of equals from the last.
    const std::vector<HoudiniInstallation> list{
        install("21.0.440", "/core"), install("21.0.440", "/fx"), install("21.0.512", "/new", false),
        install("21.0.500", "/a"),    install("21.0.500", "/b"),  install("21.05.1", "/odd"),
        install("20.5.332", "/old"),
    };
    struct Case {
        std::string_view requested;
        std::string_view want;
    };
    const Case cases[] = {
        {"21.0.440", "/core"},  // exact: the first of two
        {"21.0", "/b"},         // newest valid of the prefix, the later of equals
        {"21", "/odd"},         // 21.05.1 has the greatest key under "21."
        {"21.0.512", "none"},   // invalid records are never matched
        {"20.5.3", "none"},    {"22", "none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.requested);
        const auto* found = version::find_matching_installation(list, c.requested);
        EXPECT_EQ(found ? found->path : "none", c.want);
    }
    EXPECT_EQ(version::find_matching_installation({install("21.05.1", "/x")}, "21.0"), nullptr);
}

TEST(HoudiniVersion, InstalledMajorsAreDistinctAscendingAndValidOnly) {
    // 21 occurs twice and before 20, 19.5 is invalid, and x.1 has no leading number, so {20, 21}
    // shows merging, ordering and both kinds of skipping.
    const std::vector<HoudiniInstallation> list{install("21.0.440", "/a"), install("20.5.332", "/b"),
                                                install("21.0.512", "/c"), install("19.5", "/d", false),
                                                install("x.1", "/e")};
    EXPECT_EQ(version::installed_majors(list), (std::vector<std::string>{"20", "21"}));
    EXPECT_TRUE(version::installed_majors({install("19.5", "/d", false)}).empty());
}

}  // namespace
