#pragma once
// Showing a folder in the system's file manager. The application hands folders
// to `xdg-open` (found on PATH); tests register a `FolderOpener` of their own
// in the managed state to record what would have been opened.

#include "commands/table/command.hpp"

#include <expected>
#include <functional>
#include <string>

namespace vo::commands::quarn {

// Opens `path` or answers why not.
struct FolderOpener {
    std::function<std::expected<void, std::string>(const std::string& path)> open;
};

// `xdg-open path`, waited for on a thread of its own; fails only when it
// cannot be started.
[[nodiscard]] std::expected<void, std::string> open_with_system(const std::string& path);

// The managed opener when one is registered, the system's otherwise.
[[nodiscard]] std::expected<void, std::string> open_folder(const table::Context& ctx, const std::string& path);

}  // namespace vo::commands::quarn
