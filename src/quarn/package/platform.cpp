/*
 * Maps platforms to their fixed names and back, and picks the build's own platform from predefined
 * compiler macros.
 */
#include "quarn/package/platform.hpp"

namespace quarn::package {

namespace {
// Indexed by Platform::Value, so the order must match the enum; from_str turns an index straight
// back into a Value.
constexpr std::string_view kNames[] = {
    "linux-x86_64", "linux-aarch64", "macos-x86_64", "macos-aarch64", "windows-x86_64", "windows-aarch64", "universal",
};
}  // namespace

Platform Platform::current() {
#if defined(__linux__) && defined(__x86_64__)
    return LinuxX86_64;
#elif defined(__linux__) && defined(__aarch64__)
    return LinuxAarch64;
#elif defined(__APPLE__) && defined(__x86_64__)
    return MacosX86_64;
#elif defined(__APPLE__) && defined(__aarch64__)
    return MacosAarch64;
#elif defined(_WIN32) && (defined(_M_X64) || defined(__x86_64__))
    return WindowsX86_64;
#elif defined(_WIN32) && (defined(_M_ARM64) || defined(__aarch64__))
    return WindowsAarch64;
#else
    return Universal;
#endif
}

std::expected<Platform, std::string> Platform::from_str(std::string_view text) {
    for (std::size_t i = 0; i < std::size(kNames); ++i) {
        if (kNames[i] == text) return Platform(static_cast<Value>(i));
    }
    // The names in this message are written out by hand, apart from kNames, so a new platform must
    // be added in both places.
    return std::unexpected(
        "unknown platform '" + std::string(text) +
        "'; expected one of: linux-x86_64, linux-aarch64, macos-x86_64, macos-aarch64, windows-x86_64, "
        "windows-aarch64, universal");
}

std::string_view Platform::name() const { return kNames[value_]; }

}  // namespace quarn::package
