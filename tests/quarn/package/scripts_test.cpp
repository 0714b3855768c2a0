/*
 * Checks the `[scripts]` table: the forms a script may take, the single error for malformed ones,
 * the written layout, and how a command is picked for an operating system. Text is read with the
 * shared helpers, then looked up by name through script_for or resolved_scripts. A script is
 * either plain text or a ScriptEnv, whose command may itself be a list of conditional branches.
 * The last test changes returned scripts and reads them again to show that the manifest keeps its
 * own values.
 */
#include "manifest_text.hpp"

#include "quarn/package/scripts.hpp"

#include <gtest/gtest.h>

using namespace quarn::package;
using quarn::package::test::read_outcome;
using quarn::package::test::read_sections_ok;

namespace {

// Writes into an empty document, so the result holds the scripts' text alone and can be compared
// exactly.
std::string written(const PackageScripts& scripts) {
    TomlEmitter doc;
    write_scripts(doc, scripts);
    return doc.finish();
}

constexpr std::string_view kUntaggedScript = "data did not match any variant of untagged enum ScriptEntry";

}  // namespace

TEST(PackageScripts, EveryFaultInAScriptGivesTheOneUntaggedError) {
    // The faults range from wrong types and a missing `cmd` to an unknown key and a bad condition
    // deep in a branch. `package-env` and `package_env` name the same field, so giving both is
    // refused as well.
    const std::string_view rejected[] = {
        "[scripts]\nbuild = 1\n",
        "[scripts]\nbuild = true\n",
        "[scripts]\nbuild = { python = \"3.11\" }\n",
        "[scripts]\nbuild = { cmd = \"make\", shell = \"bash\" }\n",
        "[scripts]\nbuild = { cmd = \"make\", package-env = true, package_env = true }\n",
        "[scripts]\nbuild = { cmd = \"make\", requirements = \"numpy\" }\n",
        "[scripts]\nbuild = { cmd = 5 }\n",
        "[scripts]\nbuild = { cmd = [{ when = { os = \"beos\" }, set = \"x\" }] }\n",
        // Branches given as the script itself are not a conditional command.
        "[scripts]\nbuild = [{ when = { os = \"linux\" }, set = \"make\" }]\n",
        // A dotted name is a table `tools` with an unknown key `build`.
        "[scripts]\ntools.build = \"make\"\n",
    };
    for (const auto sections : rejected) {
        SCOPED_TRACE(sections);
        const auto outcome = read_outcome(sections);
        // The dotted-name case fails under `tools`, the others under `build`, so either key is
        // accepted here.
        EXPECT_TRUE(outcome == "scripts.build: " + std::string(kUntaggedScript) ||
                    outcome == "scripts.tools: " + std::string(kUntaggedScript))
            << outcome;
    }
    // A fault of the whole table is reported with its real type; the untagged message covers
    // single scripts.
    EXPECT_EQ(read_outcome("scripts = \"make\"\n"),
              "scripts: invalid type: string \"make\", expected struct PackageScripts");
    EXPECT_EQ(read_outcome("scripts = [\"make\"]\n"),
              "scripts: invalid type: sequence, expected struct PackageScripts");
}

TEST(PackageScripts, ReadFormsAndWriteThemBack) {
    // The array form fills cmd, python, requirements, label, description and package_env in that
    // order, so `one` sets just the command and `full` all six.
    const auto m = read_sections_ok(R"([scripts]
zeta = "echo z"
build = "make"
"post install" = { cmd = "x", package_env = true, requirements = [], label = "" }
one = ["./run.sh"]
full = ["run", "3.11", ["numpy>=1", "scipy"], "Full", "Does it all", false]
only-cmd = { cmd = "c", requirements = ["one"] }
no-branch = { cmd = [] }

[scripts.test]
cmd = [{ when = { os = "macos" }, set = "a" }, { set = "b" }]
description = "Run tests"
)");
    std::vector<std::string> names;
    for (const auto& [name, entry] : m.scripts.entries) names.push_back(name);
    // Entries iterate in byte order of their names, not file order: "one" comes before "only-cmd"
    // because 'e' sorts before 'l'.
    EXPECT_EQ(names, (std::vector<std::string>{"build", "full", "no-branch", "one", "only-cmd", "post install", "test",
                                               "zeta"}));
    ASSERT_TRUE(m.script_for("one")->env());
    EXPECT_EQ(m.script_for("one")->env()->cmd, EnvValue{"./run.sh"});
    EXPECT_EQ(m.script_for("post install")->env()->package_env, true);

    const auto text = written(m.scripts);
    // Plain text scripts come first, because after a sub-table header they would belong to that
    // sub-table. Empty requirements and a false package-env are dropped, while an empty label
    // stays. A branched `cmd` comes after the simple keys as an array of tables, but an empty one
    // is written inline, since no array header could show it.
    EXPECT_EQ(text, R"([scripts]
build = "make"
zeta = "echo z"

[scripts.full]
cmd = "run"
python = "3.11"
requirements = [
    "numpy>=1",
    "scipy",
]
label = "Full"
description = "Does it all"

[scripts.no-branch]
cmd = []

[scripts.one]
cmd = "./run.sh"

[scripts.only-cmd]
cmd = "c"
requirements = ["one"]

[scripts."post install"]
cmd = "x"
label = ""
package-env = true

[scripts.test]
description = "Run tests"

[[scripts.test.cmd]]
set = "a"

[scripts.test.cmd.when]
os = "macos"

[[scripts.test.cmd]]
set = "b"
)");
    const auto again = read_sections_ok(text);
    EXPECT_EQ(again.scripts, m.scripts);
    // The writer's own output is a fixed point: reading and writing it once more changes nothing.
    EXPECT_EQ(written(again.scripts), text);
    EXPECT_EQ(written(PackageScripts{}), "");
}

