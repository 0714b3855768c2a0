#pragma once
// The stage rules' path globs, matched against '/'-separated relative paths
// by code point, case-sensitively: '*' and '?' cross '/'; "**" must be a
// whole path component ("**/x", "a/**", "a/**/b", "**"); '[...]' sets with
// ranges and '!' negation; an unclosed '[' or a misplaced "**" is an error.
// (Ignore lines follow git's own matching instead: wildmatch.hpp.)

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::core {

class Glob {
public:
    // The error text is "error parsing glob '{}': {reason} (at {position})".
    [[nodiscard]] static std::expected<Glob, std::string> compile(std::string_view pattern);

    [[nodiscard]] bool matches(std::string_view path) const;
    [[nodiscard]] const std::string& pattern() const { return pattern_; }

private:
    enum class Op : std::uint8_t {
        Literal,
        AnyChar,
        Star,
        Set,
        AnyDirsPrefix,
        AnyDirsMiddle,
        AnyRestSuffix,
        Everything
    };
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

    [[nodiscard]] static bool set_matches(const Token& t, char32_t c);

    std::string pattern_;
    std::vector<Token> tokens_;
};

// UTF-8 text as code points; a byte that is not valid UTF-8 stands for itself.
[[nodiscard]] std::u32string decode_code_points(std::string_view text);

}  // namespace quarn::core
