#pragma once
// The SideFX area's rows: the build listing, downloads, installs and debug
// symbols for the UI, and the debug-symbol install jobs of the remote API.

#include "commands/table/command_table.hpp"

namespace vo::commands::sidefx {

void register_sidefx_commands(table::CommandTable& t);

}  // namespace vo::commands::sidefx
