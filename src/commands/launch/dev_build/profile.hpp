#pragma once
// The build profile of a project's dev packages, "release" or "debug", kept
// per project in the settings store ("dev_build_profile:<id>" meta rows).

#include "model/app_error.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vo::commands::launch::dev_build {

// "debug" only when the project's row says exactly that; anything else,
// including a database that cannot be read, is "release".
[[nodiscard]] std::string dev_build_profile(std::string_view project_id);

// Accepts exactly "release" or "debug" (checked before the database is
// touched) and stores it, "release" included.
[[nodiscard]] std::expected<void, model::AppError> set_dev_build_profile(std::string_view project_id,
                                                                         std::string_view profile);

// The ids of the projects set to "debug", in the database's order.
[[nodiscard]] std::expected<std::vector<std::string>, model::AppError> list_debug_build_projects();

}  // namespace vo::commands::launch::dev_build
