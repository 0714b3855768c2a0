// The self-update through the running application: the page's
// "plugin:updater|…" calls against an update endpoint on the loopback fake web
// service.

#include "support/app_calls.hpp"
#include "support/desktop_session.hpp"
#include "support/fake_web_service.hpp"
#include "support/minisign_key.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <thread>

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
    vo::test::WebDriver driver(VO_APP_EXE, {"--automation"}, vo::test::app_env(home, x));
    ASSERT_TRUE(vo::test::page_rendered(driver));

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

namespace {

// The application's processes running with `home` as their home.
std::vector<int> app_pids(const std::filesystem::path& home) {
    std::vector<int> pids;
    const auto exe = std::filesystem::canonical(VO_APP_EXE);
    const std::string wanted = "HOME=" + home.string();
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code ec;
        if (std::filesystem::read_symlink(entry.path() / "exe", ec) != exe) continue;
        std::ifstream environ_file(entry.path() / "environ", std::ios::binary);
        for (std::string var; std::getline(environ_file, var, '\0');) {
            if (var == wanted) {
                pids.push_back(std::stoi(name));
                break;
            }
        }
    }
    return pids;
}

}  // namespace

TEST(UpdaterE2E, RestartStartsANewInstanceAfterTheOldOneLetsGo) {
    vo::test::TempHome home;
    vo::test::Xvfb x;
    std::vector<int> before;
    {
        vo::test::WebDriver driver(VO_APP_EXE, {"--automation"}, vo::test::app_env(home, x));
        ASSERT_TRUE(vo::test::page_rendered(driver));
        before = app_pids(home.home());
        ASSERT_EQ(before.size(), 1u);
        // Sent without waiting for the reply, which may not outlive the process;
        // the driver's own answer may be lost with it too.
        try {
            driver.execute(
                "window.webkit.messageHandlers.vo_ipc.postMessage({kind: 'invoke', cmd: 'plugin:process|restart', "
                "args: {}}); return null;");
        } catch (const std::exception&) {
        }

        // The old process ends and a new one takes over: had it started while the
        // old one held the instance lock, it would have handed over and quit.
        std::vector<int> now;
        const auto end = std::chrono::steady_clock::now() + 30s;
        for (; std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(100ms)) {
            now = app_pids(home.home());
            if (now.size() == 1 && now[0] != before[0]) break;
        }
        ASSERT_EQ(now.size(), 1u);
        ASSERT_NE(now[0], before[0]);
        // Still running once its start-up is done: it is the instance now.
        std::this_thread::sleep_for(3s);
        EXPECT_EQ(app_pids(home.home()), now);
        ::kill(now[0], SIGTERM);
    }
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!app_pids(home.home()).empty() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(100ms);
    for (int pid : app_pids(home.home())) ::kill(pid, SIGKILL);
}
