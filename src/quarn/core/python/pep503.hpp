#pragma once
// Distribution names as pinned sets and installed-package checks compare them.

#include <string>
#include <string_view>

namespace quarn::core::python::pep503 {

// Every '-' and '.' becomes '_' and ASCII capitals become small letters;
// nothing else changes (runs are not collapsed: "a--b" gives "a__b").
[[nodiscard]] inline std::string normalize(std::string_view name) {
    std::string out(name);
    for (char& c : out) {
        if (c == '-' || c == '.') c = '_';
        else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace quarn::core::python::pep503
