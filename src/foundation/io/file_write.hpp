#pragma once
// The one way this program writes a file in place (appending to a log,
// streaming a download or an archive, copying over a file another program
// watches or holds open) where another process can put something at the
// name: a link there is not followed, a FIFO or a device is refused without
// waiting for a reader, and the check is made on the open descriptor before
// a byte is written or the file is truncated. Whole files that can be
// replaced go through atomic_file instead (a fresh sibling and a rename
// replace whatever stood at the name without opening it).

#include "foundation/io/file_read.hpp"
#include "foundation/io/unique_fd.hpp"

#include <fcntl.h>
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace vo::foundation {

// What the writer refuses beside the operating system's own errors. A folder
// keeps the system's EISDIR ("Is a directory").
enum class FileWriteErrc {
    NotRegular = 1,  // a FIFO, a device or a socket at the name
    Link,            // a symbolic link at the name
};

[[nodiscard]] const std::error_category& file_write_category() noexcept;
[[nodiscard]] std::error_code make_error_code(FileWriteErrc errc) noexcept;

// What becomes of the bytes of a file already at the name.
enum class Existing { Keep, Truncate, Append };

// Opens `path` (relative names from `dir_fd`) for writing, creating it with
// `mode` (less the umask) when missing. Only a regular file is opened, never
// through a link at the name itself; it is truncated (Truncate) only once it
// is known to be one. The descriptor blocks as usual afterwards.
[[nodiscard]] std::expected<UniqueFd, std::error_code> open_for_writing(const std::filesystem::path& path,
                                                                        Existing existing, mode_t mode = 0666,
                                                                        int dir_fd = AT_FDCWD);

// Writes `bytes` as the whole contents of `path` in place: the file is
// opened as open_for_writing opens it (created with `mode` less the umask,
// else truncated), so an existing file keeps its inode, owner and mode and
// no other name in its folder is created or removed. A write that fails
// part-way leaves the file short; callers that need all-or-nothing use
// atomic_file.
[[nodiscard]] std::expected<void, std::error_code> write_file_in_place(const std::filesystem::path& path,
                                                                       std::string_view bytes, mode_t mode = 0666);

// Copies [offset, offset + length) of `in` to the same offset of `out`, in
// the kernel where the file systems allow it, else through a buffer. Stops
// early at the source's end (it shrank meanwhile).
[[nodiscard]] std::error_code copy_range(int in, int out, off_t offset, off_t length);

// Copies the regular file `from` (a link at its name followed as `links`
// says; a FIFO or a device refused at once) over `to`, which is opened as
// open_for_writing opens it and truncated; `to` then carries `from`'s
// permission bits. A `to` that is `from` itself is refused (EEXIST), never
// emptied.
[[nodiscard]] std::expected<void, std::error_code> copy_file_over(const std::filesystem::path& from,
                                                                  const std::filesystem::path& to,
                                                                  Links links = Links::Follow);

}  // namespace vo::foundation

template <>
struct std::is_error_code_enum<vo::foundation::FileWriteErrc> : std::true_type {};
