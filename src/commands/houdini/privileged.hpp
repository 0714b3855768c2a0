#pragma once
// Shell work on Houdini installations under the desktop's administrator
// prompt on Linux: `pkexec` (polkit) runs `sh -c <text>` as root, and only
// when the folders involved are not the user's own; otherwise the same text
// runs as the user, without a prompt.
//
// Whatever such a script deletes, it deletes through tree_removal() and
// finds through tree_search(): a removal stays on the file system where it
// starts, so that a share mounted inside a build is never emptied as root.
//
//   auto rights = privileged::removal_needs_rights(install) ? Rights::Administrator : Rights::User;
//   auto r = privileged::run_shell(privileged::tree_removal("'" + uninstall::shell_quote(path) + "'"), rights,
//                                  {.time_limit = limit});
//   if (r && privileged::prompt_dismissed(*r)) ... "… cancelled by user"
//   for (const auto& m : privileged::mounts_within(path)) ... left in place

#include "foundation/process/run_process.hpp"

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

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

// `inner` is `outer` or lies below it, compared component by component.
[[nodiscard]] bool path_is_within(const std::filesystem::path& inner, const std::filesystem::path& outer);

// The shell text that deletes the tree `word` names (a quoted path, "$var",
// or find's "{}"). On Linux it never leaves the file system the tree starts
// on and never takes a tree that is itself a mount point: "rm -rf
// --one-file-system --preserve-root=all -- <word>", which leaves such a
// folder and what holds it in place and fails. rm tells file systems apart by
// their device, so a folder of the same file system bound inside is not seen
// (same_device_mounts() finds those beforehand). On macOS "rm -rf <word>".
[[nodiscard]] std::string tree_removal(std::string_view word);

// The start of a find over `word` that never descends onto another file
// system: "find <word> -xdev" on Linux, "find <word>" on macOS. Options and
// tests follow it.
[[nodiscard]] std::string tree_search(std::string_view word);

// A file system mounted at `path`, the device its mount table gives.
struct MountPoint {
    std::filesystem::path path;
    dev_t device = 0;
};

// The mount points at `folder` or below it, in the order this process's
// mount table lists them; none where there is no mount table to read.
[[nodiscard]] std::vector<MountPoint> mounts_within(const std::filesystem::path& folder);

// Whether a file system is mounted at `folder` itself.
[[nodiscard]] bool is_mount_point(const std::filesystem::path& folder);

// Those of mounts_within(folder) on the same device as the file system that
// holds `folder`, below it: what tree_removal() cannot tell apart from the tree.
[[nodiscard]] std::vector<MountPoint> same_device_mounts(const std::filesystem::path& folder);

// "<folder> was left in place: another file system is mounted inside it at
// <mount>[, <mount>…]", what an answer or a warning says of a folder a removal
// kept; "<folder> was left in place: it is a mount point" when one of
// `mounts` is the folder itself.
[[nodiscard]] std::string left_in_place(const std::filesystem::path& folder, const std::vector<MountPoint>& mounts);

}  // namespace vo::commands::houdini::privileged
