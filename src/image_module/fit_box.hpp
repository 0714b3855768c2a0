#pragma once
// Box fitting, shared by the application and its image module.

#include <algorithm>
#include <cmath>
#include <optional>

namespace vo::commands::images {

struct Size {
    int width;
    int height;
    friend bool operator==(const Size&, const Size&) = default;
};

// The scaled size (aspect kept, at least one pixel a side), or none when the
// image already fits.
[[nodiscard]] inline std::optional<Size> fit_in_box(Size image, Size box) {
    if (image.width <= box.width && image.height <= box.height) return std::nullopt;
    const double r =
        std::min(static_cast<double>(box.width) / image.width, static_cast<double>(box.height) / image.height);
    auto scaled = [r](int v) { return std::max(1, static_cast<int>(std::round(v * r))); };
    return Size{std::min(box.width, scaled(image.width)), std::min(box.height, scaled(image.height))};
}

}  // namespace vo::commands::images
