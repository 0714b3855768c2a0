// Teams through the real application: a team project created over IPC is
// cached, the full sync reports what changed, a draft is kept, and the
// background sync tells the page about a version bump on the service.

#include "support/desktop_session.hpp"
#include "support/fake_teams.hpp"
#include "support/fake_web_service.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

TEST(TeamsE2E, CreatesSyncsDraftsAndFollowsTheServiceInTheBackground) {
    vo::test::TempHome home;
    vo::test::FakeWebService fake;
    vo::test::FakeTeams teams(fake);
    fake.add_session("a0", "r0");
    teams.add_team("acme", "fx", "FX");
    const auto listed = teams.add_project("acme", "fx", {{"name", "Listed"}, {"houdiniVersion", "20.5.332"}});

    vo::test::Xvfb x;
    vo::test::WebDriver driver(VO_APP_EXE, {"--automation"}, vo::test::app_env(home, x));
    ASSERT_TRUE(vo::test::page_rendered(driver));
    // The session is stored once the window has found nobody signed in, so the
    // main window stays on its sign-in card and leaves the commands to this test.
    ASSERT_TRUE(driver.wait_until("return !document.body.innerText.includes('Initializing');", 20s));
    home.write(".vostrelle/credentials.json",
               R"({"accessToken":"a0","refreshToken":"r0","expiresAt":100,"tokenType":"Bearer",)"
               R"("user":{"id":"u1","email":"ada@example.com","username":null,"avatarUrl":null}})");
    driver.execute(
        "window.__seen = [];"
        "const previous = window.__VO_DISPATCH_EVENT__;"
        "window.__VO_DISPATCH_EVENT__ = (name, payload) => {"
        "  if (previous) previous(name, payload);"
        "  if (name === 'shared-project-updated-event') window.__seen.push(payload);"
        "};"
        "return null;");
    auto invoke = [&](const std::string& cmd, const json& args) {
        auto text = driver.execute_async(
            "const done = arguments[arguments.length - 1];"
            "window.webkit.messageHandlers.vo_ipc.postMessage({kind: 'invoke', cmd: arguments[0], args: arguments[1]})"
            "  .then(done, e => done(JSON.stringify({bridgeError: String(e)})));",
            json::array({cmd, args}));
        return json::parse(text.get<std::string>());
    };

    auto created = invoke("team_create_project", {{"orgSlug", "acme"},
                                                  {"teamSlug", "fx"},
                                                  {"teamName", "FX"},
                                                  {"request", {{"name", "Shot"}, {"houdiniVersion", "21.0.440"}}}});
    ASSERT_TRUE(created.contains("ok")) << created;
    EXPECT_EQ(created["ok"]["teamSlug"], "fx");
    EXPECT_EQ(created["ok"]["teamName"], "FX");
    const std::string shot = created["ok"]["id"];

    auto synced = invoke("sync_shared_projects", {{"orgSlug", "acme"}});
    ASSERT_TRUE(synced.contains("ok")) << synced;
    EXPECT_EQ(synced["ok"]["projects"].size(), 2u);
    // The created project was mirrored already: only the other one is new to the cache.
    EXPECT_EQ(synced["ok"]["updatedIds"], json::array({listed}));

    auto saved = invoke("team_project_draft_save",
                        {{"projectId", shot}, {"orgSlug", "acme"}, {"teamSlug", "fx"}, {"data", {{"name", "Draft"}}}});
    ASSERT_TRUE(saved.contains("ok")) << saved;
    auto drafts = invoke("team_project_draft_list", json::object());
    ASSERT_EQ(drafts["ok"].size(), 1u) << drafts;
    EXPECT_EQ(drafts["ok"][0]["data"], json({{"name", "Draft"}}));

    ASSERT_EQ(invoke("start_background_sync", {{"orgSlug", "acme"}, {"intervalSeconds", 1}}), json({{"ok", nullptr}}));
    teams.update_project(listed, {{"name", "Listed v2"}});
    ASSERT_TRUE(driver.wait_until("return window.__seen.length >= 1;", 20s));
    EXPECT_EQ(driver.execute("return window.__seen;"),
              json::array({{{"projectIds", json::array({listed})}, {"orgSlug", "acme"}}}));
    EXPECT_EQ(invoke("stop_background_sync", json::object()), json({{"ok", nullptr}}));

    auto unknown = invoke("team_list", json::object());
    ASSERT_TRUE(unknown.contains("err")) << unknown;
}

}  // namespace
