#include "commands/table/command.hpp"

#include <fmt/format.h>

namespace vo::commands::table {

Payload::Payload(const nlohmann::json& value) : data_(foundation::json::from_nlohmann(value)) {}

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
    return Reply{false,
                 nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

}  // namespace detail

}  // namespace vo::commands::table
