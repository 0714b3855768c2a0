/*
 * Checks how a project's packages are installed from its generated manifest, and how failures
 * there are worded and logged. In the fixture tests, setup() opens one PackageRun for project_ and
 * writes the project folder with that run's pinner; the folder and the same run then go to
 * sync_project_packages. The package list has to be set before setup(), since the manifest is
 * generated there. Results are judged by the returned error, the captured log lines and the
 * manifest left on disk. The last test feeds raw error texts straight to friendly_install_error.
 */
#include "commands/launch/package_sync.hpp"

#include "../quarn/quarn_fixture.hpp"
#include "commands/launch/project_dir.hpp"
#include "commands/quarn/package_run.hpp"
#include "db/db.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

namespace vo::commands::launch {
namespace {

namespace fs = std::filesystem;
using model::ErrorCode;

class PackageSync : public test::QuarnTest {
protected:
    void SetUp() override {
        QuarnTest::SetUp();
        ASSERT_TRUE(db::initialize_db().has_value());
        project_.id = "p-1";
        project_.name = "Wave";
        // Without the default package, the count in the log lines is the length of package_ids
        // alone, down to "(0 packages)".
        project_.include_default_package = false;
    }

    // The project folder as the run writes it.
    fs::path setup() {
        // The run comes first because setup_project_dir takes its pinner. It lives in the fixture
        // so that the test can pass the very same run to the sync afterwards.
        run_.emplace(project_);
        auto dir = setup_project_dir(project_, DevOverrides::Ignore, configured_registries(), run_->pinner());
        EXPECT_TRUE(dir.has_value()) << dir.error().message;
        // A fatal assertion cannot be used in a function that returns a value, so a failure is
        // recorded and an empty path goes back to the test.
        return dir.value_or(fs::path());
    }

    db::Project project_;
    std::optional<quarn::PackageRun> run_;
};

TEST_F(PackageSync, InstallsWhatTheGeneratedManifestNamesUnderTheSyncLabel) {
    test::LogCapture log(home.root() / "logs");
    publish("acme/tools", "1.0.0");
    // Unpinned: resolving it needs the signed-in user's token at the product's registry.
    project_.package_ids = {"acme/tools"};
    const auto dir = setup();
    // The id had no version, yet the manifest names 1.0.0: the pin is made in setup(), before the
    // sync starts.
    ASSERT_TRUE(test::read_file(dir / "quarn.toml").ends_with("\"acme/tools\" = \"1.0.0\"\n"));

    auto synced = sync_project_packages(dir, *run_);
    ASSERT_TRUE(synced.has_value()) << synced.error().message;
    EXPECT_FALSE(fs::is_empty(dir / ".quarn" / "packages"));
    EXPECT_EQ(log.messages("vostrelle_desktop_lib::launch::package_sync", "project 'Wave'"),
              (std::vector<std::string>{"INFO Starting package sync for project 'Wave' (1 packages)",
                                        "INFO Package sync completed successfully for project 'Wave'"}));
    EXPECT_EQ(
        log.messages("vostrelle_desktop_lib::quarn", "sync complete"),
        (std::vector<std::string>{"INFO [prepare:Wave] sync complete: 1 package(s) \u2014 1 fresh, 0 cached, 0 path"}));
}

TEST_F(PackageSync, AProjectWithoutPackagesStillSyncs) {
    test::LogCapture log(home.root() / "logs");
    const auto dir = setup();
    auto synced = sync_project_packages(dir, *run_);
    ASSERT_TRUE(synced.has_value()) << synced.error().message;
    EXPECT_EQ(log.messages("vostrelle_desktop_lib::launch::package_sync", "project 'Wave'"),
              (std::vector<std::string>{"INFO Starting package sync for project 'Wave' (0 packages)",
                                        "INFO Package sync completed successfully for project 'Wave'"}));
}

TEST_F(PackageSync, AFailedSyncIsAPackageErrorAndLeavesTheManifestWhole) {
    test::LogCapture log(home.root() / "logs");
    // With the version spelled out, setup() succeeds although the registry has no such package,
    // and the failure is left to the sync.
    project_.package_ids = {"acme/gone@9.9.9"};
    const auto dir = setup();
    const auto manifest = test::read_file(dir / "quarn.toml");

    auto synced = sync_project_packages(dir, *run_);
    ASSERT_FALSE(synced.has_value());
    EXPECT_EQ(synced.error().code, ErrorCode::PackageError);
    EXPECT_TRUE(synced.error().message.starts_with(
        "Failed to install packages for project 'Wave': Failed to resolve acme/gone"))
        << synced.error().message;
    // The warning carries the cause too, which the first line of the message may not.
    const auto warned = log.messages("vostrelle_desktop_lib::launch::package_sync", "Package sync failed");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_TRUE(warned[0].starts_with("WARN Package sync failed for project 'Wave': Failed to resolve acme/gone"));
    EXPECT_EQ(test::read_file(dir / "quarn.toml"), manifest);
}

TEST_F(PackageSync, AManagerThatCannotOpenFailsWithItsOwnMessage) {
    const auto dir = setup();
    test::LogCapture log(home.root() / "logs");
    // A number stands where the registries belong. It is written after setup(), so the folder and
    // the run are made before the configuration becomes unreadable.
    test::write_file(home.home() / ".quarn" / "config.toml", "registries = 3\n");
    auto synced = sync_project_packages(dir, *run_);
    ASSERT_FALSE(synced.has_value());
    EXPECT_EQ(synced.error().code, ErrorCode::PackageError);
    EXPECT_TRUE(synced.error().message.starts_with("Failed to load QUARN config: ")) << synced.error().message;
    // This error leaves before the step that logs the warning, and its message lacks the "Failed
    // to install packages" prefix.
    EXPECT_TRUE(log.messages("vostrelle_desktop_lib::launch::package_sync", "Package sync failed").empty());
}

TEST(FriendlyInstallError, NamesAnOutdatedManifestOnlyWhenTheFieldIsClosed) {
    // The field name runs from the first "missing field `" to the next backtick, whatever lies
    // between: an empty name counts, and in the third case the name swallows text up to the second
    // opening backtick. With no closing backtick the error is passed on behind the general prefix.
    const std::pair<std::string_view, std::string> cases[] = {
        {"Failed to read acme/a: TOML parse error: missing field `version` at line 1",
         "A package in project 'Wave' was published with an outdated manifest format (missing required field "
         "'version'). The package creator needs to republish it with a current version of QUARN. See the desktop "
         "logs to identify which package failed."},
        {"missing field `` here",
         "A package in project 'Wave' was published with an outdated manifest format (missing required field ''). "
         "The package creator needs to republish it with a current version of QUARN. See the desktop logs to "
         "identify which package failed."},
        {"missing field `version, then missing field `path`",
         "A package in project 'Wave' was published with an outdated manifest format (missing required field "
         "'version, then missing field '). The package creator needs to republish it with a current version of "
         "QUARN. See the desktop logs to identify which package failed."},
        {"oops: missing field `version", "Failed to install packages for project 'Wave': oops: missing field `version"},
        {"network down", "Failed to install packages for project 'Wave': network down"},
    };
    for (const auto& [error, want] : cases) {
        SCOPED_TRACE(error);
        EXPECT_EQ(friendly_install_error("Wave", error), want);
    }
}

}  // namespace
}  // namespace vo::commands::launch
