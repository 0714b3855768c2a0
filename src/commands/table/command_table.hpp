#pragma once
// The rows every command area contributes: the IPC commands the UI calls and
// the commands the remote control API serves. Each `commands/<area>/` has one
// registration function that adds its rows; the IPC catalogue calls the areas'
// functions in a fixed order, which is the order the UI and remote clients see.
//
// How an area adds a command
// --------------------------
//   // commands/settings/register.cpp
//   void register_settings_commands(table::CommandTable& t) {
//       using table::Context;
//       t.add(table::command(
//           "set_autostart", table::Mode::Task, "Turns launch at login on or off.",  // name, mode, doc
//           [](Context&, bool enabled) { return set_autostart(enabled); },          // typed body
//           table::arg<bool>("enabled")));                                           // snake_case; key "enabled"
//       t.add_remote(table::remote_row(
//           "set_autostart", "Set launch-on-login state.",
//           [](const Context&, bool enabled) { return set_autostart(enabled); },
//           table::required("enabled", "boolean")));
//   }
//
// A body returns void (null), a value, or std::expected<value, AppError>; it
// takes `Context&` first (the application and its managed state), then one
// parameter per argument, std::optional for an optional one. A record argument
// or result declares its field list (foundation/json/fields.hpp): that list
// reads it, writes it and describes it for the UI's typed bindings. A new area
// adds its function to the list in ipc/catalogue.cpp; its command names must
// be in ipc/command_order.hpp.

#include "commands/table/command.hpp"
#include "commands/table/remote_row.hpp"

#include <vector>

namespace vo::commands::table {

class CommandTable {
public:
    // An IPC command; rows keep the order they were added in.
    void add(Command command) { commands_.push_back(std::move(command)); }
    // A command of the remote control API.
    void add_remote(RemoteCommand command) { remote_.push_back(std::move(command)); }

    [[nodiscard]] const std::vector<Command>& commands() const { return commands_; }
    [[nodiscard]] const std::vector<RemoteCommand>& remote_commands() const { return remote_; }

private:
    std::vector<Command> commands_;
    std::vector<RemoteCommand> remote_;
};

}  // namespace vo::commands::table
