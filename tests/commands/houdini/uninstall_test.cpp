/*
 * Runs the single and the batch uninstall against fake Houdini trees in a sandbox, with a fake
 * osascript found first on PATH in place of the real one. A test builds a tree, registers its root
 * as a search path, adds managed records and, where a removal should go through, writes down the
 * expected shell text before it calls the uninstall. It then compares three things: the scripts
 * that were logged, the files left on disk and the records left in the database. The log grows
 * through a whole test, so its entry count is the number of prompts so far. The last test covers
 * the cleanup of leftovers at start instead, which is checked by files alone.
 */
#include "commands/houdini/uninstall.hpp"

#include "db/houdini.hpp"
#include "houdini_fixture.hpp"
#include "support/files.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace houdini = vo::commands::houdini;
namespace uninstall = vo::commands::houdini::uninstall;
using vo::test::FakeHoudiniTree;
using vo::test::read_file;
using vo::test::write_file;

namespace {

struct Uninstall : vo::test::HoudiniSandbox {
    fs::path bin = home.root() / "bin";
    // One JSON object per line, one line for each osascript run.
    fs::path script_log = home.root() / "osascript.jsonl";
    fs::path expect = home.root() / "expected-shell-text";

    void SetUp() override {
        HoudiniSandbox::SetUp();
        fs::create_directories(bin);
        // The link must be named osascript, since the lookup on PATH goes by that name.
        fs::create_symlink(fs::path(VO_TOOLS_DIR) / "fake-osascript", bin / "osascript");
        const char* path = std::getenv("PATH");
        // The sandbox folder goes in front so the fake wins the lookup, and the old entries stay
        // so that sh, mv and rm are still found. The value from getenv is copied into a new string
        // before set_env replaces the variable it points into.
        home.set_env("PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin"));
        home.set_env("FAKE_OSASCRIPT_LOG", script_log.string());
        home.set_env("FAKE_OSASCRIPT_EXPECT", expect.string());
    }

    // Call this before the uninstall. Random parts of names are written as <RANDOM>, and a second
    // one in the same text as <RANDOM2>.
    void expect_shell_text(const std::string& text) { write_file(expect, text); }

    // A log line that is not JSON or lacks the script key throws and fails the test, so a broken
    // log cannot pass as a missing prompt.
    std::vector<std::string> scripts() {
        std::vector<std::string> out;
        std::istringstream lines(read_file(script_log));
        for (std::string line; std::getline(lines, line);)
            out.push_back(nlohmann::json::parse(line).at("script").get<std::string>());
        return out;
    }

    // A failed ASSERT here leaves only this helper, not the test that called it; the test is still
    // marked as failed.
    void add_managed(const std::string& id, const std::string& version) {
        auto conn = vo::db::open_connection();
        ASSERT_TRUE(conn.has_value());
        ASSERT_TRUE(vo::db::houdini::insert_managed_installation(*conn, id, version, "1", "macosx"));
    }

    // Uses EXPECT because ASSERT needs a function that returns void. The ids are sorted, so
    // callers can compare with a fixed list whatever order the rows come in.
    std::vector<std::string> managed_ids() {
        auto conn = vo::db::open_connection();
        EXPECT_TRUE(conn.has_value());
        std::vector<std::string> ids;
        auto rows = vo::db::houdini::list_managed_installations(*conn);
        EXPECT_TRUE(rows.has_value());
        for (const auto& row : rows.value_or(std::vector<vo::db::houdini::ManagedInstallation>{}))
            ids.push_back(row.id);
        std::sort(ids.begin(), ids.end());
        return ids;
    }
};

