/*
 * Checks how a manifest script becomes a shell command with a folder and variables, and how
 * prepack works through a list of scripts. Manifest text goes through the parser, prepare_script
 * or run_prepack builds the prepared script, and RecordingSink runs it with /bin/sh while noting
 * what it was told. Several tests look at what the child process printed, wrote or returned as
 * well as at the prepared values. Each test has its own TempHome and sink, so order between tests
 * does not matter.
 */
#include "quarn/core/project/script_prep.hpp"

#include "foundation/process/run_process.hpp"
#include "support/fake_uv.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <mutex>

using namespace quarn::core;
namespace fs = std::filesystem;
namespace process = vo::foundation::process;

namespace {

// Shared by the parsed manifests and the quarn.toml written to disk. It ends in a newline, so
// further sections can follow directly.
constexpr std::string_view kPackage = "[package]\npath = \"acme/tools\"\nname = \"Tools\"\nversion = \"1.0.0\"\n";

quarn::package::PackageManifest prep_manifest(std::string_view sections) {
    auto m = quarn::package::manifest::parse_manifest_str(std::string(kPackage) + "\n" + std::string(sections));
    // Throwing ends the test at once. A function that returns a value cannot use ASSERT, and
    // carrying on without a manifest would be pointless.
    if (!m) throw std::runtime_error(m.error().message());
    return *m;
}

// Runs scripts the way a build log does: `sh -c` in the script's folder with
// its variables added; records every call.
struct RecordingSink : ScriptSink {
    // The sink interface is const, so the records have to be mutable for the overrides to fill
    // them.
    mutable std::vector<std::string> lines;
    mutable std::vector<PreparedScript> runs;

    void info(std::string_view m) const override { lines.push_back("info: " + std::string(m)); }
    void warn(std::string_view m) const override { lines.push_back("warn: " + std::string(m)); }
    std::expected<std::int32_t, std::string> run(PreparedScript script) const override {
        // Stored before the process starts, so a script that cannot be started is still on record.
        runs.push_back(script);
        process::Command cmd{.program = "/bin/sh", .args = {"-c", script.command}, .cwd = script.cwd};
        for (const auto& [k, v] : script.env) cmd.env[k] = v;
        auto r = process::run(cmd);
        if (!r) return std::unexpected(r.error().message());
        // A status without an exit code becomes -1, which no shell exit status (0 to 255) can
        // equal.
        return r->status.code().value_or(-1);
    }
};

// Takes any expected-like result whose error has message(), so it serves both prepare_script and
// run_prepack.
std::string error_text(const auto& r) { return r ? "ok" : r.error().message(); }

}  // namespace

TEST(ScriptPrep, CommandLinesQuoteEveryArgument) {
    const std::vector<std::string> none;
    EXPECT_EQ(build_command_string("make", none), "make");
    // The three awkward cases are a space, a single quote and an empty argument, which would
    // vanish if it were not quoted. For the quote the shell reads 'it', then an escaped quote,
    // then 's', and joins them into one word.
    const std::vector<std::string> args{"a b", "it's", ""};
    EXPECT_EQ(build_command_string("echo", args), "echo 'a b' 'it'\\''s' ''");

    // The quoted line gives the child exactly the arguments.
    vo::test::TempHome home;
    // printf repeats its format for each argument, so every argument ends in '|'. Three arguments
    // must give three bars, and the empty one shows as two bars in a row.
    const auto m = prep_manifest("[scripts]\nshow = \"printf '%s|' \"\n");
    RecordingSink sink;
    auto prepared = prepare_script("show", home.root(), args, sink, *m.script_for("show"), {});
    ASSERT_TRUE(prepared) << error_text(prepared);
    auto r = process::run({.program = "/bin/sh", .args = {"-c", prepared->command}});
    EXPECT_EQ(r->out, "a b|it's||");
}

TEST(ScriptPrep, PlainScriptsGetThePackageRootAndTheCallersVariables) {
    vo::test::TempHome home;
    const auto m = prep_manifest(
        "[scripts]\nplain = \"true\"\nelsewhere = { cmd = [{ when = { os = \"windows\" }, set = \"x\" }] }\n");
    RecordingSink sink;

    auto prepared = prepare_script("plain", home.root() / "pkg", {}, sink, *m.script_for("plain"), {{"A", "1"}});
    ASSERT_TRUE(prepared) << error_text(prepared);
    // Comparing the whole map shows that only the added variables are listed, not the inherited
    // environment. The pkg folder is never created, because this script is prepared but not run.
    EXPECT_EQ(prepared->env, (Environment{{"A", "1"}, {"QUARN_PACKAGE_ROOT", (home.root() / "pkg").string()}}));
    EXPECT_EQ(prepared->cwd, home.root() / "pkg");

    // A caller's value wins over the package root that prepare_script would fill in.
    auto overridden =
        prepare_script("plain", home.root(), {}, sink, *m.script_for("plain"), {{"QUARN_PACKAGE_ROOT", "/elsewhere"}});
    EXPECT_EQ(overridden->env.at("QUARN_PACKAGE_ROOT"), "/elsewhere");

    // The only command is for Windows, so the test depends on running on another system, as the
    // /bin/sh calls do.
    auto foreign = prepare_script("elsewhere", home.root(), {}, sink, *m.script_for("elsewhere"), {});
    EXPECT_EQ(error_text(foreign),
              fmt::format("Script 'elsewhere' has no command for host OS {} — its conditional cmd only matches other "
                          "platforms",
                          quarn::package::host_os_key()));
    EXPECT_TRUE(sink.lines.empty());
}

