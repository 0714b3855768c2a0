#pragma once
// Installing a downloaded Houdini build: from its disk image, or through the
// SideFX Launcher's command-line installer. A successful install through a
// command is recorded as a managed installation, so discovery marks it.

#include "commands/sidefx/progress.hpp"
#include "commands/table/command.hpp"
#include "model/app_error.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace vo::commands::sidefx {

using model::AppError;

// Checks the installer exists, installs it (a disk image on macOS, a build
// archive on Linux), reports "install_complete". The licence agreement is the
// caller's to ask for. `full_version` ("20.5.332") names the Linux install
// folder; empty takes the archive name's.
[[nodiscard]] std::expected<void, AppError> install_build_internal(const InstallProgress& progress,
                                                                   const std::string& installer_path,
                                                                   std::string_view full_version = {});

struct InstallBuildArgs {
    std::string download_id;
    std::string installer_path;
    bool accept_eula = false;
    std::string version;
    std::string build_number;
};

[[nodiscard]] std::expected<void, AppError> sidefx_install_build(const table::Context& ctx,
                                                                 const InstallBuildArgs& args);

// Whether a failure to record a managed installation leaves a log entry: the
// project preparation logs its attempt and any failure, the install commands
// drop a failure without one.
enum class RecordFailures { Logged, Dropped };

// Records a build the application installed as the row "{version}_{platform}"
// of this host's platform, so another build recorded under the same version
// text replaces it. The install already succeeded: a failure never reaches
// the caller.
void record_managed_installation(std::string_view version, std::string_view build_number, RecordFailures failures);

}  // namespace vo::commands::sidefx
