/*
 * Checks white-space trimming, the display of paths that are not valid UTF-8, and the text form of
 * a process exit status. The trimming table sends each input through both the ASCII and the
 * Unicode trimmer, so a single row shows whether the two agree. The tests share no state and can
 * run in any order.
 */
#include "foundation/process/child_process.hpp"
#include "foundation/text/trim.hpp"
#include "foundation/text/utf8.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

namespace {

namespace text = vo::foundation::text;

TEST(Trim, AsciiAndUnicodeWhiteSpace) {
    struct Case {
        std::string_view input, ascii, unicode;
    };
    const Case cases[] = {
        {"", "", ""},
        {" \t\n\v\f\r", "", ""},
        {"  a b  ", "a b", "a b"},
        {"\r\nvalue\r\n", "value", "value"},
        // No-break space, ideographic space, line separator: Unicode white space only.
        {"\xc2\xa0x\xe3\x80\x80", "\xc2\xa0x\xe3\x80\x80", "x"},
        {"\xe2\x80\xa8 x \xe2\x80\x8a", "\xe2\x80\xa8 x \xe2\x80\x8a", "x"},
        // Not white space: zero-width space (U+200B), a lone continuation byte, a cut sequence.
        {"\xe2\x80\x8bx", "\xe2\x80\x8bx", "\xe2\x80\x8bx"},
        {" x\x80", "x\x80", "x\x80"},
        {"x \xe3\x80", "x \xe3\x80", "x \xe3\x80"},
        {"\xc2\x85", "\xc2\x85", ""},
    };
    for (const auto& c : cases) {
        // The inputs hold control characters and broken UTF-8, so the trace prints them in escaped
        // form.
        SCOPED_TRACE(testing::PrintToString(std::string(c.input)));
        EXPECT_EQ(text::trim_ascii(c.input), c.ascii);
        EXPECT_EQ(text::trim_unicode(c.input), c.unicode);
    }
}

TEST(DisplayPath, ShowsBytesThatAreNotUtf8AsReplacementCharacters) {
    EXPECT_EQ(vo::foundation::utf8::display_path("/opt/hfs20.5"), "/opt/hfs20.5");
    EXPECT_EQ(vo::foundation::utf8::display_path("/opt/hfs\xff"), "/opt/hfs\xef\xbf\xbd");
}

TEST(ExitStatus, CodeTextIsTheCodeOrUnknown) {
    // The raw value is a wait status: an exit code sits in the second byte, so 3 << 8 reads as
    // code 3. A bare signal number means the process was killed and has no exit code.
    vo::foundation::process::ExitStatus exited{.raw = 3 << 8};
    vo::foundation::process::ExitStatus killed{.raw = SIGKILL};
    EXPECT_EQ(exited.code_text(), "3");
    EXPECT_EQ(killed.code_text(), "unknown");
}

}  // namespace
