#pragma once
// The sign-in and account area's rows: its IPC commands and its remote control API commands.

#include "commands/table/command_table.hpp"

namespace vo::commands::auth {

void register_auth_commands(table::CommandTable& t);

}  // namespace vo::commands::auth
