#pragma once
// The command catalogue: every command the UI can call and every command the
// remote control API serves, gathered from the command areas in a fixed order
// that is part of the contract with the UI and remote clients (command_order.hpp).
// A new area adds its registration function to the list in catalogue.cpp.

#include "commands/table/command_table.hpp"
#include "commands/table/type_desc.hpp"
#include "ipc/command.hpp"

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vo::ipc {

using commands::table::ArgDesc;
using commands::table::ResultDesc;
using commands::table::TypeCollection;

// Every area's rows, in catalogue order. Built once; lives for the process.
[[nodiscard]] const commands::table::CommandTable& command_table();

// Every IPC command, in catalogue order.
[[nodiscard]] std::span<const Command> commands();

// A command as the UI's typed bindings see it.
struct CommandRecord {
    bool is_async = true;
    std::string name;
    std::vector<ArgDesc> args;  // injected parameters are never listed
    ResultDesc result;
    std::string docs;
    std::optional<std::string> deprecated;
};

// Describes every command in catalogue order, entering the named types they
// reference into `types` (AppError among them).
[[nodiscard]] std::vector<CommandRecord> export_command_catalog(TypeCollection& types);

}  // namespace vo::ipc
