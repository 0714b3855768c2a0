#pragma once
// The rows of headless work on a project: run_hython (also on the remote
// API), package verification and the project's scripts.

#include "commands/table/command_table.hpp"

namespace vo::commands::launch::headless {

void register_headless_commands(table::CommandTable& t);

}  // namespace vo::commands::launch::headless
