/*
 * Trims by narrowing views, without copying, so a result points into the caller's bytes and must
 * not outlive them. The ASCII form looks for the first and last byte outside a fixed set. The
 * Unicode form decodes one character at a time with space_at, first from the front and then from
 * the back, and stops at the first that is not white space.
 */
#include "foundation/text/trim.hpp"

#include <cstddef>

namespace vo::foundation::text {

namespace {

constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";

// The length of the white-space character that starts at `i`, or 0.
std::size_t space_at(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return kAsciiSpace.find(static_cast<char>(b0)) != std::string_view::npos ? 1 : 0;
    std::size_t len = 0;
    char32_t cp = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        cp = b0 & 0x1Fu;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        cp = b0 & 0x0Fu;
    } else {
        return 0;  // white space never needs four bytes
    }
    // A character cut off by the end of the text does not count as white space.
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0u) != 0x80u) return 0;
        cp = (cp << 6) | (b & 0x3Fu);
    }
    // For E3 80 80 the value grows from 0x3 to 0xC0 to 0x3000, a space, so the result is 3.
    return is_unicode_space(cp) ? len : 0;
}

}  // namespace

bool is_unicode_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

std::string_view trim_ascii(std::string_view s) {
    const auto first = s.find_first_not_of(kAsciiSpace);
    if (first == std::string_view::npos) return {};
    // A byte outside the set exists here, so the search from the back cannot fail.
    return s.substr(first, s.find_last_not_of(kAsciiSpace) - first + 1);
}

std::string_view trim_unicode_start(std::string_view s) {
    while (!s.empty()) {
        const std::size_t n = space_at(s, 0);
        if (n == 0) break;
        s.remove_prefix(n);
    }
    return s;
}

std::string_view trim_unicode(std::string_view s) {
    s = trim_unicode_start(s);
    while (!s.empty()) {
        // The last character starts at the last byte that is not a continuation byte.
        std::size_t start = s.size() - 1;
        while (start > 0 && s.size() - start < 3 && (static_cast<unsigned char>(s[start]) & 0xC0u) == 0x80u) --start;
        // The character must reach exactly to the end. In "x", space, stray 80, the walk back
        // stops at the space, whose length 1 is not 2, so nothing is trimmed.
        if (space_at(s, start) != s.size() - start) break;
        s.remove_suffix(s.size() - start);
    }
    return s;
}

}  // namespace vo::foundation::text