TEST(ScriptPrep, PrepackStopsAtTheFirstFailingScript) {
    vo::test::TempHome home;
    const fs::path root = home.root() / "pkg";
    fs::create_directories(root);
    // Each script appends to a relative path, so the file `ran` proves both the order and the
    // working folder. The second one writes its line before exiting with 3, so that line must be
    // present and the third one's absent.
    const auto m = prep_manifest(
        "[scripts]\none = \"echo one >> ran\"\ntwo = \"echo two >> ran; exit 3\"\nthree = \"echo three >> ran\"\n");
    RecordingSink sink;

    const std::vector<std::string> empty;
    EXPECT_TRUE(run_prepack(m, empty, root, {}, sink));
    EXPECT_TRUE(sink.lines.empty());
    EXPECT_TRUE(sink.runs.empty());

    const std::vector<std::string> list{"one", "two", "three"};
    auto failed = run_prepack(m, list, root, {{"QUARN_BUILD_PROFILE", "release"}}, sink);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, ScriptRunError::Kind::PrepackFailed);
    EXPECT_EQ(failed.error().message(), "Prepack script 'two' exited with status 3 — aborting build");
    EXPECT_EQ(sink.lines, (std::vector<std::string>{"info: prepack: one", "info: prepack: two"}));
    // Index 1 is script `two`; at() throws if fewer scripts were run.
    EXPECT_EQ(sink.runs.at(1).env.at("QUARN_BUILD_PROFILE"), "release");
    EXPECT_EQ(vo::test::read_file(root / "ran"), "one\ntwo\n");

    // Only the messages are reset. `runs` and the file `ran` keep growing, so the checks below
    // look at the messages alone.
    sink.lines.clear();
    const std::vector<std::string> missing{"one", "nope", "three"};
    auto absent = run_prepack(m, missing, root, {}, sink);
    // Names are looked up one at a time: `one` has already run when `nope` is found missing, and
    // `nope` is never announced.
    EXPECT_EQ(error_text(absent), "[stage].prepack references 'nope' but no such [scripts] entry exists");
    EXPECT_EQ(sink.lines, (std::vector<std::string>{"info: prepack: one"}));

    // Replaces only run(), to show that a script that fails to start passes its error text through
    // unchanged.
    struct FailingSink : RecordingSink {
        std::expected<std::int32_t, std::string> run(PreparedScript) const override {
            return std::unexpected("could not start /bin/sh");
        }
    } broken;
    EXPECT_EQ(error_text(run_prepack(m, list, root, {}, broken)), "could not start /bin/sh");
}

TEST(ScriptPrep, PackageEnvScriptsRunInTheSharedVenv) {
    vo::test::TempHome home;
    // The fake uv and its pins must be in place before prepare_script, which is the call that
    // prepares the environment.
    vo::test::install_fake_uv(home.home());
    home.set_env("FAKE_UV_PINS", "numpy==1.26.4");
    const fs::path root = home.root() / "pkg";
    fs::create_directories(root / "python");
    {
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before prepare_script needs it. Its `build` command differs from the one
        // parsed below, which is the one that gets run.
        std::ofstream(root / "quarn.toml") << kPackage
                                           << "\n[python_dependencies]\nnumpy = \">=1.26\"\n"
                                              "\n[scripts]\nbuild = { cmd = \"x\", package-env = true }\n";
    }
    // The script tests itself: it exits with 0 only if `python` resolves through PATH to the
    // interpreter in VIRTUAL_ENV, so both variables must agree.
    const auto m = prep_manifest(
        "[scripts]\nbuild = { cmd = 'test \"$(command -v python)\" = \"$VIRTUAL_ENV/bin/python\"', package-env = true }\n");
    RecordingSink sink;
    auto prepared = prepare_script("build", root, {}, sink, *m.script_for("build"), {{"PATH", "/x"}});
    ASSERT_TRUE(prepared) << error_text(prepared) << " " << prepared.error().cause().value_or("");
    const std::string venv = prepared->env.at("VIRTUAL_ENV");
    EXPECT_TRUE(venv.starts_with((home.home() / ".quarn" / "venvs").string())) << venv;
    EXPECT_EQ(prepared->env.at("PATH"), venv + "/bin:/x");
    // Comparing one character past the folder includes the ':' and so shows that the folder is a
    // complete first entry, not the start of a longer name.
    EXPECT_EQ(prepared->env.at("PYTHONPATH").substr(0, (root / "python").string().size() + 1),
              (root / "python").string() + ":");
    EXPECT_NE(prepared->env.at("PYTHONPATH").find(venv + "/lib/python3.11/site-packages"), std::string::npos);
    EXPECT_EQ(sink.lines, (std::vector<std::string>{"info: Preparing package environment"}));

    // The child really sees them.
    auto status = sink.run(*prepared);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);

    // Without a manifest there is no package environment.
    const fs::path bare = home.root() / "bare";
    fs::create_directories(bare);
    // The same script fails in a folder without quarn.toml. The message says which step failed,
    // and the reason is in cause().
    auto missing = prepare_script("build", bare, {}, sink, *m.script_for("build"), {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "Preparing package environment for script 'build'");
    EXPECT_EQ(missing.error().cause(),
              fmt::format("No quarn.toml found at {} — a package environment needs a project manifest.",
                          (bare / "quarn.toml").string()));
}
