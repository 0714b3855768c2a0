// Restart through the running application, with the stand-in Houdini: a
// project edited to a package build that asks for a variable it has no value
// for cannot launch, so its Restart stops nothing, its Houdini runs on and
// the answer says why in the launch's own words; once the variable is set,
// Restart stops that Houdini and starts another.

#include "support/app_calls.hpp"
#include "support/desktop_session.hpp"
#include "support/package_window_fixture.hpp"
#include "support/process_table.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

class SessionRestartE2E : public vo::test::PackageWindowTest {};

TEST_F(SessionRestartE2E, ARestartWhoseLaunchWouldMissARequiredVariableLeavesHoudiniRunningAndSaysWhy) {
    if (!vo::test::embeds_web_ui()) GTEST_SKIP() << "ui/dist is not built; the application embeds the test pages";
    publish("acme/lic-tool", "1.0.0");
    publish("acme/lic-tool", "2.0.0", "[runtime.LIC_KEY]\nmethod = \"set\"\nrequired = true\n");
    ASSERT_NO_FATAL_FAILURE(open_window("session_restart_e2e", 60s));

    const auto project = vo::test::create_project(window->driver, "Lic", "20.5.332", {"acme/lic-tool@1.0.0"});
    const auto launched = remote("launch_project", {{"project_id", project}});
    ASSERT_EQ(launched["status"], 200) << launched;
    const int pid = launched["body"]["processId"];
    const auto sessions = invoke("sessions_list", json::object());
    ASSERT_EQ(sessions["ok"].size(), 1u) << sessions;
    const auto session_id = sessions["ok"][0]["sessionId"];

    // Edited to the build that needs LIC_KEY, which the project does not set.
    auto edited = remote("update_project",
                         {{"request", {{"id", project}, {"packageIds", json::array({"acme/lic-tool@2.0.0"})}}}});
    ASSERT_EQ(edited["status"], 200) << edited;
    const json missing = {
        {"code", "validation_error"},
        {"message",
         "This project is missing a required package variable: LIC_KEY (from acme/lic-tool). Open the project and "
         "set it on the package's card, where it is shown as a required field \u2014 or use that package's "
         "Configure\u2026 button if it has one."}};
    const auto refused = remote("sessions_restart", {{"session_id", session_id}});
    EXPECT_NE(refused["status"], 200) << refused;
    EXPECT_EQ(refused["body"]["error"], missing) << refused;
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(vo::test::process_running(pid)) << "the refused restart stopped Houdini";
    const auto still = invoke("sessions_list", json::object());
    ASSERT_EQ(still["ok"].size(), 1u) << still;
    EXPECT_EQ(still["ok"][0]["sessionId"], session_id);
    EXPECT_EQ(still["ok"][0]["exit"], nullptr) << still;
    // The words are the launch's own.
    EXPECT_EQ(remote("launch_project", {{"project_id", project}})["body"]["error"], missing);

    // With the variable set, Restart stops this Houdini and starts another.
    edited = remote("update_project", {{"request", {{"id", project}, {"envVars", {{"LIC_KEY", "k-1"}}}}}});
    ASSERT_EQ(edited["status"], 200) << edited;
    const auto restarted = remote("sessions_restart", {{"session_id", session_id}});
    ASSERT_EQ(restarted["status"], 200) << restarted;
    const int second = restarted["body"]["processId"];
    EXPECT_NE(second, pid);
    EXPECT_TRUE(vo::test::poll_until([&] { return !vo::test::process_running(pid); }, 10s));
    EXPECT_TRUE(vo::test::process_running(second));
    const auto listed = invoke("sessions_list", json::object());
    for (const auto& s : listed["ok"]) {
        if (s["pid"] == second) {
            EXPECT_EQ(remote("sessions_kill", {{"session_id", s["sessionId"]}})["status"], 200);
        }
    }
}

}  // namespace
