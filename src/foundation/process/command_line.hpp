#pragma once
// The command-line grammar of package scripts, hooks and build commands: words
// split at spaces and tabs, single and double quotes, backslash escapes and
// $NAME / ${NAME} expansion, so an ordinary line runs without a shell. A line
// that needs a real shell (pipes, redirections, lists, subshells) is reported
// as such and is run whole by `sh -c`.
//
// No globbing, no tilde, no comments, no NAME=value prefixes, no command
// substitution: "*", "?", "~", "#", "=", "{" and "}" are ordinary characters.

#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vo::foundation::process {

using Environment = std::map<std::string, std::string>;

// Program first, then its arguments.
struct ArgumentList {
    std::vector<std::string> args;
    bool operator==(const ArgumentList&) const = default;
};

struct ShellNeeded {
    std::string reason;  // "unquoted shell metacharacter '|' in source"
    bool operator==(const ShellNeeded&) const = default;
};

struct ParseError {
    std::string message;  // "unterminated single-quoted string", …
    bool operator==(const ParseError&) const = default;
};

using ParseOutcome = std::variant<ArgumentList, ShellNeeded, ParseError>;

// Splits a command line into arguments, expanding variables from `extra_env`
// first and the environment the program was started with second.
[[nodiscard]] ParseOutcome parse_command_line(std::string_view line, const Environment& extra_env);

// The value of a variable: `extra_env` first, then the environment the program
// was started with (what the child itself gets).
// Unset, or set to text that is not valid UTF-8, gives empty text.
[[nodiscard]] std::string lookup_var(std::string_view name, const Environment& extra_env);

// Reads one expansion from `rest`, whose leading "$" has already been taken,
// advances `rest` past what it consumed and returns the expanded text.
[[nodiscard]] std::string read_var(std::string_view& rest, const Environment& extra_env);

}  // namespace vo::foundation::process
