#pragma once
// Installing a downloaded build from its disk image: mount it read-only with
// `hdiutil`, find the Houdini package inside, run the system `installer` as
// root behind one administrator prompt (`osascript`), hand the user's Houdini
// preferences back to the user in the same privileged shell, and always
// unmount again.

#include "commands/sidefx/progress.hpp"
#include "model/app_error.hpp"

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vo::commands::sidefx {

using model::AppError;

// Mounts, installs, unmounts; the install's result (or the mount's error).
[[nodiscard]] std::expected<void, AppError> install_build_macos(const InstallProgress& progress,
                                                                const std::string& installer_path);

// Finds the package on a mounted volume and runs the privileged installer.
[[nodiscard]] std::expected<void, AppError> do_dmg_install(const InstallProgress& progress,
                                                           const std::string& mount_point);

// The first entry named "*.pkg" whose lower-cased name holds "oudini".
[[nodiscard]] std::optional<std::filesystem::path> find_pkg_in_dir(const std::filesystem::path& dir);

// The mount point that `hdiutil attach -plist` printed: the first non-empty
// <string> right after a <key>mount-point</key> line.
[[nodiscard]] std::optional<std::string> parse_hdiutil_mount_point(std::string_view plist);

// The last `max_lines` lines of the system install log written at or after
// `start_time` ("%Y-%m-%d %H:%M:%S") that concern the installer; "" when
// there are none or the log cannot be read.
[[nodiscard]] std::string tail_system_install_log(std::string_view start_time, std::size_t max_lines);

// How long the Linux installer (and the administrator prompt before it) may
// take together; an abandoned prompt must not hold that install forever. The
// disk-image install has no limit. Tests shorten it.
[[nodiscard]] std::chrono::milliseconds install_prompt_limit();
void set_install_prompt_limit(std::chrono::milliseconds limit);

// The system install log; tests point it elsewhere.
[[nodiscard]] std::filesystem::path install_log_path();
void set_install_log_path(std::filesystem::path path);

}  // namespace vo::commands::sidefx
