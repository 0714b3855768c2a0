/*
 * Covers what surrounds a dev build: the console records with and without a buffer, the build
 * profile stored for a project, and the hooks a launch calls. A profile is a database row whose
 * key is a fixed prefix plus the project id, and it reads as release unless its value is exactly
 * debug. The last test joins these parts: the events and the dev-build state are placed in one
 * managed state, the build hook runs with the stored profile, and a later launch error lands in
 * the same buffer.
 */
#include "commands/launch/dev_build/console.hpp"
#include "commands/launch/dev_build/profile.hpp"
#include "commands/launch/dev_build/register.hpp"
#include "commands/launch/gate.hpp"

#include "dev_build_fixture.hpp"

#include <fmt/format.h>

namespace vo::commands::launch::dev_build {
namespace {

using nlohmann::json;

TEST(DevBuildConsole, AnEmptyBufferAndAMissingOneStillLeaveTheConsoleWorking) {
    DevBuildBuffer buffer;
    // Parts not yet recorded appear as null or an empty list; no key is left out.
    EXPECT_EQ(to_json(buffer.snapshot()).dump(), R"({"start":null,"lines":[],"outcome":null,"launchError":null})");

    // Without a buffer every number is 0 and nothing is kept, but the events go out.
    auto recorder = std::make_shared<vo::test::EventRecorder>();
    foundation::events::AppEvents events(test::dev_build_events(), recorder);
    // Must exist before the log is opened, so that the log is created under the temp home.
    vo::test::TempHome home;
    auto log = rotate_and_open_build_log("p-1", "release");
    ASSERT_TRUE(log.has_value()) << log.error().message;
    const DevBuildChannel bare{&events, nullptr};
    // The 99 must not reach the event: record_start sets the number itself, which is 0 without a
    // buffer.
    DevBuildStart start{1, "release", 99};
    record_start(bare, start);
    emit_line(bare, *log, "stdout", "hello");
    const auto outcome = finish(bare, *log, 1, std::nullopt, true);
    emit_dev_build_launch_error(bare, "no Houdini");
    EXPECT_EQ(outcome.seq, 0u);
    // Payloads are compared as text, so key order counts. The path goes through json so that it is
    // quoted and escaped as in the event.
    EXPECT_EQ(recorder->deliveries(),
              (std::vector<vo::test::EventRecorder::Delivery>{
                  {"dev-build-start", R"({"packages":1,"profile":"release","seq":0})"},
                  {"dev-build-line", R"({"stream":"stdout","text":"hello","seq":0})"},
                  {"dev-build-outcome", fmt::format(R"({{"ran":true,"success":true,"packagesBuilt":1,)"
                                                    R"("failedPackage":null,"logPath":{},"seq":0}})",
                                                    json(log->path.string()).dump())},
                  {"dev-build-launch-error", R"({"message":"no Houdini","seq":0})"},
              }));
}

// googletest does not let TEST and TEST_F share a suite, so this name has to differ from
// DevBuildProfile below.
class DevBuildProfileTest : public test::DevBuildFixture {};

TEST_F(DevBuildProfileTest, ProfilesRoundTripAndOnlyExactDebugRowsAreListed) {
    EXPECT_EQ(dev_build_profile("p-1"), "release");
    ASSERT_TRUE(set_dev_build_profile("p-1", "debug").has_value());
    // Storing a profile does not require the project to exist, and the listing returns such an id
    // too.
    ASSERT_TRUE(set_dev_build_profile("no-such-project", "debug").has_value());
    EXPECT_EQ(dev_build_profile("p-1"), "debug");
    auto debug = list_debug_build_projects();
    ASSERT_TRUE(debug.has_value());
    std::ranges::sort(*debug);
    EXPECT_EQ(*debug, (std::vector<std::string>{"no-such-project", "p-1"}));

    // Refused texts leave the row as it was.
    for (const std::string_view bad : {"Debug", "DEBUG", " debug", ""}) {
        // The match is exact: case is not folded, spaces are not trimmed, and an empty text does
        // not stand for release.
        SCOPED_TRACE(bad);
        auto refused = set_dev_build_profile("p-1", bad);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().code, model::ErrorCode::ValidationError);
        EXPECT_EQ(refused.error().message,
                  fmt::format("unknown dev-build profile '{}' (expected 'release' or 'debug')", bad));
    }
    EXPECT_EQ(dev_build_profile("p-1"), "debug");

