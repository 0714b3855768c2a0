/*
 * Checks the record of which packages have been installed and enabled in a project folder, and how
 * it decides which hooks are due. A launch reads the record, compares it with the project to get a
 * diff, and after the hooks computes the next record from the old one, the diff and the packages
 * whose install succeeded. A package left out of that last list is due again next time. An
 * unreadable record counts as empty and a failed write is just logged, so neither reaches the
 * caller as an error.
 */
#include "commands/launch/install_state.hpp"

#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

namespace vo::commands::launch {
namespace {

namespace fs = std::filesystem;
using Keys = std::vector<std::string>;

// Specs may carry versions here, whereas the install state and the diff hold bare names.
db::Project project_with(Keys packages, Keys disabled = {}, bool include_default = false) {
    db::Project project;
    project.id = "p-1";
    project.package_ids = std::move(packages);
    project.disabled_package_ids = std::move(disabled);
    project.include_default_package = include_default;
    return project;
}

TEST(InstallState, StripVersionKeepsTheTextBeforeTheLastAt) {
    // The last "@" splits wherever it stands, so "@1.0" gives an empty name and "acme/a@" loses
    // its mark. Verification differs here: it keeps both of those whole.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"acme/a@1.0.0", "acme/a"}, {"acme/a", "acme/a"}, {"@1.0", ""}, {"a@b@c", "a@b"}, {"acme/a@", "acme/a"},
    };
    for (const auto& [spec, want] : cases) EXPECT_EQ(strip_version(spec), want) << spec;
}

TEST(InstallState, DiffNamesTheHooksDueSinceTheLastRecord) {
    // The state is written as the installed list followed by the enabled list, and a diff field
    // that is not named is expected to be empty.
    struct Case {
        std::string_view name;
        db::Project project;
        VoInstallState state;
        LifecycleDiff want;
    };
    const Case cases[] = {
        {"a fresh folder installs every effective package, the default one first",
         project_with({"acme/a@1.0.0", "acme/b", "acme/off"}, {"acme/off"}, true),
         {},
         {.to_install = {"vostrelle/vostrelle", "acme/a", "acme/b"}}},
        {"a disabled package is disabled, and enabled again later",
         project_with({"acme/a", "acme/b"}, {"acme/a@2.0.0"}),
         {{"acme/a", "acme/b"}, {"acme/a", "acme/b"}},
         {.to_disable = {"acme/a"}}},
        {"re-enabled",
         project_with({"acme/a", "acme/b"}),
         {{"acme/a", "acme/b"}, {"acme/b"}},
         {.to_enable = {"acme/a"}}},
        {"removed packages, enabled or not",
         project_with({"acme/b@2.0.0"}),
         {{"acme/a", "acme/b", "acme/c"}, {"acme/a", "acme/b"}},
         {.removed_enabled = {"acme/a"}, .removed_disabled = {"acme/c"}}},
        {"declared twice, listed twice",
         project_with({"acme/a@1", "acme/a@2"}),
         {},
         {.to_install = {"acme/a", "acme/a"}}},
        {"an enabled record without the install counts as not installed",
         project_with({"acme/x"}),
         {{}, {"acme/x"}},
         {.to_install = {"acme/x"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(compute_lifecycle_diff(c.project, c.state), c.want);
    }
}

TEST(InstallState, NextStateFollowsTheHookOutcomes) {
    // Fresh: A and B due; B's install hook failed, so only A is recorded and B is due again.
    const auto fresh = project_with({"acme/a", "acme/b"});
    // The empty state stands for a first launch, so both packages are in to_install.
    const auto diff = compute_lifecycle_diff(fresh, {});
    const Keys only_a{"acme/a"};
    // The last argument names the installs that succeeded. B is due but missing from it, so it
    // enters neither list.
    const auto after = next_state({}, diff, only_a);
    EXPECT_EQ(after, (VoInstallState{{"acme/a"}, {"acme/a"}}));
    EXPECT_EQ(compute_lifecycle_diff(fresh, after).to_install, (Keys{"acme/b"}));

    // Disabling keeps the install and drops the enable; re-enabling needs no second install.
    const VoInstallState both{{"acme/a", "acme/b"}, {"acme/a", "acme/b"}};
    const auto disabled = project_with({"acme/a", "acme/b"}, {"acme/a"});
    // Disabling needs no successful install to be recorded: acme/a leaves the enabled list on the
    // strength of the diff, with the last argument empty.
    const auto off = next_state(both, compute_lifecycle_diff(disabled, both), {});
    EXPECT_EQ(off, (VoInstallState{{"acme/a", "acme/b"}, {"acme/b"}}));
    const auto on_diff = compute_lifecycle_diff(fresh, off);
    EXPECT_EQ(on_diff, (LifecycleDiff{.to_enable = {"acme/a"}}));
    // Enabling again restores the starting record exactly, so a round of disable and enable leaves
    // nothing behind.
    EXPECT_EQ(next_state(off, on_diff, {}), both);

    // Removed packages leave both lists; installed_now adds each key once.
    const auto removed = project_with({"acme/b", "acme/c"});
    // acme/b is already recorded and acme/c comes twice, yet each must end up once in both lists,
    // while acme/a, no longer in the project, drops out.
    const Keys now{"acme/c", "acme/b", "acme/c"};
    EXPECT_EQ(next_state(both, compute_lifecycle_diff(removed, both), now),
              (VoInstallState{{"acme/b", "acme/c"}, {"acme/b", "acme/c"}}));

    // An "enabled only" record drops the key unless it is installed now.
    const VoInstallState enabled_only{{}, {"acme/x"}};
    const auto x = project_with({"acme/x"});
    // The diff lists acme/x as due for install. No install is reported, so the old enabled entry
    // goes too and the record ends up empty.
    EXPECT_EQ(next_state(enabled_only, compute_lifecycle_diff(x, enabled_only), {}), VoInstallState{});
}

TEST(InstallState, TheRecordRoundTripsAndCorruptFilesReadAsEmpty) {
    test::TempHome home;
    test::LogCapture log(home.root() / "logs");
    const auto dir = home.root() / "project";
    fs::create_directories(dir);
    // A folder without a record reads as empty, and the log check further down shows that this
    // raises no warning.
    EXPECT_EQ(read_install_state(dir), VoInstallState{});

    write_install_state(dir, {{"acme/a", "acme/b"}, {"acme/a"}});
    // Compared byte for byte: two-space indents, installed before enabled, and no newline at the
    // end.
    EXPECT_EQ(test::read_file(dir / ".vo_install_state.json"),
              "{\n  \"installed\": [\n    \"acme/a\",\n    \"acme/b\"\n  ],\n  \"enabled\": [\n    \"acme/a\"\n  ]\n}");
    EXPECT_EQ(read_install_state(dir), (VoInstallState{{"acme/a", "acme/b"}, {"acme/a"}}));

    // A missing list reads as empty, unknown keys are ignored and blanks around the object are
    // allowed, all without a warning.
    const std::pair<std::string_view, VoInstallState> readable[] = {
        {R"(  {"enabled": ["x"], "other": 1}  )", {{}, {"x"}}},
        {"{}", {}},
    };
    for (const auto& [text, want] : readable) {
        test::write_file(dir / ".vo_install_state.json", text);
        EXPECT_EQ(read_install_state(dir), want) << text;
    }
    EXPECT_TRUE(log.messages("vostrelle_desktop_lib::launch::install_state").empty());

    // In order: text after the object, a repeated key, a string where a list belongs, and bytes
    // that are not UTF-8. None of them may yield a partly filled state.
    const std::string_view corrupt[] = {
        R"({"installed": []} x)",
        R"({"installed": [], "installed": ["a"]})",
        R"({"installed": "a"})",
        "\xff\xfe",
    };
    for (const auto text : corrupt) {
        test::write_file(dir / ".vo_install_state.json", text);
        EXPECT_EQ(read_install_state(dir), VoInstallState{}) << text;
    }
    const auto warned = log.messages("vostrelle_desktop_lib::launch::install_state");
    ASSERT_EQ(warned.size(), 3u);  // the file that is not UTF-8 is empty without a word
    // Index 1 is the repeated key. Column 30 lies just past the closing quote of the second
    // "installed", which spans columns 19 to 29.
    EXPECT_EQ(warned[1], "WARN Corrupt vo_install state at \"" + (dir / ".vo_install_state.json").string() +
                             "\" (duplicate field `installed` at line 1 column 30); treating as empty");
    // The corrupt file is left for the next write to replace.
    EXPECT_EQ(test::read_file(dir / ".vo_install_state.json"), "\xff\xfe");
}

TEST(InstallState, AFailedWriteIsOnlyLogged) {
    test::TempHome home;
    test::LogCapture log(home.root() / "logs");
    const auto dir = home.root() / "project";
    fs::create_directories(dir / ".vo_install_state.json");  // a folder where the file must go
    // The call returns nothing to check, so the log is where the failure shows.
    write_install_state(dir, {{"acme/a"}, {}});
    const auto warned = log.messages("vostrelle_desktop_lib::launch::install_state");
    ASSERT_EQ(warned.size(), 1u);
    // The rest of the message is left open, since it holds the path and whatever follows it.
    EXPECT_TRUE(warned[0].starts_with("WARN Failed to persist vo_install state to \"")) << warned[0];
}

}  // namespace
}  // namespace vo::commands::launch
