/*
 * Compiles a path glob into a flat list of tokens, then tests whole paths against that list with a
 * table of partial results. Pattern and path both pass through decode_code_points first, so one
 * token consumes code points rather than bytes. compile decides from its neighbours what each "**"
 * means and folds the adjoining slashes into the token, so matches never looks at the pattern text
 * again. Matching keeps its table local and leaves the compiled glob unchanged.
 */
#include "quarn/core/pack/glob.hpp"

#include <fmt/format.h>

namespace quarn::core {

// The lead byte's high bits give the sequence length, and each continuation byte adds six bits: C3
// A9 gives 3, then 3 * 64 + 0x29 = 0xE9.
std::u32string decode_code_points(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
        char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
        // The length is checked before the loop reads ahead, so a sequence cut off by the end of
        // the text is never read past it.
        bool ok = len != 0 && i + len <= text.size();
        for (std::size_t k = 1; ok && k < len; ++k) {
            const auto c = static_cast<unsigned char>(text[i + k]);
            if ((c & 0xC0) != 0x80) ok = false;
            cp = (cp << 6) | (c & 0x3F);
        }
        // Only the lead byte is consumed on failure; decoding resumes at the very next byte, which
        // may start a valid sequence.
        if (!ok) {
            out.push_back(b);
            ++i;
            continue;
        }
        out.push_back(cp);
        i += len;
    }
    return out;
}

std::expected<Glob, std::string> Glob::compile(std::string_view pattern) {
    Glob g;
    g.pattern_ = std::string(pattern);
    const std::u32string p = decode_code_points(pattern);
    // The reported position counts code points, not bytes, because `i` indexes the decoded
    // pattern.
    auto fail = [&](std::size_t at, std::string_view reason) {
        return std::unexpected(fmt::format("error parsing glob '{}': {} (at {})", pattern, reason, at));
    };
    const std::size_t n = p.size();
    std::size_t i = 0;
    while (i < n) {
        const char32_t c = p[i];
        if (c == '*') {
            std::size_t run = 1;
            while (i + run < n && p[i + run] == '*') ++run;
            const bool starts_component = i == 0 || p[i - 1] == '/';
            const bool ends_component = i + run == n || p[i + run] == '/';
            if (run == 2 && starts_component && ends_component) {
                if (i == 0 && i + 2 == n) {
                    g.tokens_.push_back({Op::Everything});
                    i += 2;
                } else if (i == 0) {
                    g.tokens_.push_back({Op::AnyDirsPrefix});  // "**/": zero or more leading folders
                    // Skips both stars and the '/', which must be there: the component ends here
                    // but the pattern does not.
                    i += 3;
                } else {
                    // The '/' before it belongs to the token, unless a
                    // leading "**/" already took it ("**/**").
                    const bool slash_before =
                        !g.tokens_.empty() && g.tokens_.back().op == Op::Literal && g.tokens_.back().ch == U'/';
                    if (slash_before) g.tokens_.pop_back();
                    if (i + 2 == n) {
                        g.tokens_.push_back({slash_before ? Op::AnyRestSuffix : Op::Everything});
                        i += 2;
                    } else {
                        g.tokens_.push_back({slash_before ? Op::AnyDirsMiddle : Op::AnyDirsPrefix});
                        i += 3;
                    }
                }
                continue;
            }
            if (run >= 2) {
                return fail(i, "invalid use of **; must be one path component");
            }
            g.tokens_.push_back({Op::Star});
            i += run;
            continue;
        }
        if (c == '?') {
            g.tokens_.push_back({Op::AnyChar});
            ++i;
            continue;
        }
        if (c == '[') {
            Token t{Op::Set};
            std::size_t j = i + 1;
            if (j < n && p[j] == '!') {
                t.negated = true;
                ++j;
            }
            // A ']' in first place, also after '!', is a member and not the end: "[]a]" holds ']'
            // and 'a'.
            bool first = true;
            bool closed = false;
            while (j < n) {
                if (p[j] == ']' && !first) {
                    closed = true;
                    break;
                }
                first = false;
                char32_t lo = p[j];
                // A '-' just before the closing ']' is an ordinary member, so "[a-]" holds 'a' and
                // '-'.
                if (j + 2 < n && p[j + 1] == '-' && p[j + 2] != ']') {
                    const char32_t hi = p[j + 2];
                    if (hi < lo) return fail(i, "invalid range; range start is bigger than range end");
                    t.ranges.push_back({lo, hi});
                    j += 3;
                } else {
                    t.ranges.push_back({lo, lo});
                    ++j;
                }
            }
            if (!closed) return fail(i, "unclosed character class; missing ']'");
            g.tokens_.push_back(std::move(t));
            i = j + 1;
            continue;
        }
        // An escaped character loses any special meaning; a lone backslash at the end of the
        // pattern falls through and matches itself.
        if (c == '\\' && i + 1 < n) {
            g.tokens_.push_back({Op::Literal, p[i + 1]});
            i += 2;
            continue;
        }
        g.tokens_.push_back({Op::Literal, c});
        ++i;
    }
    return g;
}

