#pragma once
// Removing Houdini installations under one administrator prompt: `osascript`
// on macOS; on Linux `pkexec`, and only when a folder is not the user's.

#include "model/app_error.hpp"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vo::commands::houdini {

using model::AppError;

// Removes one installation that discovery lists (any other path is refused
// before a prompt), then the first managed record whose version occurs in
// the path. The SideFX Launcher's uninstall, when present, is handed the
// installation's own path first; what is left is renamed, in its own folder,
// to a hidden name discovery never lists, and deleted there: an uninstall
// cut short leaves either the whole installation or remains that are no
// longer one. Remains of earlier uninstalls in that folder are deleted in the
// same run, with its rights. Nothing is deleted off the file system it lies
// on: a file system mounted inside the installation or the remains is left
// in place, each folder that holds one named in a warning in the log. Once
// the build is gone from its path the answer is success and its managed
// record goes; a build still at its path (itself a mount point) keeps its
// record, and the run's failure, which says so, is the answer. A run that
// failed for a reason no mount explains answers its failure and touches no
// record. A folder of the
// installation's own file system bound inside it is refused before the
// prompt. A failure names its reason.
[[nodiscard]] std::expected<void, AppError> uninstall_houdini(std::string_view path);

// As uninstall_houdini for every existing path, under one prompt; missing
// paths are dropped, and none left means no prompt at all. The records of
// the builds that went (and of the missing paths) go; a build still at its
// path because it is a mount point keeps its record, and the run's failure,
// which names it, is the answer. A run that failed for a reason no mount
// explains answers its own failure and touches no record.
[[nodiscard]] std::expected<void, AppError> uninstall_houdini_batch(const std::vector<std::string>& paths);

// The builds that uninstalls cut short (by Quit, a crash, a kill) had moved
// aside under a hidden name and not yet deleted, wherever discovery looks.
[[nodiscard]] std::vector<std::filesystem::path> find_uninstall_remains();

// Deletes them (at start, those found before this run uninstalls anything).
// One that is not the user's to delete is logged and left; discovery never
// lists it, and the next uninstall beside it, under its prompt, deletes it.
void remove_uninstall_remains(const std::vector<std::filesystem::path>& remains);

}  // namespace vo::commands::houdini

namespace vo::commands::houdini::uninstall {

// `text` inside single quotes for the shell: each "'" becomes "'\''".
[[nodiscard]] std::string shell_quote(std::string_view text);

// The shell text that removes one installation: the Launcher's uninstall
// first when its command-line installer is present, then "rm -rf".
[[nodiscard]] std::string posix_uninstall_snippet(std::string_view path);

// `do shell script "<text>" with administrator privileges`, the text escaped
// for an AppleScript string ("\" and """ get a backslash) so that exactly
// `shell_text` reaches the shell.
[[nodiscard]] std::string admin_script(std::string_view shell_text);

}  // namespace vo::commands::houdini::uninstall
