#pragma once
// A string as a debug print shows it, for error texts that quote a value.

#include <string>
#include <string_view>

namespace vo::foundation::text {

// `s` in double quotes with `"` and `\` escaped, "\n", "\r", "\t" and "\0"
// for those characters, and every other control character (C0, DEL, and C1
// written as UTF-8) as "\u{hex}". Other bytes pass through unchanged.
[[nodiscard]] std::string debug_quoted(std::string_view s);

}  // namespace vo::foundation::text
