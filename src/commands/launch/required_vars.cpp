/*
 * Stops a project from starting when a package variable it requires has no value. The declared
 * variables come from a collector, are compared with the project's own values, and whatever is
 * left becomes one validation error listing each key with a package that asks for it. The
 * collector is passed in as a function, so the comparison does not depend on how the package
 * manager finds the variables.
 */
#include "commands/launch/required_vars.hpp"

#include "foundation/log/log.hpp"
#include "foundation/text/trim.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace vo::commands::launch {

namespace log = foundation::log;
using model::AppError;
using model::ErrorCode;

namespace {

constexpr std::string_view kRequiredVarsTarget = "vostrelle_desktop_lib::launch::required_vars";

// Whitespace alone counts as no value, both for a package's default and for the project's setting.
bool is_blank(std::string_view text) { return vo::foundation::text::trim_unicode(text).empty(); }

}  // namespace

// The run is captured by reference and used at each call. The project id argument is ignored
// because the run already belongs to one project.
EnvVarCollector package_env_var_collector(quarn::PackageRun& run, quarn::SubstituteRoot substitute) {
    return [&run, substitute](std::string_view, std::span<const std::string> specs) {
        return quarn::collect_env_vars_for_specs(std::vector<std::string>(specs.begin(), specs.end()), run, substitute);
    };
}

std::expected<void, AppError> check_required_env_vars(quarn::PackageRun& run) {
    // Unexpanded: only whether a value is there matters.
    return check_required_env_vars(run.project(), package_env_var_collector(run));
}

std::expected<void, AppError> check_required_env_vars(const db::Project& project, const EnvVarCollector& collect) {
    const auto specs = project.effective_package_ids();
    // Returns before collecting, since the collector may install packages.
    if (specs.empty()) return {};
    auto declared = collect(project.id, specs);
    // A failed collection does not prove that a variable is missing, so it is logged and the
    // launch goes on.
    if (!declared) {
        log::warn(kRequiredVarsTarget, "Skipping required env var check for project {}: {}", project.id,
                  declared.error().message);
        return {};
    }
    const auto missing = unfilled_required(*declared, project.effective_env_vars());
    if (missing.empty()) return {};
    return std::unexpected(AppError(ErrorCode::ValidationError, describe_missing_required(missing)));
}

std::vector<MissingEnvVar> unfilled_required(std::span<const quarn::PackageEnvVar> declared,
                                             const db::EnvVars& project_vars) {
    std::vector<MissingEnvVar> missing;
    for (const auto& var : declared) {
        // Optional variables and those with a non-blank default need nothing from the project.
        if (!var.required || !is_blank(var.value)) continue;
        const auto set = project_vars.find(var.key);
        if (set != project_vars.end() && !is_blank(set->second)) continue;
        missing.push_back({var.key, var.package_name});
    }
    // Sorting compares the key first, then the package name. It must come before unique, which
    // drops only adjacent repeats and keeps the first: (B, x), (A, z), (A, y) becomes (A, y), (B,
    // x).
    std::ranges::sort(missing);
    const auto [first, last] =
        std::ranges::unique(missing, [](const auto& a, const auto& b) { return a.key == b.key; });
    // unique only moves the kept entries to the front; the leftover tail has to be erased.
    missing.erase(first, last);
    return missing;
}

// Joins the entries as "A (from y), B (from x)" and picks singular or plural wording by their
// number. An empty list would read as 0 missing variables, so check_required_env_vars returns
// before calling this.
std::string describe_missing_required(std::span<const MissingEnvVar> missing) {
    std::string listed;
    for (const auto& m : missing) {
        if (!listed.empty()) listed += ", ";
        listed += fmt::format("{} (from {})", m.key, m.package_name);
    }
    if (missing.size() == 1) {
        return fmt::format(
            "This project is missing a required package variable: {}. Open the project and set it on "
            "the package's card, where it is shown as a required field \u2014 or use that package's "
            "Configure\u2026 button if it has one.",
            listed);
    }
    return fmt::format(
        "This project is missing {} required package variables: {}. Open the project and set them on "
        "their package cards, where each is shown as a required field \u2014 or use a package's "
        "Configure\u2026 button if it has one.",
        missing.size(), listed);
}

}  // namespace vo::commands::launch
