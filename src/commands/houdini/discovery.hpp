#pragma once
// Finding the Houdini application bundles on disk and the programs inside
// them. Discovery never fails: whatever cannot be read is skipped.

#include "commands/houdini/installation.hpp"
#include "model/app_error.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vo::commands::houdini {

using model::AppError;

// Every bundle under the fixed roots, then under each search path (the path
// itself first), once per canonical path, in the order found; `managed` set
// from the managed-installation rows.
[[nodiscard]] std::expected<std::vector<HoudiniInstallation>, AppError> discover_houdini_installations();

// The record of the bundle at or below a folder the user picked ("Not a
// Houdini installation: {}" when there is none). Nothing is stored.
[[nodiscard]] std::expected<HoudiniInstallation, AppError> validate_houdini_installation(std::string_view path);

// Scans one folder: bundles named "…Houdini….app", other entries when
// `all_entries` (else only "houdini…" and "hfs…" names), and the Houdini
// bundles one level inside each folder entry.
void scan_search_dir(const std::filesystem::path& dir, bool all_entries, std::set<std::string>& seen,
                     std::vector<HoudiniInstallation>& out);

}  // namespace vo::commands::houdini

namespace vo::commands::houdini::discovery {

// Appends the record of `path` unless its bundle is already in `seen`.
void try_add_install(const std::filesystem::path& path, std::set<std::string>& seen,
                     std::vector<HoudiniInstallation>& out);

[[nodiscard]] std::optional<HoudiniInstallation> try_validate_houdini_path(const std::filesystem::path& path);

// The bundle at or below `path` whose Contents/MacOS holds an executable
// Houdini program (the bundle, not the program).
[[nodiscard]] std::optional<std::filesystem::path> find_executable(const std::filesystem::path& path);

// The version that the toolkit's version header or a property list of the
// bundle states.
[[nodiscard]] std::optional<std::string> read_metadata_version(const std::filesystem::path& bundle);

// hython of the version folder that holds the bundle.
[[nodiscard]] std::expected<std::filesystem::path, AppError> hython_for_install(const std::filesystem::path& install);

// The program to start for an edition: the bundle's own for Auto, else the
// edition's sibling bundle in the same version folder.
[[nodiscard]] std::expected<std::filesystem::path, AppError> executable_for_install(
    const std::filesystem::path& install, db::HoudiniEdition edition);

}  // namespace vo::commands::houdini::discovery
