#pragma once
// Opening an address in the user's browser: through `xdg-open`, found on PATH
// (tests put a stand-in first on PATH). Only https addresses are handed over.

#include <expected>
#include <filesystem>
#include <string>

namespace vo::app {

// Starts `xdg-open url` and returns at once; the child is waited for on a
// thread of its own. Returns false when the address is not https or the
// opener could not be started (both logged).
bool open_in_browser(const std::string& url);

// Opens an absolute local path with the desktop's default application (a
// folder in the file manager) through `xdg-open`; returns once it started.
[[nodiscard]] std::expected<void, std::string> open_local_path(const std::string& path);

// The folder that holds `item`, for showing the item in the file manager:
// only an existing file or folder strictly inside `root` (links resolved), so
// a page can never have any other place opened; the refusal's text otherwise.
[[nodiscard]] std::expected<std::string, std::string> folder_to_reveal(const std::filesystem::path& root,
                                                                       const std::string& item);

}  // namespace vo::app
