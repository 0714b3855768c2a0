// The window's flows as a user goes through them: the real application with
// its embedded web UI, signed in against the loopback web service and its
// stand-ins. A team project is created, edited as a draft and published; a
// Houdini build a project needs is installed from Installed through the
// SideFX stand-ins; a project script is run and cancelled from Configure; a
// package is scaffolded from a folder, packed and published with its upload's
// progress. A picture of each step is saved under the test's output folder.

#include "support/app_calls.hpp"
#include "support/app_window.hpp"
#include "support/desktop_session.hpp"
#include "support/fake_creator.hpp"
#include "support/fake_houdini_tree.hpp"
#include "support/fake_object_store.hpp"
#include "support/fake_sidefx.hpp"
#include "support/fake_teams.hpp"
#include "support/fake_web_service.hpp"
#include "support/files.hpp"
#include "support/signed_in.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

using vo::test::AppWindow;
using vo::test::embeds_web_ui;
using vo::test::poll_until;

class UiFlowsE2E : public ::testing::Test {
protected:
    void SetUp() override {
        if (!embeds_web_ui()) GTEST_SKIP() << "ui/dist is not built; the application embeds the test pages";
        web_.emplace();
        ASSERT_TRUE(vo::test::sign_in(*web_, {"u1", "ada@example.com", "ada", std::nullopt}));
        // A creator, so the window offers publishing.
        web_->route_json("GET", "/v1/user/profile", 200,
                         R"({"id":"u1","email":"ada@example.com","username":"ada","avatarUrl":null,"isCreator":true})");
    }

    void start(const std::string& shots, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> env = {"GTK_USE_PORTAL=0", "GSETTINGS_BACKEND=memory"};
        env.insert(env.end(), extra.begin(), extra.end());
        w_.emplace(home_, shots, env);
        ASSERT_TRUE(w_->shows("[data-testid=user-name]", "ada")) << body();
    }

    // Clicks the first element under `css` whose text is `text` (a button or a menu item).
    bool click_text(const std::string& css, const std::string& text) {
        if (!w_->shows(css, text)) return false;
        return w_->driver.execute(
                   "const e = [...document.querySelectorAll(arguments[0])]"
                   ".find(e => e.textContent.trim() === arguments[1]);"
                   "if (!e) return false; e.click(); return true;",
                   json::array({css, text})) == json(true);
    }
    // Opens the menu behind `trigger` with the pointer, as a user does, and picks `item`.
    bool menu(const std::string& trigger, const std::string& item) {
        return w_->present(trigger) && w_->driver.click(trigger) && click_text("[role=menuitem]", item);
    }
    std::string body() { return w_ ? w_->body() : ""; }
    json ipc(const std::string& cmd, const json& args = json::object()) {
        return vo::test::ipc_call(w_->driver, cmd, args);
    }
    // Reloads every list, as the header's refresh button does. The button is a
    // spinner while the window refreshes or syncs on its own: clicked once it
    // is back.
    void refresh() {
        ASSERT_TRUE(
            poll_until([&] { return w_->driver.click("[aria-label^='Refresh all data']"); }, AppWindow::kPatience));
    }

    vo::test::TempHome home_;
    std::optional<vo::test::FakeWebService> web_;
    std::optional<vo::test::AppWindow> w_;
};