TEST_F(Uninstall, QuotesBackslashesAndDoubleQuotesReachTheShellExactlyAsTheSnippet) {
    // The folder name has an apostrophe, double quotes and a backslash, the characters that matter
    // to the shell's single quotes or to an AppleScript string.
    FakeHoudiniTree tree(home.root() / "Houdini's \"Builds\" \\ x");
    auto folder = tree.add_version("Houdini21.0.440", "21.0.440", {"Houdini FX", "Houdini Core"});
    const auto fx = FakeHoudiniTree::bundle(folder, "Houdini FX", "21.0.440");
    set_search_paths({tree.root().string()});
    add_managed("h21", "21.0.440");
    add_managed("h20", "20.5");

    // Inside single quotes only the apostrophe needs care: the quote is closed, an escaped
    // apostrophe added and the quote reopened, so Houdini's becomes Houdini'\''s. Double quotes
    // and the backslash stay as they are.
    const std::string folder_quoted = home.root().string() + "/Houdini'\\''s \"Builds\" \\ x/Houdini21.0.440/";
    const std::string quoted = folder_quoted + "Houdini FX 21.0.440.app";
    EXPECT_EQ(uninstall::posix_uninstall_snippet(fx.string()), "rm -rf '" + quoted + "'");
    // Moved aside under a hidden name in its own folder first, deleted there.
    const std::string aside = folder_quoted + ".Houdini FX 21.0.440.app.removing-<RANDOM>";
    // The && keeps rm from running when the move failed.
    const std::string shell_text = "mv -- '" + quoted + "' '" + aside + "' && { rm -rf '" + aside + "'; }";
    expect_shell_text(shell_text);

    auto done = houdini::uninstall_houdini(fx.string());
    ASSERT_TRUE(done.has_value()) << done.error().message;

    std::string applescript;
    // Second layer of quoting, for the AppleScript string around the shell text: each backslash
    // and double quote gets a backslash in front, so '\'' turns into '\\''. Apostrophes pass
    // unchanged.
    for (char c : shell_text) {
        if (c == '\\' || c == '"') applescript += '\\';
        applescript += c;
    }
    // Must be an ASSERT, as the next check reads the first entry.
    ASSERT_EQ(scripts().size(), 1u);
    EXPECT_EQ(vo::test::with_random_names_masked(scripts()[0]),
              "do shell script \"" + applescript + "\" with administrator privileges");
    EXPECT_FALSE(fs::exists(fx));
    EXPECT_TRUE(std::none_of(fs::directory_iterator(folder), fs::directory_iterator(), [](const auto& entry) {
        return entry.path().filename().string().find(".removing-") != std::string::npos;
    }));  // nothing moved aside stays
    EXPECT_TRUE(fs::exists(FakeHoudiniTree::bundle(folder, "Houdini Core", "21.0.440")));
    // The record of 21.0.440 goes although Houdini Core of that same version is still on disk.
    EXPECT_EQ(managed_ids(), std::vector<std::string>{"h20"});
}

