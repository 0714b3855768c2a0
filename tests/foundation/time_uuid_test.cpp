/*
 * Checks the RFC 3339 formatter and parser against each other and against fixed texts, then the
 * shape and uniqueness of random UUIDs. The formatting table writes each instant in two forms and
 * parses both back, so a change to one side alone breaks the round trip. The parsing table covers
 * what the formatter does not produce: offsets, lower-case letters, over-long fractions and
 * refused input.
 */
#include "foundation/text/time.hpp"
#include "foundation/text/uuid.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace vo::foundation {
namespace {

using namespace std::chrono;

time::Timestamp at(sys_days day, microseconds in_day) { return time::Timestamp(day) + in_day; }

TEST(Rfc3339, FormatsShortestExactFraction) {
    const sys_days d = 2024y / May / 1;
    struct Case {
        time::Timestamp t;
        std::string_view db;
        std::string_view json;
    };
    // The fraction has no digits, three or six, whichever is the shortest that is exact: 250 ms
    // gives .250 and 1 µs gives .000001. Instants before 1970 count negatively, so splitting them
    // into day and time must round down: half a second before the epoch is 23:59:59.500 of the day
    // before.
    const Case cases[] = {
        {at(d, 10h), "2024-05-01T10:00:00+00:00", "2024-05-01T10:00:00Z"},
        {at(d, 10h + 250ms), "2024-05-01T10:00:00.250+00:00", "2024-05-01T10:00:00.250Z"},
        {at(d, 10h + 1us), "2024-05-01T10:00:00.000001+00:00", "2024-05-01T10:00:00.000001Z"},
        {at(d, 23h + 59min + 59s + 999999us), "2024-05-01T23:59:59.999999+00:00", "2024-05-01T23:59:59.999999Z"},
        {at(1969y / December / 31, 23h + 59min + 59s + 500ms), "1969-12-31T23:59:59.500+00:00",
         "1969-12-31T23:59:59.500Z"},
        // Every four-digit year, far beyond what a nanosecond clock can hold.
        {at(2300y / January / 1, 0h), "2300-01-01T00:00:00+00:00", "2300-01-01T00:00:00Z"},
        {at(9999y / December / 31, 23h + 59min + 59s + 999999us), "9999-12-31T23:59:59.999999+00:00",
         "9999-12-31T23:59:59.999999Z"},
        {at(0y / January / 1, 0h), "0000-01-01T00:00:00+00:00", "0000-01-01T00:00:00Z"},
        {at(1000y / March / 1, 1ms), "1000-03-01T00:00:00.001+00:00", "1000-03-01T00:00:00.001Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.db);
        EXPECT_EQ(time::to_db_string(c.t), c.db);
        EXPECT_EQ(time::to_json_string(c.t), c.json);
        EXPECT_EQ(time::parse_rfc3339(c.db), c.t);
        EXPECT_EQ(time::parse_rfc3339(c.json), c.t);
    }
    // The file stamp drops the fraction, here 1 ms, and has no colons.
    EXPECT_EQ(time::file_stamp(at(d, 9h + 5min + 7s + 1ms)), "20240501T090507Z");
    // The fixed form keeps three digits even when they are zero, and cuts finer ones.
    EXPECT_EQ(time::to_json_millis(at(d, 10h)), "2024-05-01T10:00:00.000Z");
    EXPECT_EQ(time::to_json_millis(at(d, 10h + 250ms + 999us)), "2024-05-01T10:00:00.250Z");
    // One microsecond before the epoch must be cut down to .999 of the previous day; cutting
    // towards zero would give 1970-01-01T00:00:00.000Z.
    EXPECT_EQ(time::to_json_millis(at(1969y / December / 31, 23h + 59min + 59s + 999999us)),
              "1969-12-31T23:59:59.999Z");
}

TEST(Rfc3339, ParsesOffsetsAndRefusesBadInput) {
    const time::Timestamp noon = at(2024y / May / 1, 12h);
    struct Case {
        std::string_view text;
        std::expected<time::Timestamp, std::string> want;
    };
    // The offset is subtracted to reach UTC: 14:30 at +02:30 is 12:00. A fraction finer than a
    // microsecond is cut, so .1234567891 becomes 123456 µs. A well-formed text with an impossible
    // value, such as 30 February or hour 24, is out of range and not an invalid character.
    const Case cases[] = {
        {"2024-05-01T14:30:00+02:30", noon},
        {"2024-05-01t07:00:00-05:00", noon + 0h},
        {"2024-05-01 12:00:00.1234567891z", noon + 123456us},
        {"9999-12-31T23:59:59+01:00", at(9999y / December / 31, 22h + 59min + 59s)},
        {"2024-05-01T12:00:00", std::unexpected("premature end of input")},
        {"2024-05-01T12:00:00.Z", std::unexpected("input contains invalid characters")},
        {"2024-05-01X12:00:00Z", std::unexpected("input contains invalid characters")},
        {"2024-05-01T12:00:00Zjunk", std::unexpected("trailing input")},
        {"2024-02-30T12:00:00Z", std::unexpected("input is out of range")},
        {"2024-05-01T24:00:00Z", std::unexpected("input is out of range")},
        {"2024-05-01T12:00:00+24:00", std::unexpected("input is out of range")},
        // Offsets that carry the instant outside the four-digit years.
        {"9999-12-31T23:59:59-01:00", std::unexpected("input is out of range")},
        {"0000-01-01T00:30:00+01:00", std::unexpected("input is out of range")},
        {"", std::unexpected("premature end of input")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(time::parse_rfc3339(c.text), c.want);
    }
}

TEST(Uuid, RandomVersion4LowerCase) {
    // The third group starts with the version, 4. The fourth starts with 8, 9, a or b because its
    // top two bits are fixed at 10.
    const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const std::string id = uuid::new_v4();
        EXPECT_TRUE(std::regex_match(id, form)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace vo::foundation
