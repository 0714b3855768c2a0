#pragma once
// The syntax of one line of a requirements file as this program writes it: a
// valid Python requirement (a distribution name, optional extras, then version
// clauses or a direct "@ URL", then an optional "; marker"), in printable
// ASCII. Anything uv's requirements-file reader would act on never reaches
// it: a line break or a closing backslash, "${NAME}" (which uv replaces with
// the value of an environment variable), a word starting with "-" (an option
// such as --extra-index-url or --hash) or "#" after a blank (a comment).

#include <optional>
#include <string>
#include <string_view>

namespace quarn::core::python {

// Why `line` (already trimmed) is not a valid Python requirement; none when it is one.
[[nodiscard]] std::optional<std::string> requirement_syntax_error(std::string_view line);

}  // namespace quarn::core::python
