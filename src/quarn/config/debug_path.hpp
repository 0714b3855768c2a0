#pragma once
// Paths in the package manager's log lines: between double quotes, with
// quotes, backslashes and control characters escaped, so a file name can
// neither end the quoted text nor start a new line.

#include "quarn/package/path_util.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <string>

namespace quarn::config {

[[nodiscard]] inline std::string debug_path(const std::filesystem::path& path) {
    return fmt::format("{:?}", package::path_util::display(path));
}

}  // namespace quarn::config
