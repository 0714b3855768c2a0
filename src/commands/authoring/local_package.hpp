#pragma once
// A package folder on the creator's machine: what it holds, a new package
// scaffolded into it, and its archive packed for publishing.

#include "commands/authoring/records.hpp"
#include "model/app_error.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vo::commands::authoring {

using model::AppError;

// The folder's manifest identity, or a stand-in named after the folder when
// it has no quarn.toml.
[[nodiscard]] std::expected<LocalPackageInfo, AppError> validate_local_package(std::string_view path);

enum class Layout { Full, Bare };

struct InitRequest {
    std::string path;
    std::string package_path;
    std::string name;
    std::optional<std::string> description;
    std::optional<std::string> version;  // "0.1.0" when absent
    std::optional<std::string> houdini_min;
    std::optional<std::string> houdini_max;
    Layout layout = Layout::Full;
};

// Creates the folder and writes the new package's template into it; never
// replaces an existing quarn.toml.
[[nodiscard]] std::expected<LocalPackageInfo, AppError> init_package(const InitRequest& request);

// Packs the folder into the archives folder, signed with
// ~/.quarn/signing-key.bin when it loads, carrying a generated <slug>.json
// when the folder has none.
[[nodiscard]] std::expected<PackResult, AppError> pack_package(std::string_view path);

}  // namespace vo::commands::authoring
