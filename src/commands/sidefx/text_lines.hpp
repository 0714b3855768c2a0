#pragma once
// Reading the output of SideFX's tools and the system install log: lines split
// at LF with one CR before it dropped (foundation::text::trim_ascii trims them).

#include <string_view>
#include <vector>

namespace vo::commands::sidefx::text {

[[nodiscard]] inline std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

}  // namespace vo::commands::sidefx::text
