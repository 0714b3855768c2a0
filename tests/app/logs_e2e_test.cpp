// The logs window of the real application under a private X server: it
// follows the application log as it grows, fills its build console from the
// dev-build events, and saves an error report.

#include "support/app_calls.hpp"
#include "support/desktop_session.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

bool embeds_web_ui() {
    return std::filesystem::exists(std::filesystem::path(VO_SOURCE_DIR) / "ui" / "dist" / "index.html");
}

std::string g_main_handle;

std::string text_check(const std::string& css, const std::string& text) {
    return "const e = document.querySelector(" + json(css).dump() + "); return !!e && e.textContent.includes(" +
           json(text).dump() + ");";
}

// Sends an event to every window through the main page's bridge, as a page
// emits one (the logs window may only listen), then returns to `back`.
void emit(vo::test::WebDriver& driver, const std::string& event, const json& payload) {
    const std::string back = driver.window_handle();
    driver.switch_to_window(g_main_handle);
    driver.execute_async(
        "const done = arguments[arguments.length - 1];"
        "window.webkit.messageHandlers.vo_ipc.postMessage({kind: 'emit', event: arguments[0], payload: arguments[1]})"
        "  .then(() => done(null), e => done(String(e)));",
        json::array({event, payload}));
    driver.switch_to_window(back);
}

}  // namespace

TEST(LogsWindowE2E, FollowsTheLogShowsBuildEventsAndSavesAReport) {
    if (!embeds_web_ui()) GTEST_SKIP() << "ui/dist is not built; the application embeds the test pages";
    vo::test::TempHome home;
    vo::test::Xvfb x;
    vo::test::WebDriver driver(
        VO_APP_EXE, {"--automation"},
        {"HOME=" + home.home().string(), "DISPLAY=" + x.display(), "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1",
         "GDK_BACKEND=x11", "NO_AT_BRIDGE=1", "VO_REMOTE_API_PORT=0"});
    ASSERT_TRUE(
        driver.wait_until("const r = document.getElementById('root'); return !!r && r.children.length > 0;", 30s));
    const std::string main = driver.window_handle();
    g_main_handle = main;
    ASSERT_EQ(vo::test::ipc_call(driver, "logs_open", json::object()), json({{"ok", nullptr}}));

    bool found = false;
    for (const auto& handle : driver.window_handles()) {
        if (handle == main || !driver.switch_to_window(handle)) continue;
        if (driver.execute("return window.__VO_WINDOW_LABEL__;") == json("logs")) {
            found = true;
            break;
        }
    }
    ASSERT_TRUE(found) << "the logs window is not among the driven windows";
    ASSERT_TRUE(driver.wait_until("return !!document.querySelector('[data-page=logs] [data-testid=app-log]');", 20s));

    // The page polls every two seconds: a new line shows within about that.
    {
        std::ofstream log(home.vostrelle() / "logs" / "vostrelle.log", std::ios::app);
        log << "[2026-01-01][10:00:00][e2e][INFO] marker line from the test\n";
    }
    EXPECT_TRUE(driver.wait_until(text_check("[data-testid=app-log]", "marker line from the test"), 3s));

    // A build starting switches to the Build tab and writes to its console.
    emit(driver, "dev-build-start", {{"seq", 1}, {"packages", 2}, {"profile", "debug"}});
    emit(driver, "dev-build-line", {{"seq", 2}, {"stream", "stdout"}, {"text", "compiling wave-tools"}});
    EXPECT_TRUE(driver.wait_until(text_check("[data-testid=build-badge]", "Building · debug"), 5s));
    EXPECT_TRUE(driver.wait_until(text_check("[data-testid=build-console]", "compiling wave-tools"), 5s));
    emit(driver, "dev-build-line", {{"seq", 2}, {"stream", "stdout"}, {"text", "repeated item"}});
    emit(driver, "dev-build-outcome",
         {{"seq", 3},
          {"ran", true},
          {"success", false},
          {"packagesBuilt", 1},
          {"failedPackage", "wave-tools"},
          {"logPath", nullptr}});
    EXPECT_TRUE(driver.wait_until(text_check("[data-testid=build-console]", "Build FAILED in wave-tools."), 5s));
    EXPECT_EQ(
        driver.execute(
            "return document.querySelector('[data-testid=build-console]').textContent.includes('repeated item');"),
        json(false));

    // Saving a report from the header writes a zip into the reports folder.
    driver.execute(
        "[...document.querySelectorAll('button')].find(b => b.textContent === 'Save error report').click();");
    EXPECT_TRUE(driver.wait_until(text_check("[role=status]", "Error report saved"), 10s));
    const auto reports = home.vostrelle() / "logs" / "error-reports";
    ASSERT_TRUE(std::filesystem::is_directory(reports));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(reports), std::filesystem::directory_iterator()), 1);
}
