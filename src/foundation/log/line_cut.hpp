#pragma once
// The bound on one log message: past it a message is cut and a visible marker
// says how much was left out, so one huge message (or a child's line that
// never ends) can neither outgrow the log file's cap nor fill the memory.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vo::foundation::log {

// The most bytes of one message that reach a line, after redaction and escaping.
inline constexpr std::size_t kMaxMessageBytes = 16 * 1024;

// `text` cut to at most `limit` bytes, at the start of a UTF-8 character, and
// followed by " … [cut N bytes]" when anything was left out; N also counts
// `already_cut` bytes that the caller dropped before.
[[nodiscard]] std::string cut_text(std::string_view text, std::size_t limit, std::uint64_t already_cut = 0);

}  // namespace vo::foundation::log
