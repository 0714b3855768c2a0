#include "quarn/core/python/requirement_syntax.hpp"

#include <fmt/format.h>

#include <array>

namespace quarn::core::python {

namespace {

bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

constexpr std::array<std::string_view, 12> kMarkerVariables = {
    "python_version",      "python_full_version",    "os_name",
    "sys_platform",        "platform_release",       "platform_system",
    "platform_version",    "platform_machine",       "platform_python_implementation",
    "implementation_name", "implementation_version", "extra"};
// Older names of some of them, which Python's packaging tools and uv still read.
constexpr std::array<std::string_view, 4> kLegacyMarkerVariables = {
    "os.name", "sys.platform", "platform.python_implementation", "python_implementation"};

bool hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A character a URL may hold as it stands; ";" is left out so that a marker
// after a URL is never mistaken for part of it.
bool url_character(char c) {
    return alnum(c) || std::string_view("-._~!$&'()*+,=:@/?#[]").find(c) != std::string_view::npos;
}

// A recursive-descent reader over the line; `fail` keeps the first fault.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    std::optional<std::string> check() {
        if (!name()) return error_;
        blanks();
        if (peek('[') && !extras()) return error_;
        blanks();
        if (peek('@')) {
            ++at_;
            blanks();
            if (!url()) return error_;
            // A marker after a URL must be set apart by a blank.
            const bool spaced = blanks();
            if (done()) return std::nullopt;
            if (!spaced || !peek(';')) {
                fail("expected \"; marker\" after the URL");
                return error_;
            }
        } else {
            if (!peek(';') && !done() && !versions()) return error_;
            blanks();
        }
        if (peek(';')) {
            ++at_;
            if (!marker_or()) return error_;
            blanks();
        }
        if (!done()) fail("unexpected text");
        return error_;
    }

private:
    std::string_view text_;
    std::size_t at_ = 0;
    std::optional<std::string> error_;
    int depth_ = 0;

    bool done() const { return at_ >= text_.size(); }
    bool peek(char c) const { return !done() && text_[at_] == c; }
    bool starts(std::string_view s) const { return text_.substr(at_).starts_with(s); }
    bool blanks() {
        const auto from = at_;
        while (peek(' ') || peek('\t')) ++at_;
        return at_ > from;
    }
    bool fail(std::string what) {
        if (!error_) error_ = fmt::format("{} at column {}", what, at_ + 1);
        return false;
    }

    // letters and digits, with ".", "-" and "_" inside.
    bool identifier(std::string_view what) {
        const auto from = at_;
        if (done() || !alnum(text_[at_])) return fail(fmt::format("expected {}", what));
        while (!done() && (alnum(text_[at_]) || text_[at_] == '.' || text_[at_] == '-' || text_[at_] == '_')) ++at_;
        if (!alnum(text_[at_ - 1])) return fail(fmt::format("{} must end with a letter or digit", what));
        return at_ > from;
    }
    bool name() { return identifier("a distribution name"); }

    bool extras() {
        ++at_;  // [
        blanks();
        if (peek(']')) {
            ++at_;
            return true;
        }
        for (;;) {
            if (!identifier("an extra name")) return false;
            blanks();
            if (peek(']')) {
                ++at_;
                return true;
            }
            if (!peek(',')) return fail("expected \",\" or \"]\" in the extras");
            ++at_;
            blanks();
        }
    }

    bool comparison() {
        for (const std::string_view op : {"===", "~=", "==", "!=", "<=", ">=", "<", ">"}) {
            if (starts(op)) {
                at_ += op.size();
                return true;
            }
        }
        return fail("expected a version comparison (==, !=, <=, >=, <, >, ~=, ===)");
    }

    // Starts with a letter or digit: a version is never read as an option.
    bool version() {
        const auto from = at_;
        if (done() || !alnum(text_[at_])) return fail("expected a version");
        while (!done()) {
            const char c = text_[at_];
            if (!(alnum(c) || c == '-' || c == '_' || c == '.' || c == '*' || c == '+' || c == '!')) break;
            ++at_;
        }
        return at_ > from || fail("expected a version");
    }

    bool versions() {
        const bool parenthesised = peek('(');
        if (parenthesised) {
            ++at_;
            blanks();
        }
        for (;;) {
            if (!comparison()) return false;
            blanks();
            if (!version()) return false;
            blanks();
            if (!peek(',')) break;
            ++at_;
            blanks();
        }
        if (parenthesised) {
            if (!peek(')')) return fail("expected \")\"");
            ++at_;
        }
        return true;
    }

