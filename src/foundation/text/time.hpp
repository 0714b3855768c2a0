#pragma once
// RFC 3339 times as the database, the wire and file names write them.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace vo::foundation::time {

// A UTC instant with nanosecond precision (1677 to 2262).
using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

[[nodiscard]] Timestamp now();

// "2024-05-01T10:00:00.250+00:00": the database form, UTC, with the shortest
// exact fraction of 0, 3, 6 or 9 digits. Sorts as text in time order.
[[nodiscard]] std::string to_db_string(Timestamp t);

// "2024-05-01T10:00:00.250Z": the same with "Z", as JSON records carry it.
[[nodiscard]] std::string to_json_string(Timestamp t);

// "20240501T100000Z", for file and folder names.
[[nodiscard]] std::string file_stamp(Timestamp t);

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM)" with any offset and any
// number of fraction digits (beyond nanoseconds they are cut). "T" may be "t"
// or a space and "Z" may be "z". Errors: "premature end of input",
// "input contains invalid characters", "trailing input", "input is out of range".
[[nodiscard]] std::expected<Timestamp, std::string> parse_rfc3339(std::string_view text);

}  // namespace vo::foundation::time
