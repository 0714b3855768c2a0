#pragma once
// How deeply a TOML text nests, judged from the text alone.
//
// toml++ builds, walks and frees its tree recursively, and so does the
// reader's conversion: a 40 KB header "[t.t.t…]" of 20,000 levels would
// exhaust the stack. The text is therefore measured in one pass, without
// recursion, before toml++ sees it.

#include <cstddef>
#include <optional>
#include <string_view>

namespace quarn::package {

// Documents nesting deeper than this are refused.
inline constexpr std::size_t kMaxTomlNesting = 128;

// The byte offset at which the text first nests deeper than `limit` levels
// of tables and arrays (each table-header segment, each dotted-key segment
// but the last, each opened array or inline table); none when it never does.
// Only an array of tables is deeper in toml++'s tree than in this count (its
// array and its element table are one header segment), so the tree stays
// within twice the limit.
[[nodiscard]] std::optional<std::size_t> find_excess_nesting(std::string_view text, std::size_t limit);

}  // namespace quarn::package
