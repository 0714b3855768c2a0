#pragma once
// Reading a package folder's quarn.toml for the application's commands, with
// failures already in the application's error record.

#include "foundation/error.hpp"
#include "quarn/package/manifest.hpp"

#include <expected>
#include <filesystem>
#include <optional>

namespace quarn::package::manifest {

// validation_error "No quarn.toml found at {folder}" when the file cannot be
// examined; filesystem_error "Failed to read quarn.toml: {cause}";
// package_error "Failed to parse quarn.toml: {TOML error with its line}".
[[nodiscard]] std::expected<PackageManifest, vo::foundation::AppError> read_manifest(const std::filesystem::path& folder);

// None (not an error) when the folder has no quarn.toml; otherwise as read_manifest.
[[nodiscard]] std::expected<std::optional<PackageManifest>, vo::foundation::AppError> read_manifest_opt(
    const std::filesystem::path& folder);

}  // namespace quarn::package::manifest
