#pragma once
// Which file a descriptor or a name is, so that a walk by descriptors can tell
// that a folder is still the one it came through: its device and inode.
//
//   auto up = vo::foundation::open_parent_if(fd, *above);   // EBUSY: moved meanwhile

#include "foundation/io/unique_fd.hpp"

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <system_error>

namespace vo::foundation {

struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    friend bool operator==(const FileId&, const FileId&) = default;
};

// The file the open descriptor `fd` names; none when it cannot be asked.
[[nodiscard]] std::optional<FileId> file_id(int fd);

// What `name` in the open folder `dir_fd` is now, never through a link.
[[nodiscard]] std::optional<FileId> file_id_at(int dir_fd, const std::string& name);

// The folder above the open folder `fd`, reached through its "..", only when
// it is still `want`: a folder moved elsewhere meanwhile has another "..",
// which gives device_or_resource_busy.
[[nodiscard]] std::expected<UniqueFd, std::error_code> open_parent_if(int fd, FileId want);

}  // namespace vo::foundation
