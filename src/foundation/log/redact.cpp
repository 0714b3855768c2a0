#include "foundation/log/redact.hpp"

#include "foundation/io/app_dirs.hpp"
#include "foundation/text/utf8.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vo::foundation::redact {
namespace {

// What a line must contain for a rule to have any chance: one of
// `any_byte` and the exact `literal` (each when not empty), and one of `words`
// in any ASCII case (when any is given).
struct Needs {
    std::string_view any_byte;
    std::string_view literal;
    std::array<std::string_view, 5> words{};
};

// The forms the engine runs. A backtracking engine tries every start inside a
// long run of key characters and, for SECRET_KV, backtracks through the run
// once per key word in it: quadratic time, ending in the match limit. These
// forms match exactly what the stored patterns match, in linear time:
// - a match found inside a run of the leading class is also found from the
//   run's start, so only run starts (or where the scan resumes, \G) are tried;
// - SECRET_KV's key is always a whole run (what follows it, a quote, a space,
//   ":" or "=", is outside the class), so the run is taken possessively once a
//   look-ahead has found a key word in it.
constexpr std::string_view kEmailLinear =
    R"((?:\G|(?<![A-Za-z0-9._%+\-]))[A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,})";
constexpr std::string_view kSecretKvLinear =
    "(?ix)\n"
    "(?:\\G|(?<![A-Za-z0-9_.\\-]))\n"
    "(\n"
    "  (?=[A-Za-z0-9_.\\-]*?\n"
    "     (?: token | secret | password | passwd | credential\n"
    "       | api[_-]?key | access[_-]?key | private[_-]?key\n"
    "       | secret[_-]?key | signing[_-]?key | license[_-]?key ))\n"
    "  [A-Za-z0-9_.\\-]*+\n"
    "  [\"']? \\s* [:=] \\s* [\"']?\n"
    ")\n"
    "[^\\s\"',;}]+\n";

struct Rule {
    std::string_view pattern;  // what the engine compiles
    bool keep_group1;
    std::string_view marker;
    Needs needs;
};

constexpr std::array<Rule, 6> kRules{{
    {USER_PATH, true, "<USER>", {"/\\", "", {"users", "home"}}},
    {kEmailLinear, false, "<EMAIL>", {"@", "", {}}},
    {JWT, false, "<REDACTED>", {"", "eyJ", {}}},
    {URL_PARAM, true, "<REDACTED>", {"=", "", {}}},
    {AUTH_SCHEME, true, "<REDACTED>", {"", "", {"bearer", "basic"}}},
    {kSecretKvLinear, true, "<REDACTED>", {":=", "", {"token", "secret", "passw", "credential", "key"}}},
}};

// Most lines hold no secret; skipping a rule whose literals are absent saves
// the regex scans. Case-insensitive matching also folds two non-ASCII letters
// onto ASCII ones (KELVIN SIGN, LONG S), so words only rule a rule out for
// ASCII text; `lower` is the text in ASCII lower case, empty when not ASCII.
// find_first_of calls memchr once per character of the text; for one or two
// bytes a plain scan is far cheaper.
bool contains_any(std::string_view text, std::string_view bytes) {
    for (char b : bytes)
        if (std::memchr(text.data(), b, text.size()) != nullptr) return true;
    return false;
}

bool may_match(const Needs& needs, std::string_view text, std::string_view lower) {
    if (!needs.any_byte.empty() && !contains_any(text, needs.any_byte)) return false;
    if (!needs.literal.empty() && text.find(needs.literal) == std::string_view::npos) return false;
    if (needs.words[0].empty() || lower.empty()) return true;
    for (auto word : needs.words)
        if (!word.empty() && lower.find(word) != std::string_view::npos) return true;
    return false;
}

// The text in ASCII lower case, or empty when it holds any non-ASCII byte.
std::string ascii_lower(std::string_view text) {
    std::string lower(text.size(), '\0');
    for (size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) return {};
        lower[i] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    }
    return lower;
}

// Compiled once, shared read-only by every thread. UCP gives Unicode \s and
// \b; MATCH_INVALID_UTF lets arbitrary bytes through without an error.
struct Compiled {
    std::array<pcre2_code*, kRules.size()> codes{};

