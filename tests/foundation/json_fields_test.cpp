#include "foundation/json/fields.hpp"
#include "foundation/json/json_writer.hpp"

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
