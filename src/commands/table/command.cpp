/*
 * Holds the parts of a command row that do not depend on its argument types. make_command packs
 * names, describers and the typed call into closures that run later, when the catalogue is
 * described or a call arrives.
 */
#include "commands/table/command.hpp"

#include <fmt/format.h>

namespace vo::commands::table {

Payload::Payload(const nlohmann::json& value) : data_(foundation::json::from_nlohmann(value)) {}

// Drops underscores and raises a following a-z letter; other characters pass unchanged. "a__b"
// gives "aB", "x_1" gives "x1" and a leading underscore makes "_id" into "Id".
std::string camel_case_key(std::string_view snake) {
    std::string out;
    out.reserve(snake.size());
    bool upper = false;
    for (char c : snake) {
        if (c == '_') {
            upper = true;
            continue;
        }
        out += upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        upper = false;
    }
    return out;
}

const NamedType* TypeCollection::find(std::string_view name) const {
    auto it = types_.find(name);
    return it == types_.end() ? nullptr : &it->second;
}

namespace detail {

std::string arg_error(std::string_view key, std::string_view command, std::string_view cause) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, cause);
}

Reply error_string(std::string_view text) {
    // Going through a JSON value escapes quotes and control characters in the text.
    return Reply{false, foundation::json::to_text(nlohmann::json(std::string(text)))};
}

// `params` and `param_types` run in parallel and need equal lengths, since describe_args indexes
// both. `name` and `docs` are kept as views, so their text must outlive the row; string literals
// do.
Command make_command(std::string_view name, Mode mode, std::string_view docs, std::vector<std::string_view> params,
                     std::vector<DescribeParam> param_types, DescribeResult describe_result, Invoke invoke) {
    std::vector<std::string> keys;
    std::vector<std::string> names;
    for (std::string_view param : params) {
        keys.push_back(camel_case_key(param));
        names.emplace_back(param);
    }
    Command c;
    c.name = name;
    c.mode = mode;
    c.docs = docs;
    c.describe_args = [names = std::move(names), param_types = std::move(param_types)](TypeCollection& types) {
        std::vector<ArgDesc> out;
        for (std::size_t i = 0; i < names.size(); ++i) out.push_back(ArgDesc{names[i], param_types[i](types)});
        return out;
    };
    c.describe_result = describe_result;
    // The wire keys are computed once per row and reused by each call, in parameter order.
    c.run = [name, keys = std::move(keys), invoke = std::move(invoke)](Context& ctx, const Payload& payload) {
        return invoke(ctx, payload, name, keys);
    };
    return c;
}

}  // namespace detail

}  // namespace vo::commands::table
