#pragma once
// The personal projects area's rows: its IPC commands and its remote control API commands.

#include "commands/table/command_table.hpp"

namespace vo::commands::projects {

void register_projects_commands(table::CommandTable& t);

}  // namespace vo::commands::projects
