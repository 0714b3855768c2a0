#pragma once
// Path globs in two dialects, matched against '/'-separated relative paths
// by code point, case-sensitively.
//
// Stage dialect: '*' and '?' cross '/'; "**" must be a whole path component
// ("**/x", "a/**", "a/**/b", "**"); '[...]' sets with ranges and '!'
// negation; an unclosed '[' or a misplaced "**" is an error.
// Ignore dialect (gitignore lines): '*', '?' and sets never match '/'; a
// "**" glued to other characters acts as '*'.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::core {

enum class GlobDialect { Stage, Ignore };

class Glob {
public:
    // The error text is "error parsing glob '{}': {reason} (at {position})".
    [[nodiscard]] static std::expected<Glob, std::string> compile(std::string_view pattern, GlobDialect dialect);

    [[nodiscard]] bool matches(std::string_view path) const;
    [[nodiscard]] const std::string& pattern() const { return pattern_; }

    // Makes the pattern also match at any depth (as if "**/" came first).
    void match_at_any_depth();

private:
    enum class Op : std::uint8_t { Literal, AnyChar, Star, Set, AnyDirsPrefix, AnyDirsMiddle, AnyRestSuffix, Everything };
    struct Range {
        char32_t lo;
        char32_t hi;
    };
    struct Token {
        Op op;
        char32_t ch = 0;
        bool negated = false;
        std::vector<Range> ranges;
    };

    [[nodiscard]] bool set_matches(const Token& t, char32_t c) const;

    std::string pattern_;
    bool cross_slash_ = true;
    std::vector<Token> tokens_;
};

// UTF-8 text as code points; a byte that is not valid UTF-8 stands for itself.
[[nodiscard]] std::u32string decode_code_points(std::string_view text);

}  // namespace quarn::core
