#include "quarn/core/store/tree_hash.hpp"

#include "foundation/io/os_error.hpp"
#include "foundation/io/unique_fd.hpp"
#include "foundation/text/utf8.hpp"
#include "quarn/core/archive/sha256.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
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
// is the component-wise order of the whole paths. Each directory is opened
// from the root by its path, listed and closed before the next one: no
// recursion and no descriptor held per level, whatever the depth.
class Collector {
public:
    Collector(const fs::path& root, int root_fd) : root_(root), root_fd_(root_fd) {}

    std::expected<std::vector<std::string>, IoOp> run() {
        // The directories entered and not yet done, each with its sorted
        // entries and the next one to look at.
        struct Level {
            std::string prefix;
            std::vector<Entry> entries;
            std::size_t next = 0;
        };
        std::vector<Level> levels(1);
        if (auto listed = list(root_fd_, "", levels.back().entries); !listed)
            return std::unexpected(std::move(listed.error()));
        while (!levels.empty()) {
            Level& level = levels.back();
            if (level.next == level.entries.size()) {
                levels.pop_back();
                continue;
            }
            const Entry& e = level.entries[level.next++];
            std::string rel = level.prefix.empty() ? e.name : level.prefix + "/" + e.name;
            if (!e.directory) {
                files_.push_back(std::move(rel));
                continue;
            }
            UniqueFd sub(::openat(root_fd_, rel.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!sub.valid()) return std::unexpected(IoOp::wrap(kWalkOp, root_ / rel, last_error()));
            std::vector<Entry> entries;
            if (auto listed = list(sub.get(), rel, entries); !listed) return std::unexpected(std::move(listed.error()));
            levels.push_back(Level{std::move(rel), std::move(entries), 0});
        }
        return std::move(files_);
    }

private:
    // Regular files (not named ".quarn-checksum") and directories, by their own
    // type, in byte order of their names: links and special files are left
    // out. Consumes nothing of `dir_fd`.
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
                std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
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

// Files up to this size are read whole by the read-ahead threads; larger
// ones are streamed by the hashing thread from the descriptor they opened.
constexpr std::size_t kWholeFileLimit = 256 * 1024;
// How far the read-ahead may run in front of the hashing: files, not bytes,
// so at most kAhead * kWholeFileLimit bytes are held.
constexpr std::size_t kAhead = 64;
constexpr unsigned kReaders = 4;

// One file as a read-ahead thread left it for the hashing thread.
struct ReadAhead {
    std::size_t index = SIZE_MAX;  // which file this slot holds; SIZE_MAX: none yet
    std::vector<char> bytes;       // the whole file, when it was small
    UniqueFd large;                // a large file, opened and not yet read
    std::optional<IoOp> error;
};

// Reads the tree's files on a few threads, in front of the thread that hashes
// them in order: a tree of many small files waits on the disk once per file,
// and several reads in flight hide most of those waits.
class ReadAheadPool {
public:
    ReadAheadPool(int root_fd, const fs::path& root, const std::vector<std::string>& files)
        : root_fd_(root_fd), root_(root), files_(files), slots_(kAhead) {
        for (unsigned i = 0; i < kReaders; ++i) threads_.emplace_back([this] { read_files(); });
    }

    ~ReadAheadPool() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        moved_.notify_all();
        for (auto& t : threads_) t.join();
    }
    ReadAheadPool(const ReadAheadPool&) = delete;
    ReadAheadPool& operator=(const ReadAheadPool&) = delete;

    // File `index`, once read; the slot is free again on the next call.
    ReadAhead& take(std::size_t index) {
        std::unique_lock lock(mutex_);
        consumed_ = index;
        moved_.notify_all();
        ReadAhead& slot = slots_[index % kAhead];
        ready_.wait(lock, [&] { return slot.index == index; });
        return slot;
    }

private:
    void read_files() {
        while (true) {
            const std::size_t i = next_.fetch_add(1);
            if (i >= files_.size()) return;
            {
                std::unique_lock lock(mutex_);
                moved_.wait(lock, [&] { return stopping_ || i < consumed_ + kAhead; });
                if (stopping_) return;
            }
            ReadAhead got;
            got.index = i;
            read_one(files_[i], got);
            {
                std::lock_guard lock(mutex_);
                ReadAhead& slot = slots_[i % kAhead];
                slot = std::move(got);
            }
            ready_.notify_all();
        }
    }

    void read_one(const std::string& rel, ReadAhead& out) {
        UniqueFd fd(::openat(root_fd_, rel.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd.valid()) {
            out.error = IoOp::wrap("open file for checksum", root_ / rel, last_error());
            return;
        }
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0 || static_cast<std::size_t>(st.st_size) > kWholeFileLimit) {
            out.large = std::move(fd);
            return;
        }
        // One byte more than its size, so a file that grew is seen to.
        out.bytes.resize(static_cast<std::size_t>(st.st_size) + 1);
        std::size_t have = 0;
        while (true) {
            if (have == out.bytes.size()) out.bytes.resize(2 * have);
            const auto n = ::read(fd.get(), out.bytes.data() + have, out.bytes.size() - have);
            if (n < 0) {
                if (errno == EINTR) continue;
                out.error = IoOp::wrap("read file for checksum", root_ / rel, last_error());
                return;
            }
            if (n == 0) break;
            have += static_cast<std::size_t>(n);
        }
        out.bytes.resize(have);
    }

    int root_fd_;
    const fs::path& root_;
    const std::vector<std::string>& files_;
    std::vector<ReadAhead> slots_;
    std::atomic<std::size_t> next_{0};
    std::mutex mutex_;
    std::condition_variable ready_;  // a slot was filled
    std::condition_variable moved_;  // the hashing moved on, or is stopping
    std::size_t consumed_ = 0;       // files before this one are hashed
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// Streams the rest of an open file into the hash.
std::expected<void, IoOp> feed_open(Sha256& hash, int fd, const fs::path& shown, char* buffer) {
    while (true) {
        const auto n = ::read(fd, buffer, kBufferSize);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(IoOp::wrap("read file for checksum", shown, last_error()));
        }
        if (n == 0) return {};
        hash.update(buffer, static_cast<std::size_t>(n));
    }
}

// Feeds the whole file; `at` and `rel` open it, `shown` names it in errors.
std::expected<void, IoOp> feed_file(Sha256& hash, int at, const char* rel, const fs::path& shown, char* buffer) {
    UniqueFd fd(::openat(at, rel, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return std::unexpected(IoOp::wrap("open file for checksum", shown, last_error()));
    return feed_open(hash, fd.get(), shown, buffer);
}

void feed_name(Sha256& hash, const std::string& rel) {
    if (vo::foundation::utf8::is_valid(rel)) {
        hash.update(rel);
    } else {
        hash.update(vo::foundation::utf8::from_lossy(rel));
    }
}

}  // namespace

std::expected<std::string, IoOp> hash_tree(const fs::path& root) {
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0) return std::unexpected(IoOp::wrap(kWalkOp, root, last_error()));

    Sha256 hash;
    if (S_ISREG(st.st_mode)) {
        const auto buffer = std::make_unique_for_overwrite<char[]>(kBufferSize);
        // Its path relative to itself is empty: only the content is fed.
        if (auto r = feed_file(hash, AT_FDCWD, root.c_str(), root, buffer.get()); !r) {
            return std::unexpected(std::move(r.error()));
        }
        return hash.finish_hex();
    }
    if (!S_ISDIR(st.st_mode)) return hash.finish_hex();

    UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root_fd.valid()) return std::unexpected(IoOp::wrap(kWalkOp, root, last_error()));
    return hash_tree_at(root_fd.get(), root);
}