    Compiled() {
        for (size_t i = 0; i < kRules.size(); ++i) {
            int error = 0;
            PCRE2_SIZE offset = 0;
            const auto& p = kRules[i].pattern;
            codes[i] = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(p.data()), p.size(),
                                     PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr);
            if (codes[i] == nullptr) {
                // The patterns are fixed text; failing here is a build fault.
                std::fprintf(stderr, "redaction pattern %zu does not compile (error %d at %zu)\n", i, error,
                             static_cast<size_t>(offset));
                std::abort();
            }
            pcre2_jit_compile(codes[i], PCRE2_JIT_COMPLETE);  // falls back to the interpreter
        }
    }
};

const Compiled& compiled() {
    static const Compiled instance;
    return instance;
}

struct MatchData {
    pcre2_match_data* data = pcre2_match_data_create(4, nullptr);
    ~MatchData() { pcre2_match_data_free(data); }
};

// Applies one rule to `text`; returns false (and leaves `out` alone) when
// nothing matched, so the common line costs no copy.
bool apply(pcre2_code* code, const Rule& rule, std::string_view text, std::string& out) {
    thread_local MatchData match;
    if (match.data == nullptr) return false;
    auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
    size_t offset = 0;
    bool any = false;
    std::string result;
    while (offset <= text.size()) {
        int rc = pcre2_match(code, subject, text.size(), offset, 0, match.data, nullptr);
        if (rc == PCRE2_ERROR_NOMATCH) break;
        if (rc < 0) {
            // A resource limit stopped the scan: fail closed, so whatever
            // the rest of the line holds is not written out in the clear.
            if (!any) result.reserve(text.size());
            any = true;
            result.append(rule.marker);
            offset = text.size();
            break;
        }
        const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(match.data);
        size_t start = ov[0], end = ov[1];
        if (!any) {
            result.reserve(text.size());
            any = true;
        }
        result.append(text.substr(offset, start - offset));
        if (rule.keep_group1 && rc > 1 && ov[2] != PCRE2_UNSET) result.append(text.substr(ov[2], ov[3] - ov[2]));
        result.append(rule.marker);
        // No rule matches the empty text, but never loop on one if it did.
        if (end == start) {
            if (end >= text.size()) {
                offset = text.size() + 1;
                break;
            }
            result += text[end];
            offset = end + 1;
        } else {
            offset = end;
        }
    }
    if (!any) return false;
    if (offset < text.size()) result.append(text.substr(offset));
    out = std::move(result);
    return true;
}

}  // namespace

const std::string& home() {
    // Never destroyed: threads still log while the exit handlers run.
    static const std::string* const text = [] {
        auto dir = paths::user_home_dir();
        return new std::string(dir ? utf8::from_lossy(dir->native()) : std::string());
    }();
    return *text;
}

std::string redact_with_home(std::string_view text, std::string_view home_text) {
    std::string current;
    if (!home_text.empty() && text.find(home_text) != std::string_view::npos) {
        current.reserve(text.size());
        size_t from = 0;
        for (size_t at; (at = text.find(home_text, from)) != std::string_view::npos; from = at + home_text.size()) {
            current.append(text.substr(from, at - from));
            current.append("<HOME>");
        }
        current.append(text.substr(from));
    } else {
        current.assign(text);
    }
    const auto& codes = compiled().codes;
    std::string lower = ascii_lower(current);
    std::string next;
    for (size_t i = 0; i < kRules.size(); ++i) {
        if (!may_match(kRules[i].needs, current, lower)) continue;
        if (apply(codes[i], kRules[i], current, next)) {
            current.swap(next);
            lower = ascii_lower(current);
        }
    }
    return current;
}

namespace {

// "  NAME=<redacted len=N>", a value the launch log's summary masked itself.
bool is_masked_line(std::string_view line) {
    constexpr std::string_view kMark = "=<redacted len=";
    const auto eq = line.find(kMark);
    if (!line.starts_with("  ") || eq == std::string_view::npos || !line.ends_with('>')) return false;
    const auto digits = line.substr(eq + kMark.size(), line.size() - eq - kMark.size() - 1);
    return !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

std::string redact_keeping_masked(std::string_view text, std::string_view home_text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const auto eol = text.find('\n');
        const auto line = text.substr(0, eol);
        if (is_masked_line(line)) out.append(line);
        else out += redact_with_home(line, home_text);
        if (eol == std::string_view::npos) break;
        out += '\n';
        text.remove_prefix(eol + 1);
    }
    return out;
}

}  // namespace vo::foundation::redact
