#pragma once
// A time limit that a test or an administrator may shorten through the
// environment, as a whole number of milliseconds:
//
//   const auto limit = vo::foundation::env_milliseconds("VO_REGISTRY_TIMEOUT_MS", 30s);

#include <chrono>

namespace vo::foundation {

// The variable's value when it is a positive whole number of milliseconds
// that fits 32 bits; otherwise (unset, empty, zero, signs, other characters,
// too large) `fallback`.
[[nodiscard]] std::chrono::milliseconds env_milliseconds(const char* name, std::chrono::milliseconds fallback);

}  // namespace vo::foundation
