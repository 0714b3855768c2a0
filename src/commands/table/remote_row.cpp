/*
 * Wraps a command's invoke function into a handler that carries its own argument specs.
 */
#include "commands/table/remote_row.hpp"

namespace vo::commands::table::detail {

RemoteCommand make_remote_row(std::string_view name, std::string_view description, std::vector<RemoteArgSpec> args,
                              RemoteInvoke invoke) {
    // The specs are copied here because the row below takes the original list by move.
    RemoteHandler handler = [args, invoke = std::move(invoke)](const Context& app,
                                                               const foundation::json::Value& values) {
        return invoke(app, values, args);
    };
    return RemoteCommand{name, description, std::move(args), std::move(handler), {}};
}

}  // namespace vo::commands::table::detail
