#pragma once
// How a project's environment variable combines with the value the variable
// already has: "set", "prepend" or "append" (in this order).

#include <optional>
#include <string_view>

namespace vo::foundation {

enum class EnvVarMethod { Set, Prepend, Append };

// "set", "prepend" or "append".
[[nodiscard]] std::string_view to_string(EnvVarMethod method);
// The exact, case-sensitive text; anything else is nothing.
[[nodiscard]] std::optional<EnvVarMethod> parse_env_var_method(std::string_view text);

}  // namespace vo::foundation
