#pragma once
// The JSON text of a reply or an event: what reaches the window and the
// remote API is always valid UTF-8, whatever bytes an error message or a
// value picked up on its way (a path, a child's output, a message a library
// cut inside a character).

#include <nlohmann/json_fwd.hpp>

#include <string>

namespace vo::foundation::json {

// Compact JSON text of `value`. Strings and keys that are not valid UTF-8 are
// written as `utf8::from_lossy` gives them (two keys that become one keep the
// later value); nothing else changes.
[[nodiscard]] std::string to_text(const nlohmann::json& value);
[[nodiscard]] std::string to_text(const nlohmann::ordered_json& value);

}  // namespace vo::foundation::json
