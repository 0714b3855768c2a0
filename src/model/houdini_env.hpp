#pragma once
// The environment overrides handed to Houdini, hython and project scripts, and
// the one rule by which set / prepend / append combine a value with an existing
// one (":" separated, as search paths are).

#include "foundation/env_var_method.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vo::model::env {

using foundation::EnvVarMethod;

// set: `value`. prepend: "value:existing". append: "existing:value". With no
// existing value (absent or empty) every method gives `value` alone.
[[nodiscard]] std::string apply_env_method(EnvVarMethod method, std::string_view value,
                                           std::optional<std::string_view> existing);

// The variables to set on a Houdini child on top of the program's own
// environment: HOUDINI_PACKAGE_DIR (when a packages directory is given),
// HOUDINI_USER, then each project variable combined by its method with the
// program's own value of it (a variable without a method is set). Variable
// names are logged, values never: they may hold tokens.
[[nodiscard]] std::map<std::string, std::string> create_houdini_env_vars(
    const std::optional<std::filesystem::path>& packages_dir, std::string_view houdini_user,
    std::map<std::string, std::string> vars, const std::map<std::string, EnvVarMethod>& methods);

}  // namespace vo::model::env
