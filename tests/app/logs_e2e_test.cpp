// The logs window of the real application under a private X server: it
// follows the application log as it grows, fills its build console from a
// real dev build and replays it after a reload, and saves an error report.

#include "support/app_calls.hpp"
#include "support/desktop_session.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

using vo::test::embeds_web_ui;

std::string text_check(const std::string& css, const std::string& text) {
    return "const e = document.querySelector(" + json(css).dump() + "); return !!e && e.textContent.includes(" +
           json(text).dump() + ");";
}

}  // namespace

TEST(LogsWindowE2E, FollowsTheLogShowsARealDevBuildAndSavesAReport) {
    if (!embeds_web_ui()) GTEST_SKIP() << "ui/dist is not built; the application embeds the test pages";
    vo::test::TempHome home;
    const auto opened = home.root() / "opened.txt";
    vo::test::write_file(home.root() / "bin" / "xdg-open", "#!/bin/sh\necho \"$1\" >> \"" + opened.string() + "\"\n");
    std::filesystem::permissions(home.root() / "bin" / "xdg-open", std::filesystem::perms::owner_all);
    vo::test::Xvfb x;
    vo::test::WebDriver driver(VO_APP_EXE, {"--automation"},
                               vo::test::app_env(home, x, {vo::test::path_before(home.root() / "bin")}));
    ASSERT_TRUE(vo::test::page_rendered(driver));
    const std::string main = driver.window_handle();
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
    const std::string logs = driver.window_handle();
    ASSERT_TRUE(driver.wait_until("return !!document.querySelector('[data-page=logs] [data-testid=app-log]');", 20s));

    // The page polls every two seconds: a new line shows within about that.
    {
        std::ofstream log(home.vostrelle() / "logs" / "vostrelle.log", std::ios::app);
        log << "[2026-01-01][10:00:00][e2e][INFO] marker line from the test\n";
    }
    EXPECT_TRUE(driver.wait_until(text_check("[data-testid=app-log]", "marker line from the test"), 3s));

    // A real dev build, started from the main window: a package whose prepack
    // script writes CR LF lines and a warning, then exits 3. Its events switch
    // the logs window to the Build tab and fill its console.
    const auto package = home.home() / "dev" / "wave-tools";
    vo::test::write_file(package / "quarn.toml",
                         "[package]\npath = \"acme/wave-tools\"\nname = \"Wave Tools\"\nversion = \"1.0.0\"\n\n"
                         "[stage]\nprepack = [\"gen\"]\n\n[scripts]\n"
                         "gen = \"printf 'compiling wave-tools\\\\r\\\\n'; echo 'half done' >&2; exit 3\"\n");
    ASSERT_TRUE(driver.switch_to_window(main));
    const auto created =
        vo::test::ipc_call(driver, "create_project", {{"request", {{"name", "Shot"}, {"houdiniVersion", "20.5"}}}});
    ASSERT_TRUE(created.contains("ok")) << created.dump();
    const std::string project = created.at("ok").at("id");
    const auto linked = vo::test::ipc_call(driver, "add_dev_package",
                                           {{"name", "wave-tools"}, {"path", package.string()}, {"targetId", project}});
    ASSERT_TRUE(linked.contains("ok")) << linked.dump();
    const auto built = vo::test::ipc_call(driver, "build_dev_packages", {{"projectId", project}, {"profile", "debug"}});
    const auto log_path = home.vostrelle() / "logs" / "build" / ("build-" + project + ".log");
    ASSERT_TRUE(built.contains("ok")) << built.dump();
    EXPECT_EQ(built.at("ok").at("success"), false);
    EXPECT_EQ(built.at("ok").at("failedPackage"), "wave-tools");
    EXPECT_EQ(built.at("ok").at("logPath"), log_path.string());
    EXPECT_TRUE(vo::test::read_file(log_path).ends_with(
        "compiling wave-tools\nhalf done\nPrepack script 'gen' exited with status 3 — aborting build\n"
        "=== build FAILED ===\n"));

    ASSERT_TRUE(driver.switch_to_window(logs));
    EXPECT_TRUE(driver.wait_until(text_check("[data-testid=build-badge]", "Failed"), 5s));
    EXPECT_TRUE(driver.wait_until(text_check("[data-testid=build-console]", "compiling wave-tools"), 5s));
    EXPECT_TRUE(driver.wait_until(text_check("[data-testid=build-console]", "Build FAILED in wave-tools."), 5s));

    // A console that missed the events replays the build from the buffer.
    driver.execute("location.reload();");
    ASSERT_TRUE(driver.wait_until("return !!document.querySelector('[data-page=logs] [data-testid=app-log]');", 20s));
    driver.execute(
        "[...document.querySelectorAll('[role=tab]')].find(b => b.textContent.startsWith('Build')).click();");
    EXPECT_TRUE(driver.wait_until(text_check("[data-testid=build-console]", "half done"), 5s));
    EXPECT_TRUE(driver.wait_until(text_check("[data-testid=build-badge]", "Failed"), 5s));

    // Saving a report from the header writes a zip into the reports folder.
    driver.execute(
        "[...document.querySelectorAll('button')].find(b => b.textContent === 'Save error report').click();");
    EXPECT_TRUE(driver.wait_until(text_check("[role=status]", "Error report saved"), 10s));
    const auto reports = home.vostrelle() / "logs" / "error-reports";
    ASSERT_TRUE(std::filesystem::is_directory(reports));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(reports), std::filesystem::directory_iterator()), 1);

    // "Show in folder" opens the folder holding the report, not the report.
    driver.execute("[...document.querySelectorAll('button')].find(b => b.textContent === 'Show in folder').click();");
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (vo::test::read_file(opened).empty() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(vo::test::read_file(opened), reports.string() + "\n");
}
