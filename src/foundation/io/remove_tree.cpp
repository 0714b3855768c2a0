#include "foundation/io/remove_tree.hpp"

#include "foundation/io/os_error.hpp"
#include "foundation/io/unique_fd.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vo::foundation {

std::expected<std::vector<std::string>, std::error_code> list_names(int dir_fd) {
    // The listing gets a descriptor of its own: closedir closes it.
    const int copy = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return std::unexpected(last_error());
    UniqueDir listing(::fdopendir(copy));
    if (!listing) {
        const auto ec = last_error();
        ::close(copy);
        return std::unexpected(ec);
    }
    // A duplicate shares the position of the caller's descriptor.
    ::rewinddir(listing.get());
    std::vector<std::string> names;
    while (true) {
        errno = 0;
        const dirent* ent = ::readdir(listing.get());
        if (ent == nullptr) {
            if (errno != 0) return std::unexpected(last_error());
            break;
        }
        if (std::strcmp(ent->d_name, ".") == 0 || std::strcmp(ent->d_name, "..") == 0) continue;
        names.emplace_back(ent->d_name);
    }
    return names;
}

std::error_code remove_tree_at(int dir_fd, const std::string& name) {
    // A few rounds: a folder swapped for something else between the two
    // looks is taken away as what it has become.
    for (int round = 0; round < 4; ++round) {
        // Anything but a folder, a link included, goes in one step.
        if (::unlinkat(dir_fd, name.c_str(), 0) == 0 || errno == ENOENT) return {};
        if (errno != EISDIR && errno != EPERM) return last_error();
        const std::error_code unlink_error = last_error();
        const UniqueFd folder(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!folder) {
            if (errno == ENOENT) return {};
            // Not a folder: EPERM was the unlink's own answer, else it was swapped.
            if ((errno == ENOTDIR || errno == ELOOP) && unlink_error.value() == EISDIR) continue;
            return errno == ENOTDIR || errno == ELOOP ? unlink_error : last_error();
        }
        auto names = list_names(folder.get());
        if (!names) return names.error();
        for (const auto& child : *names)
            if (auto ec = remove_tree_at(folder.get(), child)) return ec;
        if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return {};
        return last_error();
    }
    return std::make_error_code(std::errc::resource_unavailable_try_again);
}

std::error_code remove_tree(const std::filesystem::path& path) {
    const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    const UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return errno == ENOENT ? std::error_code() : last_error();
    return remove_tree_at(dir.get(), path.filename().string());
}

}  // namespace vo::foundation
