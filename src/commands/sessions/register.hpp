#pragma once
// The sessions area's rows: its IPC commands and its remote control API commands.

#include "commands/table/command_table.hpp"

namespace vo::commands::sessions {

void register_sessions_commands(table::CommandTable& t);

}  // namespace vo::commands::sessions
