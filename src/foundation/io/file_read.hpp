#pragma once
// The one way this program reads a file that a user or another process can put
// in place: manifests, configuration, credentials, package files, records,
// archives. The open never blocks (a FIFO or a device at the name answers at
// once), only a regular file is read (judged on the open descriptor, not the
// name), links are followed only where the caller says so, and nothing past
// the caller's bound is ever held in memory.

#include "foundation/io/unique_fd.hpp"

#include <fcntl.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace vo::foundation {

// What the reader refuses beside the operating system's own errors. A folder
// keeps the system's EISDIR ("Is a directory").
enum class FileReadErrc {
    NotRegular = 1,  // a FIFO, a device or a socket at the name
    TooLarge,        // more bytes than the caller's bound
    Link,            // a symbolic link where links are refused
};

[[nodiscard]] const std::error_category& file_read_category() noexcept;
[[nodiscard]] std::error_code make_error_code(FileReadErrc errc) noexcept;

enum class Links { Follow, Refuse };

// Bounds for the common kinds of file: text the program parses whole, and a
// package archive.
inline constexpr std::size_t kTextFileBound = std::size_t{16} << 20;
inline constexpr std::size_t kArchiveFileBound = std::size_t{8} << 30;

struct RegularFile {
    UniqueFd fd;
    std::size_t size = 0;  // at the open; the file may change afterwards
};

// Opens `path` (relative names from `dir_fd`) for reading when it is a regular
// file of at most `max_bytes` bytes.
[[nodiscard]] std::expected<RegularFile, std::error_code> open_regular_file(const std::filesystem::path& path,
                                                                            std::size_t max_bytes,
                                                                            Links links = Links::Follow,
                                                                            int dir_fd = AT_FDCWD);

// The rest of an open file from its offset; TooLarge as soon as it passes
// `max_bytes` (a file that grows while it is read counts as over).
[[nodiscard]] std::expected<std::string, std::error_code> read_open_file(int fd, std::size_t max_bytes);

// The file's bytes exactly as stored, or why they were not read.
[[nodiscard]] std::expected<std::string, std::error_code> read_regular_file(const std::filesystem::path& path,
                                                                            std::size_t max_bytes,
                                                                            Links links = Links::Follow,
                                                                            int dir_fd = AT_FDCWD);

// Why a read failed, in words for a log line or a message: "larger than N
// bytes" for a file over `max_bytes`, else the error's own text.
[[nodiscard]] std::string read_error_text(std::error_code ec, std::size_t max_bytes);

}  // namespace vo::foundation

template <>
struct std::is_error_code_enum<vo::foundation::FileReadErrc> : std::true_type {};
