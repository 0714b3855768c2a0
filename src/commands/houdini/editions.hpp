#pragma once
// This machine's Houdini edition per project, as the UI sets and lists it.

#include "db/houdini_editions.hpp"
#include "model/app_error.hpp"

#include <expected>
#include <map>
#include <string>
#include <string_view>

namespace vo::commands::houdini {

using model::AppError;

// Automatic choice clears the project's preference. The id is stored as given.
[[nodiscard]] std::expected<void, AppError> set_project_houdini_edition(std::string_view project_id,
                                                                        db::HoudiniEdition edition);

// Every stored preference by target id; projects on automatic choice are absent.
[[nodiscard]] std::expected<std::map<std::string, db::HoudiniEdition>, AppError> list_project_houdini_editions();

}  // namespace vo::commands::houdini
