#pragma once
// The windows' icon: the application's one source image at the sizes a
// desktop picks from (GTK main thread).

#include <array>
#include <expected>
#include <filesystem>
#include <string>

namespace vo::app {

// Side lengths in pixels, smallest first.
inline constexpr std::array<int, 5> kWindowIconSizes{32, 48, 64, 128, 256};

// A GList of GdkPixbuf*, one per size of kWindowIconSizes, for
// gtk_window_set_icon_list; decoded once and kept for the process. Null when
// the image cannot be decoded (logged).
[[nodiscard]] void* window_icon_list();

// Writes the icon at every size of kWindowIconSizes into the icon theme
// folder `theme` as <size>x<size>/apps/vostrelle-desktop.png, each file
// replaced whole. Needs no display.
[[nodiscard]] std::expected<void, std::string> write_icon_theme(const std::filesystem::path& theme);

}  // namespace vo::app
