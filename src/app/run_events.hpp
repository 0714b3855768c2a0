#pragma once
// What the running application does when it is launched a second time, and on
// the event loop's run events.

#include "foundation/log/log.hpp"

#include <string>
#include <vector>

namespace vo::app {

class Shell;

struct LogRecord {
    foundation::log::Level level;
    std::string message;
};

// The records a second launch with `argv` (executable first) writes, in order.
[[nodiscard]] std::vector<LogRecord> second_launch_records(const std::vector<std::string>& argv);

// Logs the second launch and brings the main window to the front (main thread).
void handle_second_launch(Shell& shell, const std::vector<std::string>& argv);

// A reopen request (the desktop activating the application): brings the main
// window back when no window is visible.
void handle_reopen(Shell& shell);

}  // namespace vo::app
