// A package version a running Houdini reads from stays in the store, through
// the real application: a project launched with pyro-kit 2.0.0 is edited to
// drop it, and the remote API's removal of 2.0.0 is refused as in use while
// that Houdini runs; once its session is ended the removal goes through.

#include "../commands/quarn/quarn_fixture.hpp"
#include "support/app_calls.hpp"
#include "support/app_window.hpp"
#include "support/desktop_session.hpp"
#include "support/fake_houdini_tree.hpp"
#include "support/fake_projects.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

class PackageInUseE2E : public vo::test::QuarnTest {
protected:
    void SetUp() override {
        QuarnTest::SetUp();
        account.emplace(web);
        web.route_json("POST", "/v1/activity/launch", 200, "{}");
        houdini.add_checking_in_linux_houdini("20.5.332");
    }

    vo::test::FakeHoudiniTree houdini{home.root() / "apps"};
    std::optional<vo::test::FakeProjects> account;
};

TEST_F(PackageInUseE2E, TheRemoteApiKeepsAVersionARunningHoudiniUsesUntilItsSessionEnds) {
    if (!vo::test::embeds_web_ui()) GTEST_SKIP() << "ui/dist is not built; the application embeds the test pages";
    publish("acme/pyro-kit", "2.0.0");
    publish("acme/pyro-kit", "2.0.0-beta");
    // A Houdini that runs a minute unless its session is ended first.
    vo::test::AppWindow w(home, "package_in_use_e2e", std::vector<std::string>{"FAKE_HOUDINI_LINGER_MS=60000"});
    ASSERT_TRUE(w.present("[data-testid=user-name]", 30s)) << w.body();
    auto invoke = [&](const std::string& cmd, const json& args) { return vo::test::ipc_call(w.driver, cmd, args); };
    auto remote = [&](const std::string& cmd, const json& args) { return vo::test::remote_call(w.driver, cmd, args); };
    ASSERT_TRUE(invoke("set_houdini_search_paths", {{"paths", {houdini.root().string()}}}).contains("ok"));

    // Another project installs the neighbouring build, which nothing runs.
    const auto beta = vo::test::create_project(w.driver, "Beta", "20.5.332", {"acme/pyro-kit@2.0.0-beta"});
    ASSERT_EQ(invoke("prepare_project", {{"projectId", beta}}), json({{"ok", nullptr}}));
    const auto pyro = vo::test::create_project(w.driver, "Pyro", "20.5.332", {"acme/pyro-kit@2.0.0"});
    const auto launched = invoke("launch_project", {{"projectId", pyro}});
    ASSERT_EQ(launched["ok"]["success"], true) << launched;
    ASSERT_TRUE(fs::exists(store_dir() / "pyro-kit@2.0.0" / "quarn.toml"));

    // The project no longer names the package; its running Houdini still reads from 2.0.0.
    const auto edited = remote("update_project", {{"request", {{"id", pyro}, {"packageIds", json::array()}}}});
    ASSERT_EQ(edited["status"], 200) << edited;
    ASSERT_EQ(edited["body"]["packageIds"], json::array()) << edited;

    const auto refused = remote("quarn_remove_package", {{"package_name", "pyro-kit"}, {"package_version", "2.0.0"}});
    EXPECT_NE(refused["status"], 200) << refused;
    EXPECT_EQ(refused["body"]["error"],
              json({{"code", "package_error"},
                    {"message",
                     "Failed to remove package: Package pyro-kit@2.0.0 is in use by another process; close any "
                     "running Houdini that depends on it and try again (Device or resource busy (os error 16))"}}))
        << refused;
    EXPECT_TRUE(fs::exists(store_dir() / "pyro-kit@2.0.0" / "otls" / "a.hda"));
    // What no running Houdini reads goes.
    EXPECT_EQ(remote("quarn_remove_package", {{"package_name", "pyro-kit"}, {"package_version", "2.0.0-beta"}}),
              json({{"status", 200}, {"body", nullptr}}));
    EXPECT_FALSE(fs::exists(store_dir() / "pyro-kit@2.0.0-beta"));

    // Ended, the session no longer holds it.
    const auto sessions = invoke("sessions_list", json::object());
    ASSERT_EQ(sessions["ok"].size(), 1u) << sessions;
    ASSERT_EQ(remote("sessions_kill", {{"session_id", sessions["ok"][0]["sessionId"]}})["status"], 200);
    ASSERT_TRUE(vo::test::poll_until(
        [&] {
            return remote("quarn_remove_package", {{"package_name", "pyro-kit"}, {"package_version", "2.0.0"}}) ==
                   json({{"status", 200}, {"body", nullptr}});
        },
        30s));
    EXPECT_FALSE(fs::exists(store_dir() / "pyro-kit@2.0.0"));
}

}  // namespace
