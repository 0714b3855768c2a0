#pragma once
// What the application knows about itself before any window exists: identity
// the three windows and the settings of the deep-link and self-update plug-ins.

#include <span>
#include <string>
#include <string_view>

namespace vo::app::config {

inline constexpr std::string_view kProductName = "Vostrelle Desktop";
inline constexpr std::string_view kIdentifier = "com.vostrelle.desktop";
inline constexpr std::string_view kPackageName = "vostrelle-desktop";
inline constexpr std::string_view kDeepLinkPrefix = "vostrelle://";
inline constexpr std::string_view kDeepLinkScheme = "vostrelle";

// The self-update endpoint on the product's API host; the updater fills in the
// placeholders.
inline constexpr std::string_view kUpdatePath = "/v1/desktop/update/{{target}}/{{arch}}/{{current_version}}";
// Base64 of the minisign public-key file that update packages are signed for.
inline constexpr std::string_view kUpdatePublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IDcxRDFENkIyNUU3ODFCNjQKUldSa0czaGVzdGJSY2F6d1QrMFNlRjNB"
    "UUU2K2hLN2dVOHJEOW5uWDJGaDQ3Uzg0VUZobTdvWVgK";
// The updater's installer mode on Windows.
inline constexpr std::string_view kUpdateWindowsInstallMode = "quiet";

// The origin (scheme, host and port, no path) of a base URL.
[[nodiscard]] std::string api_origin(std::string_view base_url);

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
