/*
 * Answers which platform the program should act as by checking an environment variable first and
 * falling back to a constant chosen by the preprocessor.
 */
#include "model/host_platform.hpp"

#include <cstdlib>
#include <string_view>

namespace vo::model {

namespace {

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
    if (const char* named = std::getenv("VO_HOST_PLATFORM"); named != nullptr) {
        const std::string_view text(named);
        if (text == "macos") return project::Platform::Macos;
        if (text == "linux") return project::Platform::Linux;
    }
    // Reached for an unset variable and for unmatched text: "Linux" or an empty value gives the
    // build target without an error.
    return build_target();
}

}  // namespace vo::model
