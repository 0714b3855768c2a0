#pragma once
// The IPC command catalogue: the one table of every command the UI can call.
// Adding a command is adding one entry to the table in catalogue.cpp.

#include "ipc/command.hpp"
#include "ipc/type_desc.hpp"

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vo::ipc {

// Every command, in catalogue order. Built once; lives for the process.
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
