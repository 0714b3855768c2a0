#pragma once
// Path helpers the package library shares.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quarn::package::path_util {

// The names of a relative path joined by '/', whatever the platform: roots,
// ".", ".." and prefixes are dropped; bytes that are not UTF-8 become U+FFFD.
[[nodiscard]] std::string relative_path_to_forward_slash(const std::filesystem::path& path);

// A path as messages show it: invalid UTF-8 replaced by U+FFFD.
[[nodiscard]] std::string display(const std::filesystem::path& path);

}  // namespace quarn::package::path_util
