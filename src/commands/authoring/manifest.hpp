#pragma once
// A package's quarn.toml as the authoring forms read and edit it: the
// identity fields and the Houdini requirement as a minimum and a maximum.

#include "commands/authoring/records.hpp"
#include "model/app_error.hpp"
#include "quarn/package/manifest.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vo::commands::authoring {

using model::AppError;

using MinMax = std::pair<std::optional<std::string>, std::optional<std::string>>;

// The minimum (lower bound) and maximum (first "<" or "<=" bound, not
// checked to be a version) of a requirement text.
[[nodiscard]] MinMax range_to_min_max(std::string_view requirement);
// ">=min, <max", ">=min", "<max" or none; empty counts as absent.
[[nodiscard]] std::optional<std::string> build_range(const std::optional<std::string>& min,
                                                     const std::optional<std::string>& max);
[[nodiscard]] PackageManifestInfo manifest_info(const ::quarn::package::PackageManifest& manifest);

// The manifest's fields, or none when the folder has no quarn.toml.
[[nodiscard]] std::expected<std::optional<PackageManifestInfo>, AppError> read_package_manifest(std::string_view path);

// The fields an edit changes; an absent field keeps its value.
struct ManifestEdit {
    std::optional<std::string> package_path;
    std::optional<std::string> name;
    std::optional<std::string> version;
    std::optional<std::string> description;  // empty removes it
    std::optional<std::string> houdini_min;  // empty removes the bound
    std::optional<std::string> houdini_max;
};

// Rewrites the whole quarn.toml from the changed model, in place: the file
// keeps its inode, owner and mode, and a link, FIFO or folder at the name is
// refused. A write that fails midway (a full disk) leaves the file short.
[[nodiscard]] std::expected<PackageManifestInfo, AppError> update_package_manifest(std::string_view path,
                                                                                   const ManifestEdit& edit);

// The requirement built from the pair, parsed; none when both are absent.
// validation_error "Invalid Houdini range '{}': {}" when it does not parse.
[[nodiscard]] std::expected<std::optional<::quarn::package::HoudiniRange>, AppError> range_from_min_max(
    const std::optional<std::string>& min, const std::optional<std::string>& max);

// validation_error "Invalid package path '{}': {}" when `text` is not "creator/slug".
[[nodiscard]] std::expected<::quarn::package::PackagePath, AppError> parse_package_path(const std::string& text);

}  // namespace vo::commands::authoring
