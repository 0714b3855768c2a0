#pragma once
// Bringing a session's Houdini window to the front on an X desktop. The
// window is found by the process id it carries (_NET_WM_PID, the session's
// process or one started below it), never by its title; the window manager is
// asked to activate it, and where none answers the window is raised and given
// the input focus directly. XCB rather than Xlib: each request's error comes
// back to its caller, with no process-wide error handler to swap behind the
// toolkit's back on the main thread.

#include "model/app_error.hpp"

#include <cstdint>
#include <expected>
#include <set>
#include <string>
#include <string_view>

namespace vo::session::window_focus {

inline constexpr std::string_view kUnsupportedDesktop = "Focusing Houdini windows is not supported on this desktop";

// `pid` and every process started below it, as the process table has them now.
[[nodiscard]] std::set<std::uint32_t> process_tree(std::uint32_t pid);

// Activates the top-level window of `pid` (or of a process below it) on the
// desktop this program runs in: the X display named by DISPLAY. Without one
// (a Wayland-only session, or no desktop at all) it fails with
// kUnsupportedDesktop; every other failure is "Could not focus window: …".
[[nodiscard]] std::expected<void, model::AppError> focus_process_window(std::uint32_t pid);

// The same on the X display `display` (":1", "host:0.0").
[[nodiscard]] std::expected<void, model::AppError> focus_on_display(std::uint32_t pid, const std::string& display);

}  // namespace vo::session::window_focus
