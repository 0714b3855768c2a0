#pragma once
// Environment values as Houdini package files carry them, and the lowering of
// conditional branches into mutually exclusive Houdini expressions.

#include "quarn/package/env_value.hpp"
#include "quarn/package/houdini_range.hpp"

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace quarn::package {

enum class HoudiniMethod { Prepend, Append, Replace };

// "prepend", "append", "replace"
[[nodiscard]] std::string_view houdini_method_name(HoudiniMethod method);

// One (expression -> value) map of a conditional value; every map made here
// holds exactly one entry.
using HoudiniCondition = std::pair<std::string, std::string>;

struct HoudiniEnvValue {
    struct List {
        HoudiniMethod method;
        std::vector<std::string> values;
        friend bool operator==(const List&, const List&) = default;
    };
    struct Conditional {
        HoudiniMethod method;
        std::vector<HoudiniCondition> branches;
        friend bool operator==(const Conditional&, const Conditional&) = default;
    };
    std::variant<std::string, List, Conditional> value;  // plain text, list, conditional

    [[nodiscard]] static HoudiniEnvValue prepend(std::string text) {
        return HoudiniEnvValue{List{HoudiniMethod::Prepend, {std::move(text)}}};
    }
    friend bool operator==(const HoudiniEnvValue&, const HoudiniEnvValue&) = default;
};

// The JSON form: a string, or {"method": ..., "value": [...]}.
void to_json(nlohmann::ordered_json& out, const HoudiniEnvValue& value);

// (token, replacement) pairs applied to values in order, never to expressions.
using Substitutions = std::vector<std::pair<std::string, std::string>>;

namespace env_value {

// Replaces every occurrence of each token, left to right, pair after pair.
[[nodiscard]] std::string apply_substitutions(std::string text, const Substitutions& substitutions);

// houdini atoms (flat, piece after piece), then os, then python; the install
// source gives none.
[[nodiscard]] std::expected<std::vector<ConditionAtom>, ExpressionError> condition_atoms(const Condition& condition);

// The negated comparison (">=" <-> "<", "==" <-> "!=", ...).
[[nodiscard]] ConditionAtom negate(ConditionAtom atom);

// Either the plain text of a first unconditional branch, or one
// (expression -> value) map per kept branch, each branch guarded by the
// negations of the kept branches before it.
using Lowered = std::variant<std::string, std::vector<HoudiniCondition>>;
[[nodiscard]] std::expected<Lowered, ExpressionError> lower_conditional(const std::vector<EnvValueBranch>& branches,
                                                                        const Substitutions& substitutions,
                                                                        InstallSource source);

}  // namespace env_value

}  // namespace quarn::package
