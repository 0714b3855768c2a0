#include "foundation/redact.hpp"

#include <gtest/gtest.h>

namespace redact = vo::foundation::redact;

// A dropped backslash or space changes what a rule matches; the stored
// lengths (in bytes) pin the exact texts.
TEST(Redaction, PatternsAreStoredExactly) {
    EXPECT_EQ(redact::USER_PATH.size(), 41u);
    EXPECT_EQ(redact::EMAIL.size(), 48u);
    EXPECT_EQ(redact::JWT.size(), 65u);
    EXPECT_EQ(redact::URL_PARAM.size(), 127u);
    EXPECT_EQ(redact::AUTH_SCHEME.size(), 36u);
    EXPECT_EQ(redact::SECRET_KV.size(), 405u);
}

TEST(Redaction, ScrubsValuesAndKeepsContext) {
    const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.c2lnbmF0dXJl";
    struct Case {
        std::string_view home;
        std::string text;
        std::string want;
    };
    const Case cases[] = {
        // Home folders: the user's own becomes <HOME>, any other keeps its folder word.
        {"/Users/someone", "open /Users/someone/proj/a.hip", "open <HOME>/proj/a.hip"},
        {"/Users/someone", "/Users/other/x and /Users/someone", "/Users/<USER>/x and <HOME>"},
        {"/Users/someone", "/home/bob/x C:\\USERS\\bob\\x /HOME/ann", "/home/<USER>/x C:\\USERS\\<USER>\\x /HOME/<USER>"},
        {"", "/Users/someone/x", "/Users/<USER>/x"},
        // E-mail addresses.
        {"", "sent to jane.doe+tag@example.co.uk today", "sent to <EMAIL> today"},
        // Authorization values keep the scheme word, any case, any Unicode space.
        {"", "Authorization: Bearer abc123.def", "Authorization: Bearer <REDACTED>"},
        {"", "auth=BASIC dXNlcjpwYXNz, next", "auth=BASIC <REDACTED>, next"},
        {"", "bearer\u00a0tok", "bearer\u00a0<REDACTED>"},
        // Web tokens, alone and after a scheme word.
        {"", "id " + jwt + " end", "id <REDACTED> end"},
        {"", "Bearer " + jwt, "Bearer <REDACTED>"},
        {"", "eyJabc.defgh stays", "eyJabc.defgh stays"},
        {"", "keyJabcd.efgh stays", "keyJabcd.efgh stays"},
        // Secret URL parameters; others untouched.
        {"", "GET /cb?code=abc&state=x%20y&keep=1 HTTP", "GET /cb?code=<REDACTED>&state=<REDACTED>&keep=1 HTTP"},
        {"", "s3?x-amz-signature=ff&SIG=1&page=2", "s3?x-amz-signature=<REDACTED>&SIG=<REDACTED>&page=2"},
        // A parameter whose name is also a secret key loses the rest of the query.
        {"", "?Refresh_Token=r1&page=2 x", "?Refresh_Token=<REDACTED> x"},
        // Secret key-value pairs.
        {"", R"({"apiKey": "s3cr3t", "n": 1})", R"({"apiKey": "<REDACTED>", "n": 1})"},
        {"", "db_password=hunter2 ok", "db_password=<REDACTED> ok"},
        {"", "SERVICE_TOKEN=abc;rest", "SERVICE_TOKEN=<REDACTED>;rest"},
        {"", "{license-key:'L1'}", "{license-key:'<REDACTED>'}"},
        {"", "{secret=xyz}", "{secret=<REDACTED>}"},
        {"", "tokens: 5 keys=3", "tokens: <REDACTED> keys=3"},
        // Case folding reaches past ASCII: KELVIN SIGN is a "k", LONG S an "s".
        {"", "api_\u212Aey=abc", "api_\u212Aey=<REDACTED>"},
        {"", "\u017Fecret: abc", "\u017Fecret: <REDACTED>"},
        // Nothing to scrub; bytes that are not UTF-8 pass through.
        {"/Users/someone", "plain line", "plain line"},
        {"", "\xff\xfe password=abc \xc3", "\xff\xfe password=<REDACTED> \xc3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(redact::redact_with_home(c.text, c.home), c.want);
    }
}
