// The main window keeping up with what happened, through the real application
// and its embedded web UI under WebKitWebDriver: Installed after a preparation
// that installed the Houdini build and then failed on a package, and a start
// while the web service cannot be reached, which keeps the stored sign-in
// until the service answers, and drops it only when the service refuses it.
// A picture of each step is saved under the test's output folder.

#include "api/credentials.hpp"
#include "support/app_calls.hpp"
#include "support/desktop_session.hpp"
#include "support/fake_disk_image.hpp"
#include "support/fake_houdini_tree.hpp"
#include "support/fake_registry.hpp"
#include "support/fake_sidefx.hpp"
#include "support/fake_web_service.hpp"
#include "support/files.hpp"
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
        shots_ = fs::path(VO_BINARY_DIR) / "test-output" / "ui_live_views_e2e" / shots;
        fs::create_directories(shots_);
        x_.emplace();
        std::vector<std::string> env = {"GTK_USE_PORTAL=0", "GSETTINGS_BACKEND=memory"};
        env.insert(env.end(), extra.begin(), extra.end());
        driver_.emplace(VO_APP_EXE, std::vector<std::string>{"--automation"}, vo::test::app_env(home_, *x_, env));
    }
    bool wait_for_text(const std::string& css, const std::string& text, std::chrono::milliseconds limit = 20s) {
        return driver_->wait_until("return [...document.querySelectorAll(" + json(css).dump() +
                                       ")].some(e => e.textContent.includes(" + json(text).dump() + "));",
                                   limit);
    }
    bool present(const std::string& css, std::chrono::milliseconds limit = 20s) {
        return driver_->wait_until("return !!document.querySelector(" + json(css).dump() + ");", limit);
    }
    bool gone(const std::string& css, std::chrono::milliseconds limit = 20s) {
        return driver_->wait_until("return !document.querySelector(" + json(css).dump() + ");", limit);
    }
    void shot(const std::string& name) {
        std::this_thread::sleep_for(300ms);  // let transitions settle
        EXPECT_TRUE(driver_->screenshot(shots_ / (name + ".png"))) << name;
    }
    std::string body() { return driver_ ? driver_->execute("return document.body.innerText;").dump() : ""; }

    vo::test::TempHome home_;
    std::optional<vo::test::Xvfb> x_;
    std::optional<vo::test::WebDriver> driver_;
    fs::path shots_;
};

TEST_F(UiLiveViewsE2E, InstalledListsTheBuildAPreparationInstalledBeforeItFailedOnAPackage) {
    if (!embeds_web_ui()) GTEST_SKIP() << "ui/dist is not built; the application embeds the test pages";
    home_.set_env("VO_HOST_PLATFORM", "macos");  // the macOS layer, through its stand-ins
    vo::test::FakeWebService web;
    ASSERT_TRUE(vo::test::sign_in(web, {"u1", "ada@example.com", "ada", std::nullopt}));
    // The product's registry, which has never heard of the project's package.
    vo::test::FakeRegistry product(web, "/v1/registry", vo::test::Auth::Bearer);
    vo::test::FakeSideFx sidefx(web);
    const std::string installer(4000, 'i');
    sidefx.set_builds(R"({"versions":{"21.0":{"pythonVersion":"3.11","builds":[{"build":"440","date":"2026-01-02",)"
                      R"("release":"gold","status":"ok"}]}},"platform":"macosx","cachedAt":"2026-01-02T00:00:00Z"})");
    sidefx.add_download("houdini", "21.0", "440",
                        {"houdini-21.0.440-macosx.dmg", sidefx.host().put("h.dmg", {.bytes = installer}), installer});
    // What the installer puts in place: a Houdini 21.0.440 where discovery looks.
    vo::test::FakeHoudiniTree payload(home_.root() / "payload");
    const auto built = payload.add_version("Houdini21.0.440", "21.0.440");
    const auto apps = home_.root() / "apps";
    fs::create_directories(apps);
    const auto bin = home_.root() / "bin";
    vo::test::FakeDiskImage image(home_.root() / "dmg", bin, home_.home());
    image.install_payload(built, apps / "Houdini21.0.440");

    std::vector<std::string> env = {"VO_PLATFORM_ROOT=" + home_.root().string(), vo::test::path_before(bin)};
    for (const auto& [name, value] : image.env()) env.push_back(name + "=" + value);
    start("failed_preparation", env);
    ASSERT_TRUE(wait_for_text("[data-testid=user-name]", "ada", 60s)) << body();
    ASSERT_TRUE(vo::test::ipc_call(*driver_, "set_houdini_search_paths", {{"paths", {apps.string()}}}).contains("ok"));
    auto created = vo::test::remote_call(*driver_, "create_project",
                                         {{"request",
                                           {{"name", "Shot"},
                                            {"houdiniVersion", "21.0"},
                                            {"includeDefaultPackage", false},
                                            {"packageIds", {"acme/tools@1.0.0"}}}}});
    ASSERT_EQ(created["status"], 200) << created;

    // Installed lists the build as missing, and the project as needing it.
    ASSERT_TRUE(driver_->click("#tab-installed"));
    ASSERT_TRUE(vo::test::poll_until([&] { return driver_->click("[aria-label^='Refresh all data']"); }, 20s));
    ASSERT_TRUE(present("[aria-label='Install Houdini 21.0']")) << body();
    shot("01-missing");

    // Prepared from its card: the build is downloaded and installed, then the
    // package cannot be found and the preparation fails.
    ASSERT_TRUE(driver_->click("#tab-projects"));
    ASSERT_TRUE(present("[aria-label='Prepare Shot']")) << body();
    ASSERT_TRUE(driver_->click("[aria-label='Prepare Shot']"));
    ASSERT_TRUE(present("article[aria-label='Shot'] [data-outcome=error]", 60s)) << body();
    EXPECT_EQ(image.installer_runs().size(), 1u);
    shot("02-preparation-failed");

    // Installed shows the build that stayed, and no longer offers to install it.
    ASSERT_TRUE(driver_->click("#tab-installed"));
    EXPECT_TRUE(wait_for_text("[aria-label='Houdini installations']", "Houdini 21.0.440")) << body();
    EXPECT_TRUE(gone("[aria-label='Install Houdini 21.0']")) << body();
    shot("03-installed");
}

