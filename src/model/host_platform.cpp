#include "model/host_platform.hpp"

#include <atomic>
#include <cstdlib>
#include <string_view>

namespace vo::model {

namespace {

// -1: not replaced; otherwise the Platform's value.
std::atomic<int>& replaced() {
    static std::atomic<int> value{-1};
    return value;
}

constexpr project::Platform build_target() {
#if defined(__APPLE__)
    return project::Platform::Macos;
#elif defined(_WIN32)
    return project::Platform::Windows;
#else
    return project::Platform::Linux;
#endif
}

}  // namespace

project::Platform host_platform() {
    if (const int value = replaced().load(); value >= 0) return static_cast<project::Platform>(value);
    if (const char* named = std::getenv("VO_HOST_PLATFORM"); named != nullptr) {
        const std::string_view text(named);
        if (text == "macos") return project::Platform::Macos;
        if (text == "linux") return project::Platform::Linux;
    }
    return build_target();
}

void set_host_platform(std::optional<project::Platform> platform) {
    replaced().store(platform ? static_cast<int>(*platform) : -1);
}

}  // namespace vo::model
