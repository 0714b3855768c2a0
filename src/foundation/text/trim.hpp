#pragma once
// Trimming white space from both ends of a text, in the two senses callers
// need: ASCII white space (what C's isspace accepts in the "C" locale), and
// Unicode White_Space, for text that a user or a peer may have typed.

#include <string_view>

namespace vo::foundation::text {

// Without leading and trailing " \t\n\v\f\r".
[[nodiscard]] std::string_view trim_ascii(std::string_view s);

// Without leading and trailing characters of Unicode's White_Space property
// (ASCII white space, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000). Bytes that are not valid UTF-8 are never trimmed.
[[nodiscard]] std::string_view trim_unicode(std::string_view s);
// The same at the start only.
[[nodiscard]] std::string_view trim_unicode_start(std::string_view s);

// Whether `cp` has Unicode's White_Space property.
[[nodiscard]] bool is_unicode_space(char32_t cp);

}  // namespace vo::foundation::text
