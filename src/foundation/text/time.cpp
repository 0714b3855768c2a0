/*
 * Converts between UTC instants in microseconds and RFC 3339 text. Writing goes through split,
 * which breaks an instant into calendar fields, and rfc3339, which formats them with the zone
 * suffix its caller picks. Reading goes through a Cursor that keeps its first error, so the parser
 * can read all fields in order and test for failure once, before it uses them. The calendar checks
 * follow, and the instant is then put together from day count, time of day and offset.
 */
#include "foundation/text/time.hpp"

#include <fmt/format.h>

#include <optional>

namespace vo::foundation::time {

namespace chr = std::chrono;

namespace {

struct Parts {
    int year;
    unsigned month, day, hour, minute, second;
    std::int64_t micros;
};

Parts split(Timestamp t) {
    // Floor rounds towards the past, so in_day is never negative, even before 1970: one
    // microsecond before the epoch becomes 1969-12-31 23:59:59 with micros 999999.
    const auto day = chr::floor<chr::days>(t);
    const chr::year_month_day ymd{day};
    const auto in_day = t - day;
    const auto secs = chr::duration_cast<chr::seconds>(in_day).count();
    return Parts{static_cast<int>(ymd.year()),          static_cast<unsigned>(ymd.month()),
                 static_cast<unsigned>(ymd.day()),      static_cast<unsigned>(secs / 3600),
                 static_cast<unsigned>(secs / 60 % 60), static_cast<unsigned>(secs % 60),
                 (in_day - chr::seconds(secs)).count()};
}

std::string fraction(std::int64_t micros) {
    if (micros == 0) return {};
    // 250000 gives ".250" and 250001 gives ".250001"; the zero padding keeps 5000 as ".005".
    if (micros % 1'000 == 0) return fmt::format(".{:03}", micros / 1'000);
    return fmt::format(".{:06}", micros);
}

std::string rfc3339(Timestamp t, std::string_view zone) {
    const Parts p = split(t);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{}", p.year, p.month, p.day, p.hour, p.minute, p.second,
                       fraction(p.micros), zone);
}

// Reads fields left to right; the first failure sticks and later reads do nothing.
class Cursor {
public:
    explicit Cursor(std::string_view s) : s_(s) {}
    [[nodiscard]] bool done() const { return i_ >= s_.size(); }
    [[nodiscard]] bool at(char c) const { return !done() && s_[i_] == c; }
    [[nodiscard]] const std::optional<std::string>& error() const { return error_; }

    // Exactly `width` digits.
    int digits(int width) {
        // On failure this returns whatever was gathered so far, so the number means nothing until
        // error() has been checked.
        int n = 0;
        for (int k = 0; k < width && !error_; ++k) {
            if (done()) fail("premature end of input");
            else if (!is_digit()) fail("input contains invalid characters");
            else n = n * 10 + (s_[i_++] - '0');
        }
        return n;
    }

    // One of `accepted`; returns the character read.
    char one_of(std::string_view accepted) {
        if (error_) return 0;
        if (done()) fail("premature end of input");
        else if (accepted.find(s_[i_]) == std::string_view::npos) fail("input contains invalid characters");
        else return s_[i_++];
        return 0;
    }

    // Any number of fraction digits, at least one, as microseconds.
    std::int64_t fraction_micros() {
        // Digits after the sixth are consumed but not added, so a fraction of any length cannot
        // overflow. Short ones are scaled up at the end: ".25" reads as 25 and becomes 250000.
        std::int64_t micros = 0;
        int count = 0;
        for (; !done() && is_digit(); ++i_, ++count)
            if (count < 6) micros = micros * 10 + (s_[i_] - '0');
        if (count == 0) fail(done() ? "premature end of input" : "input contains invalid characters");
        for (; count < 6; ++count) micros *= 10;
        return micros;
    }

    void fail(std::string message) {
        if (!error_) error_ = std::move(message);
    }

private:
    // Reads s_[i_] without a bounds check, so callers test done() first.
    [[nodiscard]] bool is_digit() const { return s_[i_] >= '0' && s_[i_] <= '9'; }

