/*
 * Canonicalises the version and the "enable" conditions of a package file, then checks the result
 * against a fixed set of rules. rewrite_for_hpackage changes the JSON in place and has to run
 * before validate_hpackage_json, which only reads: the check wants a minimum Houdini version of
 * exactly two numbers, and the rewrite is what brings '21' or '20.5.332' into that shape. Both
 * rely on parse_houdini_clause, so a clause it does not recognise counts for neither.
 */
#include "commands/authoring/sidefx_store/package_json.hpp"

#include "foundation/text/debug_quoted.hpp"
#include "foundation/text/trim.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <vector>

namespace vo::commands::authoring::sidefx_store {

namespace {

using model::AppError;
using model::ErrorCode;
using nlohmann::json;

constexpr std::string_view kPackagePath = "$HOUDINI_PACKAGE_PATH/";

AppError validation(std::string message) { return AppError(ErrorCode::ValidationError, std::move(message)); }

// The parts are views into `text`, which has to outlive them. Nothing is dropped: "21." gives "21"
// and "", and empty text gives one empty part. `sep` must not be empty, since it would be found at
// 0 each time and the loop would not end.
std::vector<std::string_view> split(std::string_view text, std::string_view sep) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto at = text.find(sep);
        if (at == std::string_view::npos) break;
        parts.push_back(text.substr(0, at));
        text.remove_prefix(at + sep.size());
    }
    parts.push_back(text);
    return parts;
}

// True for an empty string too, so callers test for emptiness themselves.
bool all_digits(std::string_view s) {
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// A version of exactly two non-empty digits-only segments.
bool is_major_minor(std::string_view version) {
    const auto parts = split(version, ".");
    return parts.size() == 2 && !parts[0].empty() && !parts[1].empty() && all_digits(parts[0]) && all_digits(parts[1]);
}

std::expected<std::string, AppError> canonical_version(const std::string& version) {
    if (version.empty()) return std::unexpected(validation("hpackage.version is empty"));
    std::vector<std::uint64_t> segments;
    for (std::string_view segment : split(version, ".")) {
        if (segment.empty())
            return std::unexpected(validation(fmt::format("hpackage.version '{}' has an empty segment", version)));
        if (!all_digits(segment))
            return std::unexpected(validation(fmt::format(
                "hpackage.version '{}' is not a digits-only N(.N)* version — SideFX hpackage doesn't accept "
                "pre-release or build metadata.",
                version)));
        // "0" alone is fine; "01" would otherwise come back from its number as "1".
        if (segment.size() > 1 && segment[0] == '0')
            return std::unexpected(
                validation(fmt::format("hpackage.version '{}' has a segment with a leading zero", version)));
        std::uint64_t value = 0;
        for (char c : segment) {
            // Both steps of value * 10 + digit are checked, as a wrapped value would be joined
            // into a different version: 18446744073709551615 still fits in 64 bits,
            // 18446744073709551616 is refused.
            if (__builtin_mul_overflow(value, 10u, &value) ||
                __builtin_add_overflow(value, static_cast<std::uint64_t>(c - '0'), &value))
                return std::unexpected(validation(fmt::format("hpackage.version '{}' segment overflow", version)));
        }
        segments.push_back(value);
    }
    while (segments.size() >= 3 && segments.back() == 0) segments.pop_back();
    // Counted after the trailing zeros are gone, so "1.2.3.4.5.0" passes and "1.2.3.4.5.6" is
    // refused.
    if (segments.size() > 5)
        return std::unexpected(validation(fmt::format("hpackage.version '{}' has more than 5 segments", version)));
    return fmt::format("{}", fmt::join(segments, "."));
}

std::string canonical_clause(std::string_view piece) {
    return normalize_houdini_version_clause(foundation::text::trim_unicode(piece));
}

// "(a and b)" -> "a and b": the one pair of parentheses the package file
// writer puts around a requirement of several clauses. Only a pair that
// encloses the whole text goes: "(a) and (b)" stays as it is.
std::string_view without_outer_parentheses(std::string_view text) {
    text = foundation::text::trim_unicode(text);
    if (text.size() < 2 || text.front() != '(' || text.back() != ')') return text;
    // The scan leaves out the last character. A depth back at 0 before it means the first
    // parenthesis closes early, as at index 2 of "(a) and (b)".
    int depth = 0;
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] == '(') ++depth;
        else if (text[i] == ')' && --depth == 0) return text;
    }
    return foundation::text::trim_unicode(text.substr(1, text.size() - 2));
}

