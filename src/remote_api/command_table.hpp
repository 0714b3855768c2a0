#pragma once
// The table of commands that the remote control API serves, how a command's
// arguments are bound from the "args" value of an invoke request, and the
// documents built from the table (the name list and the manifest).
//
// Adding a command is adding one row to the table in command_table.cpp:
//
//   row("sessions_kill", "Terminate a session by id.",
//       [](const ipc::Context& app, std::string session_id) -> Result<void> { ... },
//       required("session_id", "string")),
//
// The body's parameters are bound from the listed arguments in order (a
// std::optional parameter for an optional argument); its result is turned
// into JSON with sorted object keys.

#include "foundation/error.hpp"
#include "foundation/json/json_reader.hpp"
#include "ipc/command.hpp"

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vo::remote_api::dispatch {

using foundation::AppError;
using Json = nlohmann::json;
template <typename T>
using Result = std::expected<T, AppError>;

// One argument: its key in "args", its type text ("string", "boolean",
// "number", "object", "string[]") and whether the command needs it.
struct RemoteArgSpec {
    std::string_view name;
    std::string_view type;
    bool required = false;
};

// The command's work over the application and the request's "args" value
// (null when the request had none).
using Handler = std::function<Result<Json>(const ipc::Context& app, const foundation::json::Value& args)>;

struct RemoteCommand {
    std::string_view name;
    std::string_view description;
    std::vector<RemoteArgSpec> args;
    Handler handler;
};

// Every command, in the order clients are shown them.
[[nodiscard]] std::span<const RemoteCommand> registry();

// The row named exactly `name` (case-sensitive), or none.
[[nodiscard]] const RemoteCommand* find(std::string_view name);

// Runs the named command. An unknown name is a validation_error
// "unknown or unsupported command '{}' (GET /v1/commands lists supported names)".
[[nodiscard]] Result<Json> dispatch(const ipc::Context& app, std::string_view name,
                                    const foundation::json::Value& args);

// {"commands": [names]} in table order.
[[nodiscard]] Json command_list();
// {"commands": [{"description", "input_schema", "name"}]} in table order.
[[nodiscard]] Json command_manifest();

// The argument `name` of `args` read as T: only a key of an object counts;
// absent and null are the same. A mismatch is the validation_error
// "invalid argument '{name}': {reader's message}".
template <typename T>
Result<T> arg(const foundation::json::Value& args, std::string_view name) {
    static const foundation::json::Value kNull;
    const foundation::json::Value* found = args.is_object() ? args.find(name) : nullptr;
    auto value = foundation::json::read<T>(found != nullptr ? *found : kNull);
    if (!value)
        return std::unexpected(AppError(foundation::ErrorCode::ValidationError,
                                        fmt::format("invalid argument '{}': {}", name, value.error().message)));
    return std::move(*value);
}

}  // namespace vo::remote_api::dispatch
