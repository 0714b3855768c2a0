#pragma once
// The text of a small package manifest, for tests that lay packages out on disk.

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace quarn::test {

// A `[package]` table with `path`, the name "N" and `version`, then `extra`
// as given (further tables, such as "[dependencies]\n...").
inline std::string manifest(std::string_view path, std::string_view version, std::string_view extra = "") {
    return fmt::format("[package]\npath = \"{}\"\nname = \"N\"\nversion = \"{}\"\n{}", path, version, extra);
}

}  // namespace quarn::test