// Ranges are inclusive at both ends. A negated set accepts any code point outside them, '/'
// included.
bool Glob::set_matches(const Token& t, char32_t c) {
    bool in = false;
    for (const auto& r : t.ranges) {
        if (c >= r.lo && c <= r.hi) {
            in = true;
            break;
        }
    }
    return in != t.negated;
}

bool Glob::matches(std::string_view path_text) const {
    const std::u32string s = decode_code_points(path_text);
    const std::size_t n = s.size();
    const std::size_t m = tokens_.size();
    // reach[t][i]: tokens from t on can match s from i on. Filled backwards.
    std::vector<char> reach((m + 1) * (n + 1), 0);
    // Each row has n + 1 columns because i == n, the path used up, is a state of its own.
    auto at = [&](std::size_t t, std::size_t i) -> char& { return reach[t * (n + 1) + i]; };
    // The rest of this last row stays 0, so leftover text after the last token is a mismatch and
    // the whole path must match.
    at(m, n) = 1;
    // Row t reads row t + 1, and Star also reads its own row at i + 1, so tokens and positions
    // must both run downwards. Filling each cell once avoids the repeated backtracking that
    // several stars would cause.
    for (std::size_t t = m; t-- > 0;) {
        const Token& tok = tokens_[t];
        for (std::size_t i = n + 1; i-- > 0;) {
            bool ok = false;
            switch (tok.op) {
                case Op::Literal: ok = i < n && s[i] == tok.ch && at(t + 1, i + 1); break;
                case Op::AnyChar: ok = i < n && at(t + 1, i + 1); break;
                case Op::Set: ok = i < n && set_matches(tok, s[i]) && at(t + 1, i + 1); break;
                // Star either takes nothing and hands over to the next token, or takes one code
                // point and stays.
                case Op::Star: ok = at(t + 1, i) || (i < n && at(t, i + 1)); break;
                case Op::AnyDirsPrefix:
                    // Nothing, or any text ending in '/'.
                    ok = at(t + 1, i);
                    for (std::size_t j = i; !ok && j < n; ++j) ok = s[j] == '/' && at(t + 1, j + 1);
                    break;
                case Op::AnyDirsMiddle:
                    // '/', or '/' + any text + '/'.
                    if (i < n && s[i] == '/') {
                        for (std::size_t j = i; !ok && j < n; ++j) ok = s[j] == '/' && at(t + 1, j + 1);
                    }
                    break;
                case Op::AnyRestSuffix: ok = i < n && s[i] == '/' && t + 1 == m; break;
                case Op::Everything: ok = t + 1 == m || at(t + 1, i); break;
            }
            at(t, i) = ok ? 1 : 0;
        }
    }
    return at(0, 0) != 0;
}

}  // namespace quarn::core
