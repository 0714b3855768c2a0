#pragma once
// UTF-8 checks for text that comes from outside (child output, HTTP bodies),
// and the one encoder of a code point.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace vo::foundation::utf8 {

[[nodiscard]] bool is_valid(std::string_view bytes);

// The bytes as UTF-8 text, each invalid sequence replaced by U+FFFD
// (one replacement per maximal invalid subpart).
[[nodiscard]] std::string from_lossy(std::string_view bytes);

// A path as UTF-8 text (to show, log or send as JSON): its bytes through
// `from_lossy`, so a name that is not UTF-8 comes out changed.
[[nodiscard]] std::string display_path(const std::filesystem::path& path);

// Appends the UTF-8 form of `cp` (1 to 4 bytes). The value is written as it
// is: callers that take code points from outside check the range themselves.
void append(std::string& out, char32_t cp);

// The first `limit` characters of valid UTF-8 text (a shorter text whole):
// the cut falls where the character after the last one kept begins.
[[nodiscard]] std::string_view first_chars(std::string_view text, std::size_t limit);

// The longest start of valid UTF-8 text that fits in `limit` bytes (a shorter
// text whole): the cut never falls inside a character.
[[nodiscard]] std::string_view first_bytes(std::string_view text, std::size_t limit);

}  // namespace vo::foundation::utf8
