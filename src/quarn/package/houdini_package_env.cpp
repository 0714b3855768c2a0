/*
 * Lowers a manifest's runtime entries to Houdini environment values and gives those values their
 * JSON shape. ManifestEnvEntry::lower sends plain texts straight through substitution, and branch
 * lists through lower_conditional, which turns each condition into atoms and joins them into
 * expressions. Each expression also carries the negation of the branches before it, so that at
 * most one can hold. The result is a plain text, a method with a list, a method with conditional
 * branches, or nothing at all.
 */
#include "quarn/package/houdini_package_env.hpp"

#include "foundation/text/trim.hpp"
#include "quarn/package/runtime_env.hpp"

#include <nlohmann/json.hpp>

namespace quarn::package {

namespace {

// Indexed by the numeric value of HoudiniMethod, so the order here must follow that enum.
constexpr std::string_view kMethodNames[] = {"prepend", "append", "replace"};
constexpr std::string_view kOsVar = "houdini_os";
constexpr std::string_view kPythonVar = "houdini_python";

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? std::string(sep) : "") + parts[i];
    return out;
}

// "( a or b )" for several atoms, the one atom alone otherwise.
std::string negate_branch(const std::vector<ConditionAtom>& atoms) {
    std::vector<std::string> parts;
    // The opposite of "a and b" is "not a or not b", hence each atom is negated and joined with
    // "or". The brackets keep that group whole when it is later joined with "and". Callers pass at
    // least one atom.
    for (const auto& a : atoms) parts.push_back(env_value::negate(a).compile());
    if (parts.size() == 1) return parts.front();
    return "( " + join(parts, " or ") + " )";
}

HoudiniMethod method_for(EnvMethod method) {
    switch (method) {
        case EnvMethod::Set: return HoudiniMethod::Replace;
        case EnvMethod::Prepend: return HoudiniMethod::Prepend;
        case EnvMethod::Append: return HoudiniMethod::Append;
    }
    // Reached just for a value outside the enumerators; it gives every path a result.
    return HoudiniMethod::Replace;
}

// Set needs no method and stays a bare string; Prepend and Append become a list holding the one
// text.
HoudiniEnvValue plain_for(EnvMethod method, std::string text) {
    if (method == EnvMethod::Set) return HoudiniEnvValue{std::move(text)};
    return HoudiniEnvValue{HoudiniEnvValue::List{method_for(method), {std::move(text)}}};
}

}  // namespace

std::string_view houdini_method_name(HoudiniMethod method) { return kMethodNames[static_cast<std::size_t>(method)]; }

void to_json(nlohmann::ordered_json& out, const HoudiniEnvValue& value) {
    if (const auto* plain = std::get_if<std::string>(&value.value)) {
        out = *plain;
    } else if (const auto* list = std::get_if<HoudiniEnvValue::List>(&value.value)) {
        out = nlohmann::ordered_json{{"method", houdini_method_name(list->method)}, {"value", list->values}};
    } else {
        const auto& cond = std::get<HoudiniEnvValue::Conditional>(value.value);
        auto branches = nlohmann::ordered_json::array();
        // Each branch is an object of its own with a single key, so the array keeps the branches
        // in order.
        for (const auto& [expr, text] : cond.branches) branches.push_back(nlohmann::ordered_json{{expr, text}});
        out = nlohmann::ordered_json{{"method", houdini_method_name(cond.method)}, {"value", branches}};
    }
}

