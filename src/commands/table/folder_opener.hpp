#pragma once
// Showing a folder in the system's file manager: the one seam between the
// commands that open folders and the desktop. Without a registered opener the
// system's is used; tests register a `FolderOpener` of their own in the
// managed state to record what would have been opened.

#include <expected>
#include <functional>
#include <string>

namespace vo::commands::table {

struct Context;

struct FolderOpener {
    // Opens `path` with the system's default handler; the error is its text.
    std::function<std::expected<void, std::string>(const std::string& path)> open;
};

// `xdg-open <path>`, found on PATH, waited for; a failure to start it or a
// non-zero exit is the error.
[[nodiscard]] std::expected<void, std::string> open_with_system(const std::string& path);

[[nodiscard]] FolderOpener system_folder_opener();

// The managed opener when one is registered, the system's otherwise.
[[nodiscard]] const FolderOpener& folder_opener(const Context& ctx);

}  // namespace vo::commands::table
