/*
 * Checks records that describe themselves through a static fields() list, which drives both
 * reading and writing. Reading goes from text to a Team or to an error message, and the test
 * flattens either into one string to compare; writing goes to an nlohmann tree and back through
 * read_nlohmann. The last test stands apart: it shows that to_text repairs strings and keys that
 * are not UTF-8, with a tree built from from_lossy output as the reference.
 */
#include "foundation/json/fields.hpp"
#include "foundation/json/json_text.hpp"
#include "foundation/json/json_writer.hpp"
#include "foundation/text/utf8.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace fjson = vo::foundation::json;

namespace {

struct Member {
    std::string name;
    std::uint32_t age = 0;

    static constexpr std::string_view kTypeName = "Member";
    // The order matters as well as the names: a record given as an array is filled by position, so
    // ["bo",4] sets name, then age.
    static constexpr auto fields() {
        return std::tuple{fjson::key("name", &Member::name), fjson::key("age", &Member::age)};
    }
};

struct Team {
    std::string slug;
    std::optional<std::string> display_name;
    std::optional<std::uint64_t> quota;
    std::vector<Member> members;

    static constexpr std::string_view kTypeName = "Team";
    static constexpr auto fields() {
        // displayName and quota may both be missing or null on reading. They differ on writing: an
        // empty displayName becomes null, an empty quota loses its key.
        return std::tuple{fjson::key("slug", &Team::slug), fjson::key("displayName", &Team::display_name),
                          fjson::key_left_out_when_empty("quota", &Team::quota), fjson::key("members", &Team::members)};
    }
};

}  // namespace

TEST(JsonFieldList, ReadsRecordsByKeyOrPositionWithTheReadersMessages) {
    struct Case {
        std::string_view text;
        std::string_view want;
    };
    // An optional field may be missing by key but not by position: the first case lacks
    // displayName and still reads, while ["fx"] is refused at length 1.
    const Case cases[] = {
        {R"({"slug":"fx","members":[{"name":"ada","age":3}],"extra":1})", "fx|-|-|ada:3"},
        {R"({"slug":"fx","displayName":null,"quota":null,"members":[]})", "fx|-|-|"},
        {R"({"slug":"fx","displayName":"FX","quota":9,"members":[["bo",4]]})", "fx|FX|9|bo:4"},
        {R"(["fx","FX",9,[]])", "fx|FX|9|"},
        {R"({"members":[]})", "missing field `slug`"},
        {R"({"slug":"a","slug":"b","members":[]})", "duplicate field `slug`"},
        {R"({"slug":1,"members":[]})", "invalid type: integer `1`, expected a string"},
        {R"({"slug":"fx","members":[{"name":"ada","age":-1}]})", "invalid value: integer `-1`, expected u32"},
        {R"({"slug":"fx","members":[{"name":"ada"}]})", "missing field `age`"},
        {R"(["fx"])", "invalid length 1, expected struct Team with 4 elements"},
        {R"("fx")", "invalid type: string \"fx\", expected struct Team"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto team = fjson::read_text<Team>(c.text);
        std::string got;
        if (!team) {
            got = team.error().message;
        } else {
            got = team->slug + "|" + team->display_name.value_or("-") + "|" +
                  (team->quota ? std::to_string(*team->quota) : "-") + "|";
            for (const auto& m : team->members) got += m.name + ":" + std::to_string(m.age);
        }
        EXPECT_EQ(got, c.want);
    }
}

TEST(JsonFieldList, WritesEveryKeyAndLeavesOutOnlyTheMarkedEmptyOnes) {
    Team team{"fx", std::nullopt, std::nullopt, {{"ada", 3}}};
    EXPECT_EQ(fjson::write_value(team).dump(),
              R"({"displayName":null,"members":[{"age":3,"name":"ada"}],"slug":"fx"})");
    team.display_name = "FX";
    team.quota = 0;  // present, even as zero
    EXPECT_EQ(fjson::write_value(team).dump(),
              R"({"displayName":"FX","members":[{"age":3,"name":"ada"}],"quota":0,"slug":"fx"})");
    // What is written reads back as the same record.
    auto again = fjson::read_nlohmann<Team>(fjson::write_value(team));
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(again->display_name, "FX");
    EXPECT_EQ(again->quota, 0u);
    EXPECT_EQ(again->members.at(0).age, 3u);
}

// Reply and event text: strings and keys that are not UTF-8 are written as
// utf8::from_lossy gives them, at every depth and in both kinds of tree;
// valid text is written exactly as dump() writes it.
TEST(JsonText, WritesBrokenTextAsFromLossyGivesIt) {
    using vo::foundation::utf8::from_lossy;
    // In order: a byte that never occurs in UTF-8, sequences of two, three and four bytes that are
    // cut short, an encoded surrogate, an overlong form of "/", and one valid text that must pass
    // unchanged.
    const std::string texts[] = {"\xff",         "a\xC3",    "\xE4\xB8",   "\xF0\x9F\x98",
                                 "\xED\xA0\x80", "\xC0\xAF", "ok \xC3\xA9"};
    for (const auto& text : texts) {
        SCOPED_TRACE(::testing::PrintToString(text));
        const nlohmann::json sorted = {{"z", {{"k" + text, text}}}, {"a", {1, text, nullptr}}};
        // dump() throws on text that is not UTF-8, so the reference tree is built from text
        // repaired beforehand.
        EXPECT_EQ(
            vo::foundation::json::to_text(sorted),
            nlohmann::json({{"z", {{"k" + from_lossy(text), from_lossy(text)}}}, {"a", {1, from_lossy(text), nullptr}}})
                .dump());
        const nlohmann::ordered_json ordered = {{"z", text}, {"a" + text, {{"m", text}}}};
        EXPECT_EQ(vo::foundation::json::to_text(ordered),
                  nlohmann::ordered_json({{"z", from_lossy(text)}, {"a" + from_lossy(text), {{"m", from_lossy(text)}}}})
                      .dump());
    }
}