namespace env_value {

// Substitutions run one after another on the same text, so a later token also matches inside what
// an earlier one put in; their order matters.
std::string apply_substitutions(std::string text, const Substitutions& substitutions) {
    for (const auto& [token, replacement] : substitutions) {
        std::string out;
        if (token.empty()) {
            // Like str::replace with an empty pattern: before every character and at the end.
            for (std::size_t i = 0; i < text.size();) {
                out += replacement;
                // Bytes of the form 10xxxxxx continue a UTF-8 character, so they are taken along
                // with their first byte and no character is split.
                std::size_t len = 1;
                while (i + len < text.size() && (static_cast<unsigned char>(text[i + len]) & 0xC0) == 0x80) ++len;
                out.append(text, i, len);
                i += len;
            }
            out += replacement;
        } else {
            std::size_t from = 0;
            // The search resumes behind each match, so inserted text is not scanned again for the
            // same token and matches do not overlap: "aa" in "aaa" is replaced once and the last
            // "a" stays.
            for (auto at = text.find(token); at != std::string::npos; at = text.find(token, from)) {
                out.append(text, from, at - from);
                out += replacement;
                from = at + token.size();
            }
            out.append(text, from);
        }
        text = std::move(out);
    }
    return text;
}

ConditionAtom negate(ConditionAtom atom) {
    struct Pair {
        std::string_view op;
        std::string_view negated;
    };
    static constexpr Pair kTable[] = {{"<", ">="}, {">", "<="}, {">=", "<"}, {"<=", ">"}, {"==", "!="}, {"!=", "=="}};
    for (const auto& p : kTable) {
        if (p.op == atom.op) {
            atom.op = p.negated;
            // Without this break a later row would undo the change: "<" becomes ">=", which the
            // third row would turn back into "<".
            break;
        }
    }
    return atom;
}

// Gives atoms that must all hold, in the order Houdini, OS, Python. `install_source` yields none,
// because lower_conditional has already filtered on it. An empty condition gives an empty list,
// which the caller reads as unconditional.
std::expected<std::vector<ConditionAtom>, ExpressionError> condition_atoms(const Condition& condition) {
    std::vector<ConditionAtom> atoms;
    if (condition.houdini) {
        const auto& text = condition.houdini->text();
        const ExpressionError error{ExpressionError::Kind::InvalidHoudiniReq, text};
        const auto trimmed = vo::foundation::text::trim_unicode(text);
        if (trimmed.empty()) return std::unexpected(error);
        std::size_t start = 0;
        // ">=20, <21" is split into ">=20" and "<21", and the atoms of both are collected. An
        // empty piece, as after the comma in ">=20,", is an error, not something to skip.
        while (true) {
            const auto comma = trimmed.find(',', start);
            const auto piece = vo::foundation::text::trim_unicode(
                trimmed.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
            auto piece_atoms = piece.empty() ? std::nullopt : comparator_atoms(piece);
            if (!piece_atoms) return std::unexpected(error);
            for (auto& a : *piece_atoms) atoms.push_back(std::move(a));
            if (comma == std::string_view::npos) break;
            start = comma + 1;
        }
    }
    if (condition.os) atoms.push_back(ConditionAtom{std::string(os_key_name(*condition.os)), kOsVar, "=="});
    if (condition.python) {
        const auto& text = *condition.python;
        const ExpressionError error{ExpressionError::Kind::InvalidPython, text};
        if (text.empty()) return std::unexpected(error);
        std::string_view rest = text;
        // The prefix is optional in the manifest but always present in the atom: "3.11" and
        // "python3.11" both give "python3.11".
        if (rest.starts_with("python")) rest.remove_prefix(6);
        for (char c : rest) {
            if (!((c >= '0' && c <= '9') || c == '.')) return std::unexpected(error);
        }
        atoms.push_back(ConditionAtom{"python" + std::string(rest), kPythonVar, "=="});
    }
    return atoms;
}

// The first matching branch must win, so each branch carries the negations of those before it.
// Conditions A, B and then an unconditional branch give "A", "B and not A", "not A and not B",
// with the negations spelled out by negate_branch.
std::expected<Lowered, ExpressionError> lower_conditional(const std::vector<EnvValueBranch>& branches,
                                                          const Substitutions& substitutions, InstallSource source) {
    std::vector<HoudiniCondition> maps;
    std::vector<std::string> negations;
    for (const auto& branch : branches) {
        // Skipped before its condition is looked at, so a branch for the other source can neither
        // raise an error nor add a negation.
        if (branch.when.install_source && *branch.when.install_source != source) continue;
        auto atoms = condition_atoms(branch.when);
        if (!atoms) return std::unexpected(atoms.error());
        auto value = apply_substitutions(branch.set, substitutions);
        // With nothing before it, an unconditional branch needs no expression and the whole value
        // shrinks to plain text.
        if (atoms->empty() && negations.empty()) return Lowered{std::move(value)};
        std::vector<std::string> parts;
        for (const auto& a : *atoms) parts.push_back(a.compile());
        parts.insert(parts.end(), negations.begin(), negations.end());
        maps.emplace_back(join(parts, " and "), std::move(value));
        // An unconditional branch covers whatever is left, so later branches could not apply and
        // are not even checked for errors.
        if (atoms->empty()) break;
        negations.push_back(negate_branch(*atoms));
    }
    return Lowered{std::move(maps)};
}

}  // namespace env_value

std::expected<std::optional<HoudiniEnvValue>, ExpressionError> ManifestEnvEntry::lower(
    const Substitutions& substitutions, InstallSource source) const {
    // An empty optional inside a success means there is nothing to write, which callers must tell
    // apart from an error.
    if (!value) return std::optional<HoudiniEnvValue>{};
    if (const auto* plain = value->plain()) {
        return std::optional{plain_for(method, env_value::apply_substitutions(*plain, substitutions))};
    }
    // The dereference relies on the variant having two alternatives: not plain means branches.
    auto lowered = env_value::lower_conditional(*value->branches(), substitutions, source);
    if (!lowered) return std::unexpected(lowered.error());
    if (auto* text = std::get_if<std::string>(&*lowered)) return std::optional{plain_for(method, std::move(*text))};
    auto& maps = std::get<std::vector<HoudiniCondition>>(*lowered);
    // Happens when the list is empty or holds no branch for this source; the variable is then left
    // out instead of being set to an empty value.
    if (maps.empty()) return std::optional<HoudiniEnvValue>{};
    return std::optional{HoudiniEnvValue{HoudiniEnvValue::Conditional{method_for(method), std::move(maps)}}};
}

}  // namespace quarn::package
