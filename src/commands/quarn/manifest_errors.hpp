#pragma once
// A package folder's quarn.toml failures as the commands report them.
//
//     auto manifest = quarn::package::manifest::read_manifest(folder);
//     if (!manifest) return std::unexpected(manifest_app_error(manifest.error()));

#include "model/app_error.hpp"
#include "quarn/package/manifest.hpp"

namespace vo::commands::quarn {

// NotFound: validation_error "No quarn.toml found at {folder}"; Read:
// filesystem_error "Failed to read quarn.toml: {cause}"; Parse: package_error
// "Failed to parse quarn.toml: {TOML error with its line}".
[[nodiscard]] model::AppError manifest_app_error(const ::quarn::package::ManifestLoadError& error);

}  // namespace vo::commands::quarn
