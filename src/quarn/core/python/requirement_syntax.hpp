#pragma once
// The syntax of one line of a requirements file as this program writes it: a
// valid Python requirement (a distribution name, optional extras, then version
// clauses or a direct "@ URL", then an optional "; marker"). Anything else,
// above all a line break, a control character or a line that starts with "-"
// (which uv reads as an option such as --extra-index-url), never reaches uv.

#include <optional>
#include <string>
#include <string_view>

namespace quarn::core::python {

// Why `line` (already trimmed) is not a valid Python requirement; none when it is one.
[[nodiscard]] std::optional<std::string> requirement_syntax_error(std::string_view line);

}  // namespace quarn::core::python
