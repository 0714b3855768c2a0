/*
 * Parses semantic versions and version requirements, orders versions and tests them against
 * requirements. Version text is first cut into digit strings and identifiers; SemVer::parse then
 * needs numbers that fit 64 bits, while compare_version_texts orders the strings themselves. A
 * requirement is a comma-separated list of comparators, each parsed by read_comparator and tested
 * by matches_one, and all must hold. Parsing failures give an empty optional. Pre-releases share
 * one ordering, compare_pre, and face an extra rule in VersionReq::matches.
 */
#include "quarn/package/semver.hpp"
#include "foundation/text/trim.hpp"

#include <algorithm>
#include <charconv>

namespace quarn::package {

namespace {

bool is_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A number without a leading zero that fits in 64 bits.
std::optional<std::uint64_t> read_number(std::string_view s) {
    // "0" passes, "01" and "" do not.
    if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // from_chars reports overflow here: 18446744073709551616, one above the largest 64-bit value,
    // gives none.
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return value;
}

bool is_ident_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Returns at least one piece and keeps empty ones: "" gives one empty piece and "1." gives "1" and
// "". Callers rely on this to refuse stray separators.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    while (true) {
        auto at = s.find(sep);
        out.push_back(s.substr(0, at));
        if (at == std::string_view::npos) return out;
        s.remove_prefix(at + 1);
    }
}

// Dot-separated identifiers; numeric ones of a pre-release have no leading zero.
std::optional<std::vector<std::string>> read_identifiers(std::string_view s, bool numeric_strict) {
    std::vector<std::string> out;
    for (auto piece : split(s, '.')) {
        if (piece.empty() || !std::all_of(piece.begin(), piece.end(), is_ident_char)) return std::nullopt;
        // Thus "1.0.0-01" is refused, while "1.0.0-01a" and the build in "1.0.0+01" are accepted.
        if (numeric_strict && is_digits(piece) && piece.size() > 1 && piece[0] == '0') return std::nullopt;
        out.emplace_back(piece);
    }
    return out;
}

std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
    const bool an = is_digits(a);
    const bool bn = is_digits(b);
    if (an && bn) {
        // Numeric identifiers compare as numbers of any length.
        if (a.size() != b.size()) return a.size() <=> b.size();
        return a.compare(b) <=> 0;
    }
    // A numeric identifier ranks below one with letters or hyphens, so 1.0.0-1 comes before
    // 1.0.0-alpha.
    if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.compare(b) <=> 0;
}

std::strong_ordering compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        if (auto c = compare_identifier(a[i], b[i]); c != 0) return c;
    }
    // When the shared identifiers are equal the longer list ranks higher: alpha comes before
    // alpha.1.
    return a.size() <=> b.size();
}

// An empty pre-release (a release) ranks above any pre-release.
std::strong_ordering compare_pre(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    if (a.empty() && b.empty()) return std::strong_ordering::equal;
    if (a.empty()) return std::strong_ordering::greater;
    if (b.empty()) return std::strong_ordering::less;
    return compare_identifiers(a, b);
}

bool is_wildcard(std::string_view s) { return s == "*" || s == "x" || s == "X"; }

using Op = VersionReq::Op;
using Comparator = VersionReq::Comparator;