TEST_F(Uninstall, ABatchHandsTheLauncherEachInstallationItselfUnderOnePromptAndDropsMissingPaths) {
    // Records how it is called; like the Launcher, it deletes a build it was
    // handed (here the 21.0 one) and leaves what it does not know.
    write_file(launcher, "#!/bin/sh\necho \"$@\" >> \"$0.calls\"\ncase \"$2\" in *21.0.440*) rm -rf \"$2\";; esac\n");
    // The shell text runs the launcher by its path, so it needs the execute bit. The script
    // appends its arguments to a file beside itself, named after it with .calls added.
    fs::permissions(launcher, fs::perms(0755));
    FakeHoudiniTree tree(home.root() / "h");
    auto a = FakeHoudiniTree::bundle(tree.add_version("Houdini21.0.440", "21.0.440"), "Houdini FX", "21.0.440");
    auto b = FakeHoudiniTree::bundle(tree.add_version("Houdini20.5.100", "20.5.100"), "Houdini FX", "20.5.100");
    set_search_paths({tree.root().string()});
    // Record versions may be shorter than the build's: 21.0 has to match 21.0.440, and 19.5 the
    // missing 19.5.1. No path in the batch matches 18.0, so h18 must survive.
    add_managed("h21", "21.0");
    add_managed("h20", "20.5.100");
    add_managed("h19", "19.5");
    add_managed("h18", "18.0");
    const std::string missing = (home.root() / "gone" / "Houdini FX 19.5.1.app").string();

    // The launcher's uninstall of each installation where it lies, then
    // whatever it left moved aside and deleted there; a failure of the
    // removal fails the batch.
    auto aside = [](const fs::path& p, std::string_view random) {
        return (p.parent_path() / ("." + p.filename().string() + ".removing-" + std::string(random))).string();
    };
    // For a, the launcher deletes the bundle, the -e test is false, the if still succeeds and rm
    // -rf finds nothing to delete. For b, the bundle is still there, so it is moved and then
    // deleted. The launcher's own exit code is dropped by || true; only a failed mv or rm sets
    // failed to 1.
    auto removal = [&](const fs::path& p, std::string_view random) {
        const std::string q = p.string(), r = aside(p, random);
        return "{ '" + launcher.string() + "' uninstall '" + q + "' >/dev/null 2>&1 || true; if [ -e '" + q +
               "' ]; then mv -- '" + q + "' '" + r + "'; fi && { rm -rf '" + r + "'; }; } || failed=1";
    };
    // The parts are joined by semicolons, so a failure in the first does not stop the second, and
    // the exit code reports it at the end. Each bundle gets its own random name.
    expect_shell_text("failed=0; " + removal(a, "<RANDOM>") + "; " + removal(b, "<RANDOM2>") + "; exit $failed");
    auto done = houdini::uninstall_houdini_batch({a.string(), missing, b.string()});
    ASSERT_TRUE(done.has_value()) << done.error().message;

    EXPECT_EQ(scripts().size(), 1u);
    // The calls come in batch order, and the missing path is not among them.
    EXPECT_EQ(read_file(launcher.string() + ".calls"), "uninstall " + a.string() + "\nuninstall " + b.string() + "\n");
    EXPECT_FALSE(fs::exists(a));
    EXPECT_FALSE(fs::exists(b));
    for (const auto& folder : {a.parent_path(), b.parent_path()})
        for (const auto& entry : fs::directory_iterator(folder))
            EXPECT_FALSE(houdini::is_uninstall_remains_name(entry.path().filename().native())) << entry.path();
    // The missing path's record goes too: it names a build that is gone.
    EXPECT_EQ(managed_ids(), std::vector<std::string>{"h18"});

    // Nothing left that exists: no prompt, no record touched.
    add_managed("h19", "19.5");
    // In the first batch this same missing path took h19 with it, because other paths there still
    // existed. With no existing path the call succeeds early and h19 stays.
    ASSERT_TRUE(houdini::uninstall_houdini_batch({a.string(), missing}).has_value());
    ASSERT_TRUE(houdini::uninstall_houdini_batch({}).has_value());
    EXPECT_EQ(scripts().size(), 1u);
    EXPECT_EQ(managed_ids(), (std::vector<std::string>{"h18", "h19"}));
}

