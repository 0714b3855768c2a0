#pragma once
// Installing a downloaded Linux build: the archive SideFX ships holds its own
// installer ("houdini.install"). It is unpacked next to the download with the
// package manager's archive reader, run non-interactively into
// "<install target>/hfs<version>" (the install target is "/opt" unless tests
// move it), through the desktop's administrator prompt (`pkexec`) only when
// the install target is not the user's to write, and the unpacked files are
// always removed afterwards. A failed install also removes the folder it was
// installing into (it did not exist before: an existing one is refused).

#include "commands/sidefx/progress.hpp"
#include "model/app_error.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vo::commands::sidefx {

using model::AppError;

// The version a Linux build archive's name states ("houdini-20.5.332-linux_x86_64_gcc11.2.tar.gz"
// gives "20.5.332"); empty when it states none.
[[nodiscard]] std::string version_of_linux_archive(std::string_view file_name);

// Digits in dot-separated groups ("20.5.332"): the only versions that name an
// install folder, so that no text can steer a privileged install or its
// cleanup elsewhere ("20.5/../../etc").
[[nodiscard]] bool is_plain_version(std::string_view version);

// The installer's arguments after its path: unattended, the licence
// accepted, the folder made, and nothing installed outside it (no menus, no
// links in the system's bin, no licence server).
[[nodiscard]] std::vector<std::string> linux_installer_args(const std::string& install_dir);

// `full_version` "20.5.332"; empty takes the one the archive's name states.
[[nodiscard]] std::expected<void, AppError> install_build_linux(const InstallProgress& progress,
                                                                const std::string& installer_path,
                                                                std::string_view full_version);

}  // namespace vo::commands::sidefx
