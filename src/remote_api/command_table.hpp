#pragma once
// The commands the remote control API serves, as the command areas registered
// them (commands/table/command_table.hpp says how an area adds one), and the
// documents built from them: the name list and the manifest.

#include "commands/table/remote_row.hpp"
#include "foundation/json/json_reader.hpp"
#include "ipc/command.hpp"
#include "model/app_error.hpp"

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace vo::remote_api::dispatch {

using model::AppError;
using Json = nlohmann::json;
template <typename T>
using Result = std::expected<T, AppError>;
using commands::table::RemoteArgSpec;
using commands::table::RemoteCommand;
using commands::table::SharedText;

// Every command, in the order clients are shown them.
[[nodiscard]] std::span<const RemoteCommand> registry();

// The row named exactly `name` (case-sensitive), or none.
[[nodiscard]] const RemoteCommand* find(std::string_view name);

// Runs the named command. An unknown name is a validation_error
// "unknown or unsupported command '{}' (GET /v1/commands lists supported names)".
[[nodiscard]] Result<Json> dispatch(const ipc::Context& app, std::string_view name,
                                    const foundation::json::Value& args);

// The same, answered as the JSON text the server sends (a command's own text
// writer when it has one); the errors are dispatch's.
[[nodiscard]] Result<SharedText> dispatch_text(const ipc::Context& app, std::string_view name,
                                               const foundation::json::Value& args);

// {"commands": [names]} in table order.
[[nodiscard]] Json command_list();
// {"commands": [{"description", "input_schema", "name"}]} in table order.
[[nodiscard]] Json command_manifest();

}  // namespace vo::remote_api::dispatch
