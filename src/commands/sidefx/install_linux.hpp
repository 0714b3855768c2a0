#pragma once
// Installing a downloaded Linux build: the archive SideFX ships holds its own
// installer ("houdini.install"). One shell script, run through the desktop's
// administrator prompt (`pkexec`) only when the install target ("/opt" unless
// tests move it) is not the user's to write, does the whole install inside a
// staging folder beside the target (".vostrelle-install-hfs<version>", mode
// 0700, so under the prompt only root can change what root runs): it copies
// the archive there, checks the copy against the download's checksum, unpacks
// it, runs the installer into the staging folder, and only when the installer
// succeeded renames the build into "<install target>/hfs<version>". An
// install killed part-way therefore never shows up as an installation; what
// it leaves is removed by the next install of that build and at start-up.

#include "commands/sidefx/progress.hpp"
#include "model/app_error.hpp"

#include <expected>
#include <filesystem>
#include <optional>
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

// The checksum (MD5) of a download, remembered once the download was checked
// against it, so that an install runs only the bytes that were downloaded.
void remember_download_checksum(const std::filesystem::path& file, std::string md5);
[[nodiscard]] std::optional<std::string> download_checksum(const std::filesystem::path& file);

// Removes what interrupted Linux installs left: staging folders beside the
// install target (those the user may remove; the next install of a build
// removes its own under the prompt) and installers unpacked in the downloads
// folder by earlier versions. Runs at start-up, before any install can start.
void remove_install_leftovers();

// `full_version` "20.5.332"; empty takes the one the archive's name states.
[[nodiscard]] std::expected<void, AppError> install_build_linux(const InstallProgress& progress,
                                                                const std::string& installer_path,
                                                                std::string_view full_version);

}  // namespace vo::commands::sidefx
