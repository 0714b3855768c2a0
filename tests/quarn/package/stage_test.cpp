/*
 * Checks the stage table from end to end: reading it from TOML text, judging its paths, writing it
 * back and folding a profile into the base settings. Reading accepts headers, inline tables and
 * positional arrays alike but is strict about unknown keys and types, and output paths are judged
 * separately from it. Writing what was read has to reach a stable text, and resolving a profile
 * has to leave the config it is called on unchanged.
 */
#include "manifest_text.hpp"

#include "quarn/package/stage.hpp"

#include <gtest/gtest.h>

using namespace quarn::package;
using quarn::package::test::read_outcome;
using quarn::package::test::read_sections;
using quarn::package::test::read_sections_ok;

namespace {

StageConfig read_stage(std::string_view sections) { return read_sections_ok(sections).stage; }

// Runs the stage writer alone on a fresh emitter, so the result holds no other section and a
// config with nothing set gives empty text.
std::string written(const StageConfig& stage) {
    TomlEmitter doc;
    write_stage(doc, stage);
    return doc.finish();
}

PlaceRule rule(std::string from, std::string to) { return PlaceRule{std::move(from), std::move(to)}; }

}  // namespace

TEST(StageTable, RejectsMisshapenValuesNamingTheKey) {
    struct Case {
        std::string_view sections;
        std::string_view want;
    };
    // A message starts with the dotted path of the table or key at fault. An unknown key is
    // reported against the table holding it, a wrong type against the key itself, and a fault in a
    // place rule against `place` without an element index. Key names are case-sensitive, so
    // `Include` is unknown.
    const Case cases[] = {
        {"[stage]\n", "ok"},
        {"[stage]\nInclude = [\"a\"]\n",
         "stage: unknown field `Include`, expected one of `output_dir`, `prepack`, `include`, `exclude`, "
         "`platform`, `profile`"},
        {"[stage]\nprepack = \"build\"\n", "stage.prepack: invalid type: string \"build\", expected a sequence"},
        {"[stage]\nprepack = [\"build\"]\n", "ok"},
        {"stage = 5\n", "stage: invalid type: integer `5`, expected struct StageConfig"},
        {"stage = true\n", "stage: invalid type: boolean `true`, expected struct StageConfig"},
        {"[stage]\nprofile = \"debug\"\n",
         "stage.profile: invalid type: string \"debug\", expected struct ProfileStaging"},
        {"[stage]\nplatform = []\n", "stage.platform: invalid type: sequence, expected struct PlatformStaging"},
        {"[stage.profile.debug]\nplatform = []\n",
         "stage.profile.debug.platform: invalid type: sequence, expected struct PlatformStaging"},
        {"[stage.profile.debug]\ndebug_symbols = true\n",
         "stage.profile.debug: unknown field `debug_symbols`, expected one of `prepack`, `include`, "
         "`exclude`, "
         "`platform`"},
        {"[stage.platform.linux-x86_64]\nPlace = []\n",
         "stage.platform.linux-x86_64: unknown field `Place`, expected `place`"},
        {"[stage.profile]\ndebug = \"x\"\n",
         "stage.profile.debug: invalid type: string \"x\", expected struct StageProfileRules"},
        {"[stage.platform]\nlinux-x86_64 = 1\n",
         "stage.platform.linux-x86_64: invalid type: integer `1`, expected struct StagePlatformRules"},
        {"[[stage.platform.linux-x86_64.place]]\nfrom = \"bin/*\"\n",
         "stage.platform.linux-x86_64.place: missing field `to`"},
        {"[stage.platform.linux-x86_64]\nplace = [\"bin/*\"]\n",
         "stage.platform.linux-x86_64.place: invalid type: string \"bin/*\", expected struct PlaceRule"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sections);
        EXPECT_EQ(read_outcome(c.sections), c.want);
    }
}

