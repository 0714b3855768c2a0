#pragma once
// The Houdini-installation area's rows: its IPC commands and its remote
// control API commands.

#include "commands/table/command_table.hpp"

namespace vo::commands::houdini {

void register_houdini_commands(table::CommandTable& t);

}  // namespace vo::commands::houdini
