#pragma once
// Unpacking a debug-symbol zip archive into a Houdini installation: every
// entry goes to the same relative path under the destination, and a name that
// would leave the destination is skipped (the package archives' rule for zip
// names, quarn::core::archive::enclosed_zip_name).

#include "model/app_error.hpp"

#include <cstddef>
#include <expected>
#include <filesystem>

namespace vo::commands::sidefx {

using model::AppError;

// The number of regular files written. Blocking; files written before a
// failure stay.
[[nodiscard]] std::expected<std::size_t, AppError> extract_zip_into(const std::filesystem::path& zip,
                                                                    const std::filesystem::path& dest);

}  // namespace vo::commands::sidefx
