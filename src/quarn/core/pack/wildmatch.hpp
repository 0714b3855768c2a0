#pragma once
// git's wildcard matching of ignore lines against '/'-separated paths, byte
// for byte and case-sensitively.
//
// '?' and '*' match any byte but '/'; "**" standing as a whole component
// ("**/x", "a/**/b", "a/**") also crosses folders, elsewhere it is '*'. A
// bracket expression matches one byte other than '/' from its set: ranges
// "a-z", POSIX classes "[:digit:]" and the like, '!' or '^' first to negate,
// ']' first taken literally, '\' escaping the next byte. Elsewhere '\' makes
// the next byte literal. A malformed pattern (an unclosed bracket, an
// unknown class, a trailing '\') matches nothing.

#include <string_view>

namespace quarn::core {

[[nodiscard]] bool wildmatch(std::string_view pattern, std::string_view path);

// Bytes before the first of `*`, `?`, `[` and `\`: the part of a pattern
// that can only match itself.
[[nodiscard]] std::size_t literal_prefix_length(std::string_view pattern);

}  // namespace quarn::core