// One clause stays a string; several become an object with each clause as a key held true.
// "(houdini_version >= '21' and houdini_os == 'linux')" turns into {"houdini_os == 'linux'": true,
// "houdini_version >= '21.0'": true}. Other JSON types pass through, and validate_hpackage_json
// refuses them for want of a minimum version.
json rewrite_enable(const json& enable) {
    if (enable.is_string()) {
        const auto pieces = split(without_outer_parentheses(enable.get_ref<const std::string&>()), " and ");
        if (pieces.size() == 1) return canonical_clause(pieces[0]);
        json out = json::object();
        for (std::string_view piece : pieces) out[canonical_clause(piece)] = true;
        return out;
    }
    // Values are kept, false included: a "<=" clause held false also sets a minimum.
    if (enable.is_object()) {
        json out = json::object();
        for (const auto& [key, value] : enable.items()) out[canonical_clause(key)] = value;
        return out;
    }
    return enable;
}

}  // namespace

// Changes ASCII letters only: "my-tool2" gives "PKG_MY_TOOL2", the name validate_hpackage_json
// looks up in "env".
std::string package_variable(std::string_view slug) {
    std::string name = "PKG_";
    for (char c : slug) name += c == '-' ? '_' : (c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    return name;
}

// Consumes the clause from left to right: key, operator, version in single quotes, with optional
// space between them. "houdini_version >= '21.0'" gives ">=" and "21.0"; "==" or a bare ">" gives
// nothing. The version text is not checked and may be empty, so callers test it.
std::optional<HoudiniClause> parse_houdini_clause(std::string_view clause) {
    constexpr std::string_view kKey = "houdini_version";
    std::string_view rest = foundation::text::trim_unicode(clause);
    if (!rest.starts_with(kKey)) return std::nullopt;
    rest = foundation::text::trim_unicode_start(rest.substr(kKey.size()));
    if (rest.size() < 2 || !(rest.starts_with(">=") || rest.starts_with("<="))) return std::nullopt;
    std::string op(rest.substr(0, 2));
    rest = foundation::text::trim_unicode(rest.substr(2));
    if (rest.empty() || rest.front() != '\'') return std::nullopt;
    rest.remove_prefix(1);
    const auto close = rest.find('\'');
    if (close == std::string_view::npos) return std::nullopt;
    return HoudiniClause{std::move(op), std::string(rest.substr(0, close))};
}

std::string normalize_houdini_version_clause(std::string_view clause) {
    auto parsed = parse_houdini_clause(clause);
    if (!parsed) return std::string(clause);
    const auto parts = split(parsed->version, ".");
    for (std::string_view part : parts)
        if (part.empty() || !all_digits(part)) return std::string(clause);
    // One number gains ".0" ('21' to '21.0'), two stay as written, and anything past the second is
    // cut ('20.5.332' to '20.5').
    std::string version;
    if (parts.size() == 1) version = fmt::format("{}.0", parts[0]);
    else if (parts.size() == 2) version = parsed->version;
    else version = fmt::format("{}.{}", parts[0], parts[1]);
    return fmt::format("houdini_version {} '{}'", parsed->op, version);
}

// Both shapes of "enable" are reduced to one list of clauses with the truth value each must have;
// those of a string all count as true. Object entries arrive in key order, so the first match is
// the first in sorted order.
std::optional<std::string> extract_min_houdini_from_enable(const json* enable) {
    if (enable == nullptr) return std::nullopt;
    std::vector<std::pair<std::string, bool>> clauses;
    if (enable->is_string()) {
        for (std::string_view piece : split(without_outer_parentheses(enable->get_ref<const std::string&>()), " and "))
            clauses.emplace_back(foundation::text::trim_unicode(piece), true);
    } else if (enable->is_object()) {
        for (const auto& [key, value] : enable->items())
            if (value.is_boolean()) clauses.emplace_back(foundation::text::trim_unicode(key), value.get<bool>());
    }
    for (const auto& [clause, holds] : clauses) {
        auto parsed = parse_houdini_clause(clause);
        if (!parsed) continue;
        // At least a version, or not at most one: both set a minimum.
        const bool minimum = (parsed->op == ">=" && holds) || (parsed->op == "<=" && !holds);
        // A minimum in another shape, such as '21', does not end the search, as a later clause may
        // still fit. {"houdini_version <= '20.5'": false} yields "20.5".
        if (minimum && is_major_minor(parsed->version)) return parsed->version;
    }
    return std::nullopt;
}

std::optional<std::string> find_env_value(const json* env, std::string_view name) {
    if (env == nullptr) return std::nullopt;
    auto entry_text = [&](const json& object) -> std::optional<std::string> {
        auto it = object.find(name);
        if (it == object.end()) return std::nullopt;
        if (it->is_string()) return it->get<std::string>();
        if (it->is_object()) {
            auto value = it->find("value");
            if (value != it->end() && value->is_string()) return value->get<std::string>();
        }
        return std::nullopt;
    };
    if (env->is_object()) return entry_text(*env);
    if (env->is_array()) {
        // The first element that gives a string wins; one holding the name with another type of
        // value is passed over.
        for (const json& element : *env) {
            if (!element.is_object()) continue;
            if (auto text = entry_text(element)) return text;
        }
    }
    return std::nullopt;
}

std::expected<void, AppError> rewrite_for_hpackage(json& package, std::string_view slug) {
    static const json::json_pointer kVersion("/hpackage/version");
    const json* version = nullptr;
    if (package.is_object() && package.contains(kVersion)) version = &package.at(kVersion);
    if (version == nullptr || !version->is_string())
        return std::unexpected(
            AppError(ErrorCode::PackageError, fmt::format("{}.json missing 'hpackage.version'", slug)));
    // Settled before anything is assigned, so a bad version leaves "enable" untouched as well.
    auto canonical = canonical_version(version->get<std::string>());
    if (!canonical) return std::unexpected(std::move(canonical.error()));
    package.at(kVersion) = std::move(*canonical);
    if (auto enable = package.find("enable"); enable != package.end()) *enable = rewrite_enable(*enable);
    return {};
}

// For the slug "my-tool", "hpath" must be "$HOUDINI_PACKAGE_PATH/my-tool", with or without
// "/houdini" after it, and "env" must set PKG_MY_TOOL to the form without it.
std::expected<void, AppError> validate_hpackage_json(const json& package, std::string_view slug) {
    if (!package.is_object()) return std::unexpected(validation(fmt::format("{}.json is not a JSON object", slug)));
    // A missing key becomes a null pointer, which find_env_value and
    // extract_min_houdini_from_enable take as absent.
    auto member = [&](std::string_view key) -> const json* {
        auto it = package.find(key);
        return it == package.end() ? nullptr : &*it;
    };
    const json* name = member("name");
    if (name == nullptr || !name->is_string())
        return std::unexpected(validation(fmt::format("{}.json is missing a 'name' field", slug)));
    if (name->get_ref<const std::string&>() != slug)
        return std::unexpected(validation(fmt::format("{}.json 'name' field is '{}', expected '{}'", slug,
                                                      name->get_ref<const std::string&>(), slug)));
    const json* hpath = member("hpath");
    if (hpath == nullptr || !hpath->is_string())
        return std::unexpected(validation(fmt::format("{}.json is missing a 'hpath' field", slug)));
    const std::string root = fmt::format("{}{}", kPackagePath, slug);
    const std::string houdini = root + "/houdini";
    const auto& hpath_text = hpath->get_ref<const std::string&>();
    if (hpath_text != root && hpath_text != houdini)
        return std::unexpected(
            validation(fmt::format("{}.json 'hpath' must be {} or {}, got '{}'", slug, root, houdini, hpath_text)));
    for (std::string_view flag : {"load_package_once", "show"}) {
        const json* value = member(flag);
        if (value == nullptr || !value->is_boolean() || !value->get<bool>())
            return std::unexpected(validation(fmt::format("{}.json '{}' must be true", slug, flag)));
    }
    const std::string variable = package_variable(slug);
    const auto found = find_env_value(member("env"), variable);
    // An empty optional is unequal to every string, so a variable that was not found fails here
    // too.
    if (found != root)
        return std::unexpected(
            validation(fmt::format("{}.json 'env' must define {} = '{}', got {}", slug, variable, root,
                                   found ? "Some(" + foundation::text::debug_quoted(*found) + ")" : "None")));
    if (!extract_min_houdini_from_enable(member("enable")))
        return std::unexpected(validation(
            fmt::format("{}.json 'enable' must declare a strict minimum Houdini version such as \"houdini_version >= "
                        "'21.0'\". Add `[compat]\\nhoudini = \">=21.0\"` to your quarn.toml.",
                        slug)));
    return {};
}

}  // namespace vo::commands::authoring::sidefx_store