TEST_F(Uninstall, ADismissedOrFailedPromptKeepsRecordsAndFiles) {
    FakeHoudiniTree tree(home.root() / "h");
    auto fx = FakeHoudiniTree::bundle(tree.add_version("Houdini21.0.440", "21.0.440"), "Houdini FX", "21.0.440");
    set_search_paths({tree.root().string()});
    add_managed("h21", "21.0.440");

    struct Case {
        std::string mode;
        std::string one;
        std::string batch;
    };
    // The error text from osascript is passed on with its trailing newline, and the two calls
    // differ in singular and plural.
    const Case cases[] = {
        {"cancel", "Uninstall cancelled by user", "Uninstall cancelled by user"},
        {"fail", "Failed to delete installation: disk said no\n", "Failed to delete installations: disk said no\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        home.set_env("FAKE_OSASCRIPT_MODE", c.mode);
        auto one = houdini::uninstall_houdini(fx.string());
        ASSERT_FALSE(one.has_value());
        EXPECT_EQ(one.error().code, vo::model::ErrorCode::HoudiniError);
        EXPECT_EQ(one.error().message, c.one);
        auto batch = houdini::uninstall_houdini_batch({fx.string()});
        ASSERT_FALSE(batch.has_value());
        EXPECT_EQ(batch.error().message, c.batch);
    }
    // Two modes with a single and a batch call each; a dismissed or failed prompt is logged too.
    EXPECT_EQ(scripts().size(), 4u);
    EXPECT_TRUE(fs::exists(fx));
    EXPECT_EQ(managed_ids(), std::vector<std::string>{"h21"});
}

TEST_F(Uninstall, OnlyADiscoveredInstallationIsEverPutBeforeThePrompt) {
    FakeHoudiniTree tree(home.root() / "h");
    auto folder = tree.add_version("Houdini21.0.440", "21.0.440");
    auto fx = FakeHoudiniTree::bundle(folder, "Houdini FX", "21.0.440");
    // A Houdini bundle outside every root and search path is not discovered either.
    FakeHoudiniTree elsewhere(home.root() / "elsewhere");
    // Shaped like a real installation, so it shows that the shape of a bundle alone is not enough.
    auto stray = FakeHoudiniTree::bundle(elsewhere.add_version("H", "20.0.1"), "Houdini FX", "20.0.1");
    set_search_paths({tree.root().string()});
    add_managed("h21", "21.0.440");

    struct Case {
        std::string path;
        std::string message;
    };
    const Case cases[] = {
        {"/", "Not a Houdini installation: /"},
        {home.home().string(), "Not a Houdini installation: " + home.home().string()},
        {folder.string(), "Not a Houdini installation: " + folder.string()},
        {stray.string(), "Not a Houdini installation: " + stray.string()},
        {(home.root() / "nothing").string(), "Installation path does not exist"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto one = houdini::uninstall_houdini(c.path);
        ASSERT_FALSE(one.has_value());
        EXPECT_EQ(one.error().code, vo::model::ErrorCode::HoudiniError);
        EXPECT_EQ(one.error().message, c.message);
        // A batch drops missing paths instead of refusing them, so it would go on to uninstall fx
        // and break the checks below.
        if (c.message == "Installation path does not exist") continue;
        // One stray path refuses the whole batch before any prompt.
        auto batch = houdini::uninstall_houdini_batch({fx.string(), c.path});
        ASSERT_FALSE(batch.has_value());
        EXPECT_EQ(batch.error().message, c.message);
    }
    EXPECT_TRUE(scripts().empty());
    EXPECT_TRUE(fs::exists(fx));
    EXPECT_EQ(managed_ids(), std::vector<std::string>{"h21"});
}

TEST_F(Uninstall, AnOsascriptThatCannotStartIsReported) {
    FakeHoudiniTree tree(home.root() / "h");
    auto fx = FakeHoudiniTree::bundle(tree.add_version("Houdini21.0.440", "21.0.440"), "Houdini FX", "21.0.440");
    set_search_paths({tree.root().string()});
    // This folder is never created, so the search for osascript ends with "No such file or
    // directory". It is set last, once the tree is in place.
    home.set_env("PATH", (home.root() / "empty").string());
    auto r = houdini::uninstall_houdini(fx.string());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "Failed to run osascript: No such file or directory");
    EXPECT_TRUE(fs::exists(fx));
}

// Remains of an earlier uninstall that the start could not delete (not the
// user's) go with the next uninstall beside them, first, under its prompt;
// a link of such a name, and remains elsewhere, are not touched.
TEST_F(Uninstall, AnUninstallDeletesEarlierRemainsBesideItUnderTheSamePrompt) {
    FakeHoudiniTree tree(home.root() / "h");
    const auto folder = tree.add_version("Houdini21.0.440", "21.0.440", {"Houdini FX", "Houdini Core"});
    const auto other_folder = tree.add_version("Houdini20.5.1", "20.5.1");
    const auto fx = FakeHoudiniTree::bundle(folder, "Houdini FX", "21.0.440");
    set_search_paths({tree.root().string()});
    // The apostrophe makes the cleanup of remains prove its quoting as well.
    const fs::path beside = folder / ".Houdini Indie's 21.0.440.app.removing-0123456789abcdef";
    const fs::path elsewhere = other_folder / ".Houdini FX 20.5.1.app.removing-0123456789abcdef";
    for (const auto& p : {beside, elsewhere}) write_file(p / "Contents" / "MacOS" / "houdini", "#!/bin/sh\n");
    const fs::path kept = home.root() / "kept";
    write_file(kept / "file", "x");
    // The name fits the pattern of remains, but it is a link; following it would delete the
    // contents of kept.
    const fs::path link = folder / ".Houdini Apprentice.app.removing-fedcba9876543210";
    fs::create_directory_symlink(kept, link);

    const std::string q = fx.string(), r = (folder / ".Houdini FX 21.0.440.app.removing-<RANDOM>").string();
    // The sweep of the version folder comes before the move, and its text brings its own
    // separator.
    expect_shell_text(vo::test::remains_sweep(folder.string()) + "mv -- '" + q + "' '" + r + "' && { rm -rf '" + r +
                      "'; }");
    auto done = houdini::uninstall_houdini(fx.string());
    ASSERT_TRUE(done.has_value()) << done.error().message;

    EXPECT_EQ(scripts().size(), 1u);
    EXPECT_FALSE(fs::exists(fx));
    EXPECT_FALSE(fs::exists(beside));
    EXPECT_TRUE(fs::exists(elsewhere / "Contents" / "MacOS" / "houdini"));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(fs::exists(kept / "file"));
    EXPECT_TRUE(fs::exists(FakeHoudiniTree::bundle(folder, "Houdini Core", "21.0.440")));
}

// macOS keeps bundles in version folders: remains are looked for there too.
TEST_F(Uninstall, TheNextStartRemovesRemainsInTheVersionFolders) {
    FakeHoudiniTree tree(home.root() / "h");
    auto folder = tree.add_version("Houdini21.0.440", "21.0.440", {"Houdini FX", "Houdini Core"});
    const auto core = FakeHoudiniTree::bundle(folder, "Houdini Core", "21.0.440");
    set_search_paths({tree.root().string()});
    const std::string random = ".removing-0123456789abcdef";
    const fs::path in_version_folder = folder / (".Houdini FX 21.0.440.app" + random);
    // Lies outside the search path set above, directly in a Houdini folder and not in a version
    // folder, so both levels have to be searched.
    const fs::path in_root = applications / "Houdini" / (".Houdini Indie 20.5.1.app" + random);
    for (const auto& p : {in_version_folder, in_root})
        write_file(p / "Contents" / "MacOS" / "Houdini FX", "#!/bin/sh\n");
    // Puts a whole bundle inside the remains, which must exist by now. Only Houdini Core may then
    // be discovered, so the count of 1 shows that bundles within remains are not taken for
    // installations.
    fs::rename(FakeHoudiniTree::bundle(folder, "Houdini FX", "21.0.440"), in_version_folder / "gone.app");
    ASSERT_EQ(vo::test::discover_installs("macos").size(), 1u);

    houdini::remove_uninstall_remains(houdini::find_uninstall_remains());
    EXPECT_FALSE(fs::exists(in_version_folder));
    EXPECT_FALSE(fs::exists(in_root));
    EXPECT_TRUE(fs::exists(core));
}

}  // namespace