    // A scheme ("https:", "file:"), then the characters a URL may hold.
    bool url() {
        const auto from = at_;
        const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
        if (done() || !letter(text_[at_])) return fail("expected a URL after \"@\"");
        while (!done() && (alnum(text_[at_]) || peek('+') || peek('-') || peek('.'))) ++at_;
        if (!peek(':')) return fail("expected a URL after \"@\"");
        while (!done()) {
            if (peek('%')) {
                if (at_ + 2 >= text_.size() || !hex(text_[at_ + 1]) || !hex(text_[at_ + 2]))
                    return fail("expected two hexadecimal digits after \"%\" in the URL");
                at_ += 3;
                continue;
            }
            if (!url_character(text_[at_])) break;
            ++at_;
        }
        const auto text = text_.substr(from, at_ - from);
        if (text.find("://") == std::string_view::npos && !text.starts_with("file:"))
            return fail("expected a URL after \"@\"");
        return true;
    }

    bool quoted() {
        const char quote = text_[at_++];
        while (!done() && text_[at_] != quote) {
            const auto c = static_cast<unsigned char>(text_[at_]);
            if (c < 0x20 || c == 0x7F || c == '\\') return fail("unexpected character in a marker string");
            ++at_;
        }
        if (done()) return fail("unterminated marker string");
        ++at_;
        return true;
    }

    bool marker_value() {
        blanks();
        if (peek('\'') || peek('"')) return quoted();
        for (const auto variable : kMarkerVariables) {
            if (word(variable)) return true;
        }
        for (const auto variable : kLegacyMarkerVariables) {
            if (word(variable)) return true;
        }
        return fail("expected a marker variable or a quoted string");
    }

    bool word(std::string_view w) {
        if (!starts(w)) return false;
        const auto end = at_ + w.size();
        if (end < text_.size() && (alnum(text_[end]) || text_[end] == '_' || text_[end] == '.')) return false;
        at_ = end;
        return true;
    }

    // "in" and "not in" need a blank only where a word would otherwise run on
    // into them: after a variable name, and between "not" and "in". Next to a
    // quoted string they may stand without one ('linux'in sys_platform).
    bool marker_operator() {
        const auto mark = at_;
        const bool spaced = blanks();
        const bool after_string = mark > 0 && (text_[mark - 1] == '\'' || text_[mark - 1] == '"');
        if (spaced || after_string) {
            if (word("in")) return true;
            if (word("not")) {
                if (!blanks() || !word("in")) return fail("expected \"not in\"");
                return true;
            }
        }
        at_ = mark;
        blanks();
        return comparison();
    }

    bool marker_atom() {
        blanks();
        if (peek('(')) {
            if (++depth_ > 32) return fail("markers nest too deep");
            ++at_;
            if (!marker_or()) return false;
            blanks();
            if (!peek(')')) return fail("expected \")\" in the marker");
            ++at_;
            --depth_;
            return true;
        }
        return marker_value() && marker_operator() && marker_value();
    }

    bool joined(std::string_view keyword, bool (Reader::*part)()) {
        if (!(this->*part)()) return false;
        for (;;) {
            const auto mark = at_;
            blanks();
            if (!word(keyword)) {
                at_ = mark;
                return true;
            }
            if (!(this->*part)()) return false;
        }
    }
    bool marker_and() { return joined("and", &Reader::marker_atom); }
    bool marker_or() { return joined("or", &Reader::marker_and); }
};

}  // namespace

std::optional<std::string> requirement_syntax_error(std::string_view line) {
    // What uv's requirements-file reader acts on before it reads a requirement:
    // line breaks and a closing backslash (one line becomes two, or two one),
    // "${NAME}" (replaced by the variable's value from uv's environment), a word
    // starting with "-" (an option: another index, a trusted host, a file) and
    // "#" after a blank (the rest of the line is dropped).
    for (std::size_t i = 0; i < line.size(); ++i) {
        const auto c = static_cast<unsigned char>(line[i]);
        const auto column = i + 1;
        const bool word_start = i == 0 || line[i - 1] == ' ' || line[i - 1] == '\t';
        if (c == '\n' || c == '\r') return fmt::format("a line break at column {}", column);
        if ((c < 0x20 && c != '\t') || c == 0x7F) return fmt::format("a control character at column {}", column);
        if (c >= 0x80) return fmt::format("a character outside ASCII at column {}", column);
        if (c == '\\') return fmt::format("a backslash at column {}", column);
        if (line.substr(i).starts_with("${"))
            return fmt::format("an environment variable reference \"${{\" at column {}", column);
        if (word_start && c == '-') return fmt::format("a word starting with \"-\" (an option) at column {}", column);
        if (word_start && c == '#') return fmt::format("a comment at column {}", column);
    }
    return Reader(line).check();
}

}  // namespace quarn::core::python