    std::string_view s_;
    std::size_t i_ = 0;
    std::optional<std::string> error_;
};

}  // namespace

Timestamp now() { return chr::time_point_cast<chr::microseconds>(chr::system_clock::now()); }

std::string to_db_string(Timestamp t) { return rfc3339(t, "+00:00"); }
std::string to_json_string(Timestamp t) { return rfc3339(t, "Z"); }

std::string to_json_millis(Timestamp t) {
    const auto millis = chr::floor<chr::milliseconds>(t);
    const auto whole = chr::floor<chr::seconds>(millis);
    std::string text = rfc3339(whole, "Z");
    // The text was made from a whole second and so has no fraction of its own; its last character
    // is the "Z", and the digits go just before it.
    text.insert(text.size() - 1, fmt::format(".{:03}", (millis - whole).count()));
    return text;
}

std::string file_stamp(Timestamp t) {
    const Parts p = split(t);
    // The fraction is left out, so two instants within the same second get the same stamp.
    return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", p.year, p.month, p.day, p.hour, p.minute, p.second);
}

std::expected<Timestamp, std::string> parse_rfc3339(std::string_view text) {
    Cursor c(text);
    const int year = c.digits(4);
    c.one_of("-");
    const int month = c.digits(2);
    c.one_of("-");
    const int day = c.digits(2);
    c.one_of("Tt ");
    const int hour = c.digits(2);
    c.one_of(":");
    const int minute = c.digits(2);
    c.one_of(":");
    const int second = c.digits(2);
    std::int64_t micros = 0;
    if (c.at('.')) {
        c.one_of(".");
        micros = c.fraction_micros();
    }
    int offset_minutes = 0;
    if (c.at('Z') || c.at('z')) {
        c.one_of("Zz");
    } else {
        // After an earlier failure one_of returns 0 and the sign falls to 1; that does no harm,
        // because the error check below discards the result.
        const int sign = c.one_of("+-") == '-' ? -1 : 1;
        const int oh = c.digits(2);
        c.one_of(":");
        const int om = c.digits(2);
        // The error test comes first so that half-read numbers are not judged; the limits keep the
        // offset within 1439 minutes either way.
        if (!c.error() && (oh > 23 || om > 59)) c.fail("input is out of range");
        offset_minutes = sign * (oh * 60 + om);
    }
    if (!c.error() && !c.done()) c.fail("trailing input");
    // From here on every field was read in full, though the calendar values may still be out of
    // range.
    if (c.error()) return std::unexpected(*c.error());

    // ok() refuses dates that do not exist, such as 02-30 or month 00, and has to pass before the
    // conversion to sys_days.
    const chr::year_month_day ymd{chr::year{year}, chr::month{static_cast<unsigned>(month)},
                                  chr::day{static_cast<unsigned>(day)}};
    // A leap second (":60") is read as the first instant of the next minute.
    if (!ymd.ok() || hour > 23 || minute > 59 || second > 60) return std::unexpected("input is out of range");
    const std::int64_t days = chr::sys_days(ymd).time_since_epoch().count();
    // The fields are local time, so the offset is subtracted: 10:00 at +02:00 is 08:00 UTC.
    const std::int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offset_minutes * 60;
    // An offset can carry the instant past either end of the four-digit years,
    // where it could no longer be written as RFC 3339 text.
    constexpr std::int64_t kFirst = chr::sys_days(chr::year{0} / 1 / 1).time_since_epoch().count() * 86400;
    // Exclusive bound: 9999-12-31T23:59:59-00:01 lands 59 seconds into year 10000 and is refused.
    constexpr std::int64_t kEnd = chr::sys_days(chr::year{10000} / 1 / 1).time_since_epoch().count() * 86400;
    if (secs < kFirst || secs >= kEnd) return std::unexpected("input is out of range");
    return Timestamp(chr::seconds(secs) + chr::microseconds(micros));
}

}  // namespace vo::foundation::time
