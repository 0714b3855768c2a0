#include "foundation/io/remove_tree.hpp"

#include "foundation/io/file_id.hpp"
#include "foundation/io/os_error.hpp"
#include "foundation/io/unique_fd.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

namespace vo::foundation {

namespace {

// The walk keeps at most this many folders of the tree open; the folders
// above them are opened again from below with ".." on the way back up.
constexpr std::size_t kOpenFolders = 16;

class MountInsideCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "mount_inside"; }
    std::string message(int) const override { return "another file system is mounted inside it"; }
    // What removing the mount point itself would have answered.
    std::error_condition default_error_condition(int) const noexcept override {
        return std::errc::device_or_resource_busy;
    }
};

// The mount a file is on: the mount itself where the kernel tells it (a bind
// mount of a folder of the same file system has the same device; a btrfs
// subvolume, another device on the same mount), else its device.
struct Mount {
    dev_t dev = 0;
    std::optional<std::uint64_t> id;
    [[nodiscard]] bool same_as(const Mount& other) const {
        if (id && other.id) return *id == *other.id;
        return dev == other.dev;
    }
};

std::optional<Mount> mount_of(int fd) {
    struct statx sx {};
    if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &sx) != 0) {
        if (errno != ENOSYS) return std::nullopt;
        // A kernel or sandbox without statx: the device alone.
        struct stat st {};
        if (::fstat(fd, &st) != 0) return std::nullopt;
        return Mount{st.st_dev, std::nullopt};
    }
    Mount mount{makedev(sx.stx_dev_major, sx.stx_dev_minor), std::nullopt};
    if ((sx.stx_mask & STATX_MNT_ID) != 0) mount.id = sx.stx_mnt_id;
    return mount;
}

// A folder the walk has entered and not yet removed.
struct Level {
    std::string name;  // in the folder above
    FileId id;
    UniqueFd fd;                     // closed while deeper folders hold the window
    std::vector<std::string> names;  // as listed when it was entered
    std::size_t next = 0;
};

// Removes `name` in `parent` if it is not a folder, or opens it (never
// through a link) and appends it to `levels` with its listing. A folder on
// another mount than `start` is neither listed nor entered: a file system
// mounted inside the tree is not the tree's to delete.
std::error_code remove_or_enter(int parent, const std::string& name, const Mount& start, std::vector<Level>& levels) {
    // A few rounds: a folder swapped for something else between the two
    // looks is taken away as what it has become.
    for (int round = 0; round < 4; ++round) {
        // Anything but a folder, a link included, goes in one step.
        if (::unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT) return {};
        if (errno == EBUSY) return mount_point_inside_error();  // a file mounted over this one
        if (errno != EISDIR && errno != EPERM) return last_error();
        const std::error_code unlink_error = last_error();
        UniqueFd folder(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!folder) {
            if (errno == ENOENT) return {};
            // Not a folder: EPERM was the unlink's own answer, else it was swapped.
            if ((errno == ENOTDIR || errno == ELOOP) && unlink_error.value() == EISDIR) continue;
            return errno == ENOTDIR || errno == ELOOP ? unlink_error : last_error();
        }
        const auto mount = mount_of(folder.get());
        if (!mount) return last_error();
        if (!mount->same_as(start)) return mount_point_inside_error();
        const auto id = file_id(folder.get());
        if (!id) return last_error();
        auto names = list_names(folder.get());
        if (!names) return names.error();
        levels.push_back(Level{name, *id, std::move(folder), std::move(*names), 0});
        return {};
    }
    return std::make_error_code(std::errc::resource_unavailable_try_again);
}

// Opens `above` again through the ".." of the folder below it. A folder
// moved elsewhere meanwhile has another "..": the walk stops there rather
// than remove anything outside the tree.
std::error_code reopen_from_below(int below_fd, Level& above) {
    auto up = open_parent_if(below_fd, above.id);
    if (!up) return up.error();
    above.fd = std::move(*up);
    return {};
}

}  // namespace

std::error_code mount_point_inside_error() {
    static const MountInsideCategory category;
    return {EBUSY, category};
}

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
    // An explicit stack instead of recursion: an archive can make a tree
    // thousands of folders deep, which must cost neither the call stack nor
    // a descriptor per level.
    std::vector<Level> levels;
    std::size_t first_open = 0;  // levels[first_open..] hold open descriptors
    // The removal stays on the file system of the folder it starts in.
    const auto start = mount_of(dir_fd);
    if (!start) return last_error();
    if (auto ec = remove_or_enter(dir_fd, name, *start, levels)) return ec;
    while (!levels.empty()) {
        Level& here = levels.back();
        if (here.next < here.names.size()) {
            const std::string child = here.names[here.next++];
            const int here_fd = here.fd.get();
            if (auto ec = remove_or_enter(here_fd, child, *start, levels)) return ec;
            if (levels.size() - first_open > kOpenFolders) levels[first_open++].fd.reset();
            continue;
        }
        int parent_fd = dir_fd;
        if (levels.size() >= 2) {
            Level& above = levels[levels.size() - 2];
            if (!above.fd) {
                if (auto ec = reopen_from_below(here.fd.get(), above)) return ec;
                first_open = levels.size() - 2;
            }
            parent_fd = above.fd.get();
        }
        const std::string emptied = std::move(here.name);
        levels.pop_back();
        if (::unlinkat(parent_fd, emptied.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return last_error();
    }
    return {};
}

std::error_code remove_tree(const std::filesystem::path& path) {
    // "dir/", "dir/." and "dir//" name the folder dir itself.
    std::filesystem::path target = path;
    while (target.has_relative_path() && (target.filename().empty() || target.filename() == "."))
        target = target.parent_path();
    const std::filesystem::path name = target.filename();
    // No name of its own ("", "/", ".", "a/.."): nothing that could be unlinked from a parent.
    if (name.empty() || name == "." || name == "..") return std::make_error_code(std::errc::invalid_argument);
    const std::filesystem::path parent = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    const UniqueFd dir(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return errno == ENOENT ? std::error_code() : last_error();
    return remove_tree_at(dir.get(), name.string());
}

}  // namespace vo::foundation
