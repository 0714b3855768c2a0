/*
 * Installs a Houdini build from a local installer file and then records it in the database. The
 * command checks the licence flag, runs the installer for the host platform and writes the record
 * after success, so a failed install adds no row. Progress goes out through a reporter made from
 * the download id.
 */
#include "commands/sidefx/install.hpp"

#include "commands/sidefx/download.hpp"
#include "commands/sidefx/install_linux.hpp"
#include "commands/sidefx/install_macos.hpp"
#include "db/db.hpp"
#include "db/houdini.hpp"
#include "foundation/log/log.hpp"
#include "model/host_platform.hpp"

#include <filesystem>

namespace vo::commands::sidefx {

namespace fs = std::filesystem;
namespace log = foundation::log;

namespace {
constexpr std::string_view kInstallTarget = "vostrelle_desktop_lib::commands::sidefx::install";
}

std::expected<void, AppError> install_build_internal(const InstallProgress& progress, const std::string& installer_path,
                                                     std::string_view full_version) {
    std::error_code ec;
    (void)fs::status(installer_path, ec);
    // A path that cannot be examined, for instance behind a folder without access, is reported
    // like a missing file; links are followed, so a dangling one counts as missing.
    if (ec || !fs::exists(installer_path, ec)) {
        const std::string message = "Installer file not found: " + installer_path;
        log::error(kInstallTarget, "{}", message);
        return std::unexpected(AppError(model::ErrorCode::FilesystemError, message));
    }
    log::info(kInstallTarget, "Starting Houdini install: {}", installer_path);
    auto done = model::host_platform() == model::project::Platform::Linux
                    ? install_build_linux(progress, installer_path, full_version)
                    : install_build_macos(progress, installer_path);
    // Returning here keeps "install_complete" from being reported for a failed install.
    if (!done) return done;
    log::info(kInstallTarget, "Houdini install complete");
    progress("install_complete", "Installation complete");
    return {};
}

void record_managed_installation(std::string_view version, std::string_view build_number, RecordFailures failures) {
    const bool logged = failures == RecordFailures::Logged;
    // Version "21.0" on Linux gives "21.0_linux"; the build number is passed beside the id, not in
    // it.
    const std::string id = std::string(version) + "_" + std::string(platform_id());
    if (logged) log::debug(kInstallTarget, "Recording managed installation: {}", id);
    auto conn = db::open_connection();
    if (!conn) {
        if (logged)
            log::warn(kInstallTarget, "Could not open DB to record managed installation: {}", conn.error().message);
        return;
    }
    auto stored = db::houdini::insert_managed_installation(*conn, id, version, build_number, platform_id());
    // With Dropped the write is still attempted; just the log entries are left out.
    if (!stored && logged)
        log::warn(kInstallTarget, "Failed to record managed Houdini installation {}: {}", id, stored.error().message);
}

std::expected<void, AppError> sidefx_install_build(const table::Context& ctx, const InstallBuildArgs& args) {
    if (!args.accept_eula)
        return std::unexpected(AppError(model::ErrorCode::ValidationError, "EULA must be accepted to install Houdini"));
    // The installer itself needs the whole build ("21.0.440"); the record
    // keeps the version the caller named.
    const std::string full_version =
        args.version.empty() || args.build_number.empty() ? args.version : args.version + "." + args.build_number;
    // With no build number the version goes through alone, and with no version the text is empty,
    // even if a build number was given.
    if (auto done = install_build_internal(install_reporter(ctx, args.download_id), args.installer_path, full_version);
        !done)
        return done;
    // Without a version the id would be just "_linux" or "_macosx", so nothing is recorded.
    if (!args.version.empty()) record_managed_installation(args.version, args.build_number, RecordFailures::Dropped);
    return {};
}

}  // namespace vo::commands::sidefx
