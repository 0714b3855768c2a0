/*
 * Splits a command line into words in one pass from left to right, holding the unread text as a
 * view that shrinks from the front. parse_command_line builds the current word piece by piece; at
 * a `$` it hands the same view to read_var, which takes the name off it and gets the value from
 * lookup_var. Expanded text is appended as it is and not scanned again, so spaces, quotes or `|`
 * inside a value stay part of the word. The first metacharacter or error met ends the pass, and
 * the words collected until then are dropped.
 */
#include "foundation/process/command_line.hpp"

#include "foundation/process/start_environment.hpp"
#include "foundation/text/utf8.hpp"

#include <cstdlib>
#include <optional>

namespace vo::foundation::process {
namespace {

bool is_name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

bool is_valid_name(std::string_view s) {
    if (s.empty() || !is_name_start(s[0])) return false;
    for (char c : s.substr(1))
        if (!is_name_char(c)) return false;
    return true;
}

// Line ends count too, so a command of several lines goes to the shell unless they are quoted or
// escaped.
bool is_shell_metacharacter(char c) {
    switch (c) {
        case '\n':
        case '\r':
        case '&':
        case '(':
        case ')':
        case ';':
        case '<':
        case '>':
        case '`':
        case '|': return true;
        default: return false;
    }
}

}  // namespace

// An `extra_env` entry wins even when its value is empty, and its text is returned unchecked; the
// UTF-8 rule covers the start environment alone.
std::string lookup_var(std::string_view name, const Environment& extra_env) {
    if (auto it = extra_env.find(std::string(name)); it != extra_env.end()) return it->second;
    auto value = start_environment_value(name);
    if (!value || !utf8::is_valid(*value)) return {};
    return std::move(*value);
}

std::string read_var(std::string_view& rest, const Environment& extra_env) {
    if (!rest.empty() && rest.front() == '{') {
        rest.remove_prefix(1);
        const auto close = rest.find('}');
        if (close == std::string_view::npos) {
            // Unterminated: the rest of the line, closing quotes included, is literal.
            std::string literal = "${" + std::string(rest);
            rest = {};
            return literal;
        }
        const std::string_view name = rest.substr(0, close);
        rest.remove_prefix(close + 1);
        if (is_valid_name(name)) return lookup_var(name, extra_env);
        // An empty name, or one such as `1x`, is put back as written: `${1x}` stays `${1x}`.
        return "${" + std::string(name) + "}";
    }
    if (!rest.empty() && is_name_start(rest.front())) {
        std::size_t n = 1;
        while (n < rest.size() && is_name_char(rest[n])) ++n;
        const std::string_view name = rest.substr(0, n);
        rest.remove_prefix(n);
        return lookup_var(name, extra_env);
    }
    return "$";  // "$5", "$$", a lone "$": the next character is read normally
}

ParseOutcome parse_command_line(std::string_view line, const Environment& extra_env) {
    std::vector<std::string> args;
    std::string current;
    // Tells an empty word from none: `""` gives an empty argument, a run of blanks gives nothing.
    // An unset `$NAME` standing alone also gives an empty argument.
    bool started = false;
    auto finish_word = [&] {
        if (started) args.push_back(std::move(current));
        current.clear();
        started = false;
    };

    std::string_view rest = line;
    while (!rest.empty()) {
        const char c = rest.front();
        rest.remove_prefix(1);
        if (c == ' ' || c == '\t') {
            finish_word();
        } else if (is_shell_metacharacter(c)) {
            return ShellNeeded{"unquoted shell metacharacter '" + std::string(1, c) + "' in source"};
        } else if (c == '\\') {
            if (rest.empty()) return ParseError{"trailing backslash"};
            current += rest.front();
            rest.remove_prefix(1);
            started = true;
        } else if (c == '\'') {
            const auto close = rest.find('\'');
            if (close == std::string_view::npos) return ParseError{"unterminated single-quoted string"};
            current.append(rest.substr(0, close));
            rest.remove_prefix(close + 1);
            started = true;
        } else if (c == '"') {
            started = true;
            bool closed = false;
            while (!rest.empty()) {
                const char d = rest.front();
                rest.remove_prefix(1);
                if (d == '"') {
                    closed = true;
                    break;
                }
                if (d == '\\') {
                    if (rest.empty()) return ParseError{"trailing backslash inside double-quoted string"};
                    // The backslash goes whatever follows it, so `"a\nb"` gives `anb`, where sh
                    // would keep it.
                    current += rest.front();
                    rest.remove_prefix(1);
                } else if (d == '$') {
                    current += read_var(rest, extra_env);
                } else {
                    current += d;
                }
            }
            if (!closed) return ParseError{"unterminated double-quoted string"};
        } else if (c == '$') {
            current += read_var(rest, extra_env);
            started = true;
        } else {
            current += c;
            started = true;
        }
    }
    // The last word may have no blank after it to finish it. An empty line gives an empty list,
    // not an error.
    finish_word();
    return ArgumentList{std::move(args)};
}

}  // namespace vo::foundation::process
