/*
 * Converts between UTC times in nanoseconds and the texts the database stores. The writers split a
 * time into a date and a time of day and format the pieces. The parsers check fixed character
 * positions with read_digits, then hand the fields to civil, which checks their ranges and builds
 * the time. Bad text comes back as an error message, not an exception, and no state is kept
 * between calls.
 */
#include "db/clock.hpp"

#include <fmt/format.h>

#include <cctype>

namespace vo::db {
namespace {

using namespace std::chrono;

// Reads exactly `count` ASCII digits; signs and spaces fail. On failure `out` may be untouched or
// partly filled, so callers use it only after true.
bool read_digits(std::string_view text, std::size_t pos, std::size_t count, int& out) {
    if (pos + count > text.size()) return false;
    out = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
        out = out * 10 + (text[i] - '0');
    }
    return true;
}

// The calendar check rejects dates such as 30 February. Second 60 is let through for leap seconds
// and rolls over, so 23:59:60 becomes 00:00:00 of the next day.
std::expected<sys_seconds, std::string> civil(int y, int mo, int d, int h, int mi, int s) {
    year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    if (!ymd.ok() || h > 23 || mi > 59 || s > 60) return std::unexpected(std::string("input is out of range"));
    return sys_days{ymd} + hours{h} + minutes{mi} + seconds{s};
}

}  // namespace

UtcTime utc_now() { return time_point_cast<nanoseconds>(system_clock::now()); }

std::string to_db_time(UtcTime time) {
    // Flooring rather than truncating keeps the time of day and the fraction non-negative for
    // times before 1970.
    auto day = floor<days>(time);
    year_month_day ymd{day};
    hh_mm_ss hms{floor<seconds>(time - day)};
    auto ns = (time - floor<seconds>(time)).count();
    std::string frac;
    if (ns != 0) {
        // The shortest group that loses nothing wins: 120000000 ns gives ".120", while 1500 ns is
        // no whole number of microseconds and gives ".000001500".
        if (ns % 1000000 == 0) frac = fmt::format(".{:03}", ns / 1000000);
        else if (ns % 1000 == 0) frac = fmt::format(".{:06}", ns / 1000);
        else frac = fmt::format(".{:09}", ns);
    }
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}+00:00", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                       hms.minutes().count(), hms.seconds().count(), frac);
}

std::string db_now() { return to_db_time(utc_now()); }

std::string to_json_time(UtcTime time) {
    std::string text = to_db_time(time);
    // Relies on to_db_time ending in the six characters "+00:00".
    text.replace(text.size() - 6, 6, "Z");
    return text;
}

std::expected<UtcTime, std::string> parse_db_time(std::string_view t) {
    int y, mo, d, h, mi, s;
    // Nineteen characters of date and time plus at least one of offset make 20, so the fixed
    // indexes below stay within the text.
    if (t.size() < 20 || !read_digits(t, 0, 4, y) || t[4] != '-' || !read_digits(t, 5, 2, mo) || t[7] != '-' ||
        !read_digits(t, 8, 2, d) || (t[10] != 'T' && t[10] != 't' && t[10] != ' ') || !read_digits(t, 11, 2, h) ||
        t[13] != ':' || !read_digits(t, 14, 2, mi) || t[16] != ':' || !read_digits(t, 17, 2, s)) {
        return std::unexpected(std::string("input contains invalid characters"));
    }
    std::size_t pos = 19;
    nanoseconds frac{0};
    if (pos < t.size() && t[pos] == '.') {
        ++pos;
        std::size_t start = pos;
        std::int64_t value = 0;
        int digits = 0;
        while (pos < t.size() && std::isdigit(static_cast<unsigned char>(t[pos]))) {
            // Digits past the ninth are consumed but dropped, so finer fractions are cut off, not
            // rounded.
            if (digits < 9) value = value * 10 + (t[pos] - '0'), ++digits;
            ++pos;
        }
        if (pos == start) return std::unexpected(std::string("input contains invalid characters"));
        // Scales up to nanoseconds: ".5" reads as 5 and becomes 500000000.
        for (; digits < 9; ++digits) value *= 10;
        frac = nanoseconds{value};
    }
    if (pos >= t.size()) return std::unexpected(std::string("premature end of input"));
    minutes offset{0};
    if (t[pos] == 'Z' || t[pos] == 'z') {
        ++pos;
    } else if (t[pos] == '+' || t[pos] == '-') {
        int oh, om;
        if (!read_digits(t, pos + 1, 2, oh) || pos + 3 >= t.size() || t[pos + 3] != ':' ||
            !read_digits(t, pos + 4, 2, om) || oh > 23 || om > 59) {
            return std::unexpected(std::string("input contains invalid characters"));
        }
        offset = hours{oh} + minutes{om};
        if (t[pos] == '-') offset = -offset;
        pos += 6;
    } else {
        return std::unexpected(std::string("input contains invalid characters"));
    }
    if (pos != t.size()) return std::unexpected(std::string("trailing input"));
    auto base = civil(y, mo, d, h, mi, s);
    if (!base) return std::unexpected(base.error());
    // Local time is ahead of UTC by the offset, so it is subtracted: 12:00+02:00 gives 10:00 UTC.
    return UtcTime{*base - offset} + frac;
}

// The fraction is floored away, so parsing the stamp gives back the time only to the second.
std::string compact_stamp(UtcTime time) {
    auto day = floor<days>(time);
    year_month_day ymd{day};
    hh_mm_ss hms{floor<seconds>(time - day)};
    return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                       hms.minutes().count(), hms.seconds().count());
}

std::expected<sys_seconds, std::string> parse_compact_stamp(std::string_view t) {
    int y, mo, d, h, mi, s;
    // The exact length is tested first, which keeps the indexes 8 and 15 within the text.
    if (t.size() != 16 || !read_digits(t, 0, 4, y) || !read_digits(t, 4, 2, mo) || !read_digits(t, 6, 2, d) ||
        t[8] != 'T' || !read_digits(t, 9, 2, h) || !read_digits(t, 11, 2, mi) || !read_digits(t, 13, 2, s) ||
        t[15] != 'Z') {
        return std::unexpected(std::string("input does not match %Y%m%dT%H%M%SZ"));
    }
    return civil(y, mo, d, h, mi, s);
}

}  // namespace vo::db
