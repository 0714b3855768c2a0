/*
 * Converts between instants counted in nanoseconds and RFC 3339 text. The writers share split,
 * which breaks an instant into calendar fields, and the RFC 3339 forms differ only in their zone
 * suffix. The parser moves a Cursor from left to right; its checked reads return a std::expected,
 * and VO_TRY leaves the parser at the first failure, so a field is read only when those before it
 * were good. Calendar and range checks follow once the syntax has been accepted.
 */
#include "foundation/time.hpp"

#include <fmt/format.h>

#include <limits>
#include <optional>

namespace vo::foundation::time {

namespace chr = std::chrono;

namespace {

struct Parts {
    int year;
    unsigned month, day, hour, minute, second;
    std::int64_t nanos;
};

Parts split(Timestamp t) {
    // Flooring picks the day an instant lies in even before 1970, which keeps in_day from going
    // negative: -1 ns is 23:59:59 on 1969-12-31 with nanos 999999999.
    const auto day = chr::floor<chr::days>(t);
    const chr::year_month_day ymd{day};
    const auto in_day = t - day;
    const auto secs = chr::duration_cast<chr::seconds>(in_day).count();
    return Parts{static_cast<int>(ymd.year()),
                 static_cast<unsigned>(ymd.month()),
                 static_cast<unsigned>(ymd.day()),
                 static_cast<unsigned>(secs / 3600),
                 static_cast<unsigned>(secs / 60 % 60),
                 static_cast<unsigned>(secs % 60),
                 (in_day - chr::seconds(secs)).count()};
}

std::string fraction(std::int64_t nanos) {
    if (nanos == 0) return {};
    // The coarsest unit that loses nothing wins: 1500000 ns is not a whole number of milliseconds
    // but is 1500 microseconds, so it is written ".001500".
    if (nanos % 1'000'000 == 0) return fmt::format(".{:03}", nanos / 1'000'000);
    if (nanos % 1'000 == 0) return fmt::format(".{:06}", nanos / 1'000);
    return fmt::format(".{:09}", nanos);
}

std::string rfc3339(Timestamp t, std::string_view zone) {
    const Parts p = split(t);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{}", p.year, p.month, p.day, p.hour, p.minute, p.second,
                       fraction(p.nanos), zone);
}

// Neither peek() nor advance() checks bounds, so a caller makes sure that done() is false before
// using them; digits() and expect() check for themselves.
class Cursor {
public:
    explicit Cursor(std::string_view s) : s_(s) {}
    bool done() const { return i_ >= s_.size(); }
    char peek() const { return s_[i_]; }

    // Exactly `width` digits.
    std::expected<int, std::string> digits(int width) {
        int n = 0;
        for (int k = 0; k < width; ++k) {
            if (done()) return std::unexpected("premature end of input");
            if (peek() < '0' || peek() > '9') return std::unexpected("input contains invalid characters");
            n = n * 10 + (peek() - '0');
            ++i_;
        }
        return n;
    }

    std::expected<void, std::string> expect(std::string_view accepted) {
        if (done()) return std::unexpected("premature end of input");
        if (accepted.find(peek()) == std::string_view::npos) return std::unexpected("input contains invalid characters");
        // Moves on only after a match, so a refused character stays current.
        ++i_;
        return {};
    }

    void advance() { ++i_; }

private:
    std::string_view s_;
    std::size_t i_ = 0;
};

}  // namespace

Timestamp now() { return chr::time_point_cast<chr::nanoseconds>(chr::system_clock::now()); }

std::string to_db_string(Timestamp t) { return rfc3339(t, "+00:00"); }
std::string to_json_string(Timestamp t) { return rfc3339(t, "Z"); }

std::string file_stamp(Timestamp t) {
    const Parts p = split(t);
    return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", p.year, p.month, p.day, p.hour, p.minute, p.second);
}

std::expected<Timestamp, std::string> parse_rfc3339(std::string_view text) {
    Cursor c(text);
// Expands to two statements and declares var in the enclosing scope, so each use needs a fresh
// name and cannot be the body of an unbraced if. The variable holds the std::expected itself,
// hence *year below; those for separators serve only the error test.
#define VO_TRY(var, expr)                                   \
    auto var = (expr);                                      \
    if (!var) return std::unexpected(std::move(var.error()))
    VO_TRY(year, c.digits(4));
    VO_TRY(dash1, c.expect("-"));
    VO_TRY(month, c.digits(2));
    VO_TRY(dash2, c.expect("-"));
    VO_TRY(day, c.digits(2));
    VO_TRY(sep, c.expect("Tt "));
    VO_TRY(hour, c.digits(2));
    VO_TRY(colon1, c.expect(":"));
    VO_TRY(minute, c.digits(2));
    VO_TRY(colon2, c.expect(":"));
    VO_TRY(second, c.digits(2));
    std::int64_t nanos = 0;
    if (!c.done() && c.peek() == '.') {
        c.advance();
        int count = 0;
        while (!c.done() && c.peek() >= '0' && c.peek() <= '9') {
            // Nine digits keep nanos below one second; further ones are consumed and cut. ".5"
            // reads as 5 and is scaled to 500000000 after the loop.
            if (count < 9) nanos = nanos * 10 + (c.peek() - '0');
            ++count;
            c.advance();
        }
        if (count == 0) return std::unexpected(c.done() ? "premature end of input" : "input contains invalid characters");
        for (int k = count; k < 9; ++k) nanos *= 10;
    }
    // The zone is required, and the peek below would otherwise read past the end of
    // "2024-05-01T10:00:00".
    if (c.done()) return std::unexpected("premature end of input");
    int offset_minutes = 0;
    if (c.peek() == 'Z' || c.peek() == 'z') {
        c.advance();
    } else {
        // Taken before expect moves past the character. Anything other than a sign gets 1 here and
        // is refused on the next line.
        const int sign = c.peek() == '-' ? -1 : 1;
        VO_TRY(sign_char, c.expect("+-"));
        VO_TRY(oh, c.digits(2));
        VO_TRY(colon3, c.expect(":"));
        VO_TRY(om, c.digits(2));
        if (*oh > 23 || *om > 59) return std::unexpected("input is out of range");
        offset_minutes = sign * (*oh * 60 + *om);
    }
#undef VO_TRY
    if (!c.done()) return std::unexpected("trailing input");

    const chr::year_month_day ymd{chr::year{*year}, chr::month{static_cast<unsigned>(*month)},
                                  chr::day{static_cast<unsigned>(*day)}};
    // A leap second (":60") is read as the first instant of the next minute.
    if (!ymd.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::unexpected("input is out of range");
    const std::int64_t days = chr::sys_days(ymd).time_since_epoch().count();
    // The offset is subtracted to get from local time to UTC: 23:30 at -01:00 is 00:30 on the next
    // day.
    const std::int64_t secs = days * 86400 + *hour * 3600 + *minute * 60 + *second - offset_minutes * 60;
    // The division gives 9223372036, so the limit is 9223372035 seconds either side of 1970. The
    // spare second leaves room for the fraction, so the sum below fits in 64-bit nanoseconds. A
    // well-formed date in the year 1600 is refused here.
    constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
    if (secs > kLimit || secs < -kLimit) return std::unexpected("input is out of range");
    return Timestamp(chr::seconds(secs) + chr::nanoseconds(nanos));
}

}  // namespace vo::foundation::time
