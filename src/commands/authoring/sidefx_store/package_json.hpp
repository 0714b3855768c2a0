#pragma once
// The Houdini package file at the root of an archive for SideFX's package
// store: brought into the narrow form the store accepts where that can be
// done, refused with a message naming the offending key where it cannot.
// Objects are nlohmann::json (keys sorted), so a rewritten file is written
// back with its keys in byte order.

#include "model/app_error.hpp"

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vo::commands::authoring::sidefx_store {

// "PKG_" and the slug upper-cased with "-" turned into "_".
[[nodiscard]] std::string package_variable(std::string_view slug);

// Canonicalises "hpackage.version" (digits only, at most five segments,
// trailing zero segments dropped down to two) and the Houdini version
// clauses of "enable". On failure the value is left as it was.
[[nodiscard]] std::expected<void, model::AppError> rewrite_for_hpackage(nlohmann::json& package, std::string_view slug);

// Checks a rewritten file against the store's rules; the first failure is a
// validation_error.
[[nodiscard]] std::expected<void, model::AppError> validate_hpackage_json(const nlohmann::json& package,
                                                                          std::string_view slug);

// The "MAJOR.MINOR" of the first clause of "enable" that sets a minimum
// Houdini version (">=" held true, or "<=" held false).
[[nodiscard]] std::optional<std::string> extract_min_houdini_from_enable(const nlohmann::json* enable);

// "houdini_version OP 'MAJOR.MINOR'", or the clause unchanged when it is not
// a Houdini version clause with a digits-only version.
[[nodiscard]] std::string normalize_houdini_version_clause(std::string_view clause);

struct HoudiniClause {
    std::string op;  // ">=" or "<="
    std::string version;
};
[[nodiscard]] std::optional<HoudiniClause> parse_houdini_clause(std::string_view clause);

// The string value of `name` in "env", an object or a list of objects whose
// entries are strings or objects with a string "value".
[[nodiscard]] std::optional<std::string> find_env_value(const nlohmann::json* env, std::string_view name);

}  // namespace vo::commands::authoring::sidefx_store
