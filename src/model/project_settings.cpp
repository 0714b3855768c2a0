/*
 * Converts platforms between the enum and their lowercase names, with the JSON reader going
 * through the same text parser so that both accept the same spellings.
 */
#include "model/project_settings.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace vo::model::project {
namespace json = foundation::json;

std::string_view to_string(Platform platform) {
    switch (platform) {
        case Platform::Windows: return "windows";
        case Platform::Linux: return "linux";
        // Macos leaves the switch for the final return, which also gives a value outside the enum
        // a defined result.
        case Platform::Macos: break;
    }
    return "macos";
}

std::expected<Platform, AppError> parse_platform(std::string_view text) {
    std::string lower(text);
    // Folds only A to Z by hand, so the result does not depend on the locale; "LINUX" matches, "
    // linux" does not.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    if (lower == "macos") return Platform::Macos;
    if (lower == "windows") return Platform::Windows;
    if (lower == "linux") return Platform::Linux;
    return std::unexpected(AppError(ErrorCode::ValidationError,
                                    fmt::format("Invalid platform '{}' (expected macos | windows | linux)", text)));
}

json::Result<void> read_json(const json::Value& v, Platform& out) {
    if (!v.is_string()) return std::unexpected(json::invalid_type(v, "a string"));
    auto platform = parse_platform(v.as_string());
    // The parser's message is kept but rewrapped as a JSON error; `out` is written only on
    // success.
    if (!platform) return std::unexpected(json::custom(v, platform.error().message));
    out = *platform;
    return {};
}

}  // namespace vo::model::project
