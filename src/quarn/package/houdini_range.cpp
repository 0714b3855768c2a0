/*
 * Turns a requirement such as ">=20, <21" into a comparison expression over houdini_version.
 * compile_houdini_req splits the text at commas and passes each piece to comparator_atoms, which
 * picks the comparator, tilde or caret reading and yields one or two atoms that are then joined
 * with "and". HoudiniRange::parse runs that path once as a check and keeps only the text, so
 * to_enable_expression compiles again on each call. The lower bound comes from a separate scan of
 * the same text that builds no atoms.
 */
#include "quarn/package/houdini_range.hpp"
#include "foundation/text/trim.hpp"

#include <fmt/format.h>

#include <cstdlib>

namespace quarn::package {

namespace env_value {

namespace {

constexpr std::string_view kVersionVar = "houdini_version";

// "a" + 1 in decimal, without a 64-bit limit.
std::string increment(std::uint64_t value) {
    // Works on the digits so that the largest 64-bit value still has a successor: trailing nines
    // turn to zeros and the carry stops at the first other digit, so 199 gives "200". Only an
    // all-nines number reaches the last line, as 99 gives "100".
    std::string digits = std::to_string(value);
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
        if (*it != '9') {
            ++*it;
            return digits;
        }
        *it = '0';
    }
    return "1" + digits;
}

// ConditionAtom holds views for the variable and the operator, so op must outlive the atom;
// callers here pass literals or entries of a static table.
ConditionAtom atom(std::string value, std::string_view op) { return ConditionAtom{std::move(value), kVersionVar, op}; }

std::optional<std::vector<ConditionAtom>> tilde_atoms(std::string_view text) {
    const auto rest = vo::foundation::text::trim_unicode(text);
    auto v = parse_simple_version(rest);
    if (!v) return std::nullopt;
    // The upper bound raises the second component, or the only one: "~20.5.300" gives >= 20.5.300
    // and < 20.6, while "~20" gives < 21.
    std::string upper = v->size() == 1 ? increment((*v)[0]) : fmt::format("{}.{}", (*v)[0], increment((*v)[1]));
    return std::vector<ConditionAtom>{atom(display_version(*v), ">="), atom(std::move(upper), "<")};
}

}  // namespace

std::optional<SimpleVersion> parse_simple_version(std::string_view text) {
    if (text.empty()) return std::nullopt;
    SimpleVersion out;
    std::size_t start = 0;
    while (true) {
        const auto dot = text.find('.', start);
        auto piece = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // One leading plus per component is accepted, so "+20" reads as 20. An empty component
        // fails, which rules out "20." and "20..5".
        if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
        if (piece.empty()) return std::nullopt;
        std::uint64_t value = 0;
        for (char c : piece) {
            if (c < '0' || c > '9') return std::nullopt;
            const auto d = static_cast<std::uint64_t>(c - '0');
            // Tested before multiplying, because unsigned arithmetic would wrap silently and turn
            // an overlong number into a small, valid-looking version.
            if (value > (UINT64_MAX - d) / 10) return std::nullopt;
            value = value * 10 + d;
        }
        out.push_back(value);
        if (out.size() > 3) return std::nullopt;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return out;
}

std::string display_version(const SimpleVersion& version) {
    std::string out;
    for (std::size_t i = 0; i < version.size(); ++i) out += (i ? "." : "") + std::to_string(version[i]);
    return out;
}

std::optional<std::vector<ConditionAtom>> caret_atoms(std::string_view text) {
    auto v = parse_simple_version(text);
    if (!v) return std::nullopt;
    const auto& c = *v;
    std::string upper;
    // The leftmost non-zero component is raised, or the last one given if all are zero: 20.5 stops
    // below 21, 0.5.2 below 0.6, 0.0.3 below 0.0.4 and 0.0 below 0.1.
    if (c.size() == 1 || c[0] > 0) {
        upper = increment(c[0]);
    } else if (c.size() == 2 || c[1] > 0) {
        upper = "0." + increment(c[1]);
    } else {
        upper = "0.0." + increment(c[2]);
    }
    return std::vector<ConditionAtom>{atom(display_version(c), ">="), atom(std::move(upper), "<")};
}

std::optional<std::vector<ConditionAtom>> comparator_atoms(std::string_view piece) {
    struct Rule {
        std::string_view prefix;
        std::string_view op;
    };
    // Two-character operators come first; if ">" were tried before ">=", the piece ">=20" would
    // leave "=20", which is no version.
    static constexpr Rule kComparisons[] = {
        {">=", ">="}, {"<=", "<="}, {"==", "=="}, {">", ">"}, {"<", "<"}, {"=", "=="},
    };
    for (const auto& rule : kComparisons) {
        if (!piece.starts_with(rule.prefix)) continue;
        const auto rest = vo::foundation::text::trim_unicode(piece.substr(rule.prefix.size()));
        // The parsed numbers are dropped and the atom keeps the text as written, so ">=020.05"
        // compiles with '020.05'. The check also keeps quotes out of a value that compile() does
        // not escape.
        if (!parse_simple_version(rest)) return std::nullopt;
        return std::vector<ConditionAtom>{atom(std::string(rest), rule.op)};
    }
    if (piece.starts_with("~")) return tilde_atoms(piece.substr(1));
    if (piece.starts_with("^")) return caret_atoms(vo::foundation::text::trim_unicode(piece.substr(1)));
    // A bare version means the same as one with a caret.
    return caret_atoms(piece);
}

std::expected<std::string, ExpressionError> compile_houdini_req(std::string_view text) {
    const ExpressionError error{ExpressionError::Kind::InvalidHoudiniReq, std::string(text)};
    const auto trimmed = vo::foundation::text::trim_unicode(text);
    if (trimmed.empty()) return std::unexpected(error);
    std::vector<std::string> clauses;
    std::size_t start = 0;
    while (true) {
        const auto comma = trimmed.find(',', start);
        const auto piece = vo::foundation::text::trim_unicode(
            trimmed.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        // An empty piece, as after a trailing comma, fails the whole requirement.
        if (piece.empty()) return std::unexpected(error);
        auto atoms = comparator_atoms(piece);
        if (!atoms) return std::unexpected(error);
        std::string clause;
        for (const auto& a : *atoms) clause += (clause.empty() ? "" : " and ") + a.compile();
        clauses.push_back(std::move(clause));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    // A lone clause stays without parentheses even when it holds two atoms, as "^20.5" does.
    if (clauses.size() == 1) return clauses.front();
    std::string out = "(";
    for (std::size_t i = 0; i < clauses.size(); ++i) out += (i ? " and " : "") + clauses[i];
    return out + ")";
}

std::optional<std::string> houdini_req_lower_bound(std::string_view text) {
    const auto trimmed = vo::foundation::text::trim_unicode(text);
    if (trimmed.empty()) return std::nullopt;
    std::size_t start = 0;
    while (true) {
        const auto comma = trimmed.find(',', start);
        auto piece = vo::foundation::text::trim_unicode(
            trimmed.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        bool skip = piece.empty();
        if (!skip) {
            if (piece.starts_with(">=") || piece.starts_with("==")) {
                piece.remove_prefix(2);
            } else if (piece.starts_with(">")) {
                piece.remove_prefix(1);
            } else if (piece.starts_with("<")) {
                skip = true;
            } else if (piece.starts_with("^") || piece.starts_with("~")) {
                piece.remove_prefix(1);
            }
        }
        if (!skip) {
            piece = vo::foundation::text::trim_unicode(piece);
            // The first piece with a readable version wins, whatever follows: "<21, >=20" gives
            // "20". Unlike in compile_houdini_req, a piece that yields nothing is passed over.
            if (parse_simple_version(piece)) return std::string(piece);
        }
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return std::nullopt;
}

}  // namespace env_value

std::string ExpressionError::message() const {
    switch (kind) {
        case Kind::InvalidHoudiniReq: return "invalid houdini version requirement: " + text;
        case Kind::InvalidPython: return "invalid python identifier: " + text;
    }
    return text;
}

std::string ConditionAtom::compile() const { return fmt::format("{} {} '{}'", variable, op, value); }

std::expected<HoudiniRange, ExpressionError> HoudiniRange::parse(std::string_view text) {
    auto compiled = env_value::compile_houdini_req(text);
    if (!compiled) return std::unexpected(compiled.error());
    return HoudiniRange(std::string(text));
}

std::string HoudiniRange::to_enable_expression() const {
    auto compiled = env_value::compile_houdini_req(text_);
    // The private constructor is called only by parse(), after the same text compiled, so a
    // failure here means a broken invariant. A moved-from range may hold empty text and must not
    // be used.
    if (!compiled) {
        fmt::print(stderr, "HoudiniRange validated at parse time\n");
        std::abort();
    }
    return *compiled;
}

std::optional<std::string> HoudiniRange::lower_bound() const { return env_value::houdini_req_lower_bound(text_); }

}  // namespace quarn::package
