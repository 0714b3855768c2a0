#pragma once
// A time limit that a test or an administrator may shorten through the
// environment, as a whole number of milliseconds:
//
//   const auto limit = vo::foundation::env_milliseconds("VO_REGISTRY_TIMEOUT_MS", 30s);

#include <chrono>

namespace vo::foundation {

// The variable's value when it is a positive whole number of milliseconds
// below `fallback`, so the override can only shorten the limit; otherwise
// (unset, empty, zero, signs, other characters, `fallback` or more) `fallback`.
[[nodiscard]] std::chrono::milliseconds env_milliseconds(const char* name, std::chrono::milliseconds fallback);

}  // namespace vo::foundation
