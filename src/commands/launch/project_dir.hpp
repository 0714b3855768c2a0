#pragma once
// A project's working folder under the projects directory: "project.json", a
// snapshot of the record, and "quarn.toml", the manifest the package manager
// installs the project's packages from.
//
//   quarn::PackageRun run(project);
//   auto dir = setup_project_dir(project, DevOverrides::Apply, configured_registries(), run.pinner());
//   if (!dir) return std::unexpected(dir.error());

#include "commands/quarn/project_pins.hpp"
#include "db/project_record.hpp"
#include "model/app_error.hpp"
#include "quarn/package/registry_config.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vo::commands::launch {

using model::AppError;

// Whether the project's folders under development replace its registry packages.
enum class DevOverrides { Ignore, Apply };

// The registries the manifest lists, asked once per manifest.
struct RegistrySource {
    // The configured registries in order, or why they could not be read.
    std::function<std::expected<std::vector<::quarn::package::RegistryConfig>, std::string>()> configs;
};

// The package manager's configured registries with the product's own added
// when missing.
[[nodiscard]] RegistrySource configured_registries();

// Package name to folder path.
using PackageFolders = std::map<std::string, std::string>;

// The slug of `text` (ASCII letters lower-cased, digits kept, every other run
// one '-', none at either end), or `fallback` when that is empty.
[[nodiscard]] std::string quarn_path_segment(std::string_view text, std::string_view fallback);
// The owner half of the project's package path: its organization, else the
// signed-in user's name, else "local". Never fails.
[[nodiscard]] std::string resolve_project_owner(const db::Project& project);

// The folder of `project_id`; the id must be one plain path component, so a
// project record can never point the folder outside the projects directory.
[[nodiscard]] std::expected<std::filesystem::path, AppError> project_dir_path(std::string_view project_id);

// The manifest text; `dev` and `local` are the project's linked folders. Each
// spec's version is the one `pinner` gives (the run's, shared with its other
// steps); the packages it leaves out are added to `left_out` when given.
[[nodiscard]] std::expected<std::string, std::string> generate_quarn_toml(
    const db::Project& project, const PackageFolders& dev, const PackageFolders& local,
    const RegistrySource& registries, quarn::ProjectPinner& pinner,
    std::vector<quarn::LeftOutPackage>* left_out = nullptr);

// Creates the folder and rewrites both files from the record; returns the folder.
[[nodiscard]] std::expected<std::filesystem::path, AppError> setup_project_dir(
    const db::Project& project, DevOverrides dev_overrides, const RegistrySource& registries,
    quarn::ProjectPinner& pinner, std::vector<quarn::LeftOutPackage>* left_out = nullptr);

// A copy of a manifest for the log with every value after "[runtime]" hidden.
[[nodiscard]] std::string mask_runtime_values(std::string_view manifest);

}  // namespace vo::commands::launch
