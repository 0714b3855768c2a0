#include "quarn/core/pack/wildmatch.hpp"

#include <cstddef>

namespace quarn::core {

namespace {

// Besides a match or a plain miss, a step can tell its callers that no
// later start can match either (so they stop trying), whole or up to the
// nearest "**": this keeps patterns with many stars from taking exponential
// time.
enum class Wild { Match, NoMatch, AbortAll, AbortToStarStar };

bool is_special(unsigned char c) { return c == '*' || c == '?' || c == '[' || c == '\\'; }

// The POSIX classes over ASCII; bytes above 0x7F belong to none.
enum class ClassFit { In, Out, Unknown };

ClassFit class_fit(std::string_view name, unsigned char c) {
    const bool upper = c >= 'A' && c <= 'Z';
    const bool lower = c >= 'a' && c <= 'z';
    const bool digit = c >= '0' && c <= '9';
    const bool graph = c >= 0x21 && c <= 0x7E;
    auto fit = [](bool in) { return in ? ClassFit::In : ClassFit::Out; };
    if (name == "alnum") return fit(upper || lower || digit);
    if (name == "alpha") return fit(upper || lower);
    if (name == "blank") return fit(c == ' ' || c == '\t');
    if (name == "cntrl") return fit(c < 0x20 || c == 0x7F);
    if (name == "digit") return fit(digit);
    if (name == "graph") return fit(graph);
    if (name == "lower") return fit(lower);
    if (name == "print") return fit(graph || c == ' ');
    if (name == "punct") return fit(graph && !upper && !lower && !digit);
    if (name == "space") return fit(c == ' ' || c == '\t' || c == '\n' || c == '\r');
    if (name == "upper") return fit(upper);
    if (name == "xdigit") return fit(digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
    return ClassFit::Unknown;
}

class Matcher {
public:
    Matcher(std::string_view pattern, std::string_view text) : pat_(pattern), text_(text) {}

    // Matches pattern[p0..] against text[t0..]. Recursion goes one level per
    // star of the pattern, never deeper than the pattern is long.
    Wild match(std::size_t p0, std::size_t t0) const {
        std::size_t p = p0;
        std::size_t t = t0;
        for (; p < pat_.size(); ++p, ++t) {
            auto p_ch = static_cast<unsigned char>(pat_[p]);
            if (t >= text_.size() && p_ch != '*') return Wild::AbortAll;
            unsigned char t_ch = text_at(t);
            switch (p_ch) {
                case '\\':
                    if (++p >= pat_.size()) return Wild::NoMatch;  // a trailing '\' matches nothing
                    p_ch = static_cast<unsigned char>(pat_[p]);
                    [[fallthrough]];
                default:
                    if (t_ch != p_ch) return Wild::NoMatch;
                    continue;
                case '?':
                    if (t_ch == '/') return Wild::NoMatch;
                    continue;
                case '[': {
                    const auto r = bracket(p, t_ch);
                    if (r != Wild::Match) return r;
                    continue;
                }
                case '*': return star(p0, p, t);
            }
        }
        return t < text_.size() ? Wild::NoMatch : Wild::Match;
    }

private:
    unsigned char pat_at(std::size_t i) const { return i < pat_.size() ? static_cast<unsigned char>(pat_[i]) : 0; }
    unsigned char text_at(std::size_t i) const { return i < text_.size() ? static_cast<unsigned char>(text_[i]) : 0; }

    // The star at `p` (the call began at `p0`) against text from `t`.
    Wild star(std::size_t p0, std::size_t p, std::size_t t) const {
        bool match_slash = false;
        const std::size_t first = p;
        if (pat_at(++p) == '*') {
            while (pat_at(++p) == '*') {
            }
            const bool starts_component = first == p0 || pat_[first - 1] == '/';
            const bool ends_component = p == pat_.size() || pat_[p] == '/' || (pat_[p] == '\\' && pat_at(p + 1) == '/');
            if (starts_component && ends_component) {
                // "**/" may stand for no folder at all: "a/**/b" matches "a/b".
                if (pat_at(p) == '/' && match(p + 1, t) == Wild::Match) return Wild::Match;
                match_slash = true;
            }
        }
        if (p == pat_.size()) {
            // A trailing "**" takes everything; a trailing '*' the rest of one name.
            if (!match_slash && text_.find('/', t) != std::string_view::npos) return Wild::NoMatch;
            return Wild::Match;
        }
        if (!match_slash && pat_[p] == '/') {
            // "*/" takes the rest of the current name.
            const auto slash = text_.find('/', t);
            if (slash == std::string_view::npos) return Wild::NoMatch;
            return match(p, slash);
        }
        for (;;) {
            if (t >= text_.size()) break;
            // With a literal next, the star's text runs up to an occurrence of it.
            if (!is_special(pat_at(p))) {
                const unsigned char want = pat_at(p);
                while (t < text_.size() && (match_slash || text_[t] != '/') &&
                       static_cast<unsigned char>(text_[t]) != want) {
                    ++t;
                }
                if (text_at(t) != want || t >= text_.size()) {
                    return match_slash ? Wild::AbortAll : Wild::AbortToStarStar;
                }
            }
            const Wild r = match(p, t);
            if (r != Wild::NoMatch) {
                if (!match_slash || r != Wild::AbortToStarStar) return r;
            } else if (!match_slash && text_at(t) == '/') {
                return Wild::AbortToStarStar;
            }
            ++t;
        }
        return Wild::AbortAll;
    }

    // The bracket expression at `p` against `t_ch`; on success `p` is left at
    // its closing ']'.
    Wild bracket(std::size_t& p, unsigned char t_ch) const {
        unsigned char p_ch = pat_at(++p);
        if (p_ch == '^') p_ch = '!';
        const bool negated = p_ch == '!';
        if (negated) p_ch = pat_at(++p);
        unsigned char prev_ch = 0;
        bool matched = false;
        do {
            if (p >= pat_.size()) return Wild::AbortAll;
            if (p_ch == '\\') {
                if (++p >= pat_.size()) return Wild::AbortAll;
                p_ch = pat_at(p);
                if (t_ch == p_ch) matched = true;
            } else if (p_ch == '-' && prev_ch != 0 && p + 1 < pat_.size() && pat_at(p + 1) != ']') {
                p_ch = pat_at(++p);
                if (p_ch == '\\') {
                    if (++p >= pat_.size()) return Wild::AbortAll;
                    p_ch = pat_at(p);
                }
                if (t_ch <= p_ch && t_ch >= prev_ch) matched = true;
                p_ch = 0;  // a range cannot start a range
            } else if (p_ch == '[' && pat_at(p + 1) == ':') {
                const std::size_t name_start = p + 2;
                const auto close = pat_.find(']', name_start);
                if (close == std::string_view::npos) return Wild::AbortAll;
                if (close == name_start || pat_[close - 1] != ':') {
                    // No ":]": the '[' is an ordinary member.
                    if (t_ch == '[') matched = true;
                } else {
                    const auto fit = class_fit(pat_.substr(name_start, close - 1 - name_start), t_ch);
                    if (fit == ClassFit::Unknown) return Wild::AbortAll;
                    if (fit == ClassFit::In) matched = true;
                    p = close;
                    p_ch = 0;
                }
            } else if (t_ch == p_ch) {
                matched = true;
            }
            prev_ch = p_ch;
            p_ch = pat_at(++p);
        } while (p >= pat_.size() || p_ch != ']');
        if (matched == negated || t_ch == '/') return Wild::NoMatch;
        return Wild::Match;
    }

    std::string_view pat_;
    std::string_view text_;
};

}  // namespace

bool wildmatch(std::string_view pattern, std::string_view path) {
    return Matcher(pattern, path).match(0, 0) == Wild::Match;
}

std::size_t literal_prefix_length(std::string_view pattern) {
    std::size_t n = 0;
    while (n < pattern.size() && !is_special(static_cast<unsigned char>(pattern[n]))) ++n;
    return n;
}

}  // namespace quarn::core
