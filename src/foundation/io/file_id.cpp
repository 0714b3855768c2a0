/*
 * Identifies files by device and inode, and uses that pair to open a parent folder only when it is
 * the expected one.
 */
#include "foundation/io/file_id.hpp"

#include "foundation/io/os_error.hpp"

#include <fcntl.h>
#include <sys/stat.h>

namespace vo::foundation {

std::optional<FileId> file_id(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return FileId{st.st_dev, st.st_ino};
}

std::optional<FileId> file_id_at(int dir_fd, const std::string& name) {
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return FileId{st.st_dev, st.st_ino};
}

std::expected<UniqueFd, std::error_code> open_parent_if(int fd, FileId want) {
    UniqueFd up(::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!up) return std::unexpected(last_error());
    const auto id = file_id(up.get());
    // Relies on errno as fstat left it inside file_id, so no other call may come between.
    if (!id) return std::unexpected(last_error());
    // Compared after opening, so the folder checked is the very one returned.
    if (*id != want) return std::unexpected(std::make_error_code(std::errc::device_or_resource_busy));
    return up;
}

}  // namespace vo::foundation
