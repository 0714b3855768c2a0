#pragma once
// Package identity "creator/slug": lower-case ASCII letters, digits and inner
// hyphens on both sides of exactly one '/'.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quarn::package {

struct PackagePathError {
    enum class Kind { Empty, InvalidForm, InvalidSegment };
    Kind kind;
    std::string input;    // the whole text (empty for Empty)
    std::string segment;  // the offending segment (InvalidSegment only)

    [[nodiscard]] std::string message() const;
    friend bool operator==(const PackagePathError&, const PackagePathError&) = default;
};

class PackagePath {
public:
    // Validates "creator/slug"; the creator is judged before the slug. The
    // text is neither trimmed nor lower-cased.
    [[nodiscard]] static std::expected<PackagePath, PackagePathError> create(std::string text);
    // "acme.wave-tools" -> acme/wave-tools; none when it does not form a valid path.
    [[nodiscard]] static std::optional<PackagePath> from_file_stem(std::string_view stem);

    [[nodiscard]] const std::string& str() const { return text_; }
    [[nodiscard]] std::string_view creator() const { return std::string_view(text_).substr(0, slash_); }
    [[nodiscard]] std::string_view slug() const { return std::string_view(text_).substr(slash_ + 1); }
    // "creator.slug", the name of per-package files.
    [[nodiscard]] std::string file_stem() const;

    friend bool operator==(const PackagePath& a, const PackagePath& b) { return a.text_ == b.text_; }

private:
    PackagePath(std::string text, std::size_t slash) : text_(std::move(text)), slash_(slash) {}
    std::string text_;
    std::size_t slash_;
};

namespace package_path {
// Non-empty, no '-' at either end, only 'a'-'z', '0'-'9' and '-'.
[[nodiscard]] bool is_valid_segment(std::string_view segment);
}  // namespace package_path

}  // namespace quarn::package
