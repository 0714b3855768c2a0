#include "quarn/core/store/tree_hash.hpp"

#include "foundation/io/os_error.hpp"
#include "foundation/io/unique_fd.hpp"
#include "foundation/text/utf8.hpp"
#include "quarn/core/archive/sha256.hpp"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quarn::core::tree_hash {

namespace fs = std::filesystem;
using package::IoOp;
using vo::foundation::last_error;
using vo::foundation::UniqueDir;
using vo::foundation::UniqueFd;

namespace {

constexpr std::string_view kWalkOp = "walk directory for checksum";
constexpr std::string_view kExcluded = ".quarn-checksum";
// Large reads keep the digest, not the system calls, the cost of big files.
constexpr std::size_t kBufferSize = 256 * 1024;

struct Entry {
    std::string name;
    bool directory;
};

// Collects the regular files under the directory open as `root_fd`, as paths
// relative to it, depth first with each directory's names in byte order: that
// is the component-wise order of the whole paths. Every directory is listed
// and closed before its subdirectories are opened, so only one descriptor per
// level is ever needed.
class Collector {
public:
    Collector(const fs::path& root, int root_fd) : root_(root), root_fd_(root_fd) {}

    std::expected<std::vector<std::string>, IoOp> run() {
        if (auto r = walk(root_fd_, ""); !r) return std::unexpected(std::move(r.error()));
        return std::move(files_);
    }

private:
    std::expected<void, IoOp> walk(int dir_fd, const std::string& prefix) {
        std::vector<Entry> entries;
        if (auto listed = list(dir_fd, prefix, entries); !listed) return listed;
        std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
        for (const auto& e : entries) {
            std::string rel = prefix.empty() ? e.name : prefix + "/" + e.name;
            if (!e.directory) {
                files_.push_back(std::move(rel));
                continue;
            }
            UniqueFd sub(::openat(root_fd_, rel.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!sub.valid()) return std::unexpected(IoOp::wrap(kWalkOp, root_ / rel, last_error()));
            if (auto r = walk(sub.get(), rel); !r) return r;
        }
        return {};
    }

    // Regular files (not named ".quarn-checksum") and directories, by their own
    // type: links and special files are left out. Consumes nothing of `dir_fd`.
    std::expected<void, IoOp> list(int dir_fd, const std::string& prefix, std::vector<Entry>& out) {
        const auto here = [&] { return prefix.empty() ? root_ : root_ / prefix; };
        UniqueFd dup(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
        if (!dup.valid()) return std::unexpected(IoOp::wrap(kWalkOp, here(), last_error()));
        const UniqueDir guard(::fdopendir(dup.get()));
        if (!guard) return std::unexpected(IoOp::wrap(kWalkOp, here(), last_error()));
        (void)dup.release();  // closed with the stream
        DIR* dir = guard.get();
        ::rewinddir(dir);
        while (true) {
            errno = 0;
            const dirent* d = ::readdir(dir);
            if (d == nullptr) {
                if (errno != 0) return std::unexpected(IoOp::wrap(kWalkOp, here(), last_error()));
                return {};
            }
            const std::string_view name = d->d_name;
            if (name == "." || name == "..") continue;
            unsigned char type = d->d_type;
            if (type == DT_UNKNOWN) {
                struct stat st {};
                if (::fstatat(dir_fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                    const auto rel = prefix.empty() ? std::string(name) : prefix + "/" + std::string(name);
                    return std::unexpected(IoOp::wrap(kWalkOp, root_ / rel, last_error()));
                }
                type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_UNKNOWN;
            }
            if (type == DT_DIR) {
                out.push_back(Entry{std::string(name), true});
            } else if (type == DT_REG && name != kExcluded) {
                out.push_back(Entry{std::string(name), false});
            }
        }
    }

    const fs::path& root_;
    int root_fd_;
    std::vector<std::string> files_;
};

// Feeds the whole file; `at` and `rel` open it, `shown` names it in errors.
std::expected<void, IoOp> feed_file(Sha256& hash, int at, const char* rel, const fs::path& shown, char* buffer) {
    UniqueFd fd(::openat(at, rel, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return std::unexpected(IoOp::wrap("open file for checksum", shown, last_error()));
    while (true) {
        const auto n = ::read(fd.get(), buffer, kBufferSize);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(IoOp::wrap("read file for checksum", shown, last_error()));
        }
        if (n == 0) return {};
        hash.update(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace

std::expected<std::string, IoOp> hash_tree(const fs::path& root) {
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0) return std::unexpected(IoOp::wrap(kWalkOp, root, last_error()));

    Sha256 hash;
    const auto buffer = std::make_unique_for_overwrite<char[]>(kBufferSize);

    if (S_ISREG(st.st_mode)) {
        // Its path relative to itself is empty: only the content is fed.
        if (auto r = feed_file(hash, AT_FDCWD, root.c_str(), root, buffer.get()); !r) {
            return std::unexpected(std::move(r.error()));
        }
        return hash.finish_hex();
    }
    if (!S_ISDIR(st.st_mode)) return hash.finish_hex();

    UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root_fd.valid()) return std::unexpected(IoOp::wrap(kWalkOp, root, last_error()));
    auto files = Collector(root, root_fd.get()).run();
    if (!files) return std::unexpected(std::move(files.error()));

    for (const auto& rel : *files) {
        if (vo::foundation::utf8::is_valid(rel)) {
            hash.update(rel);
        } else {
            hash.update(vo::foundation::utf8::from_lossy(rel));
        }
        if (auto r = feed_file(hash, root_fd.get(), rel.c_str(), root / rel, buffer.get()); !r) {
            return std::unexpected(std::move(r.error()));
        }
    }
    return hash.finish_hex();
}

}  // namespace quarn::core::tree_hash
