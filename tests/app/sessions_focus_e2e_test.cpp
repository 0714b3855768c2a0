// Focusing a launched Houdini through the running application's remote
// control API, on a private X server with a window manager: the session's
// window (owned by a process the fake Houdini started, as a wrapper's child
// would be) is the one the window manager is asked to activate.

#include "support/app_calls.hpp"
#include "support/desktop_session.hpp"
#include "support/fake_houdini_tree.hpp"
#include "support/fake_web_service.hpp"
#include "support/files.hpp"
#include "support/signed_in.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

TEST(SessionsFocusE2E, ALaunchedSessionsWindowIsActivated) {
    vo::test::TempHome home;
    vo::test::FakeWebService web;
    // The launch route and the sign-in are set up before the application starts, so both are in
    // place when the project is launched.
    web.route_json("POST", "/v1/activity/launch", 200, "{}");
    ASSERT_TRUE(vo::test::sign_in(web, {"u1", "ada@example.com", "ada", std::nullopt}));
    vo::test::FakeHoudiniTree tree(home.root() / "apps");
    tree.add_checking_in_linux_houdini("20.5.332");

    vo::test::Xvfb x;
    const auto wm_log = home.root() / "wm.log";
    vo::test::Child wm({VO_TOOLS_DIR "/x_fake_wm", wm_log.string()}, {"DISPLAY=" + x.display()});
    // The window manager must be ready before the application starts, or an activation request
    // could go out with nothing there to log it.
    ASSERT_TRUE(vo::test::line_after(wm_log, "ready"));
    const auto window_file = home.root() / "houdini-window.txt";
    // The variables are given to the application and reach the fake Houdini through the
    // environment it inherits. With exec the window program replaces the shell that runs the
    // command, so no extra shell stays between it and the fake Houdini.
    vo::test::WebDriver driver(
        VO_APP_EXE, {"--automation"},
        vo::test::app_env(home, x,
                          {"FAKE_HOUDINI_LINGER_MS=60000",
                           "FAKE_HOUDINI_CHILD=exec '" VO_TOOLS_DIR "/x_pid_window' '" + window_file.string() + "'"}));
    ASSERT_TRUE(vo::test::page_rendered(driver));
    auto remote = [&](const std::string& cmd, const json& args) { return vo::test::remote_call(driver, cmd, args); };

    // The project below names only a version and no install path, so the folder that holds the
    // fake install has to be searchable first.
    ASSERT_TRUE(
        vo::test::ipc_call(driver, "set_houdini_search_paths", {{"paths", {tree.root().string()}}}).contains("ok"));
    auto created =
        remote("create_project",
               {{"request", {{"name", "Shot"}, {"houdiniVersion", "20.5.332"}, {"includeDefaultPackage", false}}}});
    ASSERT_EQ(created["status"], 200) << created;
    auto launched = remote("launch_project", {{"project_id", created["body"]["id"]}});
    ASSERT_EQ(launched["status"], 200) << launched;
    ASSERT_EQ(launched["body"]["success"], true) << launched;
    const auto pid = launched["body"]["processId"];
    // Focusing needs a window that exists, so the test waits for the helper to report one. The
    // text after the prefix identifies it and is matched against the window manager's log below.
    const auto window = vo::test::line_after(window_file, "window ");
    ASSERT_TRUE(window) << "the fake Houdini's window never showed";

    std::string session_id;
    json sessions;
    // The first look comes at once and the other 49 follow 100 ms pauses, so the session has about
    // 5 s to be listed.
    for (int i = 0; i < 50 && session_id.empty(); ++i) {
        if (i > 0) std::this_thread::sleep_for(100ms);
        sessions = remote("sessions_list", json::object());
        // If the call fails, the body may be an error object whose values are not sessions; the
        // is_object test skips plain values, on which value() would throw. An entry without a pid
        // yields null, which does not equal the launched process's number.
        for (const auto& s : sessions["body"])
            if (s.is_object() && s.value("pid", json()) == pid) session_id = s["sessionId"];
    }
    ASSERT_FALSE(session_id.empty()) << sessions << launched;

    auto focused = remote("sessions_focus", {{"session_id", session_id}});
    EXPECT_EQ(focused["status"], 200) << focused;
    // The log must name the very window reported above, so activating some other window would not
    // pass.
    EXPECT_EQ(vo::test::line_after(wm_log, "activate " + *window), " 2");
    // The window's own process confirms that the focus arrived, beyond the request having been
    // made.
    EXPECT_TRUE(vo::test::line_after(window_file, "focus"));

    // Ended, the session's Houdini (and the window's owner with it) is gone.
    EXPECT_EQ(remote("sessions_kill", {{"session_id", session_id}})["status"], 200);
}

}  // namespace
