#pragma once
// Reading one unsigned decimal component of a version text the way version
// parsers elsewhere in the ecosystem do: an optional leading '+', digits only,
// and one of three fixed reasons on failure.

#include <cstdint>
#include <expected>
#include <limits>
#include <string_view>

namespace quarn::core::python::detail {

inline constexpr std::string_view kEmptyReason = "cannot parse integer from empty string";
inline constexpr std::string_view kInvalidDigitReason = "invalid digit found in string";
inline constexpr std::string_view kTooLargeReason = "number too large to fit in target type";

template <typename T>
std::expected<T, std::string_view> parse_unsigned(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::unexpected(kEmptyReason);
    std::uint64_t value = 0;
    // Digits are judged left to right, so an overflow seen before a bad
    // character is what gets reported.
    for (char c : text) {
        if (c < '0' || c > '9') return std::unexpected(kInvalidDigitReason);
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > std::numeric_limits<T>::max()) return std::unexpected(kTooLargeReason);
    }
    return static_cast<T>(value);
}

}  // namespace quarn::core::python::detail