    // Back to release: a row that says so, read and listed as never set.
    ASSERT_TRUE(set_dev_build_profile("p-1", "release").has_value());
    EXPECT_EQ(dev_build_profile("p-1"), "release");
    auto conn = db::open_connection();
    ASSERT_TRUE(conn.has_value());
    auto row = db::get_meta(*conn, "dev_build_profile:p-1");
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(*row, std::optional<std::string>("release"));

    // Rows written by other hands: only the prefix and exactly "debug" count.
    ASSERT_TRUE(db::set_meta(*conn, "dev_build_profile:odd", "Debug").has_value());
    ASSERT_TRUE(db::set_meta(*conn, "dev_build_profile:", "debug").has_value());
    ASSERT_TRUE(db::set_meta(*conn, "some_other_flag", "debug").has_value());
    EXPECT_EQ(dev_build_profile("odd"), "release");
    auto listed = list_debug_build_projects();
    ASSERT_TRUE(listed.has_value());
    std::ranges::sort(*listed);
    // The row whose key is the bare prefix yields an empty project id. p-1 is missing because its
    // row now says release.
    EXPECT_EQ(*listed, (std::vector<std::string>{"", "no-such-project"}));
}

TEST(DevBuildProfile, WithoutADatabaseReadingSaysReleaseAndWritingFails) {
    vo::test::TempHome home;
    // A folder where the database file goes: no connection can be opened.
    std::filesystem::create_directories(home.vostrelle() / "projects.db");
    // Reading hides the database failure behind the default, whereas storing and listing report
    // it.
    EXPECT_EQ(dev_build_profile("p-1"), "release");
    auto set = set_dev_build_profile("p-1", "debug");
    ASSERT_FALSE(set.has_value());
    EXPECT_EQ(set.error().code, model::ErrorCode::DatabaseError);
    auto listed = list_debug_build_projects();
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(listed.error().code, model::ErrorCode::DatabaseError);
}

TEST_F(DevBuildProfileTest, ADevLaunchBuildsWithTheStoredProfileAndReportsALaterFailure) {
    table::ManagedState state;
    state.manage(std::make_shared<foundation::events::AppEvents>(test::dev_build_events(), recorder_));
    manage_dev_build_state(state);
    // The exit status tells which profile reached the script: it is the length of the profile's
    // name less 2, so debug gives 5 - 2 = 3 and release gives 7 - 2 = 5.
    add_package(
        "p-1", "pkg", 1,
        "[stage]\nprepack = [\"gen\"]\n\n[scripts]\ngen = \"sh -c 'exit \\\"$((${#QUARN_BUILD_PROFILE} - 2))\\\"'\"\n");
    ASSERT_TRUE(set_dev_build_profile("p-1", "debug").has_value());

    // The build hook takes just the project id and looks the profile up on each call, so the
    // change made further down takes effect through the same hooks.
    const auto& hooks = state.get<DevBuildHooks>();
    auto result = hooks.build("p-1");  // "debug": exit 3
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_TRUE(result->ran);
    EXPECT_FALSE(result->success);
    EXPECT_EQ(result->failed_package, "pkg");
    EXPECT_EQ(sent("dev-build-start").at(0).at("profile"), "debug");

    ASSERT_TRUE(set_dev_build_profile("p-1", "release").has_value());
    result = hooks.build("p-1");  // "release": exit 5
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(result->success);
    hooks.report_launch_error("p-1", "Houdini 20.5 is not installed");
    // The buffer now holds the second build alone, hence release and status 5.
    const auto snapshot = state.get<DevBuildBuffer>().snapshot();
    EXPECT_EQ(snapshot.start->profile, "release");
    EXPECT_EQ(snapshot.lines.back().text, "Prepack script 'gen' exited with status 5 — aborting build");
    ASSERT_TRUE(snapshot.launch_error.has_value());
    EXPECT_EQ(snapshot.launch_error->message, "Houdini 20.5 is not installed");
    // The launch error takes the number right after the outcome, so a console can place it behind
    // the finished build.
    EXPECT_EQ(snapshot.launch_error->seq, snapshot.outcome->seq + 1);
}

}  // namespace
}  // namespace vo::commands::launch::dev_build
