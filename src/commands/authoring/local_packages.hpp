#pragma once
// Local packages: unpublished package folders on this machine linked to a
// personal project, keyed by the "creator/slug" their quarn.toml declares.
// Machine-local, never synced. Each call opens its own connection.

#include "commands/authoring/records.hpp"
#include "commands/table/folder_opener.hpp"
#include "model/app_error.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vo::commands::authoring {

using model::AppError;

// The target must be a personal project of no organization.
[[nodiscard]] std::expected<void, AppError> require_personal_target(std::string_view target_id);

// The package path a folder's manifest declares; a folder without one gets a
// minimal quarn.toml for "local/<slug of the folder name>".
[[nodiscard]] std::expected<std::string, AppError> ensure_manifest_identifier(std::string_view folder);

// The slug made from a folder name: a-z, 0-9 and single inner dashes, "package" when empty.
[[nodiscard]] std::string folder_slug(std::string_view name);

// Links the folder under its identifier; the same folder again renews the
// link, another folder under a linked identifier is refused.
[[nodiscard]] std::expected<LocalPackage, AppError> add_local_package(std::string_view path,
                                                                      std::string_view target_id);
// The project's links, the latest first.
[[nodiscard]] std::expected<std::vector<LocalPackage>, AppError> list_local_packages(std::string_view target_id);
// A missing link is not an error; the folder is left alone.
[[nodiscard]] std::expected<void, AppError> remove_local_package(std::string_view name, std::string_view target_id);
// Opens the linked folder; the folder never comes from the caller.
[[nodiscard]] std::expected<void, AppError> open_local_package_dir(std::string_view name, std::string_view target_id,
                                                                   const table::FolderOpener& opener);

}  // namespace vo::commands::authoring
