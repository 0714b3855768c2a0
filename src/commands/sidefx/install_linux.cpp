#include "commands/sidefx/install_linux.hpp"

#include "commands/houdini/platform_paths.hpp"
#include "commands/houdini/privileged.hpp"
#include "commands/houdini/uninstall.hpp"
#include "commands/houdini/version.hpp"
#include "commands/sidefx/install_macos.hpp"
#include "commands/sidefx/text_lines.hpp"
#include "foundation/log/log.hpp"
#include "foundation/text/utf8.hpp"
#include "quarn/core/archive/archive_extract.hpp"

#include <fmt/format.h>

#include <filesystem>

namespace vo::commands::sidefx {

namespace fs = std::filesystem;
namespace log = foundation::log;
namespace privileged = houdini::privileged;
using houdini::uninstall::shell_quote;
using text::trim;

namespace {

constexpr std::string_view kInstallLinuxTarget = "vostrelle_desktop_lib::commands::sidefx::install_linux";
constexpr std::string_view kInstallerName = "houdini.install";
// The licence text SideFX's installers ask to accept, by its date.
constexpr std::string_view kLinuxEulaDate = "2021-10-13";

std::string linux_display(const fs::path& p) { return foundation::utf8::from_lossy(p.native()); }

bool present(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

void remove_tree(const fs::path& p) {
    std::error_code ec;
    fs::remove_all(p, ec);
    if (ec) log::warn(kInstallLinuxTarget, "Could not remove {}: {}", linux_display(p), ec.message());
}

std::expected<void, AppError> fail(const InstallProgress& progress, std::string message) {
    log::error(kInstallLinuxTarget, "{}", message);
    progress("error", message);
    return std::unexpected(AppError::houdini(std::move(message)));
}

std::string exit_code_text(const foundation::process::ExitStatus& status) {
    if (auto code = status.code()) return std::to_string(*code);
    return "unknown";
}

// Runs the unpacked installer into `install_dir`; on failure the same shell
// (under the same prompt) removes what it wrote.
std::expected<void, AppError> run_installer(const InstallProgress& progress, const fs::path& unpacked,
                                            const fs::path& install_dir, privileged::Rights rights) {
    std::string command = "cd '" + shell_quote(linux_display(unpacked)) + "' && ./" + std::string(kInstallerName);
    for (const auto& arg : linux_installer_args(linux_display(install_dir))) command += " '" + shell_quote(arg) + "'";
    const std::string quoted_dir = shell_quote(linux_display(install_dir));
    const std::string shell_text = command + " || { status=$?; rm -rf '" + quoted_dir + "'; exit \"$status\"; }";

    const auto limit = install_prompt_limit();
    log::info(kInstallLinuxTarget, "Running Houdini installer{} into {}",
              rights == privileged::Rights::Administrator ? " (administrator prompt)" : "", linux_display(install_dir));
    auto result = privileged::run_shell(shell_text, rights, {.time_limit = limit});
    if (!result) return fail(progress, "Failed to run installer: " + result.error().message());
    if (result->timed_out) {
        // The shell was killed with the installer: what it wrote is removed
        // here when the user may, else left for the user to see.
        if (rights == privileged::Rights::User) remove_tree(install_dir);
        else if (present(install_dir))
            log::warn(kInstallLinuxTarget, "A partial install stays at {}", linux_display(install_dir));
        return fail(progress, fmt::format("Houdini installer did not finish within {} seconds",
                                          std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
    }
    if (result->status.success()) {
        log::info(kInstallLinuxTarget, "Houdini installer succeeded");
        return {};
    }
    if (rights == privileged::Rights::Administrator && privileged::prompt_dismissed(*result)) {
        log::info(kInstallLinuxTarget, "User cancelled the administrator prompt");
        return std::unexpected(AppError::houdini("Installation cancelled by user"));
    }
    std::string message = "Houdini installer exited with code " + exit_code_text(result->status) + ".";
    const std::string output = foundation::utf8::from_lossy(result->err) + foundation::utf8::from_lossy(result->out);
    if (!trim(output).empty()) message += "\n\nInstaller output:\n" + std::string(trim(output));
    return fail(progress, std::move(message));
}

}  // namespace

std::string version_of_linux_archive(std::string_view file_name) {
    auto parsed = houdini::version::parse_version_build(file_name);
    return parsed ? parsed->first : std::string();
}

bool is_plain_version(std::string_view version) {
    bool digit_before = false;
    for (char c : version) {
        if (c >= '0' && c <= '9') {
            digit_before = true;
        } else if (c == '.' && digit_before) {
            digit_before = false;
        } else {
            return false;
        }
    }
    return digit_before;
}

std::vector<std::string> linux_installer_args(const std::string& install_dir) {
    return {"--auto-install",       "--accept-EULA",      std::string(kLinuxEulaDate),
            "--make-dir",           "--no-install-menus", "--no-install-bin-symlink",
            "--no-install-license", install_dir};
}

std::expected<void, AppError> install_build_linux(const InstallProgress& progress, const std::string& installer_path,
                                                  std::string_view full_version) {
    const fs::path archive(installer_path);
    const std::string name = linux_display(archive.filename());
    if (!name.ends_with(".tar.gz") && !name.ends_with(".tgz"))
        return std::unexpected(AppError(model::ErrorCode::ValidationError, "Expected a .tar.gz file, got: " + name));
    const std::string version = full_version.empty() ? version_of_linux_archive(name) : std::string(full_version);
    if (version.empty()) return std::unexpected(AppError::houdini("Cannot tell the Houdini version of " + name));
    if (!is_plain_version(version))
        return std::unexpected(AppError(model::ErrorCode::ValidationError, "Invalid Houdini version: " + version));

    const fs::path target_root = houdini::platform_paths().install_target;
    const fs::path install_dir = target_root / ("hfs" + version);
    if (present(install_dir))
        return std::unexpected(AppError::houdini("Houdini is already installed at " + linux_display(install_dir)));

    const fs::path unpacked = fs::path(installer_path + ".unpacked");
    remove_tree(unpacked);
    log::info(kInstallLinuxTarget, "Unpacking Houdini installer {} into {}", installer_path, linux_display(unpacked));
    progress("installing", "Unpacking " + name + "...");
    if (auto done = quarn::core::archive::extract_archive_sync(archive, unpacked); !done) {
        remove_tree(unpacked);
        return fail(progress, "Failed to unpack the Houdini installer: " + done.error().message());
    }

    std::expected<void, AppError> result;
    if (std::error_code ec; !fs::is_regular_file(unpacked / kInstallerName, ec)) {
        result = fail(progress, "No " + std::string(kInstallerName) + " found in the installer archive: " + name);
    } else {
        const auto rights =
            privileged::writable_by_user(target_root) ? privileged::Rights::User : privileged::Rights::Administrator;
        progress("installing", "Installing Houdini " + version + "...");
        result = run_installer(progress, unpacked, install_dir, rights);
    }
    progress("installing", "Removing installer files...");
    remove_tree(unpacked);
    return result;
}

}  // namespace vo::commands::sidefx
