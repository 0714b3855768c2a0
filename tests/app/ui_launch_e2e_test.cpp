// Creating and launching a project from the main window as a user does: the
// real application with its embedded web UI, signed in against the loopback
// web service, a fake Houdini on the Houdini search path. The user creates a
// project in the Projects view, sees it listed, launches it, watches the
// progress, finds the session in Sessions and kills it there, which the card
// does not take for a failed launch. A picture of each view is saved under the
// test's output folder for a reviewer.

#include "support/app_calls.hpp"
#include "support/app_window.hpp"
#include "support/desktop_session.hpp"
#include "support/fake_houdini_tree.hpp"
#include "support/fake_web_service.hpp"
#include "support/files.hpp"
#include "support/signed_in.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

using vo::test::embeds_web_ui;

TEST(UiLaunchE2E, CreateAProjectInTheProjectsViewLaunchItAndSeeTheSession) {
    if (!embeds_web_ui()) GTEST_SKIP() << "ui/dist is not built; the application embeds the test pages";
    vo::test::TempHome home;
    home.set_env("VO_HOST_PLATFORM", "macos");  // the macOS layer, through its stand-ins
    vo::test::FakeWebService web;
    // A slow activity report holds the launch up long enough to see its progress.
    web.enqueue("POST", "/v1/activity/launch", vo::test::Reply::json(200, "{}").after(3s));
    ASSERT_TRUE(vo::test::sign_in(web, {"u1", "ada@example.com", "ada", std::nullopt}));

    // A fake Houdini that checks in on the session socket and stays up a while,
    // so the session is there to be seen.
    vo::test::FakeHoudiniTree tree(home.root() / "apps");
    tree.add_checking_in_houdini_fx("20.5.332");

    vo::test::AppWindow w(home, "ui_launch_e2e", {"FAKE_HOUDINI_LINGER_MS=20000"});
    auto& driver = w.driver;

    ASSERT_TRUE(w.shows("[data-testid=user-name]", "ada", 30s)) << w.body();
    ASSERT_TRUE(
        vo::test::ipc_call(driver, "set_houdini_search_paths", {{"paths", {tree.root().string()}}}).contains("ok"));
    // The Installed view, refreshed, finds the fake build on the search path.
    ASSERT_TRUE(driver.click("#tab-installed"));
    // The button may be covered for a moment (a notice sliding in, the view
    // settling): a user clicks again.
    ASSERT_TRUE(vo::test::poll_until([&] { return driver.click("[aria-label^='Refresh all data']"); }, 20s))
        << w.body();
    ASSERT_TRUE(w.shows("[data-view=installed]", "20.5.332")) << w.body();
    w.shot("01-installed");

    ASSERT_TRUE(driver.click("#tab-projects"));
    ASSERT_TRUE(w.shows("[data-view=projects] button", "New project")) << w.body();
    w.shot("02-projects-empty");
    ASSERT_TRUE(driver.execute("const b = [...document.querySelectorAll('[data-view=projects] button')]"
                               ".find(e => e.textContent.includes('New project')); b.click(); return true;") ==
                json(true));
    ASSERT_TRUE(driver.wait_until("return !!document.querySelector('#project-name');", 10s));
    ASSERT_TRUE(driver.type("#project-name", "Shot"));
    ASSERT_TRUE(driver.type("#project-houdini", "20.5.332"));
    w.shot("03-new-project");
    ASSERT_TRUE(driver.click("[role=dialog] button[type=submit]"));

    // Listed, with its Houdini build found, so the card offers a launch.
    ASSERT_TRUE(driver.wait_until("return !!document.querySelector(\"[aria-label='Launch Shot']\");", 20s)) << w.body();
    const auto projects = vo::test::ipc_call(driver, "get_projects", json::object());
    ASSERT_EQ(projects["ok"].size(), 1u) << projects;
    EXPECT_EQ(projects["ok"][0]["name"], "Shot");
    w.shot("04-project-listed");

    // The launch shows its phases while it runs, then the result. The slow
    // activity report holds it at "Starting Houdini..."; the earlier phases
    // pass in milliseconds, too quickly for a polling check.
    ASSERT_TRUE(driver.click("[aria-label='Launch Shot']"));
    EXPECT_TRUE(driver.wait_until("return !!document.querySelector(\"[aria-label='Launch phases']\");", 20s))
        << w.body();
    EXPECT_TRUE(w.shows("[data-view=projects]", "Starting Houdini...")) << w.body();
    w.shot("05-launch-progress");
    ASSERT_TRUE(w.shows("body", "Shot launched", 30s)) << w.body();
    w.shot("06-launched");
    EXPECT_EQ(web.count("POST", "/v1/activity/launch"), 1u);

    ASSERT_TRUE(driver.click("#tab-sessions"));
    ASSERT_TRUE(driver.wait_until("return !!document.querySelector('[data-view=sessions] [data-session-id]');", 20s))
        << w.body();
    EXPECT_TRUE(w.shows("[data-view=sessions] [data-session-id]", "Shot")) << w.body();
    w.shot("07-sessions");

    // Killed by the user seconds after its start: it ends quietly, not as a
    // Houdini that did not start.
    ASSERT_TRUE(driver.click("[data-view=sessions] [aria-label='More actions for Shot']")) << w.body();
    ASSERT_TRUE(w.present("[role=menu] [role=menuitem]:last-child")) << w.body();
    ASSERT_TRUE(driver.click("[role=menu] [role=menuitem]:last-child"));
    ASSERT_TRUE(w.shows("[role=alertdialog]", "Kill Shot?")) << w.body();
    ASSERT_TRUE(w.click_button("[role=alertdialog]", "Kill"));
    ASSERT_TRUE(w.gone("[data-view=sessions] [data-session-id]", 20s)) << w.body();
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(driver.click("#tab-projects"));
    ASSERT_TRUE(w.present("article[aria-label='Shot']")) << w.body();
    EXPECT_FALSE(
        w.present("article[aria-label='Shot'] [data-outcome=error], article[aria-label='Shot'] "
                  "[data-outcome=warning]",
                  1s))
        << w.body();
    EXPECT_EQ(w.body().find("did not start"), std::string::npos) << w.body();
    w.shot("08-killed-by-the-user");
}

}  // namespace
