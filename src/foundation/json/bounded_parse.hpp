#pragma once
// nlohmann trees from text that may come from anyone: a package, a project
// folder, the program's own files, the network. nlohmann's parser keeps any
// depth on the heap, but nearly every walk over a tree (dump(), a copy, a
// conversion, a search for paths) recurses once per level, so a document of
// 60,000 nested arrays would end the program wherever it is walked. A
// document that nests deeper than the bound is refused here, as one that does
// not parse is, and every walk over what this returns fits on the stack.
//
//   auto doc = json::parse_bounded(text);                          // nlohmann::json
//   auto doc = json::parse_bounded<nlohmann::ordered_json>(text);  // keys in document order
//   if (!doc) log(*path, doc.error());   // nlohmann's parse error text, or the depth message
//
// The strict record reader (json_reader.hpp) refuses the same depth.

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vo::foundation::json {

// The deepest nesting of arrays and objects a JSON document read by the
// program may have: `[]` is one level, `[[]]` two.
inline constexpr std::size_t kMaxJsonDepth = 127;

enum class JsonComments : std::uint8_t {
    Refuse,  // `//` and `/* */` are syntax errors, as JSON has them
    Skip,    // read as white space, as Houdini reads its package files
};

// Parses one JSON document (white space around it allowed, nothing else).
// The error is nlohmann's own text for a syntax error ("[json.exception.
// parse_error.101] parse error at line 1, column 2: …"), or
// "nesting is deeper than 127 levels of arrays and objects" when the
// document nests deeper than `max_depth`; parsing stops there, so a deep
// document costs no more than the bytes up to that level.
// Defined for nlohmann::json and nlohmann::ordered_json.
template <class Json = nlohmann::json>
[[nodiscard]] std::expected<Json, std::string> parse_bounded(std::string_view text,
                                                             JsonComments comments = JsonComments::Refuse,
                                                             std::size_t max_depth = kMaxJsonDepth);

}  // namespace vo::foundation::json
