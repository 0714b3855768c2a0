#pragma once
// Installing a build through the SideFX Launcher's command-line installer,
// `houdini_installer`: its `install` run with the licence flag, its standard
// output forwarded as progress, a kill after a long silence (the Launcher then
// waits for someone to sign in), and a check with `list` that the default
// build variant was installed.

#include "commands/sidefx/progress.hpp"
#include "commands/table/command.hpp"
#include "model/app_error.hpp"

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vo::commands::sidefx {

using model::AppError;

// Where the Launcher's download page lives.
inline constexpr std::string_view kLauncherPage = "https://www.sidefx.com/products/houdini/launcher/";

// The installer program when the file system can report on it.
[[nodiscard]] std::optional<std::filesystem::path> find_houdini_installer_cli();

// How long the installer may stay silent; tests shorten it.
[[nodiscard]] std::chrono::milliseconds launcher_silence_limit();
void set_launcher_silence_limit(std::chrono::milliseconds limit);

[[nodiscard]] std::expected<void, AppError> install_via_launcher(const LauncherProgress& progress,
                                                                 const std::filesystem::path& installer,
                                                                 const std::string& full_version);

// Fails when `list` shows a non-default variant of the version; a `list`
// that fails or does not mention it only logs.
[[nodiscard]] std::expected<void, AppError> verify_launcher_install(const std::filesystem::path& installer,
                                                                    const std::string& full_version);

// The error lines of the Launcher's standard error, without its usage text.
[[nodiscard]] std::string extract_launcher_error(std::string_view text);

[[nodiscard]] bool sidefx_has_launcher_cli();

[[nodiscard]] std::expected<void, AppError> sidefx_install_via_launcher(const table::Context& ctx,
                                                                        const std::string& download_id,
                                                                        const std::string& version,
                                                                        const std::string& build_number);

}  // namespace vo::commands::sidefx
