#pragma once
// The package-authoring commands: dev-package overrides, local package links,
// and a local package folder's inspection, scaffolding, editing and packing.

#include "commands/table/command_table.hpp"

namespace vo::commands::authoring {

void register_authoring_commands(table::CommandTable& t);

}  // namespace vo::commands::authoring
