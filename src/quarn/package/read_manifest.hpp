#pragma once
// Reading the quarn.toml of a package folder.

#include "quarn/package/manifest.hpp"

#include <expected>
#include <filesystem>
#include <optional>

namespace quarn::package::manifest {

// The manifest of `folder`; the error names the quarn.toml path.
[[nodiscard]] std::expected<PackageManifest, ManifestLoadError> read_manifest(const std::filesystem::path& folder);

// None (not an error) when the folder has no quarn.toml that can be examined;
// otherwise as read_manifest.
[[nodiscard]] std::expected<std::optional<PackageManifest>, ManifestLoadError> read_manifest_opt(
    const std::filesystem::path& folder);

}  // namespace quarn::package::manifest
