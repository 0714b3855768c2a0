#pragma once
// The upload to SideFX's package store, as an IPC command.

#include "commands/table/command_table.hpp"

namespace vo::commands::authoring::sidefx_store {

void register_sidefx_store_commands(table::CommandTable& t);

}  // namespace vo::commands::authoring::sidefx_store
