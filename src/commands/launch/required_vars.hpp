#pragma once
// A package may require a variable it has no default for; the package manager
// then refuses to write the project's Houdini package files. This check runs
// before a launch, a preparation or a hython run does any work and names the
// missing variables and where to set them.
//
//   quarn::PackageRun run(project);
//   if (auto ok = check_required_env_vars(run); !ok) return std::unexpected(ok.error());

#include "commands/quarn/hooks/discovery.hpp"
#include "db/project_record.hpp"
#include "model/app_error.hpp"

#include <compare>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vo::commands::launch {

// A required variable nobody fills, and the package that asks for it.
struct MissingEnvVar {
    std::string key;
    std::string package_name;
    friend auto operator<=>(const MissingEnvVar&, const MissingEnvVar&) = default;
};

// Lists the variables the manifests of `specs` declare; may install packages.
using EnvVarCollector = std::function<std::expected<std::vector<quarn::PackageEnvVar>, model::AppError>(
    std::string_view project_id, std::span<const std::string> specs)>;

// The package manager's own collection of the declared variables, with the
// run's pins; `run` must outlive the collector.
[[nodiscard]] EnvVarCollector package_env_var_collector(quarn::PackageRun& run,
                                                        quarn::SubstituteRoot substitute = quarn::SubstituteRoot::No);

// Fails with a validation_error naming every unfilled required variable. A
// project without packages passes at once; when the variables cannot be
// collected the check is skipped with a warning, never failed.
[[nodiscard]] std::expected<void, model::AppError> check_required_env_vars(quarn::PackageRun& run);
// The same with the variables `collect` lists.
[[nodiscard]] std::expected<void, model::AppError> check_required_env_vars(const db::Project& project,
                                                                           const EnvVarCollector& collect);

// The required variables without a default that `project_vars` leaves unset
// or blank; sorted, one entry per key (the first package name in byte order).
[[nodiscard]] std::vector<MissingEnvVar> unfilled_required(std::span<const quarn::PackageEnvVar> declared,
                                                           const db::EnvVars& project_vars);

// The user's message for a non-empty list.
[[nodiscard]] std::string describe_missing_required(std::span<const MissingEnvVar> missing);

}  // namespace vo::commands::launch
