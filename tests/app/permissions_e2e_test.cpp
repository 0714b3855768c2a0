// Each window's page may call only what its window is granted: the real
// application under a private X server, its windows driven through WebKitWebDriver.

#include "support/desktop_session.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <algorithm>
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

// What was opened so far, once `lines` lines are there (at most 10 s).
std::string lines_opened(const std::filesystem::path& file, std::size_t lines) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    std::string text;
    do {
        text = vo::test::read_file(file);
        if (static_cast<std::size_t>(std::ranges::count(text, '\n')) >= lines) break;
        std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < end);
    return text;
}

TEST_F(PermissionsE2E, LogsWindowCallsAppCommandsButNoPlugin) {
    ASSERT_FALSE(logs_handle_.empty()) << "the logs window's page never came up";
    ASSERT_TRUE(driver_->switch_to_window(logs_handle_));
    ASSERT_EQ(driver_->execute("return window.__VO_WINDOW_LABEL__;"), "logs");
    for (const char* cmd : {"plugin:window|title", "plugin:opener|open_url", "plugin:opener|reveal_item_in_dir",
                            "plugin:process|restart", "plugin:event|listen"}) {
        SCOPED_TRACE(cmd);
        EXPECT_EQ(invoke(cmd, {{"path", "/"}, {"url", "https://example.com/"}}),
                  json({{"err", std::string("Command ") + cmd + " not allowed"}}));
    }
    EXPECT_EQ(post({{"kind", "emit"}, {"event", "cropper-result-event"}, {"payload", nullptr}}),
              json({{"err", "Command plugin:event|emit not allowed"}}));
    // The application's own commands pass in every window.
    EXPECT_EQ(invoke("report_frontend_error", kReport), json({{"ok", nullptr}}));
    EXPECT_TRUE(invoke("get_credentials").contains("ok"));
}

// "Show in folder" of a saved error report opens the folder that holds it.
TEST_F(PermissionsE2E, LogsWindowShowsAReportInItsFolder) {
    ASSERT_FALSE(logs_handle_.empty());
    ASSERT_TRUE(driver_->switch_to_window(logs_handle_));
    const json report = invoke("create_error_report");
    ASSERT_TRUE(report.contains("ok")) << report.dump();
    const std::filesystem::path saved = report["ok"].get<std::string>();
    const std::string reports = (home_->vostrelle() / "logs" / "error-reports").string();
    ASSERT_EQ(saved.parent_path().string(), reports);
    const auto before = static_cast<std::size_t>(std::ranges::count(vo::test::read_file(opened_file()), '\n'));
    EXPECT_EQ(invoke("open_path", {{"path", reports}}), json({{"ok", nullptr}}));
    const std::string opened = lines_opened(opened_file(), before + 1);
    EXPECT_TRUE(opened.ends_with(reports + "\n")) << opened;
}

TEST_F(PermissionsE2E, MainWindowCallsPassAndItsQueriesAreAnswered) {
    ASSERT_FALSE(main_handle_.empty());
    ASSERT_TRUE(driver_->switch_to_window(main_handle_));
    ASSERT_EQ(driver_->execute("return window.__VO_WINDOW_LABEL__;"), "main");
    EXPECT_TRUE(invoke("plugin:app|version").contains("ok"));
    EXPECT_EQ(invoke("plugin:app|name"), json({{"ok", "Vostrelle Desktop"}}));
    EXPECT_EQ(invoke("report_frontend_error", kReport), json({{"ok", nullptr}}));
    EXPECT_EQ(invoke("clear_credentials"), json({{"ok", nullptr}}));
    EXPECT_EQ(post({{"kind", "emit"}, {"event", "permissions-probe"}, {"payload", 1}}), json({{"ok", nullptr}}));
    // The window queries, of the calling window or of the one named.
    EXPECT_EQ(invoke("plugin:window|title"), json({{"ok", "Vostrelle Desktop"}}));
    EXPECT_EQ(invoke("plugin:window|title", {{"label", "logs"}}), json({{"ok", "Logs"}}));
    EXPECT_EQ(invoke("plugin:window|is_visible"), json({{"ok", true}}));
    EXPECT_EQ(invoke("plugin:window|is_visible", {{"label", "cropper"}}), json({{"ok", false}}));
    const json size = invoke("plugin:window|inner_size");
    ASSERT_TRUE(size.contains("ok")) << size.dump();
    EXPECT_GE(size["ok"]["width"].get<int>(), 500);
    EXPECT_GE(size["ok"]["height"].get<int>(), 700);
    EXPECT_EQ(invoke("plugin:window-state|filename"), json({{"ok", ".window-state.json"}}));
    // Granted but not served by this shell: past the check, refused by name.
    EXPECT_EQ(invoke("plugin:menu|new"), json({{"err", "Command plugin:menu|new not found"}}));
    // Keys match whole: a grant of "title" is none of "set_title".
    EXPECT_EQ(invoke("plugin:window|set_title"), json({{"err", "Command plugin:window|set_title not allowed"}}));
}

// A mail address goes to the desktop's handler through the opener; a local file never does.
TEST_F(PermissionsE2E, TheOpenerHandsOverMailAddressesAndRefusesFiles) {
    ASSERT_TRUE(driver_->switch_to_window(main_handle_));
    const auto before = static_cast<std::size_t>(std::ranges::count(vo::test::read_file(opened_file()), '\n'));
    for (const std::string url : {"file:///etc/passwd", "javascript:alert(1)", "ftp://example.com/x"}) {
        SCOPED_TRACE(url);
        EXPECT_EQ(invoke("plugin:opener|open_url", {{"url", url}, {"with", nullptr}}),
                  json({{"err", "Only mailto:, tel:, http and https addresses can be opened"}}));
    }
    EXPECT_EQ(invoke("plugin:opener|open_url", {{"url", "mailto:support@vostrelle.com"}, {"with", nullptr}}),
              json({{"ok", nullptr}}));
    EXPECT_EQ(invoke("plugin:opener|open_url", {{"url", "tel:+15550100"}, {"with", nullptr}}), json({{"ok", nullptr}}));
    // Each address goes to a handler process of its own; either may finish first.
    const std::string opened = lines_opened(opened_file(), before + 2);
    EXPECT_TRUE(opened.ends_with("mailto:support@vostrelle.com\ntel:+15550100\n") ||
                opened.ends_with("tel:+15550100\nmailto:support@vostrelle.com\n"))
        << opened;
}

}  // namespace
