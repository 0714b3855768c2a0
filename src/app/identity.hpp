#pragma once
// What the application knows about itself before any window exists: identity
// and the three windows.

#include <span>
#include <string_view>

namespace vo::app::config {

inline constexpr std::string_view kProductName = "Vostrelle Desktop";
inline constexpr std::string_view kIdentifier = "com.vostrelle.desktop";
inline constexpr std::string_view kPackageName = "vostrelle-desktop";
inline constexpr std::string_view kDeepLinkPrefix = "vostrelle://";

// Logical pixels.
struct WindowConfig {
    std::string_view label;
    std::string_view title;
    double width, height;
    double min_width, min_height;
    bool centered;
    bool visible;
    bool skip_taskbar;
    // Closing hides the window instead of destroying it, so it can be shown again.
    bool close_hides;
};

// "main", "cropper" and "logs", in that order.
[[nodiscard]] std::span<const WindowConfig> windows();
[[nodiscard]] const WindowConfig* window(std::string_view label);

}  // namespace vo::app::config
