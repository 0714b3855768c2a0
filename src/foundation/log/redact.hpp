#pragma once
// Scrubs personal data and credentials out of text bound for logs and error
// reports, keeping enough context (parameter name, key, scheme word, folder)
// to read the line.

#include <string>
#include <string_view>

namespace vo::foundation::redact {

// The patterns, exactly as stored; each is compiled once, on first use.
inline constexpr std::string_view USER_PATH = R"((?i)([/\\](?:Users|home)[/\\])([^/\\\s]+))";
inline constexpr std::string_view EMAIL = R"([A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,})";
inline constexpr std::string_view JWT = R"(\beyJ[A-Za-z0-9_\-]{4,}\.[A-Za-z0-9_\-]{4,}(?:\.[A-Za-z0-9_\-]+)?)";
inline constexpr std::string_view URL_PARAM =
    R"((?i)([?&](?:code|state|sig|signature|access_token|refresh_token|X-Amz-Signature|X-Amz-Credential|X-Amz-Security-Token)=)[^&\s]+)";
inline constexpr std::string_view AUTH_SCHEME = R"((?i)((?:bearer|basic)\s+)[^\s"',;}]+)";
// Verbose mode: whitespace outside classes is ignored and "#" starts a comment.
inline constexpr std::string_view SECRET_KV =
    "(?ix)\n"
    "        (\n"
    "          [A-Za-z0-9_.\\-]*\n"
    "          (?: token | secret | password | passwd | credential\n"
    "            | api[_-]?key | access[_-]?key | private[_-]?key\n"
    "            | secret[_-]?key | signing[_-]?key | license[_-]?key )\n"
    "          [A-Za-z0-9_.\\-]*\n"
    "          # optional closing quote, for the JSON form `\"apiKey\": \"\u2026\"`\n"
    "          [\"']? \\s* [:=] \\s* [\"']?\n"
    "        )\n"
    "        [^\\s\"',;}]+\n"
    "        ";

// The user's home directory as text (invalid UTF-8 replaced by U+FFFD),
// computed once and kept to the end of the process, its exit handlers included;
// empty when there is none.
[[nodiscard]] const std::string& home();

// Replaces every occurrence of `home` (when not empty) by "<HOME>", then
// applies USER_PATH, EMAIL, JWT, URL_PARAM, AUTH_SCHEME and SECRET_KV in that
// order. Text with no match comes back unchanged. Never fails; any thread.
[[nodiscard]] std::string redact_with_home(std::string_view text, std::string_view home);

// redact_with_home line by line, except that a line whose value is already
// masked ("  NAME=<redacted len=N>", as launch logs list the environment)
// stays as it is: masked once, never read as a secret a second time.
[[nodiscard]] std::string redact_keeping_masked(std::string_view text, std::string_view home);

}  // namespace vo::foundation::redact
