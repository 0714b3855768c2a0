/*
 * Reads a time limit from the environment and takes it only when the whole text parses and it is
 * shorter than the fallback.
 */
#include "foundation/text/env_duration.hpp"

#include <cstdint>
#include <cstdlib>

namespace vo::foundation {

std::chrono::milliseconds env_milliseconds(const char* name, std::chrono::milliseconds fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    std::uint32_t ms = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        // The builtins return true on overflow, so 4294967296 gives the fallback instead of
        // wrapping to 0.
        if (*c < '0' || *c > '9' || __builtin_mul_overflow(ms, 10u, &ms) ||
            __builtin_add_overflow(ms, static_cast<std::uint32_t>(*c - '0'), &ms))
            return fallback;
    }
    return ms > 0 && std::chrono::milliseconds(ms) < fallback ? std::chrono::milliseconds(ms) : fallback;
}

}  // namespace vo::foundation
