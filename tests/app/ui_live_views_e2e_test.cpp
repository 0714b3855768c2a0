// The main window keeping up with what happened, through the real application
// and its embedded web UI under WebKitWebDriver: Installed after a preparation
// that installed the Houdini build and then failed on a package, projects the
// assistant creates, renames and deletes through the remote API, minimize to
// tray turned off and the application started again, and a start
// while the web service cannot be reached, which keeps the stored sign-in
// until the service answers, and drops it only when the service refuses it.
// A picture of each step is saved under the test's output folder.

#include "support/app_calls.hpp"
#include "support/app_window.hpp"
#include "support/desktop_session.hpp"
#include "support/fake_registry.hpp"
#include "support/fake_sidefx.hpp"
#include "support/fake_web_service.hpp"
#include "support/files.hpp"
#include "support/installable_houdini.hpp"
#include "support/loopback_server.hpp"
#include "support/signed_in.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

using vo::test::embeds_web_ui;

class UiLiveViewsE2E : public ::testing::Test {
protected:
    void start(const std::string& shots, const std::vector<std::string>& extra) {
        std::vector<std::string> env = {"GTK_USE_PORTAL=0", "GSETTINGS_BACKEND=memory"};
        env.insert(env.end(), extra.begin(), extra.end());
        w_.emplace(home_, "ui_live_views_e2e/" + shots, env);
    }
    std::string body() { return w_ ? w_->body() : ""; }

    vo::test::TempHome home_;
    std::optional<vo::test::AppWindow> w_;
};

TEST_F(UiLiveViewsE2E, InstalledListsTheBuildAPreparationInstalledBeforeItFailedOnAPackage) {
    if (!embeds_web_ui()) GTEST_SKIP() << "ui/dist is not built; the application embeds the test pages";
    home_.set_env("VO_HOST_PLATFORM", "macos");  // the macOS layer, through its stand-ins
    vo::test::FakeWebService web;
    ASSERT_TRUE(vo::test::sign_in(web, {"u1", "ada@example.com", "ada", std::nullopt}));
    // The product's registry, which has never heard of the project's package.
    vo::test::FakeRegistry product(web, "/v1/registry", vo::test::Auth::Bearer);
    vo::test::FakeSideFx sidefx(web);
    vo::test::InstallableHoudini houdini(sidefx, home_, {.bytes = std::string(4000, 'i')});
    start("failed_preparation", houdini.env());
    ASSERT_TRUE(w_->shows("[data-testid=user-name]", "ada", 60s)) << body();
    ASSERT_TRUE(vo::test::ipc_call(w_->driver, "set_houdini_search_paths", {{"paths", {houdini.apps().string()}}})
                    .contains("ok"));
    ASSERT_FALSE(vo::test::create_project(w_->driver, "Shot", "21.0", {"acme/tools@1.0.0"}).empty());

    // Installed lists the build as missing, and the project as needing it.
    ASSERT_TRUE(w_->driver.click("#tab-installed"));
    ASSERT_TRUE(vo::test::poll_until([&] { return w_->driver.click("[aria-label^='Refresh all data']"); }, 20s));
    ASSERT_TRUE(w_->present("[aria-label='Install Houdini 21.0']")) << body();
    w_->shot("01-missing");

    // Prepared from its card: the build is downloaded and installed, then the
    // package cannot be found and the preparation fails.
    ASSERT_TRUE(w_->driver.click("#tab-projects"));
    ASSERT_TRUE(w_->present("[aria-label='Prepare Shot']")) << body();
    ASSERT_TRUE(w_->driver.click("[aria-label='Prepare Shot']"));
    ASSERT_TRUE(w_->present("article[aria-label='Shot'] [data-outcome=error]", 60s)) << body();
    EXPECT_EQ(houdini.image().installer_runs().size(), 1u);
    w_->shot("02-preparation-failed");

    // Installed shows the build that stayed, and no longer offers to install it.
    ASSERT_TRUE(w_->driver.click("#tab-installed"));
    EXPECT_TRUE(w_->shows("[aria-label='Houdini installations']", "Houdini 21.0.440")) << body();
    EXPECT_TRUE(w_->gone("[aria-label='Install Houdini 21.0']")) << body();
    w_->shot("03-installed");
}

TEST_F(UiLiveViewsE2E, ProjectsTheAssistantMakesRenamesAndDeletesShowWithoutARefresh) {
    if (!embeds_web_ui()) GTEST_SKIP() << "ui/dist is not built; the application embeds the test pages";
    vo::test::FakeWebService web;
    ASSERT_TRUE(vo::test::sign_in(web, {"u1", "ada@example.com", "ada", std::nullopt}));
    start("assistant_projects", {});
    ASSERT_TRUE(w_->shows("[data-testid=user-name]", "ada", 60s)) << body();
    ASSERT_TRUE(w_->present("[data-view=projects] [data-state=empty]", 30s)) << body();

    // No event tells the window; it reads the projects again on its own, within seconds.
    const std::string id = vo::test::create_project(w_->driver, "Harbour", "20.5");
    ASSERT_FALSE(id.empty());
    EXPECT_TRUE(w_->present("article[aria-label='Harbour']", 5s)) << body();
    w_->shot("01-created");

    auto renamed =
        vo::test::remote_call(w_->driver, "update_project", {{"request", {{"id", id}, {"name", "Harbour night"}}}});
    ASSERT_EQ(renamed["status"], 200) << renamed;
    EXPECT_TRUE(w_->present("article[aria-label='Harbour night']", 5s)) << body();

    auto deleted = vo::test::remote_call(w_->driver, "delete_project", {{"id", id}});
    ASSERT_EQ(deleted["status"], 200) << deleted;
    EXPECT_TRUE(w_->gone("article[aria-label='Harbour night']", 5s)) << body();
    w_->shot("02-deleted");
}

