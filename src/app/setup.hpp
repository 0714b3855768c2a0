#pragma once
// The start-up sequence that runs once the windows exist and before the event
// loop delivers any UI call.

#include "ipc/command.hpp"

#include <expected>
#include <string>
#include <vector>

namespace vo::app {

class Shell;

// Banner, database (with recovery), the launch deep link, the remote control
// API. An error stops start-up (the caller exits with 101).
[[nodiscard]] std::expected<void, std::string> setup_app(Shell& shell, const ipc::Context& app,
                                                         const std::vector<std::string>& argv);

}  // namespace vo::app
