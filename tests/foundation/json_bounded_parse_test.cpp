/*
 * Feeds JSON texts to parse_bounded and holds it to two rules: nesting past kMaxJsonDepth is
 * refused with one fixed message, and other text gives the value or the error text that nlohmann's
 * own parse gives. Two helpers build texts with an exact number of levels, which the first test
 * places at the bound, one past it and far past it. Brackets in strings, keys and skipped comments
 * must not count as levels.
 */
#include "foundation/json/bounded_parse.hpp"
#include "foundation/json/json_reader.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace vo::foundation::json {
namespace {

// `levels` arrays, one inside the other, around `inner`.
std::string arrays_around(std::size_t levels, std::string_view inner = "") {
    // The nesting of `inner` adds to `levels`: two levels around "1" give [[1]], and an empty
    // `inner` leaves the innermost array empty.
    return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
}

// `levels` objects, each the value of the key "k" of the one around it.
std::string objects_around(std::size_t levels) {
    std::string text;
    // Starts at 1 because the closing "{}" is a level itself: three levels give {"k":{"k":{}}}.
    // Callers must ask for at least one level, since `levels - 1` would wrap to a huge count at
    // zero.
    for (std::size_t i = 1; i < levels; ++i) text += "{\"k\":";
    return text + "{}" + std::string(levels - 1, '}');
}

constexpr std::string_view kTooDeep = "nesting is deeper than 127 levels of arrays and objects";

TEST(JsonBoundedParse, RefusesNestingPastTheBoundWhereverItIs) {
    const std::string brackets(10'000, '[');
    struct Case {
        std::string name;
        std::string text;
        JsonComments comments;
        bool parses;
    };
    // With the bound at 127, the mixed case is 63 arrays around 65 objects, 128 levels. The case
    // with two deep members reaches 1 + 126 = 127 twice; a count that did not drop at each closing
    // bracket would reach 253 and refuse it.
    const Case cases[] = {
        {"arrays at the bound", arrays_around(kMaxJsonDepth), JsonComments::Refuse, true},
        {"arrays one past it", arrays_around(kMaxJsonDepth + 1), JsonComments::Refuse, false},
        {"objects at the bound", objects_around(kMaxJsonDepth), JsonComments::Refuse, true},
        {"objects one past it", objects_around(kMaxJsonDepth + 1), JsonComments::Refuse, false},
        {"arrays and objects mixed, one past it",
         arrays_around(kMaxJsonDepth / 2, objects_around(kMaxJsonDepth - kMaxJsonDepth / 2 + 1)), JsonComments::Refuse,
         false},
        {"past it only in the last member", "[[1]," + arrays_around(kMaxJsonDepth) + "]", JsonComments::Refuse, false},
        {"at the bound in every member",
         "[" + arrays_around(kMaxJsonDepth - 1) + "," + arrays_around(kMaxJsonDepth - 1) + "]", JsonComments::Refuse,
         true},
        {"60,000 levels", arrays_around(60'000), JsonComments::Refuse, false},
        {"60,000 levels never closed", std::string(60'000, '['), JsonComments::Refuse, false},
        {"brackets inside a string", "[\"" + brackets + "\"]", JsonComments::Refuse, true},
        {"brackets after an escaped quote", "[\"\\\"" + brackets + "\\\\\"]", JsonComments::Refuse, true},
        {"brackets inside a key", "{\"" + brackets + "{{{\":1}", JsonComments::Refuse, true},
        {"brackets inside skipped comments", "// " + brackets + "\n[/* " + brackets + " */1]", JsonComments::Skip,
         true},
        {"real nesting between skipped comments", "/* [ */" + arrays_around(kMaxJsonDepth + 1) + "// ]",
         JsonComments::Skip, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto doc = parse_bounded(c.text, c.comments);
        EXPECT_EQ(doc.has_value(), c.parses) << (doc ? doc->dump() : doc.error());
        if (!c.parses && !doc) {
            EXPECT_EQ(doc.error(), kTooDeep);
        }
        // The strict record reader keeps the same bound.
        if (c.comments == JsonComments::Refuse) {
            EXPECT_EQ(parse(c.text).has_value(), c.parses);
        }
    }
}

TEST(JsonBoundedParse, ReadsWhatNlohmannReadsAndReportsItsErrors) {
    const std::string text = R"( {"z":[1,-2,2.5,"s",null,true,{}],"a":{"b":[[]]}} )";
    const auto doc = parse_bounded(text);
    ASSERT_TRUE(doc) << doc.error();
    EXPECT_EQ(*doc, nlohmann::json::parse(text));
    // The default tree sorts its keys, so its first key would be "a"; the ordered type is needed
    // to show that the source order survives.
    const auto ordered = parse_bounded<nlohmann::ordered_json>(text);
    ASSERT_TRUE(ordered) << ordered.error();
    EXPECT_EQ(ordered->begin().key(), "z");  // document order kept
    EXPECT_EQ(*parse_bounded(arrays_around(kMaxJsonDepth, "1")),
              nlohmann::json::parse(arrays_around(kMaxJsonDepth, "1")));

    // A syntax error is nlohmann's own text, the same as its parse would throw.
    for (const std::string bad : {"", "[1,]", "{} x", "[1 // no\n]", "1e999", "\"\xff\""}) {
        SCOPED_TRACE(bad);
        const auto refused = parse_bounded(bad);
        ASSERT_FALSE(refused);
        try {
            // Expected to throw. The base exception type is caught because "1e999" raises
            // out_of_range, not parse_error.
            const auto parsed = nlohmann::json::parse(bad);
            ADD_FAILURE() << "nlohmann parsed it: " << parsed.dump();
        } catch (const nlohmann::json::exception& e) {
            EXPECT_EQ(refused.error(), e.what());
        }
    }
    EXPECT_EQ(*parse_bounded("[1 // no\n]", JsonComments::Skip), nlohmann::json::array({1}));
}

}  // namespace
}  // namespace vo::foundation::json
