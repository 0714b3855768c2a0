#pragma once
// The package manager's rows: its IPC commands and its remote control API
// commands.

#include "commands/table/command_table.hpp"

namespace vo::commands::quarn {

void register_quarn_commands(table::CommandTable& t);

}  // namespace vo::commands::quarn