TEST_F(UiFlowsE2E, ATeamProjectIsCreatedEditedAsADraftAndPublished) {
    web_->route_json("GET", "/v1/organizations", 200,
                     R"({"organizations":[{"name":"Acme Studios","slug":"acme","isPersonal":false,"role":"owner"}]})");
    vo::test::FakeTeams teams(*web_);
    teams.add_team("acme", "fx", "FX");
    start("ui_flows_e2e/team_project");

    ASSERT_TRUE(menu("[aria-label^='Switch organization scope']", "Acme Studios")) << body();
    ASSERT_TRUE(w_->shows("[aria-label^='Switch organization scope']", "Acme Studios"));
    ASSERT_TRUE(w_->driver.click("#tab-projects"));
    ASSERT_TRUE(click_text("[data-view=projects] button", "New")) << body();
    ASSERT_TRUE(w_->shows("#team-project-team option", "FX")) << body();
    ASSERT_TRUE(w_->driver.type("#project-name", "Pier"));
    ASSERT_TRUE(w_->driver.type("#project-houdini", "20.5.410"));
    w_->shot("01-new-team-project");
    ASSERT_TRUE(w_->driver.click("[role=dialog] button[type=submit]"));
    ASSERT_TRUE(w_->present("article[aria-label='Pier']")) << body();
    EXPECT_EQ(web_->count("POST", "/v1/organizations/{}/teams/{}/projects"), 1u);
    const auto id =
        w_->driver.execute("return document.querySelector(\"article[aria-label='Pier']\").dataset.projectId;")
            .get<std::string>();
    ASSERT_EQ(teams.project(id).value("name", ""), "Pier");
    w_->shot("02-created");

    // Editing keeps the change as a draft: the card says so, the team's copy is unchanged.
    ASSERT_TRUE(menu("[aria-label='More actions for Pier']", "Edit")) << body();
    ASSERT_TRUE(w_->present("#project-description"));
    ASSERT_TRUE(w_->driver.type("#project-description", "Night version"));
    w_->shot("03-edit-draft");
    ASSERT_TRUE(w_->driver.click("[role=dialog] button[type=submit]"));
    ASSERT_TRUE(w_->shows("article[aria-label='Pier']", "Draft")) << body();
    ASSERT_TRUE(w_->shows("article[aria-label='Pier']", "Night version"));
    auto drafts = ipc("team_project_draft_list");
    ASSERT_EQ(drafts["ok"].size(), 1u) << drafts;
    EXPECT_EQ(drafts["ok"][0]["data"]["description"], "Night version");
    EXPECT_FALSE(teams.project(id).contains("description") && teams.project(id)["description"] == "Night version");
    w_->shot("04-draft");

    // Publishing sends the draft to the team and drops it.
    ASSERT_TRUE(menu("[aria-label='More actions for Pier']", "Publish draft")) << body();
    ASSERT_TRUE(
        w_->driver.wait_until("const c = document.querySelector(\"article[aria-label='Pier']\");"
                              "return !!c && ![...c.querySelectorAll('span')].some(s => s.textContent === 'Draft');",
                              AppWindow::kPatience))
        << body();
    EXPECT_TRUE(
        poll_until([&] { return teams.project(id).value("description", "") == "Night version"; }, AppWindow::kPatience))
        << teams.project(id);
    EXPECT_EQ(ipc("team_project_draft_list"), json({{"ok", json::array()}}));
    w_->shot("05-published");
}

