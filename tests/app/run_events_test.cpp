#include "app/run_events.hpp"
#include "app/deep_links.hpp"

#include <gtest/gtest.h>

using namespace vo::app;
using vo::foundation::log::Level;

TEST(SecondLaunch, LogsWhichCaseOccurredThenFocuses) {
    const std::string focus = "Second instance launched — focusing existing window";
    const std::string forwarded = "Second instance carried a deep link — forwarded to the handler";
    struct Case {
        std::vector<std::string> argv;
        std::vector<Level> levels;
        std::string first;
    };
    // A link among three entries gives a warning in place of the forwarding record; an upper-case
    // scheme counts as no link at all, so only the focus record is left.
    const Case cases[] = {
        {{"/app", "vostrelle://callback?code=1"}, {Level::Info, Level::Info}, forwarded},
        {{"/app", "vostrelle://"}, {Level::Info, Level::Info}, forwarded},
        {{"/app"}, {Level::Info}, focus},
        {{"/app", "VOSTRELLE://callback"}, {Level::Info}, focus},
        {{"/app", "--flag", "vostrelle://callback"},
         {Level::Warn, Level::Info},
         "Second instance carried a deep link but argv has 3 entries (expected 2)."},
        {{"/app", "vostrelle://a", "vostrelle://b"},
         {Level::Warn, Level::Info},
         "Second instance carried a deep link but argv has 3 entries"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argv.back());
        auto records = second_launch_records(c.argv);
        // Stops the case before the loop could index past the end of levels.
        ASSERT_EQ(records.size(), c.levels.size());
        for (std::size_t i = 0; i < records.size(); ++i) EXPECT_EQ(records[i].level, c.levels[i]);
        // Only the start of the message is compared. With a single record, front and back are the
        // same one, so first is then the focus text itself.
        EXPECT_TRUE(records.front().message.starts_with(c.first)) << records.front().message;
        EXPECT_EQ(records.back().message, focus);
    }
}

TEST(SecondLaunch, OnlyASoleLinkArgumentGoesToTheHandler) {
    using vo::app::deep_links::sole_link;
    EXPECT_EQ(sole_link({"/app", "vostrelle://callback?x"}), "vostrelle://callback?x");
    EXPECT_EQ(sole_link({"/app", "vostrelle://"}), "vostrelle://");
    EXPECT_EQ(sole_link({"/app"}), std::nullopt);
    EXPECT_EQ(sole_link({"/app", "--flag", "vostrelle://callback"}), std::nullopt);
    EXPECT_EQ(sole_link({"/app", "Vostrelle://callback"}), std::nullopt);
}
