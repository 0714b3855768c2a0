// Bringing a process's window forward on a private X server: found by the
// _NET_WM_PID of the process or of one below it, activated through the
// window manager when one answers, raised and focused directly otherwise.

#include "session/window_focus.hpp"
#include "support/desktop_session.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace vo::session::window_focus {
namespace {

std::string render(const model::AppError& e) { return std::string(model::to_string(e.code)) + ": " + e.message; }

// Waits until `file` holds a line starting with `prefix`; returns the rest.
std::optional<std::string> line_after(const fs::path& file, const std::string& prefix,
                                      std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    do {
        const std::string text = fs::exists(file) ? test::read_file(file) : "";
        for (std::size_t at = 0; at < text.size();) {
            const auto nl = text.find('\n', at);
            const std::string line = text.substr(at, nl - at);
            if (line.starts_with(prefix)) return line.substr(prefix.size());
            if (nl == std::string::npos) break;
            at = nl + 1;
        }
        std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < end);
    return std::nullopt;
}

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
    const auto window = line_after(out, "window ");
    ASSERT_TRUE(window);
    const auto below = line_after(out, "pid ");
    ASSERT_TRUE(below);
    EXPECT_TRUE(process_tree(static_cast<std::uint32_t>(app.pid())).contains(static_cast<std::uint32_t>(std::stoul(*below))));

    ASSERT_TRUE(focus_on_display(static_cast<std::uint32_t>(app.pid()), x_.display()));
    EXPECT_TRUE(line_after(out, "focus"));
}

TEST_F(WindowFocus, AWindowManagerIsAskedToActivateTheWindow) {
    const auto wm_log = home_.root() / "wm.log";
    test::Child wm({tools_ + "/x_fake_wm", wm_log.string()}, env_);
    ASSERT_TRUE(line_after(wm_log, "ready"));
    const auto out = home_.root() / "window.txt";
    test::Child app({tools_ + "/x_pid_window", out.string()}, env_);
    const auto window = line_after(out, "window ");
    ASSERT_TRUE(window);

    ASSERT_TRUE(focus_on_display(static_cast<std::uint32_t>(app.pid()), x_.display()));
    // Source 2: a request the user made, not the application's own.
    EXPECT_EQ(line_after(wm_log, "activate "), *window + " 2");
    EXPECT_TRUE(line_after(out, "focus"));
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
    EXPECT_TRUE(focus_process_window(pid).error().message.starts_with("Could not focus window: process "));
}

}  // namespace
}  // namespace vo::session::window_focus
