#pragma once
// The settings area's rows: its IPC commands and its remote control API commands.

#include "commands/table/command_table.hpp"

namespace vo::commands::settings {

void register_settings_commands(table::CommandTable& t);

}  // namespace vo::commands::settings