TEST_F(UiLiveViewsE2E, AStartWithoutTheServiceKeepsTheSignInUntilTheServiceRefusesIt) {
    if (!embeds_web_ui()) GTEST_SKIP() << "ui/dist is not built; the application embeds the test pages";
    // Signed in earlier; nothing answers at the service's address now.
    const int port = vo::test::unused_loopback_port();
    vo::api::Credentials credentials;
    credentials.access_token = "a0";
    credentials.refresh_token = "r0";
    credentials.expires_at = 4'000'000'000;
    credentials.token_type = "Bearer";
    credentials.user = {"u1", "ada@example.com", "ada", std::nullopt};
    ASSERT_TRUE(vo::api::store_credentials_internal(credentials).has_value());
    const fs::path file = home_.vostrelle() / "credentials.json";
    const std::string stored = vo::test::read_file(file);
    start("offline_start",
          {"VO_API_BASE_URL=http://127.0.0.1:" + std::to_string(port), "NO_PROXY=127.0.0.1", "no_proxy=127.0.0.1"});

    // The window opens signed in as stored and says the service could not be asked.
    ASSERT_TRUE(wait_for_text("[data-testid=offline-banner]", "You stay signed in", 60s)) << body();
    EXPECT_TRUE(wait_for_text("[data-testid=user-name]", "ada")) << body();
    shot("01-offline-start");
    // The window's own start-up work has run into the missing service by now:
    // the stored sign-in is still there, as it was.
    std::this_thread::sleep_for(3s);
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(vo::test::read_file(file), stored);

    // The service comes up where the application looks for it; Try again asks it.
    vo::test::FakeWebService web(port);
    web.add_session("a0", "r0");
    ASSERT_TRUE(driver_->click("[data-testid=offline-banner] button"));
    ASSERT_TRUE(gone("[data-testid=offline-banner]", 30s)) << body();
    EXPECT_GE(web.count("GET", "/v1/user/profile"), 1u);
    EXPECT_NE(vo::test::read_file(file).find(R"("refreshToken":"refresh-1")"), std::string::npos)
        << vo::test::read_file(file);
    shot("02-confirmed");

    // The service turns the session down: the next start drops it and asks to sign in.
    web.route(
        "POST", "/v1/auth/refresh",
        [](const vo::test::RecordedRequest&) { return vo::test::Reply::json(401, R"({"error":"invalid_grant"})"); },
        vo::test::Auth::None);
    driver_->execute("location.reload(); return null;");
    ASSERT_TRUE(wait_for_text("button", "Sign in with Vostrelle", 60s)) << body();
    EXPECT_TRUE(vo::test::poll_until([&] { return !fs::exists(file); }, 10s));
    shot("03-refused");
}

}  // namespace
