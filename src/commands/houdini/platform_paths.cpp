/*
 * Works out from the host platform where Houdini builds, the Launcher's installer and the install
 * target lie, and holds one optional replacement for the whole process. Without a replacement the
 * defaults are computed anew at each call, so a changed environment variable shows at the next
 * one.
 */
#include "commands/houdini/platform_paths.hpp"

#include "model/host_platform.hpp"

#include <cstdlib>
#include <mutex>
#include <optional>

namespace vo::commands::houdini {

namespace fs = std::filesystem;

namespace {

std::mutex& paths_mutex() {
    static std::mutex m;
    return m;
}

std::optional<PlatformPaths>& replaced() {
    static std::optional<PlatformPaths> paths;
    return paths;
}

}  // namespace

PlatformPaths default_platform_paths() {
    fs::path root = "/";
    // An empty variable counts as unset. VO_PLATFORM_ROOT=/tmp/x on Linux gives /tmp/x/opt as the
    // install target.
    if (const char* override_root = std::getenv("VO_PLATFORM_ROOT"); override_root && *override_root)
        root = override_root;
    if (model::host_platform() == model::project::Platform::Linux) {
        const fs::path opt = root / "opt";
        std::vector<fs::path> roots{opt};
        if (const char* home = std::getenv("HOME"); home && *home) roots.emplace_back(home);
        return PlatformPaths{
            std::move(roots),
            opt / "sidefx" / "launcher" / "bin" / "houdini_installer",
            opt,
        };
    }
    const fs::path applications = root / "Applications";
    return PlatformPaths{
        {applications, applications / "Houdini"},
        applications / "Houdini Launcher.app" / "Contents" / "MacOS" / "houdini_installer",
        root,
    };
}

PlatformPaths platform_paths() {
    std::lock_guard lock(paths_mutex());
    // Returned by value, so the copy is complete before the lock is released.
    if (replaced()) return *replaced();
    return default_platform_paths();
}

void set_platform_paths(PlatformPaths paths) {
    std::lock_guard lock(paths_mutex());
    replaced() = std::move(paths);
}

}  // namespace vo::commands::houdini
