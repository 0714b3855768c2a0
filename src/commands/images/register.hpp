#pragma once
// The project image and cropper window rows of the IPC catalogue.

#include "commands/table/command_table.hpp"

namespace vo::commands::images {

void register_images_commands(table::CommandTable& t);

}  // namespace vo::commands::images
