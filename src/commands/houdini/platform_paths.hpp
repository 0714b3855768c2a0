#pragma once
// The fixed macOS locations the Houdini side looks at, held in one value so
// that tests (and only tests) can point them into a sandbox.

#include <filesystem>
#include <vector>

namespace vo::commands::houdini {

struct PlatformPaths {
    // Scanned in this order, before the user's search paths.
    std::vector<std::filesystem::path> install_roots;
    // The SideFX Launcher's command-line installer.
    std::filesystem::path launcher_cli;
};

// "/Applications", "/Applications/Houdini" and the Launcher under
// "/Applications". With VO_PLATFORM_ROOT set (tests only) every one of them
// lies below that folder instead of "/".
[[nodiscard]] PlatformPaths default_platform_paths();

// The paths in effect: the defaults until a test replaces them.
[[nodiscard]] PlatformPaths platform_paths();
void set_platform_paths(PlatformPaths paths);

}  // namespace vo::commands::houdini
