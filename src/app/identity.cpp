/*
 * Serves window settings from one constant table, so the returned span and pointers stay valid for
 * the whole run, and cuts URLs to their origin.
 */
#include "app/identity.hpp"

namespace vo::app::config {

namespace {
constexpr WindowConfig kWindows[] = {
    {"main", kProductName, 500, 750, 500, 550, false, true, false, false},
    {"cropper", "Crop banner", 720, 540, 480, 360, true, false, true, true},
    {"logs", "Logs", 820, 540, 520, 320, true, false, false, true},
};
}  // namespace

std::span<const WindowConfig> windows() { return kWindows; }

std::string api_origin(std::string_view base_url) {
    auto scheme_end = base_url.find("://");
    auto host_end = scheme_end == std::string_view::npos ? base_url.npos : base_url.find('/', scheme_end + 3);
    return std::string(base_url.substr(0, host_end));
}

const WindowConfig* window(std::string_view label) {
    for (const auto& w : kWindows)
        if (w.label == label) return &w;
    return nullptr;
}

}  // namespace vo::app::config