TEST_F(UiLiveViewsE2E, MinimizeToTrayTurnedOffStaysOffAfterTheApplicationStartsAgain) {
    if (!embeds_web_ui()) GTEST_SKIP() << "ui/dist is not built; the application embeds the test pages";
    vo::test::FakeWebService web;
    ASSERT_TRUE(vo::test::sign_in(web, {"u1", "ada@example.com", "ada", std::nullopt}));
    const auto flag = [&] { return vo::test::ipc_call(w_->driver, "get_minimize_to_tray", json::object()); };
    const std::string tray_switch =
        "const l = [...document.querySelectorAll('[role=dialog] label')].find(e => e.textContent === 'Minimize to "
        "tray'); const s = l && document.getElementById(l.htmlFor);";
    const auto open_settings = [&] {
        return w_->driver.click("[aria-label^='User menu']") && w_->shows("[role=menuitem]", "Settings") &&
               w_->driver.click("[role=menuitem]") && w_->shows("[role=dialog]", "Minimize to tray");
    };

    start("minimize_to_tray", {});
    ASSERT_TRUE(w_->shows("[data-testid=user-name]", "ada", 60s)) << body();
    ASSERT_TRUE(open_settings()) << body();
    ASSERT_EQ(w_->driver.execute(tray_switch + " if (!s) return false; s.click(); return true;"), json(true));
    ASSERT_TRUE(vo::test::poll_until([&] { return flag() == json{{"ok", false}}; }, 10s)) << flag();
    // The window's local storage reaches its disk in the background.
    std::this_thread::sleep_for(2s);
    w_.reset();

    // The backend's flag starts set again; the window sets it back to the user's choice.
    start("minimize_to_tray_again", {});
    ASSERT_TRUE(w_->shows("[data-testid=user-name]", "ada", 60s)) << body();
    EXPECT_TRUE(vo::test::poll_until([&] { return flag() == json{{"ok", false}}; }, 10s)) << flag();
    ASSERT_TRUE(open_settings()) << body();
    EXPECT_EQ(w_->driver.execute(tray_switch + " return s ? s.getAttribute('aria-checked') : null;"), json("false"));
    w_->shot("01-still-off");
}

TEST_F(UiLiveViewsE2E, AStartWithoutTheServiceKeepsTheSignInUntilTheServiceRefusesIt) {
    if (!embeds_web_ui()) GTEST_SKIP() << "ui/dist is not built; the application embeds the test pages";
    // Signed in earlier; nothing answers at the service's address now.
    vo::test::RefusingLoopbackPort refusing;
    const int port = refusing.port();
    ASSERT_TRUE(vo::test::store_credentials({"u1", "ada@example.com", "ada", std::nullopt}));
    const fs::path file = home_.vostrelle() / "credentials.json";
    const std::string stored = vo::test::read_file(file);
    start("offline_start",
          {"VO_API_BASE_URL=http://127.0.0.1:" + std::to_string(port), "NO_PROXY=127.0.0.1", "no_proxy=127.0.0.1"});

    // The window opens signed in as stored and says the service could not be asked.
    ASSERT_TRUE(w_->shows("[data-testid=offline-banner]", "You stay signed in", 60s)) << body();
    EXPECT_TRUE(w_->shows("[data-testid=user-name]", "ada")) << body();
    w_->shot("01-offline-start");
    // The window's own start-up work has run into the missing service by now:
    // the stored sign-in is still there, as it was.
    std::this_thread::sleep_for(3s);
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(vo::test::read_file(file), stored);

    // The service comes up where the application looks for it; Try again asks it.
    vo::test::FakeWebService web(refusing.release());
    web.add_session("a0", "r0");
    ASSERT_TRUE(w_->driver.click("[data-testid=offline-banner] button"));
    ASSERT_TRUE(w_->gone("[data-testid=offline-banner]", 30s)) << body();
    EXPECT_GE(web.count("GET", "/v1/user/profile"), 1u);
    EXPECT_NE(vo::test::read_file(file).find(R"("refreshToken":"refresh-1")"), std::string::npos)
        << vo::test::read_file(file);
    w_->shot("02-confirmed");

    // The service turns the session down: the next start drops it and asks to sign in.
    web.route(
        "POST", "/v1/auth/refresh",
        [](const vo::test::RecordedRequest&) { return vo::test::Reply::json(401, R"({"error":"invalid_grant"})"); },
        vo::test::Auth::None);
    w_->driver.execute("location.reload(); return null;");
    ASSERT_TRUE(w_->shows("button", "Sign in with Vostrelle", 60s)) << body();
    EXPECT_TRUE(vo::test::poll_until([&] { return !fs::exists(file); }, 10s));
    w_->shot("03-refused");
}

}  // namespace
