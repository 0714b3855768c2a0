/*
 * Converts between EnvVarMethod values and their lowercase texts, so that each enumerator's text
 * parses back to the same enumerator.
 */
#include "foundation/env_var_method.hpp"

namespace vo::foundation {

std::string_view to_string(EnvVarMethod method) {
    switch (method) {
        case EnvVarMethod::Set: return "set";
        case EnvVarMethod::Prepend: return "prepend";
        case EnvVarMethod::Append: return "append";
    }
    // Reached only by a value outside the three enumerators, such as one cast from an integer.
    return "set";
}

std::optional<EnvVarMethod> parse_env_var_method(std::string_view text) {
    if (text == "set") return EnvVarMethod::Set;
    if (text == "prepend") return EnvVarMethod::Prepend;
    if (text == "append") return EnvVarMethod::Append;
    return std::nullopt;
}

}  // namespace vo::foundation