std::expected<std::string, IoOp> hash_tree_at(int dir_fd, const fs::path& root) {
    Sha256 hash;
    const auto buffer = std::make_unique_for_overwrite<char[]>(kBufferSize);
    auto files = Collector(root, dir_fd).run();
    if (!files) return std::unexpected(std::move(files.error()));

    // A few files are read in turn; a whole tree is read ahead on a few threads.
    if (files->size() < 2 * kReaders) {
        for (const auto& rel : *files) {
            feed_name(hash, rel);
            if (auto r = feed_file(hash, dir_fd, rel.c_str(), root / rel, buffer.get()); !r) {
                return std::unexpected(std::move(r.error()));
            }
        }
        return hash.finish_hex();
    }
    ReadAheadPool ahead(dir_fd, root, *files);
    for (std::size_t i = 0; i < files->size(); ++i) {
        ReadAhead& got = ahead.take(i);
        if (got.error) return std::unexpected(std::move(*got.error));
        feed_name(hash, (*files)[i]);
        if (got.large.valid()) {
            if (auto r = feed_open(hash, got.large.get(), root / (*files)[i], buffer.get()); !r)
                return std::unexpected(std::move(r.error()));
            got.large = UniqueFd();
        } else {
            hash.update(got.bytes.data(), got.bytes.size());
        }
    }
    return hash.finish_hex();
}

}  // namespace quarn::core::tree_hash
