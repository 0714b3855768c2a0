#pragma once
// Houdini version requirements ("^20.5", ">=20, <21") and their compilation
// into Houdini's package-file expression syntax over `houdini_version`.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::package {

// The failure of the expression compiler.
struct ExpressionError {
    enum class Kind { InvalidHoudiniReq, InvalidPython };
    Kind kind;
    std::string text;  // the whole text as the caller passed it

    // "invalid houdini version requirement: {}" / "invalid python identifier: {}"
    [[nodiscard]] std::string message() const;
    friend bool operator==(const ExpressionError&, const ExpressionError&) = default;
};

// One comparison: `variable op 'value'`.
struct ConditionAtom {
    std::string value;
    std::string_view variable;  // "houdini_version", "houdini_os", "houdini_python"
    std::string_view op;        // ">=", "<=", "==", ">", "<", "!="

    // e.g. houdini_version >= '20.5'; the value is not escaped.
    [[nodiscard]] std::string compile() const;
    friend bool operator==(const ConditionAtom&, const ConditionAtom&) = default;
};

// A requirement known to compile; keeps the text exactly as written.
class HoudiniRange {
public:
    [[nodiscard]] static std::expected<HoudiniRange, ExpressionError> parse(std::string_view text);

    [[nodiscard]] const std::string& text() const { return text_; }
    // The compiled expression; cannot fail for a parsed range.
    [[nodiscard]] std::string to_enable_expression() const;
    // The lowest version the requirement admits, as written; none if it has none.
    [[nodiscard]] std::optional<std::string> lower_bound() const;

    friend bool operator==(const HoudiniRange&, const HoudiniRange&) = default;

private:
    explicit HoudiniRange(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

namespace env_value {

// One to three unsigned 64-bit components.
using SimpleVersion = std::vector<std::uint64_t>;

// "20.5.300" -> {20, 5, 300}; not trimmed; none when invalid.
[[nodiscard]] std::optional<SimpleVersion> parse_simple_version(std::string_view text);
// Components in decimal joined by "." (020.05 prints as 20.5).
[[nodiscard]] std::string display_version(const SimpleVersion& version);

// Compiles a whole requirement; one clause bare, several "(... and ...)".
[[nodiscard]] std::expected<std::string, ExpressionError> compile_houdini_req(std::string_view text);
// The atoms of one trimmed comparator piece, or none when it is not one.
[[nodiscard]] std::optional<std::vector<ConditionAtom>> comparator_atoms(std::string_view piece);
// ">= lower" and "< upper" of a caret requirement, or none.
[[nodiscard]] std::optional<std::vector<ConditionAtom>> caret_atoms(std::string_view text);
// The version text of the first piece that gives a lower bound.
[[nodiscard]] std::optional<std::string> houdini_req_lower_bound(std::string_view text);

}  // namespace env_value

}  // namespace quarn::package