// Reads one comparator: an optional operator, one to three dotted parts, then an optional
// pre-release and build. Parts left out stay unset in the result, and the matching functions read
// that as "any".
std::optional<Comparator> read_comparator(std::string_view text) {
    Comparator c;
    std::optional<Op> op;
    // Two-character operators are tried first; otherwise ">=1.2" would be taken as '>' and leave
    // "=1.2", which is no number.
    if (text.starts_with(">=")) {
        op = Op::GreaterEq;
        text.remove_prefix(2);
    } else if (text.starts_with("<=")) {
        op = Op::LessEq;
        text.remove_prefix(2);
    } else if (!text.empty()) {
        switch (text.front()) {
            case '>': op = Op::Greater; break;
            case '<': op = Op::Less; break;
            case '=': op = Op::Exact; break;
            case '~': op = Op::Tilde; break;
            case '^': op = Op::Caret; break;
            default: break;
        }
        if (op) text.remove_prefix(1);
    }
    // Trimmed again after the operator, so "> 1.2" is accepted.
    text = vo::foundation::text::trim_ascii(text);

    // Build metadata never takes part in matching.
    if (auto plus = text.find('+'); plus != std::string_view::npos) {
        if (!read_identifiers(text.substr(plus + 1), false)) return std::nullopt;
        text = text.substr(0, plus);
    }
    std::string_view pre;
    bool has_pre = false;
    // Looked for only after the build is cut off, so the '-' in "1.2.3+a-b" does not start a
    // pre-release.
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        pre = text.substr(dash + 1);
        text = text.substr(0, dash);
        has_pre = true;
    }
    auto parts = split(text, '.');
    if (parts.empty() || parts.size() > 3) return std::nullopt;

    bool wildcard = false;
    std::vector<std::optional<std::uint64_t>> numbers;
    for (auto part : parts) {
        if (is_wildcard(part)) {
            wildcard = true;
            numbers.emplace_back(std::nullopt);
            continue;
        }
        // A number after a wildcard ("*.0.0", "1.x.3") is not a requirement.
        if (wildcard) return std::nullopt;
        auto n = read_number(part);
        if (!n) return std::nullopt;
        numbers.emplace_back(*n);
    }
    if (wildcard) {
        // A wildcard stands alone or after '=': "1.2.*" and "=1.*" are valid, ">1.*" and
        // "1.*-beta" are not.
        if (has_pre || (op && *op != Op::Exact)) return std::nullopt;
        // With a leading wildcard there is no major number to store, so `any` is set and the read
        // of numbers[0] below is avoided.
        if (!numbers[0]) {
            c.op = Op::Wildcard;
            c.any = true;
            return c;
        }
        c.op = Op::Wildcard;
    } else {
        // A bare version means caret: "1.2.3" is read as "^1.2.3".
        c.op = op.value_or(Op::Caret);
    }
    c.major = *numbers[0];
    if (numbers.size() > 1) c.minor = numbers[1];
    if (numbers.size() > 2) c.patch = numbers[2];
    if (has_pre) {
        // A pre-release needs all three numbers, so "1.2-beta" is refused.
        if (!c.patch) return std::nullopt;
        auto ids = read_identifiers(pre, true);
        if (!ids) return std::nullopt;
        c.pre = std::move(*ids);
    }
    return c;
}

// Unset parts accept anything: "=1.2" holds for 1.2.0 and 1.2.9 but not for 1.3.0.
bool matches_exact(const Comparator& c, const SemVer& v) {
    if (v.major != c.major) return false;
    if (!c.minor) return true;
    if (v.minor != *c.minor) return false;
    if (!c.patch) return true;
    return v.patch == *c.patch && compare_pre(v.pre, c.pre) == 0;
}

// The first differing part decides. A missing part means the whole series is not greater: ">1.2"
// refuses 1.2.9 and accepts 1.3.0.
bool matches_greater(const Comparator& c, const SemVer& v) {
    if (v.major != c.major) return v.major > c.major;
    if (!c.minor) return false;
    if (v.minor != *c.minor) return v.minor > *c.minor;
    if (!c.patch) return false;
    if (v.patch != *c.patch) return v.patch > *c.patch;
    return compare_pre(v.pre, c.pre) > 0;
}

// Mirrors matches_greater: "<1.2" refuses 1.2.0 and accepts 1.1.9.
bool matches_less(const Comparator& c, const SemVer& v) {
    if (v.major != c.major) return v.major < c.major;
    if (!c.minor) return false;
    if (v.minor != *c.minor) return v.minor < *c.minor;
    if (!c.patch) return false;
    if (v.patch != *c.patch) return v.patch < *c.patch;
    return compare_pre(v.pre, c.pre) < 0;
}

// Callers must have checked that c.patch is set and that major and minor agree; only patch and
// pre-release are compared.
bool patch_at_least(const Comparator& c, const SemVer& v) {
    if (v.patch != *c.patch) return v.patch > *c.patch;
    return compare_pre(v.pre, c.pre) >= 0;
}

// Keeps major and minor fixed and lets the patch rise: "~1.2.3" accepts 1.2.9 but not 1.3.0. "~1"
// accepts any minor of 1.
bool matches_tilde(const Comparator& c, const SemVer& v) {
    if (v.major != c.major) return false;
    if (!c.minor) return true;
    if (v.minor != *c.minor) return false;
    if (!c.patch) return true;
    return patch_at_least(c, v);
}

// The leftmost nonzero number must stay the same. "^1.2.3" accepts 1.9.0 but not 2.0.0, "^0.2.3"
// accepts 0.2.9 but not 0.3.0, and "^0.0.3" stays at patch 3. With parts missing, "^0" takes every
// 0.x version and "^0.0" every 0.0.x.
bool matches_caret(const Comparator& c, const SemVer& v) {
    if (v.major != c.major) return false;
    if (!c.minor) return true;
    if (!c.patch) return c.major > 0 ? v.minor >= *c.minor : v.minor == *c.minor;
    if (c.major > 0) {
        if (v.minor != *c.minor) return v.minor > *c.minor;
        return patch_at_least(c, v);
    }
    if (*c.minor > 0) return v.minor == *c.minor && patch_at_least(c, v);
    // The patch is fixed but the pre-release may rise: "^0.0.3-beta" also accepts 0.0.3-rc and
    // 0.0.3.
    return v.minor == 0 && v.patch == *c.patch && compare_pre(v.pre, c.pre) >= 0;
}

