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

const WindowConfig* window(std::string_view label) {
    for (const auto& w : kWindows)
        if (w.label == label) return &w;
    return nullptr;
}

}  // namespace vo::app::config
