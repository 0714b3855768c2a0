/*
 * Checks the text helpers behind messages: reading an HTTP error body, repairing and encoding
 * UTF-8, and quoting strings for debug output. Most checks are tables of input and exact expected
 * bytes, with no state shared between tests. The repair and the quoting treat invalid bytes
 * differently: the first replaces them with U+FFFD, the second passes them through.
 */
#include "foundation/net/http_text.hpp"
#include "foundation/text/debug_quoted.hpp"
#include "foundation/text/utf8.hpp"

#include <gtest/gtest.h>

namespace vo::foundation {
namespace {

TEST(ReadErrorBody, BodyOrFallbackText) {
    struct Case {
        const char* name;
        std::uint16_t status;
        std::expected<std::string, std::string> body;
        std::string_view want;
    };
    const Case cases[] = {
        {"empty body stays empty", 500, std::string(), ""},
        {"body unchanged", 400, std::string("{\"error\": \"bad\"}\n"), "{\"error\": \"bad\"}\n"},
        {"invalid bytes replaced", 502, std::string("bad \xff gateway"), "bad \xEF\xBF\xBD gateway"},
        {"read failure", 503, std::unexpected(std::string("connection reset")),
         "(could not read response body: connection reset, status was 503 Service Unavailable)"},
        {"unknown status", 599, std::unexpected(std::string("timed out")),
         "(could not read response body: timed out, status was 599 <unknown status code>)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The body comes from a callback that either returns text or fails. A body read as empty
        // is a success and stays empty; the fallback sentence appears only when the read itself
        // failed.
        EXPECT_EQ(http::read_error_body(c.status, [&] { return c.body; }), c.want);
    }
    EXPECT_EQ(http::status_text(404), "404 Not Found");
    EXPECT_EQ(http::status_text(429), "429 Too Many Requests");
}

TEST(Utf8, LossyDecodingReplacesEachBadSubpart) {
    EXPECT_EQ(utf8::from_lossy("a\xC3\xA9z"), "a\xC3\xA9z");
    EXPECT_EQ(utf8::from_lossy("\xF0\x9F\x98"), "\xEF\xBF\xBD");          // truncated 4-byte sequence: one
    EXPECT_EQ(utf8::from_lossy("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong lead: two
    EXPECT_EQ(utf8::from_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
    // F4 8F BF BF is U+10FFFF, the last code point; the next sequence, F4 90 80 80, would be
    // 0x110000.
    EXPECT_TRUE(utf8::is_valid("\xF4\x8F\xBF\xBF"));
    EXPECT_FALSE(utf8::is_valid("\xF4\x90\x80\x80"));
}

TEST(Utf8, EncodesEachLengthAtItsBoundaries) {
    struct Case {
        char32_t cp;
        std::string_view want;
    };
    // The rows sit on both sides of the steps from one to two, two to three and three to four
    // bytes: 0x7F and 0x80, 0x7FF and 0x800, 0xFFFF and 0x10000. The NUL row gives its length
    // explicitly, since a view built from the literal alone would be empty.
    const Case cases[] = {
        {U'\0', std::string_view("\0", 1)},
        {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0xFFFD, "\xEF\xBF\xBD"},
        {0xFFFF, "\xEF\xBF\xBF"},
        {0x10000, "\xF0\x90\x80\x80"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<unsigned>(c.cp));
        // Starting with a character already present shows that the encoder appends and does not
        // overwrite.
        std::string out = "x";
        utf8::append(out, c.cp);
        EXPECT_EQ(out, "x" + std::string(c.want));
        EXPECT_TRUE(utf8::is_valid(out));
    }
}

}  // namespace
}  // namespace vo::foundation

TEST(DebugQuoted, EscapesQuotesBackslashesAndEveryControlCharacter) {
    using namespace std::string_view_literals;
    struct Case {
        std::string_view input;
        std::string_view want;
    };
    const Case cases[] = {
        {"", R"("")"},
        {R"(say "hi" \ there)", R"("say \"hi\" \\ there")"},
        {"a\nb\rc\td"sv, R"("a\nb\rc\td")"},
        {"nul\0x"sv, R"("nul\0x")"},
        {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
        {"c1 \xC2\x85 nbsp \xC2\xA0 \xC3\xA9", "\"c1 \\u{85} nbsp \xC2\xA0 \xC3\xA9\""},
        {"bad \xFF \xC2", "\"bad \xFF \xC2\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(vo::foundation::text::debug_quoted(c.input), c.want);
    }
}
