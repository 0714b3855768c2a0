#pragma once
// Launch at login on Linux desktops: the program's XDG autostart entry,
// $XDG_CONFIG_HOME/autostart/vostrelle-desktop.desktop (~/.config when unset).

#include <expected>
#include <filesystem>
#include <string>

namespace vo::commands::settings::autostart {

// Where the entry lives; fails when no home can be found.
[[nodiscard]] std::expected<std::filesystem::path, std::string> entry_path();

// Whether the entry exists and is not hidden.
[[nodiscard]] std::expected<bool, std::string> is_enabled();

// Writes the entry, starting the running executable (under an AppImage, the
// AppImage file) with no arguments. A path holding a control character or a
// "%" is refused: the entry could not name it for the desktop to start.
[[nodiscard]] std::expected<void, std::string> enable();

// Removes the entry; an absent entry is not an error.
[[nodiscard]] std::expected<void, std::string> disable();

}  // namespace vo::commands::settings::autostart