bool matches_one(const Comparator& c, const SemVer& v) {
    switch (c.op) {
        case Op::Exact: return matches_exact(c, v);
        case Op::Greater: return matches_greater(c, v);
        // The exact test adds the series that matches_greater leaves out: ">=1.2" takes 1.2.0 from
        // it and 1.3.0 from the other.
        case Op::GreaterEq: return matches_exact(c, v) || matches_greater(c, v);
        case Op::Less: return matches_less(c, v);
        case Op::LessEq: return matches_exact(c, v) || matches_less(c, v);
        case Op::Tilde: return matches_tilde(c, v);
        case Op::Caret: return matches_caret(c, v);
        case Op::Wildcard:
            if (c.any) return true;
            return v.major == c.major && (!c.minor || v.minor == *c.minor);
    }
    return false;
}

// A semantic version as its texts: the numbers stay digits, so that a version
// whose numbers pass 64 bits still orders as a semantic version.
struct VersionText {
    std::vector<std::string> numbers;  // major, minor, patch
    std::vector<std::string> pre;
    std::vector<std::string> build;
};

bool is_number_text(std::string_view s) { return is_digits(s) && (s.size() == 1 || s[0] != '0'); }

// Splits strictly: the text is not trimmed, exactly three numbers are needed, and the build is cut
// before the pre-release because it may contain hyphens.
std::optional<VersionText> read_version_text(std::string_view text) {
    VersionText v;
    if (auto plus = text.find('+'); plus != std::string_view::npos) {
        auto build = read_identifiers(text.substr(plus + 1), false);
        if (!build) return std::nullopt;
        v.build = std::move(*build);
        text = text.substr(0, plus);
    }
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        auto pre = read_identifiers(text.substr(dash + 1), true);
        if (!pre) return std::nullopt;
        v.pre = std::move(*pre);
        text = text.substr(0, dash);
    }
    auto parts = split(text, '.');
    if (parts.size() != 3 || !std::all_of(parts.begin(), parts.end(), is_number_text)) return std::nullopt;
    v.numbers.assign(parts.begin(), parts.end());
    return v;
}

}  // namespace

std::optional<SemVer> SemVer::parse(std::string_view text) {
    auto parts = read_version_text(text);
    if (!parts) return std::nullopt;
    auto major = read_number(parts->numbers[0]);
    auto minor = read_number(parts->numbers[1]);
    auto patch = read_number(parts->numbers[2]);
    // The text form allows numbers of any length, so a well-formed version can still fail here
    // when one exceeds 64 bits.
    if (!major || !minor || !patch) return std::nullopt;
    return SemVer{*major, *minor, *patch, std::move(parts->pre), std::move(parts->build)};
}

// Build metadata is ignored: 1.0.0+a and 1.0.0+b compare equal.
std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    return compare_pre(a.pre, b.pre);
}

// Breaks precedence ties by build, so 1.0.0 comes before 1.0.0+1.
std::strong_ordering compare_total(const SemVer& a, const SemVer& b) {
    if (auto c = compare_precedence(a, b); c != 0) return c;
    return compare_identifiers(a.build, b.build);
}

std::strong_ordering compare_version_texts(std::string_view a, std::string_view b) {
    auto va = read_version_text(a);
    auto vb = read_version_text(b);
    // If either text is no version, both are compared as plain bytes, even when the other one
    // would parse.
    if (!va || !vb) return a.compare(b) <=> 0;
    // Numbers of any length: digits without a leading zero order by length, then digit by digit.
    if (auto c = compare_identifiers(va->numbers, vb->numbers); c != 0) return c;
    if (auto c = compare_pre(va->pre, vb->pre); c != 0) return c;
    return compare_identifiers(va->build, vb->build);
}

// Every piece must parse, so an empty text or a trailing comma gives none; "*" is the way to
// accept any release.
std::optional<VersionReq> VersionReq::parse(std::string_view text) {
    VersionReq req;
    for (auto piece : split(text, ',')) {
        auto c = read_comparator(vo::foundation::text::trim_ascii(piece));
        if (!c) return std::nullopt;
        req.comparators_.push_back(std::move(*c));
    }
    return req;
}

bool VersionReq::matches(const SemVer& version) const {
    for (const auto& c : comparators_) {
        if (!matches_one(c, version)) return false;
    }
    // Passing the comparators is not enough for a pre-release: ">=1.2.3-alpha" accepts 1.2.3-beta
    // but refuses 1.3.0-alpha, although that is greater, and "*" accepts no pre-release.
    if (version.pre.empty()) return true;
    // A pre-release matches only a requirement that names a pre-release of
    // the same major.minor.patch.
    return std::any_of(comparators_.begin(), comparators_.end(), [&](const Comparator& c) {
        return !c.pre.empty() && c.major == version.major && c.minor == version.minor && c.patch == version.patch;
    });
}

}  // namespace quarn::package
