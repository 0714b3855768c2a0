#pragma once
// The dispatch's names for the command rows and for what their bodies receive.
// The rows are built by the command areas (commands/table/command_table.hpp);
// the dispatch, the shell and the remote API know them under these names.

#include "commands/table/command.hpp"

namespace vo::ipc {

using commands::table::AppHandle;
using commands::table::Bytes;
using commands::table::Command;
using commands::table::Context;
using commands::table::ManagedState;
using commands::table::Mode;
using commands::table::Payload;
using commands::table::Reply;

}  // namespace vo::ipc
