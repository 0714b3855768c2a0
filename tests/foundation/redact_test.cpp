#include "foundation/log/redact.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <gtest/gtest.h>
#include <pcre2.h>

#include <random>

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
        {"/Users/someone", "/home/bob/x C:\\USERS\\bob\\x /HOME/ann",
         "/home/<USER>/x C:\\USERS\\<USER>\\x /HOME/<USER>"},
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

namespace {

// The rules applied the plain way: each stored pattern compiled as it stands
// and substituted globally by PCRE2 itself.
std::string reference_redact(std::string text, std::string_view home) {
    if (!home.empty())
        for (size_t at; (at = text.find(home)) != std::string::npos;) text.replace(at, home.size(), "<HOME>");
    const std::pair<std::string_view, std::string_view> rules[] = {
        {redact::USER_PATH, "${1}<USER>"},
        {redact::EMAIL, "<EMAIL>"},
        {redact::JWT, "<REDACTED>"},
        {redact::URL_PARAM, "${1}<REDACTED>"},
        {redact::AUTH_SCHEME, "${1}<REDACTED>"},
        {redact::SECRET_KV, "${1}<REDACTED>"},
    };
    for (const auto& [pattern, replacement] : rules) {
        int error = 0;
        PCRE2_SIZE offset = 0;
        pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                         PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr);
        std::string out(text.size() * 4 + 64, '\0');
        PCRE2_SIZE out_len = out.size();
        int rc =
            pcre2_substitute(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, PCRE2_SUBSTITUTE_GLOBAL,
                             nullptr, nullptr, reinterpret_cast<PCRE2_SPTR>(replacement.data()), replacement.size(),
                             reinterpret_cast<PCRE2_UCHAR*>(out.data()), &out_len);
        pcre2_code_free(code);
        if (rc < 0) return "reference failed";
        text.assign(out.data(), out_len);
    }
    return text;
}

}  // namespace

// The engine runs faster forms of the patterns and skips rules whose literals
// a line lacks; on short lines the result must be exactly the plain one.
TEST(Redaction, MatchesThePlainRulesOnMixedFragments) {
    const std::string_view pieces[] = {
        "a",           "Z",       "9",         "_",           ".",       "-",      "%",          "+",       " ",
        "\t",          "\u00a0",  "\"",        "'",           ",",       ";",      "}",          ":",       "=",
        "@",           "?",       "&",         "token",       "Secret",  "PASSWD", "credential", "api_key", "apiKey",
        "signing-key", "key",     "\u212Aey",  "\u017Fecret", "x.com",   "b.cc",   "eyJ",        "abcd",    "eyJhbGci",
        "/home/",      "/Users/", "\\users\\", "/Users/me",   "code=",   "SIG=",   "Bearer ",    "basic ",  "\xff",
        "\xc3",        "u@b.cc",  "k.e@x.com", "pass=w",      "token:v",
    };
    std::mt19937 rng(7);
    for (int i = 0; i < 20000; ++i) {
        std::string text;
        for (int n = 1 + static_cast<int>(rng() % 14); n > 0; --n) text += pieces[rng() % std::size(pieces)];
        std::string_view home = i % 2 ? "/Users/me" : "";
        ASSERT_EQ(redact::redact_with_home(text, home), reference_redact(text, home)) << "input: " << text;
    }
}

// A long run of key characters holding many key words must neither take
// quadratic time nor stop the scan before the secret that follows it.
TEST(Redaction, LongRunsDoNotHideWhatFollows) {
    std::string run;
    for (int i = 0; i < 30000; ++i) run += "tokenx";
    std::string local(200000, 'a');
    EXPECT_EQ(redact::redact_with_home(run + " secret=1 x", ""), run + " secret=<REDACTED> x");
    EXPECT_EQ(redact::redact_with_home(local + " a@b.example.com", ""), local + " <EMAIL>");
}

TEST(Redaction, ValuesMaskedByTheLaunchLogAreMaskedOnce) {
    EXPECT_EQ(redact::redact_keeping_masked("  API_KEY=<redacted len=6>\n  token=abc\n  SECRET=<redacted len=>\n", ""),
              "  API_KEY=<redacted len=6>\n  token=<REDACTED>\n  SECRET=<REDACTED> len=>\n");
    EXPECT_EQ(redact::redact_keeping_masked("at /home/ann/x", "/home/ann"), "at <HOME>/x");
}
