#pragma once
// Dev-package overrides: a package, by its "creator/slug", loaded from a
// working copy on this machine for one personal or cached team project on a
// dev launch. Each call opens its own connection.

#include "commands/authoring/records.hpp"
#include "commands/table/folder_opener.hpp"
#include "model/app_error.hpp"

#include <expected>
#include <string_view>
#include <vector>

namespace vo::commands::authoring {

using model::AppError;

// A target id names a row of `projects` or of `shared_project_cache`.
[[nodiscard]] std::expected<void, AppError> validate_target_id(std::string_view target_id);

// A package name: "slug" or "creator/slug", each part one safe path
// component; anything else is a validation_error.
[[nodiscard]] std::expected<void, AppError> validate_dev_package_name(std::string_view name);

// Adds, or replaces the path and time of, the (name, target) override. The
// name and path are stored as given; the name must pass
// validate_dev_package_name and the path must be an existing folder.
[[nodiscard]] std::expected<DevPackage, AppError> add_dev_package(std::string_view name, std::string_view path,
                                                                  std::string_view target_id);
// The target's overrides, the latest first.
[[nodiscard]] std::expected<std::vector<DevPackage>, AppError> list_dev_packages(std::string_view target_id);
// A missing override is not an error.
[[nodiscard]] std::expected<void, AppError> remove_dev_package(std::string_view name, std::string_view target_id);
// Every override, by target id, the latest first within a target; no target is checked.
[[nodiscard]] std::expected<std::vector<DevPackage>, AppError> list_all_dev_packages();
// Opens the folder of the first stored override of `name`; the folder never
// comes from the caller.
[[nodiscard]] std::expected<void, AppError> open_dev_package_dir(std::string_view name,
                                                                 const table::FolderOpener& opener);

// The metadata checks an added link's folder passes ("Path does not exist",
// "Path is not a directory").
[[nodiscard]] std::expected<void, AppError> require_directory(std::string_view path);

}  // namespace vo::commands::authoring