// A destination that is absolute or climbs out still reads (other tools
// accept such a manifest, and install, sync and listing must load it); what
// writes under it refuses it with `stage_path_refusal`.
TEST(StageTable, DestinationsOutsideTheOutputReadAndAreJudgedOnUse) {
    struct Case {
        std::string_view value;
        bool refused;
    };
    // Two dots matter as a whole path component: `a..b/` and `python/..hidden` pass, while
    // `lib/../../x` goes one level down and two up. Backslashes separate components too. They are
    // doubled once for C++ and once more for TOML, so the drive case reaches the check as
    // `C:\Windows`.
    const Case cases[] = {
        {"/etc/cron.d/", true},
        {"../outside", true},
        {"lib/../../x", true},
        {"..", true},
        {"C:\\\\Windows", true},
        {"\\\\\\\\host\\\\share", true},
        {"lib\\\\..\\\\..", true},
        {"dist", false},
        {"./", false},
        {".", false},
        {"", false},
        {"a..b/", false},
        {"python/..hidden", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const std::string value(c.value);
        // The same value is placed in `output_dir` and as the second element of a positional place
        // rule, so one document shows that neither spot is refused while reading.
        const auto m = read_sections_ok("[stage]\noutput_dir = \"" + value +
                                        "\"\n[stage.profile.debug.platform.linux-x86_64]\nplace = [[\"*.so\", \"" +
                                        value + "\"]]\n");
        ASSERT_TRUE(m.stage.output_dir);
        const std::string read = *m.stage.output_dir;
        const auto* debug = m.stage.profile.entries.find("debug");
        ASSERT_TRUE(debug);
        const auto* linux_rules = debug->platform.entries.find("linux-x86_64");
        ASSERT_TRUE(linux_rules);
        EXPECT_EQ(linux_rules->place.at(0).to, read);
        const auto refusal = stage_path_refusal(read);
        if (c.refused) {
            EXPECT_EQ(refusal, "stage path must be relative and stay inside the output folder: " + read);
        } else {
            EXPECT_EQ(refusal, std::nullopt);
        }
    }
}

TEST(StageTable, FailureInsideProfilesPointsAtTheWholeValue) {
    auto m = read_sections("[stage]\nprofile = { debug = { exclude = [\"a\"] }, release = { oops = 1 } }\n");
    ASSERT_FALSE(m);
    ASSERT_TRUE(m.error().span());
    // `profile = ` takes ten columns, so column 11 is the opening brace of the whole inline table,
    // although the unknown `oops` sits much further right in the same line.
    EXPECT_EQ(m.error().span()->begin, (TomlPos{2, 11}));
}

TEST(StageTable, ReadsEveryFormIntoOneRecord) {
    // `release` is declared before `debug`, and some tables are left empty, to show that profiles
    // come in key order and that a bare header still makes an entry.
    const auto table = read_stage(R"([stage]
output_dir = ""
prepack = []
include = ["*.py", "", "*.py"]

[stage.profile.release]
exclude = ["tests/**"]

[stage.profile.debug]

[stage.platform.linux-x64]

[[stage.platform.macos-aarch64.place]]
from = "bin/*.dylib"
to = "lib/"
)");
    // `output_dir` is optional, so an empty string that was written down is a set value, distinct
    // from a missing key.
    EXPECT_EQ(table.output_dir, "");
    EXPECT_TRUE(table.prepack.empty());
    EXPECT_EQ(table.include, (std::vector<std::string>{"*.py", "", "*.py"}));
    ASSERT_EQ(table.profile.entries.size(), 2U);
    EXPECT_EQ(table.profile.entries.begin()->first, "debug");
    EXPECT_EQ(table.profile.entries.find("debug")->platform.entries.size(), 0U);
    EXPECT_EQ(table.platform.entries.find("linux-x64")->place.size(), 0U);
    EXPECT_EQ(table.platform.entries.find("macos-aarch64")->place,
              (std::vector<PlaceRule>{rule("bin/*.dylib", "lib/")}));

    // Inline tables, header tables and the positional forms all read alike.
    const auto headers = read_stage("[stage.profile.debug]\nexclude = [\"a\"]\n");
    EXPECT_EQ(read_stage("[stage]\nprofile = { debug = { exclude = [\"a\"] } }\n"), headers);
    // Positional profile rules follow the field order prepack, include, exclude, platform; the
    // platform left off the end takes its default.
    EXPECT_EQ(read_stage("[stage.profile]\ndebug = [[], [], [\"a\"]]\n"), headers);
    // Six fields come first, from `output_dir` to `profile`; the seventh element, 7, is surplus
    // and ignored. Fields missing at the end take their defaults, so both texts give one record.
    EXPECT_EQ(read_stage("stage = [\"out\", [], [], [], {}, {}, 7]\n"), read_stage("stage = [\"out\"]\n"));
    EXPECT_EQ(read_stage("stage = [\"out\"]\n").output_dir, "out");
    // From the outside in, the brackets are the platform's rules as a positional record with
    // `place` as its one field, the list of place rules, and one rule as from and to.
    EXPECT_EQ(read_stage("[stage.platform]\nx = [[[\"a\", \"b\"]]]\n").platform.entries.find("x")->place,
              (std::vector<PlaceRule>{rule("a", "b")}));
}

TEST(StageTable, WritesOnlyWhatIsSetInReadOrder) {
    struct Case {
        std::string_view sections;
        std::string_view want;
    };
    // Empty lists are dropped, but a set `output_dir` is written even when empty. A list with one
    // element stays on its line, while longer ones get a line per element. Platforms of the base
    // come before profiles.
    const Case cases[] = {
        {"[stage]\n", ""},
        {"[stage]\nprepack = []\n", ""},
        {"[stage]\noutput_dir = \"\"\nprepack = []\n", "[stage]\noutput_dir = \"\"\n"},
        {"[stage]\ninclude = [\"*.py\", \"\", \"*.py\"]\nexclude = [\"x\"]\n",
         "[stage]\ninclude = [\n    \"*.py\",\n    \"\",\n    \"*.py\",\n]\nexclude = [\"x\"]\n"},
        // Only profiles: no [stage] header; names sorted; an empty profile is a bare header.
        {"[stage.profile.release]\nprepack = [\"build\"]\n\n[stage.profile.debug]\n",
         "[stage.profile.debug]\n\n[stage.profile.release]\nprepack = [\"build\"]\n"},
        // A profile holding only place rules gets no header of its own.
        {"[[stage.profile.debug.platform.windows-x86_64.place]]\nfrom = \"*.dll\"\nto = \"\"\n",
         "[[stage.profile.debug.platform.windows-x86_64.place]]\nfrom = \"*.dll\"\nto = \"\"\n"},
        {"[stage.profile.debug]\nprepack = []\nexclude = "
         "[\"t/**\"]\n\n[stage.profile.debug.platform.linux-x86_64]\n",
         "[stage.profile.debug]\nexclude = [\"t/**\"]\n\n[stage.profile.debug.platform.linux-x86_64]\n"},
        // Inline and positional place rules come back as element tables; keys quoted as needed.
        {"[stage]\nprofile = { \"with space\" = {} }\nplatform = { macos-x86_64 = {}, linux-x64 = { place = "
         "[[\"a\", "
         "\"b/\"], { to = \".\", from = \"c\" }] } }\n",
         "[[stage.platform.linux-x64.place]]\nfrom = \"a\"\nto = \"b/\"\n\n"
         "[[stage.platform.linux-x64.place]]\nfrom = \"c\"\nto = \".\"\n\n"
         "[stage.platform.macos-x86_64]\n\n"
         "[stage.profile.\"with space\"]\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sections);
        const auto text = written(read_stage(c.sections));
        EXPECT_EQ(text, c.want);
        EXPECT_EQ(written(read_stage(text)), text);
    }
}

TEST(StageProfiles, ResolveMergesTheProfileOverTheBase) {
    StageConfig base;
    base.output_dir = "dist";
    base.prepack = {"build", "docs"};
    base.include = {"python/**"};
    base.exclude = {"*.pyc"};
    base.platform.entries.insert("macos-x86_64", {{rule("a", "lib/")}});
    StageProfileRules release;
    release.prepack = {"bundle"};
    release.include = {"python/**", "otls/**"};
    release.platform.entries.insert("linux-x86_64", {{rule("b", "lib/")}});
    release.platform.entries.insert("macos-x86_64", {{rule("c", "bin/")}});
    // No rules at all, to check that an empty platform entry survives the merge.
    release.platform.entries.insert("windows-x86_64", {});
    base.profile.entries.insert("release", release);
    StageProfileRules lean;
    lean.exclude = {"docs/**"};
    base.profile.entries.insert("lean", lean);
    // Kept for the final comparison, which would catch a resolve that edits the config it is
    // called on.
    const StageConfig original = base;

    const auto r = base.resolved_for_profile("release");
    EXPECT_EQ(r.output_dir, "dist");
    EXPECT_EQ(r.prepack, (std::vector<std::string>{"bundle"}));
    EXPECT_EQ(r.include, (std::vector<std::string>{"python/**", "python/**", "otls/**"}));
    EXPECT_EQ(r.exclude, (std::vector<std::string>{"*.pyc"}));
    // Flattened into a vector so that order counts: the base's macOS entry keeps first place and
    // the profile's new platforms follow, although `linux-x86_64` sorts before `macos-x86_64`.
    std::vector<std::pair<std::string, std::vector<PlaceRule>>> platforms;
    for (const auto& [k, v] : r.platform.entries) platforms.emplace_back(k, v.place);
    EXPECT_EQ(platforms, (decltype(platforms){{"macos-x86_64", {rule("a", "lib/"), rule("c", "bin/")}},
                                              {"linux-x86_64", {rule("b", "lib/")}},
                                              {"windows-x86_64", {}}}));
    // Dropping the profiles is what lets a resolved config be resolved again without adding the
    // same lists twice.
    EXPECT_TRUE(r.profile.empty());

    // An empty profile prepack keeps the base's; lists append.
    const auto l = base.resolved_for_profile("lean");
    EXPECT_EQ(l.prepack, base.prepack);
    EXPECT_EQ(l.exclude, (std::vector<std::string>{"*.pyc", "docs/**"}));

    // Unknown names (case counts) give the base without profiles; resolving twice changes nothing.
    StageConfig without_profiles = base;
    without_profiles.profile = {};
    EXPECT_EQ(base.resolved_for_profile("Release"), without_profiles);
    EXPECT_EQ(base.resolved_for_profile("release "), without_profiles);
    EXPECT_EQ(r.resolved_for_profile("release"), r);
    EXPECT_EQ(StageConfig{}.resolved_for_profile("release"), StageConfig{});
    EXPECT_EQ(base, original);
}
