#pragma once
// Installs what a project folder's generated quarn.toml depends on, through
// the project's package manager, and turns a failure into a message the user
// can act on. Runs after setup_project_dir, for a launch, a preparation and a
// hython run alike.
//
//   auto dir = setup_project_dir(project, DevOverrides::Apply, configured_registries(), run.pinner());
//   if (auto synced = sync_project_packages(*dir, run); !synced) return std::unexpected(synced.error());

#include "commands/quarn/package_run.hpp"
#include "db/project_record.hpp"
#include "model/app_error.hpp"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vo::commands::launch {

// Blocks for the whole sync of the run's project. Every version it looks up
// goes through the run's registries. Fails with a package_error: the package
// manager's own when it cannot be opened, else friendly_install_error's text.
[[nodiscard]] std::expected<void, model::AppError> sync_project_packages(const std::filesystem::path& project_dir,
                                                                         quarn::PackageRun& run);

// The user's message for a failed install of `project_name`'s packages; a
// package whose manifest lacks a required key is named as outdated.
[[nodiscard]] std::string friendly_install_error(std::string_view project_name, std::string_view error);

}  // namespace vo::commands::launch
