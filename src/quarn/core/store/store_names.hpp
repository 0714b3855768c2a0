#pragma once
// Names that come from manifests or registries and become folder names in the
// content store or the fetch folders.

#include <string_view>

namespace quarn::core {

// One path component that stays inside its parent: not empty, not "." or
// "..", and without "/", "\" or NUL. Anything else must never name a folder
// that is later written or removed.
[[nodiscard]] constexpr bool is_safe_path_component(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace quarn::core