TEST_F(UiFlowsE2E, AMissingHoudiniBuildIsInstalledFromInstalledThroughTheStandIns) {
    home_.set_env("VO_HOST_PLATFORM", "macos");  // the macOS layer, through its stand-ins
    vo::test::FakeSideFx sidefx(*web_);
    sidefx.set_builds(R"({"versions":{"21.0":{"pythonVersion":"3.11","builds":[)"
                      R"({"build":"440","date":"2026-09-10","release":"gold","status":"production"},)"
                      R"({"build":"512","date":"2026-12-01","release":"devel","status":"daily"}]}},)"
                      R"("platform":"macosx","cachedAt":"2026-12-01T00:00:00Z"})");
    // The build the Launcher "installs": made aside, moved onto the search path by the stand-in.
    vo::test::FakeHoudiniTree staged(home_.root() / "staging");
    staged.add_version("Houdini21.0.440", "21.0.440");
    const fs::path builds = home_.root() / "builds";
    fs::create_directories(builds);
    const fs::path launcher =
        home_.root() / "Applications" / "Houdini Launcher.app" / "Contents" / "MacOS" / "houdini_installer";
    vo::test::write_file(launcher, "#!/bin/sh\nsleep 1\nmv \"" + (staged.root() / "Houdini21.0.440").string() +
                                       "\" \"" + builds.string() + "/\"\n");
    fs::permissions(launcher, fs::perms::owner_all);
    start("ui_flows_e2e/install_houdini", {"VO_PLATFORM_ROOT=" + home_.root().string()});

    ASSERT_EQ(ipc("set_houdini_search_paths", {{"paths", {builds.string()}}}), json({{"ok", {builds.string()}}}));
    auto created = vo::test::remote_call(w_->driver, "create_project",
                                         {{"request", {{"name", "Shot"}, {"houdiniVersion", "21.0.440"}}}});
    ASSERT_EQ(created["status"], 200) << created;
    ASSERT_TRUE(w_->driver.click("#tab-installed"));
    refresh();
    ASSERT_TRUE(w_->present("[aria-label='Install Houdini 21.0.440']")) << body();
    w_->shot("01-missing");
    ASSERT_TRUE(w_->driver.click("[aria-label='Install Houdini 21.0.440']"));
    ASSERT_TRUE(w_->present("[role=radio][aria-checked=true]")) << body();
    EXPECT_TRUE(w_->shows("[role=radio][aria-checked=true]", "21.0.440"));
    // The project's version, production builds only (the service's default, so not spelled out).
    EXPECT_EQ(web_->requests("GET", "/v1/houdini/builds").back().query, "platform=macosx&version=21.0");
    ASSERT_TRUE(w_->driver.execute("const box = [...document.querySelectorAll('[data-testid=install-houdini] label')]"
                                   ".find(l => l.textContent.includes('licence')).querySelector('input');"
                                   "if (!box.checked) box.click(); return box.checked;") == json(true));
    w_->shot("02-builds");
    ASSERT_TRUE(click_text("[data-testid=install-houdini] button", "Install 21.0.440"));
    ASSERT_TRUE(w_->shows("[data-testid=install-houdini] button", "Installing…")) << body();
    w_->shot("03-installing");
    ASSERT_TRUE(w_->gone("[data-testid=install-houdini]")) << body();
    ASSERT_TRUE(w_->gone("[aria-label='Install Houdini 21.0.440']")) << body();
    ASSERT_TRUE(w_->shows("[aria-label='Houdini installations']", "Houdini 21.0.440")) << body();
    auto installed = ipc("discover_houdini_installations");
    ASSERT_EQ(installed["ok"].size(), 1u) << installed;
    EXPECT_EQ(installed["ok"][0]["version"], "21.0.440");
    w_->shot("04-installed");
}

TEST_F(UiFlowsE2E, AProjectScriptIsRunAndCancelledFromConfigure) {
    start("ui_flows_e2e/project_script");
    auto created = vo::test::remote_call(w_->driver, "create_project",
                                         {{"request", {{"name", "Shot"}, {"houdiniVersion", "20.5.332"}}}});
    ASSERT_EQ(created["status"], 200) << created;
    const auto id = created["body"]["id"].get<std::string>();
    // The project as a preparation leaves it: one installed dependency whose manifest offers two scripts.
    const fs::path started = home_.root() / "bake-started";
    home_.write(".vostrelle/projects/" + id + "/.quarn/packages/acme.tools.json", "{}");
    home_.write(".quarn/packages/tools@1.0.0/quarn.toml",
                "[package]\npath = \"acme/tools\"\nname = \"Tools\"\nversion = \"1.0.0\"\n"
                "[scripts]\n"
                "bake = { cmd = \"touch '" +
                    started.string() +
                    "' && sleep 120\", label = \"Bake caches\", description = \"Bakes the caches\" }\n"
                    "hello = { cmd = \"true\", label = \"Say hello\" }\n");
    refresh();
    ASSERT_TRUE(menu("[aria-label='More actions for Shot']", "Configure…")) << body();
    ASSERT_TRUE(w_->present("[aria-label='Run Bake caches']")) << body();
    w_->shot("01-configure");

    ASSERT_TRUE(w_->driver.click("[aria-label='Run Bake caches']"));
    ASSERT_TRUE(w_->present("[aria-label='Cancel Bake caches']")) << body();
    ASSERT_TRUE(poll_until([&] { return fs::exists(started); }, AppWindow::kPatience)) << "the script did not start";
    w_->shot("02-running");
    ASSERT_TRUE(w_->driver.click("[aria-label='Cancel Bake caches']"));
    ASSERT_TRUE(w_->shows("[data-script=bake]", "Cancelled")) << body();
    ASSERT_TRUE(w_->present("[aria-label='Run Bake caches']"));
    w_->shot("03-cancelled");

    ASSERT_TRUE(w_->driver.click("[aria-label='Run Say hello']"));
    ASSERT_TRUE(w_->shows("[data-script=hello]", "Finished")) << body();
    w_->shot("04-finished");
}

