// The main window keeping its word, through the real application and its
// embedded web UI, signed in against the loopback web service: a project
// pulled from the account says it was never launched here, a project created
// in the window reaches the account's push route, and Clean up offers only the
// store's package that no project uses. A picture of each step is
// saved under the test's output folder for a reviewer.

#include "support/app_calls.hpp"
#include "support/app_window.hpp"
#include "support/desktop_session.hpp"
#include "support/fake_projects.hpp"
#include "support/fake_web_service.hpp"
#include "support/files.hpp"
#include "support/signed_in.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

using vo::test::AppWindow;
using vo::test::embeds_web_ui;
using vo::test::poll_until;

TEST(UiTrustE2E, APulledProjectWasNeverLaunchedHereAndACreatedOneReachesTheAccount) {
    if (!embeds_web_ui()) GTEST_SKIP() << "ui/dist is not built; the application embeds the test pages";
    vo::test::TempHome home;
    vo::test::FakeWebService web;
    vo::test::FakeProjects account(web);
    account.add({{"id", "srv-bravo"},
                 {"name", "Bravo"},
                 {"houdiniVersion", "20.5.332"},
                 {"packageIds", json::array()},
                 {"updatedAt", "2026-12-01T10:00:00Z"}});
    ASSERT_TRUE(vo::test::sign_in(web, {"u1", "ada@example.com", "ada", std::nullopt}));

    vo::test::AppWindow w(home, "ui_trust_e2e");
    ASSERT_TRUE(w.shows("[data-testid=user-name]", "ada")) << w.body();
    // The start-up pull brings Bravo down, the service naming no creation time: the row
    // starts with its last use at its creation, which the card reads as never launched here.
    ASSERT_TRUE(w.shows("article[aria-label='Bravo'] [data-testid=project-when]", "Never launched here")) << w.body();
    const auto pulled = vo::test::ipc_call(w.driver, "get_projects", json::object());
    ASSERT_EQ(pulled["ok"].size(), 1u) << pulled;
    EXPECT_EQ(pulled["ok"][0]["lastUsed"], pulled["ok"][0]["createdAt"]) << pulled;
    w.shot("01-pulled-never-launched");

    ASSERT_TRUE(w.click_button("[data-view=projects]", "New")) << w.body();
    ASSERT_TRUE(w.driver.wait_until("return !!document.querySelector('#project-name');", AppWindow::kPatience));
    ASSERT_TRUE(w.driver.type("#project-name", "Harbour"));
    ASSERT_TRUE(w.driver.type("#project-houdini", "20.5.332"));
    ASSERT_TRUE(w.driver.click("[role=dialog] button[type=submit]"));
    ASSERT_TRUE(w.shows("[data-view=projects] article", "Harbour")) << w.body();

    // Nothing else asks for it: the window sends the new project up by itself.
    EXPECT_TRUE(poll_until(
        [&] {
            for (const auto& p : account.projects())
                if (p.value("name", "") == "Harbour") return true;
            return false;
        },
        AppWindow::kPatience))
        << "PUT /v1/user/projects seen " << web.count("PUT", "/v1/user/projects") << " times";
    // The account has it once the service has taken the push; the row says
    // synced once the application has read the service's answer, later.
    json after;
    EXPECT_TRUE(poll_until(
        [&] {
            after = vo::test::ipc_call(w.driver, "get_projects", json::object());
            for (const auto& p : after["ok"])
                if (p["name"] == "Harbour") return p["syncStatus"] == "synced" && p["remoteId"].is_string();
            return false;
        },
        AppWindow::kPatience))
        << after;
    w.shot("02-created-and-pushed");
}

TEST(UiTrustE2E, CleanUpOffersOnlyTheStoredPackageNoProjectUses) {
    if (!embeds_web_ui()) GTEST_SKIP() << "ui/dist is not built; the application embeds the test pages";
    vo::test::TempHome home;
    vo::test::FakeWebService web;
    ASSERT_TRUE(vo::test::sign_in(web, {"u1", "ada@example.com", "ada", std::nullopt}));
    // The store keeps packages by slug and version; only wave-tools is asked for.
    const auto store = home.home() / ".quarn" / "packages";
    vo::test::write_file(store / "wave-tools@1.2.3" / "quarn.toml",
                         "[package]\npath = \"acme/wave-tools\"\nname = \"Wave Tools\"\nversion = \"1.2.3\"\n");
    vo::test::write_file(store / "old-lib@0.3.0" / "quarn.toml",
                         "[package]\npath = \"acme/old-lib\"\nname = \"Old Lib\"\nversion = \"0.3.0\"\n");

    vo::test::AppWindow w(home, "ui_trust_e2e");
    ASSERT_TRUE(w.shows("[data-testid=user-name]", "ada")) << w.body();
    auto created = vo::test::remote_call(
        w.driver, "create_project",
        {{"request", {{"name", "Bravo"}, {"houdiniVersion", "20.5"}, {"packageIds", {"acme/wave-tools@1.2.3"}}}}});
    ASSERT_EQ(created["status"], 200) << created;

    ASSERT_TRUE(w.driver.click("#tab-installed"));
    // The refresh button is a spinner while the window refreshes or syncs on
    // its own (the new project starts both): refresh until the list has it.
    ASSERT_TRUE(
        w.refresh_until("return [...document.querySelectorAll('[data-view=installed]')]"
                        ".some(e => e.textContent.includes('used by 1 project'));"))
        << w.body();
    ASSERT_TRUE(w.click_button("[data-view=installed]", "Clean up 1")) << w.body();
    ASSERT_TRUE(w.driver.wait_until("return !!document.querySelector('[role=alertdialog]');", AppWindow::kPatience));
    EXPECT_EQ(
        w.driver.execute("return [...document.querySelectorAll('[role=alertdialog] li')].map(e => e.textContent);"),
        json({"old-lib@0.3.0"}));
    w.shot("03-clean-up-confirm");
    ASSERT_TRUE(w.click_button("[role=alertdialog]", "Remove"));
    EXPECT_TRUE(poll_until([&] { return !fs::exists(store / "old-lib@0.3.0"); }, AppWindow::kPatience));
    EXPECT_TRUE(fs::exists(store / "wave-tools@1.2.3" / "quarn.toml"));
    w.shot("04-cleaned-up");
}

}  // namespace
