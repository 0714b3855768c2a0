#pragma once
// Shell work on Houdini installations under the desktop's administrator
// prompt on Linux: `pkexec` (polkit) runs `sh -c <text>` as root, and only
// when the folders involved are not the user's own; otherwise the same text
// runs as the user, without a prompt.
//
//   auto rights = privileged::removal_needs_rights(install) ? Rights::Administrator : Rights::User;
//   auto r = privileged::run_shell("rm -rf '" + uninstall::shell_quote(path) + "'", rights, {.time_limit = limit});
//   if (r && privileged::prompt_dismissed(*r)) ... "… cancelled by user"

#include "foundation/process/run_process.hpp"

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace vo::commands::houdini::privileged {

enum class Rights { User, Administrator };

// Whether the user may create and remove entries in `folder`, judged by its
// owner, group and mode bits (not by access(2), which an administrator's
// account always passes): the question is whose folder it is.
[[nodiscard]] bool writable_by_user(const std::filesystem::path& folder);

// Removing an installation needs rights unless the user owns it and may
// write into the folder that holds it.
[[nodiscard]] bool removal_needs_rights(const std::filesystem::path& install);

// Runs `sh -c shell_text`, through `pkexec` for Administrator. Fails only when
// the program cannot start.
[[nodiscard]] std::expected<foundation::process::RunResult, std::error_code> run_shell(
    const std::string& shell_text, Rights rights, const foundation::process::RunOptions& options = {});

// `pkexec` ended because the user dismissed its dialog (status 126).
[[nodiscard]] bool prompt_dismissed(const foundation::process::RunResult& result);

}  // namespace vo::commands::houdini::privileged
