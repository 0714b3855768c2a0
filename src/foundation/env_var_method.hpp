#pragma once
// How a project's environment variable combines with the value the variable
// already has: "set", "prepend" or "append" (in this order).

#include "foundation/json/json_reader.hpp"

#include <optional>
#include <string_view>

namespace vo::foundation {

enum class EnvVarMethod { Set, Prepend, Append };

// "set", "prepend" or "append".
[[nodiscard]] std::string_view to_string(EnvVarMethod method);
// The exact, case-sensitive text; anything else is nothing.
[[nodiscard]] std::optional<EnvVarMethod> parse_env_var_method(std::string_view text);

// The JSON form: exactly "set", "prepend" or "append"; there is no fallback to
// set. It stands beside the enum so argument-dependent lookup finds it from
// every record that holds a method.
inline json::Result<void> read_json(const json::Value& v, EnvVarMethod& out) {
    auto method = json::read_variant<EnvVarMethod>(
        v, {{"set", EnvVarMethod::Set}, {"prepend", EnvVarMethod::Prepend}, {"append", EnvVarMethod::Append}});
    if (!method) return std::unexpected(std::move(method.error()));
    out = *method;
    return {};
}

}  // namespace vo::foundation