TEST_F(UiFlowsE2E, APackageIsScaffoldedPackedAndPublishedWithItsProgress) {
    vo::test::FakeObjectStore store;
    vo::test::FakeCreator creator(*web_, store);
    creator.add_storage("", {{"id", "s3-main"}, {"type", "S3"}, {"name", "Main"}, {"bucket", "vo-releases"}});
    // Alone in its parent: the folder chooser's completion has nothing else to offer.
    const fs::path folder = home_.root() / "work" / "wave-tools";
    fs::create_directories(folder);
    start("ui_flows_e2e/publish");
    vo::test::record_events(w_->driver, "__upload", "upload-progress-event");

    ASSERT_TRUE(w_->driver.click("#tab-packages"));
    ASSERT_TRUE(click_text("[data-view=packages] button", "New package")) << body();
    ASSERT_TRUE(click_text("[data-testid=new-package] button", "Choose folder…"));
    ASSERT_TRUE(vo::test::choose_in_chooser(w_->x.display(), "Choose the package's folder", folder.string() + "/"));
    ASSERT_TRUE(w_->present("#package-packagePath")) << body();
    EXPECT_EQ(w_->driver.execute("return document.querySelector('#package-packagePath').value;"), "ada/wave-tools");
    ASSERT_TRUE(w_->driver.type("#package-description", "Ocean helpers"));
    w_->shot("01-new-package");
    ASSERT_TRUE(click_text("[data-testid=new-package] button", "Create package"));
    ASSERT_TRUE(w_->shows("[data-testid=new-package]", "is ready in")) << body();
    EXPECT_TRUE(fs::exists(folder / "quarn.toml"));
    // A release worth a progress bar: a few megabytes of assets that do not compress.
    std::string asset(3'500'000, '\0');
    std::uint32_t state = 12345;
    for (auto& c : asset) {
        state = state * 1'664'525u + 1'013'904'223u;
        c = static_cast<char>(state >> 24);
    }
    vo::test::write_file(folder / "otls" / "wave.hda", asset);
    w_->shot("02-scaffolded");

    ASSERT_TRUE(click_text("[data-testid=new-package] button", "Publish…"));
    ASSERT_TRUE(w_->shows("[data-testid=publish]", "ada/wave-tools")) << body();
    ASSERT_TRUE(click_text("[data-testid=publish] button", "Pack"));
    ASSERT_TRUE(w_->shows("[data-testid=publish] dl", "SHA-256")) << body();
    ASSERT_TRUE(w_->present("#publish-storage")) << body();
    w_->shot("03-packed");
    ASSERT_TRUE(click_text("[data-testid=publish] button", "Publish"));
    ASSERT_TRUE(w_->shows("[data-testid=publish]", "is published.")) << body();
    w_->shot("04-published");

    // The upload reported its bytes to the page as it went, up to the whole archive.
    auto progress = vo::test::take_recorded(w_->driver, "__upload", 2);
    ASSERT_GE(progress.size(), 2u) << progress;
    EXPECT_EQ(progress[0]["sentBytes"], 1'048'576);
    EXPECT_EQ(progress.back()["sentBytes"], progress.back()["totalBytes"]);
    ASSERT_EQ(store.puts().size(), 1u);
    EXPECT_EQ(store.puts()[0].body_size, progress.back()["totalBytes"].get<std::size_t>());
    auto versions = creator.versions("ada/wave-tools");
    ASSERT_EQ(versions.size(), 1u);
    EXPECT_EQ(versions[0]["versionNumber"], "0.1.0");
}

}  // namespace
