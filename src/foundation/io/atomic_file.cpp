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

// Opens a fresh temporary sibling. O_EXCL|O_NOFOLLOW: a file or link that
// someone planted under the name is never followed or reused.
int open_fresh(const fs::path& target, mode_t mode, fs::path& tmp) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        tmp = unique_tmp_sibling(target);
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

// The permission bits, and the owner to hand on, of what stands at `target`.
struct Kept {
    mode_t mode;
    std::optional<std::pair<uid_t, gid_t>> owner;  // only as root, only of a file at the name itself
};

std::optional<Kept> existing_to_keep(const fs::path& target) {
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0) return std::nullopt;
    const bool linked = S_ISLNK(st.st_mode);
    // A link is replaced by the file, but what a reader saw through it was
    // the file it leads to, with that file's bits.
    if (linked && ::stat(target.c_str(), &st) != 0) return std::nullopt;
    if (!S_ISREG(st.st_mode)) return std::nullopt;
    Kept kept{st.st_mode & 0777, std::nullopt};
    if (!linked && ::geteuid() == 0) kept.owner.emplace(st.st_uid, st.st_gid);
    return kept;
}

}  // namespace

std::string WriteError::message() const {
    const char* verb = step == Step::CreateParents ? "create parent folders of"
                       : step == Step::Stage       ? "write"
                                                   : "replace";
    return fmt::format("failed to {} {}: {}", verb, path.string(), code.message());
}

fs::path unique_tmp_sibling(const fs::path& target) {
    return target.parent_path() / fmt::format("{}.{:016x}.tmp", target.filename().string(), random_suffix());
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
    auto fail = [&](Step step, std::error_code code) { return std::unexpected(WriteError{step, target, code}); };
    if (options.parents == Parents::Create && target.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(target.parent_path(), ec);
        if (ec) return fail(Step::CreateParents, ec);
    }

    const auto kept = options.existing == ExistingTarget::KeepItsMode && !options.exact_mode ? existing_to_keep(target)
                                                                                             : std::nullopt;
    fs::path tmp;
    // Created with no more than the old file's bits (the umask can only
    // narrow them), so no one who could not read the old file can open the new
    // one before its owner and bits are set.
    UniqueFd fd(open_fresh(target, kept ? kept->mode : options.mode, tmp));
    if (!fd) return fail(Step::Stage, last_error());

    auto abandon = [&](Step step, std::error_code code) {
        ::unlink(tmp.c_str());
        return fail(step, code);
    };
    // The umask may have narrowed the mode; set the exact one before any byte
    // of a secret lands in the file.
    if (options.exact_mode && ::fchmod(fd.get(), options.mode) != 0) return abandon(Step::Stage, last_error());
    if (kept) {
        if (kept->owner && ::fchown(fd.get(), kept->owner->first, kept->owner->second) != 0)
            return abandon(Step::Stage, last_error());
        if (::fchmod(fd.get(), kept->mode) != 0) return abandon(Step::Stage, last_error());
    }
    if (!write_all(fd.get(), bytes)) return abandon(Step::Stage, last_error());
    // Closed here rather than by the holder: a failed close can mean lost bytes.
    if (::close(fd.release()) != 0) return abandon(Step::Stage, last_error());
    if (::rename(tmp.c_str(), target.c_str()) != 0) return abandon(Step::Commit, last_error());

    if (options.stale_sibling) {
        struct stat st {};
        // Only a plain file or a link is removed: a folder of that name is not
        // ours to delete.
        if (::lstat(options.stale_sibling->c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
            ::unlink(options.stale_sibling->c_str());
    }
    return {};
}

}  // namespace vo::foundation::atomic_file
