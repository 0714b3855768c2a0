// Bringing a process's window forward on a private X server: found by the
// _NET_WM_PID of the process or of one below it, activated through the
// window manager when one answers, raised and focused directly otherwise.

#include "session/window_focus.hpp"
#include "support/desktop_session.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace vo::session::window_focus {
namespace {

std::string render(const model::AppError& e) { return std::string(model::to_string(e.code)) + ": " + e.message; }

class WindowFocus : public ::testing::Test {
protected:
    test::TempHome home_;
    test::Xvfb x_;
    std::vector<std::string> env_{"DISPLAY=" + x_.display()};
    const std::string tools_ = VO_TOOLS_DIR;
};

TEST_F(WindowFocus, WithoutAWindowManagerTheWindowBelowTheProcessTakesTheFocus) {
    const auto out = home_.root() / "window.txt";
    // The window belongs to a child of the session's process, as under a wrapper.
    test::Child app({tools_ + "/x_pid_window", out.string(), "--below"}, env_);
    const auto window = test::line_after(out, "window ");
    ASSERT_TRUE(window);
    const auto below = test::line_after(out, "pid ");
    ASSERT_TRUE(below);
    EXPECT_TRUE(
        process_tree(static_cast<std::uint32_t>(app.pid())).contains(static_cast<std::uint32_t>(std::stoul(*below))));

    ASSERT_TRUE(focus_on_display(static_cast<std::uint32_t>(app.pid()), x_.display()));
    EXPECT_TRUE(test::line_after(out, "focus"));
}

TEST_F(WindowFocus, AWindowManagerIsAskedToActivateTheWindow) {
    const auto wm_log = home_.root() / "wm.log";
    test::Child wm({tools_ + "/x_fake_wm", wm_log.string()}, env_);
    ASSERT_TRUE(test::line_after(wm_log, "ready"));
    const auto out = home_.root() / "window.txt";
    test::Child app({tools_ + "/x_pid_window", out.string()}, env_);
    const auto window = test::line_after(out, "window ");
    ASSERT_TRUE(window);

    ASSERT_TRUE(focus_on_display(static_cast<std::uint32_t>(app.pid()), x_.display()));
    // Source 2: a request the user made, not the application's own.
    EXPECT_EQ(test::line_after(wm_log, "activate "), *window + " 2");
    EXPECT_TRUE(test::line_after(out, "focus"));
}

TEST_F(WindowFocus, FailuresSayWhatIsMissing) {
    // A process with no window of its own (nor below it).
    test::Child quiet({"/bin/sleep", "30"}, env_);
    const auto pid = static_cast<std::uint32_t>(quiet.pid());
    EXPECT_EQ(render(focus_on_display(pid, x_.display()).error()), "internal_error: Could not focus window: process " +
                                                                       std::to_string(pid) +
                                                                       " has no window open on this desktop");
    EXPECT_EQ(render(focus_on_display(pid, ":65000").error()),
              "internal_error: Could not focus window: cannot open X display :65000");

    // A Wayland session without X, and no desktop at all.
    home_.set_env("DISPLAY", std::nullopt);
    home_.set_env("WAYLAND_DISPLAY", "wayland-0");
    EXPECT_EQ(render(focus_process_window(pid).error()),
              "internal_error: Focusing Houdini windows is not supported on this desktop");
    home_.set_env("WAYLAND_DISPLAY", std::nullopt);
    EXPECT_EQ(render(focus_process_window(pid).error()),
              "internal_error: Focusing Houdini windows is not supported on this desktop");
    home_.set_env("DISPLAY", x_.display());
    const auto on_x = focus_process_window(pid);
    ASSERT_FALSE(on_x);
    EXPECT_EQ(render(on_x.error()), "internal_error: Could not focus window: process " + std::to_string(pid) +
                                        " has no window open on this desktop");
}

}  // namespace
}  // namespace vo::session::window_focus
