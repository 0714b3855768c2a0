// Each window's page may call only what its window is granted: the real
// application under a private X server, its windows driven through WebKitWebDriver.

#include "support/desktop_session.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

const json kReport = {{"error", {{"title", "Probe"}, {"message", "from a test"}}}};

class PermissionsE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        home_ = new vo::test::TempHome();
        vo::test::write_file(home_->root() / "bin" / "xdg-open",
                             "#!/bin/sh\necho \"$1\" >> \"" + opened_file().string() + "\"\n");
        std::filesystem::permissions(home_->root() / "bin" / "xdg-open", std::filesystem::perms::owner_all);
        x_ = new vo::test::Xvfb();
        // A recording xdg-open stands in for the file manager.
        driver_ =
            new vo::test::WebDriver(VO_APP_EXE, {"--automation"},
                                    vo::test::app_env(*home_, *x_, {vo::test::path_before(home_->root() / "bin")}));
        ASSERT_TRUE(vo::test::page_rendered(*driver_)) << "the page never rendered into #root";
        main_handle_ = find_window("main");
        logs_handle_ = find_window("logs");
    }
    static void TearDownTestSuite() {
        delete driver_;
        delete x_;
        delete home_;
    }

    // The handle of the window whose page says it is `label`, once its page runs.
    static std::string find_window(const std::string& label) {
        const auto end = std::chrono::steady_clock::now() + 20s;
        do {
            for (const auto& h : driver_->window_handles()) {
                if (!driver_->switch_to_window(h)) continue;
                if (driver_->execute("return window.__VO_WINDOW_LABEL__ || null;") == label) return h;
            }
            std::this_thread::sleep_for(100ms);
        } while (std::chrono::steady_clock::now() < end);
        return "";
    }

    static std::filesystem::path opened_file() { return home_->root() / "opened.txt"; }

    // Sends one message exactly as the UI's bridge does; returns the reply.
    static json post(const json& message) {
        auto text = driver_->execute_async(
            "const done = arguments[arguments.length - 1];"
            "window.webkit.messageHandlers.vo_ipc.postMessage(arguments[0])"
            "  .then(done, e => done(JSON.stringify({bridgeError: String(e)})));",
            json::array({message}));
        return json::parse(text.get<std::string>());
    }
    static json invoke(const std::string& cmd, const json& args = json::object()) {
        return post({{"kind", "invoke"}, {"cmd", cmd}, {"args", args}});
    }

    static inline vo::test::TempHome* home_ = nullptr;
    static inline vo::test::Xvfb* x_ = nullptr;
    static inline vo::test::WebDriver* driver_ = nullptr;
    static inline std::string main_handle_;
    static inline std::string logs_handle_;
};

TEST_F(PermissionsE2E, LogsWindowIsRefusedWhatItIsNotGranted) {
    ASSERT_FALSE(logs_handle_.empty()) << "the logs window's page never came up";
    ASSERT_TRUE(driver_->switch_to_window(logs_handle_));
    ASSERT_EQ(driver_->execute("return window.__VO_WINDOW_LABEL__;"), "logs");
    for (const char* cmd : {"clear_credentials", "open_path", "regenerate_remote_api_token", "get_projects",
                            "plugin:window|title", "plugin:opener|open_url", "plugin:process|restart"}) {
        SCOPED_TRACE(cmd);
        EXPECT_EQ(invoke(cmd, {{"path", "/"}, {"url", "https://example.com/"}}),
                  json({{"err", std::string("Command ") + cmd + " not allowed"}}));
    }
    EXPECT_EQ(post({{"kind", "emit"}, {"event", "cropper-result-event"}, {"payload", nullptr}}),
              json({{"err", "Command plugin:event|emit not allowed"}}));
    // What its page needs still passes.
    EXPECT_EQ(invoke("report_frontend_error", kReport), json({{"ok", nullptr}}));
}

// "Show in folder" of a saved error report: the logs window may not call
// open_path, but the opener shows an item of the logs folder in its folder.
TEST_F(PermissionsE2E, LogsWindowShowsAReportInItsFolderAndNothingOutsideTheLogs) {
    ASSERT_FALSE(logs_handle_.empty());
    ASSERT_TRUE(driver_->switch_to_window(logs_handle_));
    const json report = invoke("create_error_report");
    ASSERT_TRUE(report.contains("ok")) << report.dump();
    const std::filesystem::path saved = report["ok"].get<std::string>();
    const std::string reports = (home_->vostrelle() / "logs" / "error-reports").string();
    ASSERT_EQ(saved.parent_path().string(), reports);

    EXPECT_EQ(invoke("plugin:opener|reveal_item_in_dir", {{"path", saved.string()}}), json({{"ok", nullptr}}));
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (vo::test::read_file(opened_file()).empty() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(vo::test::read_file(opened_file()), reports + "\n");

    for (const std::string& outside : {std::string("/etc/passwd"), home_->home().string(), std::string("/")}) {
        SCOPED_TRACE(outside);
        EXPECT_EQ(invoke("plugin:opener|reveal_item_in_dir", {{"path", outside}}),
                  json({{"err", "Only items inside the logs folder can be shown"}}));
    }
    EXPECT_EQ(invoke("open_path", {{"path", reports}}), json({{"err", "Command open_path not allowed"}}));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(vo::test::read_file(opened_file()), reports + "\n");
}

TEST_F(PermissionsE2E, MainWindowCallsPass) {
    ASSERT_FALSE(main_handle_.empty());
    ASSERT_TRUE(driver_->switch_to_window(main_handle_));
    ASSERT_EQ(driver_->execute("return window.__VO_WINDOW_LABEL__;"), "main");
    EXPECT_TRUE(invoke("plugin:app|version").contains("ok"));
    EXPECT_EQ(invoke("report_frontend_error", kReport), json({{"ok", nullptr}}));
    EXPECT_EQ(invoke("clear_credentials"), json({{"ok", nullptr}}));
    EXPECT_EQ(post({{"kind", "emit"}, {"event", "permissions-probe"}, {"payload", 1}}), json({{"ok", nullptr}}));
    // Granted but not served by this shell: past the check, to the dispatch's answer.
    EXPECT_EQ(invoke("plugin:window|title"), json({{"err", "Command plugin:window|title not found"}}));
    // Keys match whole: a grant of "title" is none of "set_title".
    EXPECT_EQ(invoke("plugin:window|set_title"), json({{"err", "Command plugin:window|set_title not allowed"}}));
}

}  // namespace
