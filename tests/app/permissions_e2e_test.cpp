// Each window's page may call only what its window is granted: the real
// application under a private X server, its windows driven through WebKitWebDriver.

#include "support/desktop_session.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

const json kReport = {{"error", {{"title", "Probe"}, {"message", "from a test"}}}};

class PermissionsE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        home_ = new vo::test::TempHome();
        x_ = new vo::test::Xvfb();
        driver_ = new vo::test::WebDriver(VO_APP_EXE, {"--automation"}, vo::test::app_env(*home_, *x_));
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
