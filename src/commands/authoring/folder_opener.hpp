#pragma once
// Showing a folder in the system's file manager: the seam between the
// commands and the desktop. Start-up registers the desktop's handler as
// managed state; tests register a recorder.

#include <expected>
#include <functional>
#include <string>

namespace vo::commands::authoring {

struct FolderOpener {
    // Opens `path` with the system's default handler; the error is its text.
    std::function<std::expected<void, std::string>(const std::string& path)> open;
};

// `xdg-open <path>`, found on PATH, waited for; a failure to start it or a
// non-zero exit is the error.
[[nodiscard]] FolderOpener system_folder_opener();

}  // namespace vo::commands::authoring
