// The array (positional) form of each record: how many values it takes and
// what a wrong count says.

#include "manifest_text.hpp"

#include <gtest/gtest.h>

using quarn::package::test::read_outcome;

TEST(PositionalForms, LengthRulesOfEveryRecord) {
    struct Case {
        std::string_view sections;
        std::string_view want;
    };
    const Case cases[] = {
        // stage: up to six values, the rest ignored.
        {"stage = []\n", "ok"},
        {"stage = [\"out\", [], [], [], {}, {}, 7, 8]\n", "ok"},
        // A profile: up to four values.
        {"[stage.profile]\ndebug = []\n", "ok"},
        {"[stage.profile]\ndebug = [[\"a\"], [\"b\"], [\"c\"], {}]\n", "ok"},
        {"[stage.profile]\ndebug = [[], [], [], {}, []]\n",
         "stage.profile.debug: invalid length 5, expected 4 elements in sequence"},
        // A platform entry: one value.
        {"[stage.platform]\nlinux-x86_64 = [[[\"a\", \"b\"]]]\n", "ok"},
        {"[stage.platform]\nlinux-x86_64 = [[], []]\n",
         "stage.platform.linux-x86_64: invalid length 2, expected 1 element in sequence"},
        // A place rule: exactly two.
        {"[stage.platform]\nx = [[[]]]\n",
         "stage.platform.x: invalid length 0, expected struct PlaceRule with 2 elements"},
        {"[stage.platform]\nx = [[[\"a\"]]]\n",
         "stage.platform.x: invalid length 1, expected struct PlaceRule with 2 elements"},
        {"[stage.platform]\nx = [[[\"a\", \"b\", \"c\"]]]\n",
         "stage.platform.x: invalid length 3, expected 2 elements in sequence"},
        // A script in table form: one to six values; any fault is the one untagged error.
        {"[scripts]\nbuild = [\"make\"]\n", "ok"},
        {"[scripts]\nbuild = [\"make\", \"3.11\", [], \"L\", \"D\", true]\n", "ok"},
        {"[scripts]\nbuild = []\n", "scripts.build: data did not match any variant of untagged enum ScriptEntry"},
        {"[scripts]\nbuild = [\"make\", \"3.11\", [], \"L\", \"D\", true, 7]\n",
         "scripts.build: data did not match any variant of untagged enum ScriptEntry"},
        // An operator: three to seven values, the rest ignored.
        {"operators = [[]]\n", "operators: invalid length 0, expected struct OperatorDecl with 7 elements"},
        {"operators = [[\"hda\"]]\n", "operators: invalid length 1, expected struct OperatorDecl with 7 elements"},
        {"operators = [[\"hda\", \"t\"]]\n",
         "operators: invalid length 2, expected struct OperatorDecl with 7 elements"},
        {"operators = [[\"hda\", \"t\", \"Sop\"]]\n", "ok"},
        {"operators = [[\"hda\", \"t\", \"Sop\", \"L\", \"S\", \"I\", \"src\", 8, 9]]\n", "ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sections);
        EXPECT_EQ(read_outcome(c.sections), c.want);
    }
}
