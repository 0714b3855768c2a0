/*
 * Validates, splits and formats the "creator/slug" identity of a package. PackagePath::create does
 * the checking, and from_file_stem goes through it too, so a built path has exactly one '/' and
 * two valid segments.
 */
#include "quarn/package/package_path.hpp"

#include <fmt/format.h>

namespace quarn::package {

bool package_path::is_valid_segment(std::string_view segment) {
    // The empty test comes first because front() and back() need at least one character. Inner
    // hyphens may repeat: "a--b" passes.
    if (segment.empty() || segment.front() == '-' || segment.back() == '-') return false;
    for (char c : segment) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    }
    return true;
}

std::string PackagePathError::message() const {
    switch (kind) {
        case Kind::Empty: return "package path cannot be empty";
        case Kind::InvalidForm:
            return fmt::format("package path '{}' must be in 'creator/slug' form (one '/' separator)", input);
        case Kind::InvalidSegment:
            return fmt::format(
                "'{}' in package path '{}' must be lowercase ASCII alphanumeric or hyphens, with no leading or "
                "trailing hyphen",
                segment, input);
    }
    return {};
}

std::expected<PackagePath, PackagePathError> PackagePath::create(std::string text) {
    if (text.empty()) return std::unexpected(PackagePathError{PackagePathError::Kind::Empty, {}, {}});
    const auto slash = text.find('/');
    // "acme" and "a/b/c" fail here. "/tools" has its one '/' and fails below instead, with an
    // empty segment.
    if (slash == std::string::npos || text.find('/', slash + 1) != std::string::npos) {
        return std::unexpected(PackagePathError{PackagePathError::Kind::InvalidForm, text, {}});
    }
    const std::string_view view(text);
    for (auto segment : {view.substr(0, slash), view.substr(slash + 1)}) {
        if (!package_path::is_valid_segment(segment)) {
            return std::unexpected(
                PackagePathError{PackagePathError::Kind::InvalidSegment, text, std::string(segment)});
        }
    }
    // The slash is kept as an index, which stays right when the text moves; `view` must not be
    // used after this.
    return PackagePath(std::move(text), slash);
}

std::optional<PackagePath> PackagePath::from_file_stem(std::string_view stem) {
    const auto dot = stem.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    // Splits at the first dot. "acme.wave.tools" becomes "acme/wave.tools", which create refuses
    // because a segment holds no dot.
    auto path = create(fmt::format("{}/{}", stem.substr(0, dot), stem.substr(dot + 1)));
    if (!path) return std::nullopt;
    return *path;
}

std::string PackagePath::file_stem() const { return fmt::format("{}.{}", creator(), slug()); }

}  // namespace quarn::package
