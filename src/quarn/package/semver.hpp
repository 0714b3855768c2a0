#pragma once
// Semantic versions (major.minor.patch[-pre][+build]) and the Cargo-style
// requirements ("^1.2", ">=20.0.0,<21.0.0", "~1.4.0", "1.*") that registries
// publish for them.
//
//   auto latest = std::ranges::max(texts, {}, ...);   // with compare_version_texts
//   auto req = VersionReq::parse(">=20.0.0,<21.0.0");
//   if (req && req->matches(SemVer{20, 5, 332})) ...

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::package {

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre;    // dot-separated identifiers after "-"
    std::vector<std::string> build;  // dot-separated identifiers after "+"

    // Strict Semantic Versioning 2.0.0 text; none otherwise.
    [[nodiscard]] static std::optional<SemVer> parse(std::string_view text);
};

// Precedence: numbers, then pre-release (a release ranks above its
// pre-releases); build metadata is ignored.
[[nodiscard]] std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b);
// Precedence, then build metadata, so that only identical versions tie.
[[nodiscard]] std::strong_ordering compare_total(const SemVer& a, const SemVer& b);

// Two version texts: by `compare_total` when both are semantic versions (of
// numbers of any size), otherwise byte by byte (a prefix ranks lower).
[[nodiscard]] std::strong_ordering compare_version_texts(std::string_view a, std::string_view b);

// A comma-separated list of comparators, every one of which must match.
class VersionReq {
public:
    enum class Op { Exact, Greater, GreaterEq, Less, LessEq, Tilde, Caret, Wildcard };
    struct Comparator {
        Op op = Op::Caret;
        std::uint64_t major = 0;
        std::optional<std::uint64_t> minor;  // none: absent or a wildcard
        std::optional<std::uint64_t> patch;
        std::vector<std::string> pre;
        bool any = false;  // a lone wildcard: every version
    };

    // None when the text does not read as a requirement.
    [[nodiscard]] static std::optional<VersionReq> parse(std::string_view text);
    [[nodiscard]] bool matches(const SemVer& version) const;

private:
    std::vector<Comparator> comparators_;
};

}  // namespace quarn::package
