#pragma once
// Reading a file whole, for the small text and archive files that are parsed
// or hashed in one piece.

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace vo::foundation {

// The file's bytes exactly as stored, or the operating system's error of
// opening or reading it (a folder fails with "Is a directory").
[[nodiscard]] std::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path);

}  // namespace vo::foundation
