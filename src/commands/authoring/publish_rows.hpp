#pragma once
// The IPC rows of the publishing commands: the creator catalogue and its
// versions, the organization library, storage entries and the presigned
// release upload.

#include "commands/table/command_table.hpp"

namespace vo::commands::authoring {

void add_publish_rows(table::CommandTable& t);

}  // namespace vo::commands::authoring
