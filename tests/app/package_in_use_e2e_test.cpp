// A package version a running Houdini reads from stays in the store, through
// the real application: a project launched with pyro-kit 2.0.0 is edited to
// drop it, and the remote API's removal of 2.0.0 is refused as in use while
// that Houdini runs; once its session is ended the removal goes through. The
// same holds when the project is prepared and launched again in between, and
// Clean up in the window keeps such a version too.

#include "support/app_calls.hpp"
#include "support/app_window.hpp"
#include "support/desktop_session.hpp"
#include "support/package_window_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

class PackageInUseE2E : public vo::test::PackageWindowTest {};

const std::string kInUse12 =
    "Failed to remove package: Package pyro-kit@1.2.1 is in use by another process; close any running Houdini that "
    "depends on it and try again (Device or resource busy (os error 16))";

TEST_F(PackageInUseE2E, TheRemoteApiKeepsAVersionARunningHoudiniUsesUntilItsSessionEnds) {
    if (!vo::test::embeds_web_ui()) GTEST_SKIP() << "ui/dist is not built; the application embeds the test pages";
    publish("acme/pyro-kit", "2.0.0");
    publish("acme/pyro-kit", "2.0.0-beta");
    // A Houdini that runs a minute unless its session is ended first.
    ASSERT_NO_FATAL_FAILURE(open_window("package_in_use_e2e", 60s));
    auto& w = *window;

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

// The first Houdini loaded pyro-kit 1.2.1; its project is then edited to drop
// the package, prepared and launched again (a second Houdini, without it).
// The project's files no longer name 1.2.1, yet the first Houdini still reads
// it: the remote API refuses its removal and Clean up keeps it, saying so,
// until that Houdini ends.
TEST_F(PackageInUseE2E, AVersionStaysInUseThroughAnEditAPreparationAndASecondLaunchUntilItsHoudiniEnds) {
    if (!vo::test::embeds_web_ui()) GTEST_SKIP() << "ui/dist is not built; the application embeds the test pages";
    publish("acme/pyro-kit", "1.2.1");
    publish("acme/pyro-kit", "1.2.2");
    publish("acme/smoke", "1.0.0");
    ASSERT_NO_FATAL_FAILURE(open_window("package_in_use_e2e", 60s));
    auto& w = *window;

    // A project that installed 1.2.2, then went: nothing uses that version.
    const auto old = vo::test::create_project(w.driver, "Old", "20.5.332", {"acme/pyro-kit@1.2.2"});
    ASSERT_EQ(invoke("prepare_project", {{"projectId", old}}), json({{"ok", nullptr}}));
    ASSERT_TRUE(invoke("delete_project", {{"id", old}}).contains("ok"));

    const auto pyro = vo::test::create_project(w.driver, "Pyro", "20.5.332", {"acme/pyro-kit@1.2.1"});
    auto launched = invoke("launch_project", {{"projectId", pyro}});
    ASSERT_EQ(launched["ok"]["success"], true) << launched;
    const auto first = invoke("sessions_list", json::object());
    ASSERT_EQ(first["ok"].size(), 1u) << first;
    const auto first_id = first["ok"][0]["sessionId"];

    // Edited to drop pyro-kit, prepared and launched again: its files name smoke alone.
    const auto edited =
        remote("update_project", {{"request", {{"id", pyro}, {"packageIds", json::array({"acme/smoke@1.0.0"})}}}});
    ASSERT_EQ(edited["status"], 200) << edited;
    ASSERT_EQ(invoke("prepare_project", {{"projectId", pyro}}), json({{"ok", nullptr}}));
    launched = invoke("launch_project", {{"projectId", pyro}});
    ASSERT_EQ(launched["ok"]["success"], true) << launched;
    const auto packages = home.vostrelle() / "projects" / pyro / ".quarn" / "packages";
    ASSERT_TRUE(fs::exists(packages / "acme.smoke.json"));
    ASSERT_FALSE(fs::exists(packages / "acme.pyro-kit.json"));

    const auto refused = remote("quarn_remove_package", {{"package_name", "pyro-kit"}, {"package_version", "1.2.1"}});
    EXPECT_NE(refused["status"], 200) << refused;
    EXPECT_EQ(refused["body"]["error"], json({{"code", "package_error"}, {"message", kInUse12}})) << refused;
    EXPECT_TRUE(fs::exists(store_dir() / "pyro-kit@1.2.1" / "otls" / "a.hda"));
    // Clean up offers both pyro-kit versions, as no project names them; the
    // package manager keeps the one the first Houdini reads, and the window
    // then says so and counts it no more.
    ASSERT_TRUE(w.driver.click("#tab-installed"));
    auto offered = clean_up_list(w, 2);
    ASSERT_TRUE(offered.is_array()) << offered;
    std::vector<std::string> listed = offered.get<std::vector<std::string>>();
    std::ranges::sort(listed);
    EXPECT_EQ(listed, (std::vector<std::string>{"pyro-kit@1.2.1", "pyro-kit@1.2.2"}));
    ASSERT_TRUE(w.click_button("[role=alertdialog]", "Remove"));
    ASSERT_TRUE(vo::test::poll_until([&] { return !fs::exists(store_dir() / "pyro-kit@1.2.2"); }, 10s));
    EXPECT_TRUE(fs::exists(store_dir() / "pyro-kit@1.2.1" / "quarn.toml"));
    EXPECT_TRUE(vo::test::poll_until(
        [&] {
            return w.driver.execute("return document.querySelector('[data-view=installed]')?.textContent ?? '';")
                       .get<std::string>()
                       .find("in use by a running Houdini") != std::string::npos;
        },
        10s))
        << w.body();
    EXPECT_EQ(w.driver.execute("return [...document.querySelectorAll('[data-view=installed] button')]"
                               ".some(b => b.textContent.startsWith('Clean up '));"),
              json(false))
        << w.body();
    w.shot("01-clean-up-keeps-what-a-running-houdini-loaded");

    // The first Houdini ended, its version goes; the second still holds smoke.
    ASSERT_EQ(remote("sessions_kill", {{"session_id", first_id}})["status"], 200);
    ASSERT_TRUE(vo::test::poll_until(
        [&] {
            return remote("quarn_remove_package", {{"package_name", "pyro-kit"}, {"package_version", "1.2.1"}}) ==
                   json({{"status", 200}, {"body", nullptr}});
        },
        30s));
    EXPECT_FALSE(fs::exists(store_dir() / "pyro-kit@1.2.1"));
    EXPECT_NE(remote("quarn_remove_package", {{"package_name", "smoke"}, {"package_version", "1.0.0"}})["status"], 200);
}

}  // namespace