TEST(PackageScripts, CommandChosenForAnOperatingSystem) {
    const auto m = read_sections_ok(R"([scripts]
plain = "make"
table = { cmd = "make -j" }
fallback = { cmd = [{ when = { os = "macos" }, set = "A" }, { set = "B" }] }
fallback-first = { cmd = [{ set = "B" }, { when = { os = "macos" }, set = "A" }] }
others = { cmd = [{ when = { os = "linux" }, set = "A" }, { when = { os = "windows" }, set = "C" }] }
python = { cmd = [{ when = { os = "macos", python = "3.11" }, set = "A" }] }
source = { cmd = [{ when = { install_source = "dev" }, set = "A" }, { when = { houdini = ">=20" }, set = "H" }] }
empty = { cmd = [] }
)");
    struct Case {
        std::string_view script;
        std::optional<std::string_view> os;
        std::optional<std::string> want;
    };
    // The first branch that matches wins, so `fallback-first` gives "B" even on macos. A branch
    // without a condition also matches when no system is given. A condition on python,
    // install_source or houdini does not match here, as resolve_cmd is told just the system. Names
    // compare exactly: "MacOS" and "macos " take the fallback. With no match, or no branches,
    // there is no command.
    const Case cases[] = {
        {"plain", "linux", "make"},
        {"plain", "macos", "make"},
        {"plain", std::nullopt, "make"},
        {"table", std::nullopt, "make -j"},
        {"fallback", "macos", "A"},
        {"fallback", "linux", "B"},
        {"fallback", std::nullopt, "B"},
        {"fallback", "MacOS", "B"},
        {"fallback", "macos ", "B"},
        {"fallback-first", "macos", "B"},
        {"others", "macos", std::nullopt},
        {"others", std::nullopt, std::nullopt},
        {"others", "windows", "C"},
        {"python", "macos", std::nullopt},
        {"source", "linux", std::nullopt},
        {"empty", "linux", std::nullopt},
        {"empty", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.script) + " / " + std::string(c.os.value_or("(none)")));
        EXPECT_EQ(m.script_for(c.script)->resolve_cmd(c.os), c.want);
    }
    EXPECT_EQ(host_os_key(), "linux");
}

TEST(PackageScripts, LookupsHandOutCopies) {
    auto m = read_sections_ok("[scripts]\nbuild = { cmd = [{ set = \"make\" }], requirements = [\"a\"] }\n");
    EXPECT_FALSE(m.script_for("Build"));
    auto copy = *m.script_for("build");
    // Edits one copy's requirements and then another copy's command; the lookups below must still
    // show the values from the text.
    std::get<ScriptEnv>(copy.value).requirements.push_back("b");
    auto all = m.resolved_scripts();
    std::get<ScriptEnv>(all.find("build")->value).cmd = EnvValue{"rm -rf /"};
    EXPECT_EQ(m.script_for("build")->env()->requirements, (std::vector<std::string>{"a"}));
    EXPECT_EQ(m.script_for("build")->resolve_cmd(std::nullopt), "make");

    const auto none = read_sections_ok("");
    EXPECT_FALSE(none.script_for("build"));
    EXPECT_TRUE(none.resolved_scripts().empty());
}
