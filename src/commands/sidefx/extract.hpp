#pragma once
// Unpacking a debug-symbol zip archive into a Houdini installation: every
// entry goes to the same relative path under the destination, and a name that
// would leave the destination is skipped.

#include "model/app_error.hpp"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vo::commands::sidefx {

using model::AppError;

// The entry name as a relative path that cannot leave the destination: "/" and
// "\" both separate, "." is dropped, ".." removes the last kept part, and a
// leading root or drive is ignored. None when the name holds a NUL, climbs
// above the start, or names a root or drive after a kept part.
[[nodiscard]] std::optional<std::string> enclosed_name(std::string_view name);

// The number of regular files written. Blocking; files written before a
// failure stay.
[[nodiscard]] std::expected<std::size_t, AppError> extract_zip_into(const std::filesystem::path& zip,
                                                                    const std::filesystem::path& dest);

}  // namespace vo::commands::sidefx
