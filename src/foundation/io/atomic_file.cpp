#include "foundation/io/atomic_file.hpp"

#include "foundation/io/os_error.hpp"
#include "foundation/io/unique_fd.hpp"
#include "foundation/io/write_all.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <utility>

namespace vo::foundation::atomic_file {
namespace fs = std::filesystem;

namespace {

std::uint64_t random_suffix() {
    std::uint64_t value = 0;
    if (::getrandom(&value, sizeof value, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof value)) return value;
    // Without the kernel's generator the name only has to differ from other
    // writers of this process and of others: pid, a counter and the clock do.
    static std::atomic<std::uint64_t> counter{0};
    auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    return now ^ (static_cast<std::uint64_t>(::getpid()) << 40) ^ (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull);
}

std::string unique_tmp_name(const std::string& name) { return fmt::format("{}.{:016x}.tmp", name, random_suffix()); }

// Opens a fresh temporary sibling in `dir`. O_EXCL|O_NOFOLLOW: a file or link
// that someone planted under the name is never followed or reused.
int open_fresh(int dir, const std::string& name, mode_t mode, std::string& tmp) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        tmp = unique_tmp_name(name);
        int fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

// What stands at the name in `dir`: the permission bits, owner and group of a
// regular file there, or of the regular file a link there leads to.
struct Kept {
    mode_t mode;
    uid_t uid;
    gid_t gid;
    bool linked;  // read through a link at the name
};

std::optional<Kept> existing_to_keep(int dir, const std::string& name) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    const bool linked = S_ISLNK(st.st_mode);
    // A link is replaced by the file, but what a reader saw through it was
    // the file it leads to, with that file's bits.
    if (linked && ::fstatat(dir, name.c_str(), &st, 0) != 0) return std::nullopt;
    if (!S_ISREG(st.st_mode)) return std::nullopt;
    return Kept{st.st_mode & 0777, st.st_uid, st.st_gid, linked};
}

// The bits the new file may carry. Whoever falls to its group's or others'
// bits gets no more than the old file gave them: the members of a group
// that was not kept fall to the others' bits, and the new group's members
// were others before, so both classes get only what the old group and the
// old others both had; an owner that was not kept falls to them too, so
// they get no more than that owner had either. Setuid and setgid are never
// carried over.
mode_t narrowed(mode_t mode, bool group_kept, bool owner_kept) {
    const mode_t shared_bits = ((mode >> 3) & 07) & (mode & 07);
    mode_t group = group_kept ? (mode >> 3) & 07 : shared_bits;
    mode_t others = group_kept ? mode & 07 : shared_bits;
    if (!owner_kept) {
        const mode_t owner = (mode >> 6) & 07;
        group &= owner;
        others &= owner;
    }
    return (mode & 0700) | (group << 3) | others;
}

// Gives the temporary `fd` the owner, group and bits of what it replaces.
// Root hands on the owner and group of a file at the name; anyone else can
// hand on only a group they belong to. Nothing is taken from a file behind a
// link but its bits: a link could otherwise hand the file to another user or
// group.
std::error_code hand_on(int fd, const Kept& kept) {
    struct stat made {};
    if (::fstat(fd, &made) != 0) return last_error();
    uid_t owner = made.st_uid;
    gid_t group = made.st_gid;
    if (!kept.linked && ::geteuid() == 0) {
        if (::fchown(fd, kept.uid, kept.gid) != 0) return last_error();
        owner = kept.uid;
        group = kept.gid;
    } else if (!kept.linked && group != kept.gid) {
        if (::fchown(fd, static_cast<uid_t>(-1), kept.gid) == 0) {
            group = kept.gid;
        } else if (errno != EPERM && errno != EINVAL) {
            // EPERM: not a member of the group (or no longer); EINVAL: a
            // group this user namespace does not map. Either keeps the
            // group this process gave the file.
            return last_error();
        }
    }
    if (::fchmod(fd, narrowed(kept.mode, group == kept.gid, owner == kept.uid)) != 0) return last_error();
    return {};
}

}  // namespace

std::string WriteError::message() const {
    const char* verb = step == Step::CreateParents ? "create parent folders of"
                       : step == Step::Stage       ? "write"
                                                   : "replace";
    return fmt::format("failed to {} {}: {}", verb, path.string(), code.message());
}

fs::path unique_tmp_sibling(const fs::path& target) {
    return target.parent_path() / unique_tmp_name(target.filename().string());
}

