/*
 * Matches a requested Houdini version text against a hand-made listing of builds and checks the
 * build chosen, the error for a failed match, and the sort order. Every lookup goes through
 * find_target_build; its outcome either holds Found or is handed, with the same requested text, to
 * build_lookup_error for a message and optional details. The last test covers sorted_builds and
 * its numeric key without a lookup.
 */
#include "commands/launch/build_selection.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vo::commands::launch {
namespace {

using api::SideFxBuild;
using O = BuildLookupOutcome;

SideFxBuild gold(std::string build) { return {std::move(build), "2025-01-01", "gold", "ok"}; }
SideFxBuild daily(std::string build) { return {std::move(build), "2025-01-02", "daily", "ok"}; }

api::SideFxBuildsResponse listing(std::map<std::string, std::vector<SideFxBuild>> series) {
    api::SideFxBuildsResponse response;
    // The map is taken by value so that its vectors can be moved out; the keys are const and are
    // copied.
    for (auto& [key, builds] : series) response.versions[key].builds = std::move(builds);
    return response;
}

std::vector<std::string> build_texts(const std::vector<SideFxBuild>& builds) {
    std::vector<std::string> out;
    for (const auto& b : builds) out.push_back(b.build + "/" + b.release);
    return out;
}

// "series build/release" for Found, else the error's message.
std::string describe(const api::SideFxBuildsResponse& response, std::string_view requested) {
    const auto outcome = find_target_build(response, requested);
    if (const auto* found = std::get_if<O::Found>(&outcome.value))
        return found->series + " " + found->build.build + "/" + found->build.release;
    // Reached only when the outcome is not Found; for Found this function returns an InternalError
    // instead.
    return build_lookup_error(requested, outcome).message;
}

TEST(BuildSelection, PicksTheBuildForEachKindOfVersion) {
    const auto response = listing({
        {"20.0", {gold("100"), gold("99"), daily("101")}},
        {"20.5", {gold("370"), daily("372"), gold("365")}},
        {"20.10", {gold("5")}},
        {"21.0", {daily("50"), daily("51")}},
    });
    // A bare series looks at gold builds alone, while a text with a build number takes that build
    // whatever its release. So 20.5 gives 370 although 372 is higher, and 21.0, which has dailies
    // only, fails rather than falling back to one.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"20.5", "20.5 370/gold"},  // newest gold, never the newer daily
        {"20", "20.0 100/gold"},    // the first series of the major in byte order: 20.0 < 20.10 < 20.5
        {"20.5.372", "20.5 372/daily"},
        {"20.5.370.1", "20.5 370/gold"},  // not listed with its fourth part: the third part alone
        {"20.5.999", "Houdini 20.5 build 999 is no longer available from SideFX"},
        {"21.0", "Houdini 21.0 has no production (gold) builds; pick a specific daily build"},
        {"22.0", "SideFX has no builds listed for Houdini 22.0 (available series: 20.0, 20.10, 20.5, 21.0)"},
    };
    for (const auto& [requested, want] : cases) {
        SCOPED_TRACE(requested);
        EXPECT_EQ(describe(response, requested), want);
    }
    EXPECT_EQ(describe({}, "20.5"), "SideFX has no builds listed for Houdini 20.5 (available series: <none>)");
}

TEST(BuildSelection, FailedChoicesCarryTheSeriesBuildsNewestFirst) {
    // Given as 370, 372, x, the details must list 372, 370, x: a text that is no number has the
    // key 0 and comes last.
    const auto response = listing({{"20.5", {daily("370"), daily("372"), daily("x")}}});
    const auto daily_only = build_lookup_error("20.5", find_target_build(response, "20.5"));
    EXPECT_EQ(daily_only.code, model::ErrorCode::HoudiniError);
    ASSERT_NE(daily_only.details, nullptr);
    const auto details = model::to_json(*daily_only.details);
    EXPECT_EQ(details["kind"], "houdini_build_unavailable") << details.dump();
    EXPECT_EQ(details["requestedVersion"], "20.5");
    EXPECT_EQ(details["versionKey"], "20.5");
    ASSERT_EQ(details["availableBuilds"].size(), 3u);
    EXPECT_EQ(details["availableBuilds"][0]["build"], "372");
    EXPECT_EQ(details["availableBuilds"][2]["build"], "x");

    const auto gone = build_lookup_error("20.5.999", find_target_build(response, "20.5.999"));
    const auto gone_details = model::to_json(*gone.details);
    EXPECT_EQ(gone_details["requestedVersion"], "20.5.999");
    EXPECT_EQ(gone_details["versionKey"], "20.5");

    // An unknown series has no builds to offer, so details stays null and must be tested before
    // use.
    const auto unknown = build_lookup_error("9.0", find_target_build(response, "9.0"));
    EXPECT_EQ(unknown.details, nullptr);
    const auto misuse = build_lookup_error("20.5.370", find_target_build(response, "20.5.370"));
    EXPECT_EQ(misuse.code, model::ErrorCode::InternalError);
    EXPECT_EQ(misuse.message, "build_lookup_error called on Found outcome");
}

TEST(BuildSelection, SortsNumericallyThenByReleaseKind) {
    // Text order would put 99 above 500. At the equal key 500 the release decides: gold, then
    // daily, then other kinds.
    EXPECT_EQ(build_texts(sorted_builds({gold("370"),
                                         gold("370.2"),
                                         gold("99"),
                                         gold("100"),
                                         daily("500"),
                                         gold("500"),
                                         {"500", "", "nightly", ""},
                                         gold("n/a"),
                                         gold("1")})),
              (std::vector<std::string>{"500/gold", "500/daily", "500/nightly", "370.2/gold", "370/gold", "100/gold",
                                        "99/gold", "1/gold", "n/a/gold"}));
    // Two parts are read, each on its own: one that is not an unsigned 32-bit number counts as 0
    // and leaves the other intact, as 4294967296.1 gives {0, 1}. A leading plus is accepted and a
    // third part is ignored.
    const std::pair<std::string_view, std::pair<std::uint32_t, std::uint32_t>> keys[] = {
        {"370", {370, 0}}, {"370.2", {370, 2}}, {"+370.+2", {370, 2}},    {"-1.5", {0, 5}},
        {"", {0, 0}},      {"abc", {0, 0}},     {"4294967296.1", {0, 1}}, {"4294967295", {4294967295u, 0}},
        {"1.2.3", {1, 2}},
    };
    for (const auto& [text, want] : keys) {
        SCOPED_TRACE(text);
        EXPECT_EQ(build_sort_key(text), want);
    }
}

}  // namespace
}  // namespace vo::commands::launch
