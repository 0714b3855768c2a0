/*
 * Runs remote commands by name and describes those same commands as JSON, all from the rows that
 * ipc::command_table() supplies. Both dispatch forms resolve the name through lookup, which turns
 * a missing row into a validation error, and then call a handler of that row. The list and the
 * manifest walk the same rows, so a name they show is one that dispatch can find.
 */
#include "remote_api/command_table.hpp"

#include "ipc/catalogue.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vo::remote_api::dispatch {

namespace {

using model::ErrorCode;
using Value = foundation::json::Value;

// Two spellings are special: "object" leaves its inner shape open and "string[]" becomes an array
// of strings. Other words pass through unchanged, so "integer" gives {"type": "integer"}; a new
// type must therefore be a JSON Schema type name or get its own branch.
Json arg_schema(std::string_view type) {
    if (type == "object")
        return Json{{"type", "object"},
                    {"additionalProperties", true},
                    {"description", "Request payload (command-specific shape)."}};
    if (type == "string[]") return Json{{"type", "array"}, {"items", {{"type", "string"}}}};
    return Json{{"type", type}};
}

}  // namespace

std::span<const RemoteCommand> registry() { return ipc::command_table().remote_commands(); }

const RemoteCommand* find(std::string_view name) {
    // If two rows share a name, the first wins. The result points at the table's own row, not a
    // copy.
    for (const auto& c : registry())
        if (c.name == name) return &c;
    return nullptr;
}

namespace {

Result<const RemoteCommand*> lookup(std::string_view name) {
    const RemoteCommand* command = find(name);
    if (command == nullptr)
        return std::unexpected(AppError(
            ErrorCode::ValidationError,
            fmt::format("unknown or unsupported command '{}' (GET /v1/commands lists supported names)", name)));
    return command;
}

}  // namespace

Result<Json> dispatch(const ipc::Context& app, std::string_view name, const Value& args) {
    auto command = lookup(name);
    if (!command) return std::unexpected(std::move(command.error()));
    return (*command)->handler(app, args);
}

Result<SharedText> dispatch_text(const ipc::Context& app, std::string_view name, const Value& args) {
    auto command = lookup(name);
    if (!command) return std::unexpected(std::move(command.error()));
    // The row's own text writer takes precedence, and its failure is returned as it stands;
    // otherwise the JSON handler runs and its value is serialized.
    if ((*command)->text_handler) return (*command)->text_handler(app, args);
    auto value = (*command)->handler(app, args);
    if (!value) return std::unexpected(std::move(value.error()));
    return std::make_shared<const std::string>(commands::table::remote_json_text(*value));
}

Json command_list() {
    Json names = Json::array();
    for (const auto& c : registry()) names.push_back(c.name);
    return Json{{"commands", std::move(names)}};
}

Json command_manifest() {
    Json entries = Json::array();
    for (const auto& c : registry()) {
        // Created as an empty object and array because a default Json is null: a command without
        // arguments still lists {} and [].
        Json properties = Json::object();
        Json required_names = Json::array();
        for (const auto& a : c.args) {
            properties[std::string(a.name)] = arg_schema(a.type);
            if (a.required) required_names.push_back(a.name);
        }
        entries.push_back(Json{{"name", c.name},
                               {"description", c.description},
                               {"input_schema",
                                {{"type", "object"},
                                 {"properties", std::move(properties)},
                                 {"required", std::move(required_names)},
                                 {"additionalProperties", false}}}});
    }
    return Json{{"commands", std::move(entries)}};
}

}  // namespace vo::remote_api::dispatch