bool is_unique_tmp_name(std::string_view file_name) {
    constexpr std::string_view kSuffix = ".tmp";
    constexpr std::size_t kHex = 16;
    // "<name>.<16 hex>.tmp" with a name of at least one character.
    if (file_name.size() < 1 + 1 + kHex + kSuffix.size() || !file_name.ends_with(kSuffix)) return false;
    const std::string_view hex = file_name.substr(file_name.size() - kSuffix.size() - kHex, kHex);
    if (file_name[file_name.size() - kSuffix.size() - kHex - 1] != '.') return false;
    return hex.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::size_t remove_stale_tmp_siblings(const fs::path& dir, Legacy legacy) {
    UniqueDir listing(::opendir(dir.c_str()));
    if (!listing) return 0;
    std::size_t removed = 0;
    while (const dirent* ent = ::readdir(listing.get())) {
        const std::string_view name = ent->d_name;
        const bool stale =
            is_unique_tmp_name(name) || (legacy == Legacy::Remove && name.size() > 4 && name.ends_with(".tmp"));
        if (!stale) continue;
        // A link is removed as itself; a folder of that name is not ours.
        struct stat st {};
        if (::fstatat(::dirfd(listing.get()), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode))
            continue;
        if (::unlinkat(::dirfd(listing.get()), ent->d_name, 0) == 0) ++removed;
    }
    return removed;
}

std::expected<void, WriteError> replace_file(const fs::path& target, std::string_view bytes, const Options& options) {
    return replace_file_with(
        target, [bytes](int fd) { return write_all(fd, bytes) ? std::error_code() : last_error(); }, options);
}

std::expected<void, WriteError> replace_file_with(const fs::path& target, const Filler& fill, const Options& options) {
    auto fail = [&](Step step, std::error_code code) { return std::unexpected(WriteError{step, target, code}); };
    if (options.parents == Parents::Create && target.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(target.parent_path(), ec);
        if (ec) return fail(Step::CreateParents, ec);
    }

    // One folder for all that follows: a folder of the path swapped for
    // another between two steps cannot make the bits and owner read in one
    // folder land on a file in another.
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    const UniqueFd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return fail(Step::Stage, last_error());
    const std::string name = target.filename().string();

    const auto kept = options.existing == ExistingTarget::KeepItsOwnershipAndMode && !options.exact_mode
                          ? existing_to_keep(dir.get(), name)
                          : std::nullopt;
    std::string tmp;
    // Until its owner, group and bits are set the temporary carries no more
    // than its owner's bits of the old file (the umask can only narrow them):
    // it belongs to this process's owner and group meanwhile, so no one who
    // could not read the old file can open the new one.
    UniqueFd fd(open_fresh(dir.get(), name, kept ? kept->mode & 0700 : options.mode, tmp));
    if (!fd) return fail(Step::Stage, last_error());

    auto abandon = [&](Step step, std::error_code code) {
        ::unlinkat(dir.get(), tmp.c_str(), 0);
        return fail(step, code);
    };
    // The umask may have narrowed the mode; set the exact one before any byte
    // of a secret lands in the file.
    if (options.exact_mode && ::fchmod(fd.get(), options.mode) != 0) return abandon(Step::Stage, last_error());
    if (kept) {
        if (const auto ec = hand_on(fd.get(), *kept)) return abandon(Step::Stage, ec);
    }
    if (const auto ec = fill(fd.get())) return abandon(Step::Stage, ec);
    if (options.sync && ::fsync(fd.get()) != 0) return abandon(Step::Stage, last_error());
    // Closed here rather than by the holder: a failed close can mean lost bytes.
    if (::close(fd.release()) != 0) return abandon(Step::Stage, last_error());
    if (::renameat(dir.get(), tmp.c_str(), dir.get(), name.c_str()) != 0) return abandon(Step::Commit, last_error());
    if (options.sync) {
        // The folder descriptor above may only name the folder; syncing it
        // takes one opened for reading.
        const UniqueFd listing(::openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (listing) ::fsync(listing.get());
    }

    if (options.stale_sibling) {
        // A sibling is looked for in the folder the write went to.
        const bool sibling = options.stale_sibling->parent_path() == target.parent_path();
        const int at = sibling ? dir.get() : AT_FDCWD;
        const std::string stale =
            sibling ? options.stale_sibling->filename().string() : options.stale_sibling->string();
        struct stat st {};
        // Only a plain file or a link is removed: a folder of that name is not
        // ours to delete.
        if (::fstatat(at, stale.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode))
            ::unlinkat(at, stale.c_str(), 0);
    }
    return {};
}

}  // namespace vo::foundation::atomic_file
