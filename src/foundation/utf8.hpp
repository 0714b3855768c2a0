#pragma once
// UTF-8 checks for text that comes from outside (child output, HTTP bodies).

#include <string>
#include <string_view>

namespace vo::foundation::utf8 {

[[nodiscard]] bool is_valid(std::string_view bytes);

// The bytes as UTF-8 text, each invalid sequence replaced by U+FFFD
// (one replacement per maximal invalid subpart).
[[nodiscard]] std::string from_lossy(std::string_view bytes);

}  // namespace vo::foundation::utf8
