#pragma once
// The fixed locations the Houdini side looks at on the host's platform, held
// in one value so that tests (and only tests) can point them into a sandbox.

#include <filesystem>
#include <vector>

namespace vo::commands::houdini {

struct PlatformPaths {
    // Scanned in this order, before the user's search paths.
    std::vector<std::filesystem::path> install_roots;
    // The SideFX Launcher's command-line installer.
    std::filesystem::path launcher_cli;
    // Linux: the folder a build's "hfs<version>" folder is installed into.
    std::filesystem::path install_target;
};

// macOS: "/Applications", "/Applications/Houdini" and the Launcher under
// "/Applications". Linux: "/opt" and the home folder (where the SideFX
// installers and the Launcher put "hfs<version>" folders), the Launcher under
// "/opt/sidefx/launcher", and "/opt" as the install target. With
// VO_PLATFORM_ROOT set (tests only) every fixed one of them lies below that
// folder instead of "/"; the home folder is always $HOME.
[[nodiscard]] PlatformPaths default_platform_paths();

// The paths in effect: the defaults until a test replaces them.
[[nodiscard]] PlatformPaths platform_paths();
void set_platform_paths(PlatformPaths paths);

}  // namespace vo::commands::houdini
