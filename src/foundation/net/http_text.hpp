#pragma once
// HTTP texts shared by every client of the network: status lines and the body
// of a failed reply.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace vo::foundation::http {

// The standard reason phrase of a status ("Not Found"); empty when it has none.
[[nodiscard]] std::string_view reason_phrase(std::uint16_t status);

// The status as code and reason phrase: "404 Not Found", "599 <unknown status code>".
[[nodiscard]] std::string status_text(std::uint16_t status);

// Reads a reply's whole body once: the bytes, or the read error's text.
using BodyReader = std::function<std::expected<std::string, std::string>()>;

// The body of a failed reply as text, for error messages. Never fails: when
// the body cannot be read the text is
// "(could not read response body: {error}, status was {status_text})".
// The body is decoded as UTF-8, invalid bytes replaced; an empty body stays empty.
[[nodiscard]] std::string read_error_body(std::uint16_t status, const BodyReader& read_body);

}  // namespace vo::foundation::http
