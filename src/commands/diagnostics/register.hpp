#pragma once
// The logs window and error report rows of the IPC catalogue.

#include "commands/table/command_table.hpp"

namespace vo::commands::diagnostics {

void register_diagnostics_commands(table::CommandTable& t);

}  // namespace vo::commands::diagnostics
