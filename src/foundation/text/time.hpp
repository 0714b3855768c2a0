#pragma once
// RFC 3339 times as the database, the wire and file names write them.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace vo::foundation::time {

// A UTC instant with microsecond precision. Microseconds span far more than
// the years 0000 to 9999 that RFC 3339 can write; nanoseconds would end in 2262.
using Timestamp = std::chrono::sys_time<std::chrono::microseconds>;

[[nodiscard]] Timestamp now();

// "2024-05-01T10:00:00.250+00:00": the database form, UTC, with the shortest
// exact fraction of 0, 3 or 6 digits. Sorts as text in time order.
[[nodiscard]] std::string to_db_string(Timestamp t);

// "2024-05-01T10:00:00.250Z": the same with "Z", as JSON records carry it.
[[nodiscard]] std::string to_json_string(Timestamp t);

// "2024-05-01T10:00:00.000Z": always three fraction digits, the milliseconds
// (finer digits are cut), as JavaScript's toISOString writes a time.
[[nodiscard]] std::string to_json_millis(Timestamp t);

// "20240501T100000Z", for file and folder names.
[[nodiscard]] std::string file_stamp(Timestamp t);

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM)" with any offset and any
// number of fraction digits (beyond microseconds they are cut). "T" may be "t"
// or a space and "Z" may be "z". An instant whose UTC form falls outside the
// years 0000 to 9999 is out of range, so whatever is read can be written back.
// Errors: "premature end of input", "input contains invalid characters",
// "trailing input", "input is out of range".
[[nodiscard]] std::expected<Timestamp, std::string> parse_rfc3339(std::string_view text);

}  // namespace vo::foundation::time
