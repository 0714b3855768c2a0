#pragma once
// The few time forms the database stores, named once for every table.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace vo::db {

using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

[[nodiscard]] UtcTime utc_now();
// RFC 3339 with the offset written "+00:00" and only the fractional digits
// the time carries (none, 3, 6 or 9): the form every time column holds.
[[nodiscard]] std::string to_db_time(UtcTime time);
[[nodiscard]] std::string db_now();
// The JSON form of a time: as to_db_time but ending in "Z".
[[nodiscard]] std::string to_json_time(UtcTime time);
// Any RFC 3339 text with an offset, converted to UTC.
[[nodiscard]] std::expected<UtcTime, std::string> parse_db_time(std::string_view text);
// "%Y%m%dT%H%M%SZ", the stamp in backup and quarantine folder names.
[[nodiscard]] std::string compact_stamp(UtcTime time);
[[nodiscard]] std::expected<std::chrono::sys_seconds, std::string> parse_compact_stamp(std::string_view text);

}  // namespace vo::db
