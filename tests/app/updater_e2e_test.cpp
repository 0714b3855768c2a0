// The self-update through the running application: the page's
// "plugin:updater|…" calls against an update endpoint on the loopback fake web
// service.

#include "support/app_calls.hpp"
#include "support/desktop_session.hpp"
#include "support/fake_web_service.hpp"
#include "support/minisign_key.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using nlohmann::json;

TEST(UpdaterE2E, CheckAnswersTheUpdateAndAPackageNotSignedByTheProductIsRefused) {
    vo::test::TempHome home;
    vo::test::FakeWebService fake;
    // Signed, but not with the product's key: the application must refuse it.
    vo::test::MinisignKey stranger;
    const std::string package(200 * 1024, 'p');
    fake.route(
        "GET", "/package", [&](const vo::test::RecordedRequest&) { return vo::test::Reply::text(200, package); },
        vo::test::Auth::None);
    fake.route_json("GET", "/v1/desktop/update/{}/{}/{}", 200,
                    json{{"version", "0.50.0"},
                         {"pub_date", "2026-12-01T10:00:00Z"},
                         {"notes", "Faster launches"},
                         {"url", fake.base_url() + "/package"},
                         {"signature", stranger.sign(package)}}
                        .dump(),
                    vo::test::Auth::None);

    vo::test::Xvfb x;
    vo::test::WebDriver driver(
        VO_APP_EXE, {"--automation"},
        {"HOME=" + home.home().string(), "DISPLAY=" + x.display(), "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1",
         "GDK_BACKEND=x11", "NO_AT_BRIDGE=1", "VO_REMOTE_API_PORT=0"});
    ASSERT_TRUE(
        driver.wait_until("const r = document.getElementById('root'); return !!r && r.children.length > 0;", 20s));

    auto found = vo::test::ipc_call(driver, "plugin:updater|check", json::object());
    ASSERT_TRUE(found.contains("ok")) << found;
    EXPECT_EQ(found["ok"]["version"], "0.50.0");
    EXPECT_EQ(found["ok"]["currentVersion"], "0.49.3");
    EXPECT_EQ(found["ok"]["date"], "2026-12-01T10:00:00Z");
    EXPECT_EQ(found["ok"]["body"], "Faster launches");
    const auto asked = fake.requests("GET", "/v1/desktop/update/{}/{}/{}");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].captures[0], "linux");
    EXPECT_EQ(asked[0].captures[2], "0.49.3");

    // The download reports its start to the page, then the signature check refuses it.
    const int rid = found["ok"]["rid"];
    driver.execute(
        "window.__update_events = [];"
        "const previous = window.__VO_DISPATCH_EVENT__;"
        "window.__VO_DISPATCH_EVENT__ = (name, payload) => {"
        "  if (previous) previous(name, payload);"
        "  if (name === 'plugin:updater:download-" +
        std::to_string(rid) +
        "') window.__update_events.push(payload);"
        "};"
        "return null;");
    auto downloaded = vo::test::ipc_call(driver, "plugin:updater|download", {{"rid", rid}});
    EXPECT_EQ(downloaded,
              json({{"err", "The update was refused and deleted: The update was signed with a different key"}}));
    ASSERT_TRUE(driver.wait_until("return window.__update_events.length > 0;", 10s));
    EXPECT_EQ(driver.execute("return window.__update_events[0];"),
              json::parse(R"({"event":"Started","data":{"contentLength":204800}})"));
    EXPECT_FALSE(
        std::filesystem::exists(home.vostrelle() / "updates" / ("vostrelle-desktop-" + std::to_string(rid) + ".part")));

    // Not an AppImage: the installation updates through its package manager.
    auto installed = vo::test::ipc_call(driver, "plugin:updater|install", {{"rid", rid}});
    ASSERT_TRUE(installed.contains("err")) << installed;
    EXPECT_TRUE(installed["err"].get<std::string>().starts_with("This installation cannot update itself"));
}
