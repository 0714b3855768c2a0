#include "quarn/core/store/tree_hash.hpp"

#include "foundation/io/file_id.hpp"
#include "foundation/io/file_read.hpp"
#include "foundation/io/os_error.hpp"
#include "foundation/io/unique_fd.hpp"
#include "foundation/text/utf8.hpp"
#include "quarn/core/archive/sha256.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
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
using vo::foundation::FileId;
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

// A folder of the tree as the listing met it: the reading goes back to it the
// same way, from its parent's descriptor, and only while it is still the
// folder that was listed.
struct Folder {
    std::size_t parent;  // kNone for the root
    std::string name;    // its name in the parent
    FileId id;
    std::size_t depth;
};
constexpr std::size_t kNone = SIZE_MAX;

// A regular file to hash: its path from the root and the folder it is in.
struct File {
    std::string rel;
    std::size_t folder;
};

struct Listing {
    std::vector<Folder> folders;  // the root first
    std::vector<File> files;      // in hashing order
};

// Whether a path from the root is longer than any the system takes.
bool too_long(const std::string& rel) { return rel.size() >= PATH_MAX; }
std::error_code name_too_long() { return std::make_error_code(std::errc::filename_too_long); }

std::string joined(const std::string& prefix, std::string_view name) {
    return prefix.empty() ? std::string(name) : prefix + "/" + std::string(name);
}

// Collects the regular files under the folder open as `root_fd`, depth first
// with each folder's names in byte order: that is the component-wise order
// of the whole paths. Every folder is opened from its parent's descriptor,
// never through a link, and left through a checked "..": no recursion and
// one folder of the walk open at a time, whatever the depth.
class Collector {
public:
    Collector(const fs::path& root, int root_fd) : root_(root), root_fd_(root_fd) {}

    std::expected<Listing, IoOp> run() {
        // The folders entered and not yet done, each with its sorted entries
        // and the next one to look at.
        struct Level {
            std::size_t folder;
            std::string prefix;
            std::vector<Entry> entries;
            std::size_t next = 0;
        };
        UniqueFd here(::fcntl(root_fd_, F_DUPFD_CLOEXEC, 0));
        const auto root_id = here ? vo::foundation::file_id(here.get()) : std::nullopt;
        if (!root_id) return std::unexpected(IoOp::wrap(kWalkOp, root_, last_error()));
        out_.folders.push_back(Folder{kNone, {}, *root_id, 0});
        std::vector<Level> levels(1);
        if (auto listed = list(here.get(), "", levels.back().entries); !listed)
            return std::unexpected(std::move(listed.error()));
        while (!levels.empty()) {
            Level& level = levels.back();
            if (level.next == level.entries.size()) {
                levels.pop_back();
                if (levels.empty()) break;
                const Level& above = levels.back();
                auto up = vo::foundation::open_parent_if(here.get(), out_.folders[above.folder].id);
                if (!up) return std::unexpected(IoOp::wrap(kWalkOp, shown(above.prefix), up.error()));
                here = std::move(*up);
                continue;
            }
            const Entry& e = level.entries[level.next++];
            std::string rel = joined(level.prefix, e.name);
            if (!e.directory) {
                out_.files.push_back(File{std::move(rel), level.folder});
                continue;
            }
            // A tree whose paths no program can name is no package: it fails
            // where a path from the root grows too long, as it always has.
            if (too_long(rel)) return std::unexpected(IoOp::wrap(kWalkOp, root_ / rel, name_too_long()));
            UniqueFd sub(::openat(here.get(), e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            const auto id = sub ? vo::foundation::file_id(sub.get()) : std::nullopt;
            if (!id) return std::unexpected(IoOp::wrap(kWalkOp, root_ / rel, last_error()));
            const std::size_t parent = level.folder;
            out_.folders.push_back(Folder{parent, e.name, *id, out_.folders[parent].depth + 1});
            std::vector<Entry> entries;
            if (auto listed = list(sub.get(), rel, entries); !listed) return std::unexpected(std::move(listed.error()));
            // `level` is not used past this point: the push may move it.
            levels.push_back(Level{out_.folders.size() - 1, std::move(rel), std::move(entries), 0});
            here = std::move(sub);
        }
        return std::move(out_);
    }

private:
    fs::path shown(const std::string& prefix) const { return prefix.empty() ? root_ : root_ / prefix; }

    // Regular files (not named ".quarn-checksum") and directories, by their own
    // type, in byte order of their names: links and special files are left
    // out. Consumes nothing of `dir_fd`.
    std::expected<void, IoOp> list(int dir_fd, const std::string& prefix, std::vector<Entry>& out) {
        UniqueFd dup(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
        if (!dup.valid()) return std::unexpected(IoOp::wrap(kWalkOp, shown(prefix), last_error()));
        const UniqueDir guard(::fdopendir(dup.get()));
        if (!guard) return std::unexpected(IoOp::wrap(kWalkOp, shown(prefix), last_error()));
        (void)dup.release();  // closed with the stream
        DIR* dir = guard.get();
        ::rewinddir(dir);
        while (true) {
            errno = 0;
            const dirent* d = ::readdir(dir);
            if (d == nullptr) {
                if (errno != 0) return std::unexpected(IoOp::wrap(kWalkOp, shown(prefix), last_error()));
                std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
                return {};
            }
            const std::string_view name = d->d_name;
            if (name == "." || name == "..") continue;
            unsigned char type = d->d_type;
            if (type == DT_UNKNOWN) {
                struct stat st {};
                if (::fstatat(dir_fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                    return std::unexpected(IoOp::wrap(kWalkOp, root_ / joined(prefix, name), last_error()));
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
    Listing out_;
};

using SharedFd = std::shared_ptr<const UniqueFd>;

// Goes back through the listed folders in the files' order, one move at a
// time: up through a checked "..", down from the parent's descriptor without
// following a link, each folder only while it is still the one listed. Over
// the whole tree that is each folder entered once and left once. Not
// thread-safe: one caller at a time, files in order.
class FolderCursor {
public:
    FolderCursor(int root_fd, const fs::path& root, const Listing& listing)
        : root_(root),
          listing_(listing),
          at_(0),
          fd_(std::make_shared<const UniqueFd>(::fcntl(root_fd, F_DUPFD_CLOEXEC, 0))) {}

    // The open folder holding file `index`; every later file's call fails
    // once one has.
    std::expected<SharedFd, IoOp> folder_of(std::size_t index) {
        if (failed_) return std::unexpected(*failed_);
        if (!fd_->valid()) return fail(IoOp::wrap(kWalkOp, root_, last_error()));
        const auto& folders = listing_.folders;
        const std::size_t want = listing_.files[index].folder;
        // The way from here to there: up to the folder both lie in, then down.
        std::size_t up_to = want;
        std::vector<std::size_t> down;
        while (folders[up_to].depth > folders[at_].depth) {
            down.push_back(up_to);
            up_to = folders[up_to].parent;
        }
        std::size_t from = at_;
        while (folders[from].depth > folders[up_to].depth) from = folders[from].parent;
        while (from != up_to) {
            from = folders[from].parent;
            down.push_back(up_to);
            up_to = folders[up_to].parent;
        }
        while (at_ != up_to) {
            const std::size_t parent = folders[at_].parent;
            auto up = vo::foundation::open_parent_if(fd_->get(), folders[parent].id);
            if (!up) return fail(IoOp::wrap(kWalkOp, path_of(parent), up.error()));
            move_to(parent, std::move(*up));
        }
        for (auto it = down.rbegin(); it != down.rend(); ++it) {
            UniqueFd sub(
                ::openat(fd_->get(), folders[*it].name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!sub) return fail(IoOp::wrap(kWalkOp, path_of(*it), last_error()));
            const auto id = vo::foundation::file_id(sub.get());
            if (!id) return fail(IoOp::wrap(kWalkOp, path_of(*it), last_error()));
            // Another folder moved in under the listed one's name.
            if (*id != folders[*it].id)
                return fail(
                    IoOp::wrap(kWalkOp, path_of(*it), std::make_error_code(std::errc::device_or_resource_busy)));
            move_to(*it, std::move(sub));
        }
        return fd_;
    }

private:
    void move_to(std::size_t folder, UniqueFd fd) {
        at_ = folder;
        fd_ = std::make_shared<const UniqueFd>(std::move(fd));
    }

    std::unexpected<IoOp> fail(IoOp error) {
        failed_ = error;
        return std::unexpected(std::move(error));
    }

    fs::path path_of(std::size_t folder) const {
        std::vector<const std::string*> names;
        for (std::size_t f = folder; listing_.folders[f].parent != kNone; f = listing_.folders[f].parent)
            names.push_back(&listing_.folders[f].name);
        fs::path out = root_;
        for (auto it = names.rbegin(); it != names.rend(); ++it) out /= **it;
        return out;
    }

    const fs::path& root_;
    const Listing& listing_;
    std::size_t at_;
    SharedFd fd_;  // shared with readers still reading from it
    std::optional<IoOp> failed_;
};

// Opens a listed file in its folder: never through a link, never waiting on
// a pipe or a device, and only a regular file, whatever stands at its name
// now. Files are streamed into the hash, never held whole: no size bound.
std::expected<vo::foundation::RegularFile, IoOp> open_listed(const SharedFd& folder, const File& file,
                                                             const fs::path& root) {
    if (too_long(file.rel))
        return std::unexpected(IoOp::wrap("open file for checksum", root / file.rel, name_too_long()));
    const auto slash = file.rel.rfind('/');
    const char* name = file.rel.c_str() + (slash == std::string::npos ? 0 : slash + 1);
    auto opened = vo::foundation::open_regular_file(name, SIZE_MAX, vo::foundation::Links::Refuse, folder->get());
    if (!opened) return std::unexpected(IoOp::wrap("open file for checksum", root / file.rel, opened.error()));
    return std::move(*opened);
}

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
    std::vector<char> bytes;       // the file's first bytes: the whole file, when it was small
    UniqueFd large;                // the rest of a large file (or of one that grew), not yet read
    std::optional<IoOp> error;
};

// Reads the tree's files on a few threads, in front of the thread that hashes
// them in order: a tree of many small files waits on the disk once per file,
// and several reads in flight hide most of those waits.
class ReadAheadPool {
public:
    ReadAheadPool(FolderCursor& cursor, const fs::path& root, const std::vector<File>& files)
        : cursor_(cursor), root_(root), files_(files), slots_(kAhead) {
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
            std::size_t i = 0;
            std::expected<SharedFd, IoOp> folder = std::unexpected(IoOp{});
            {
                // The next file and its folder together: the cursor moves
                // through the folders in the files' order.
                std::lock_guard lock(cursor_mutex_);
                i = next_++;
                if (i >= files_.size()) return;
                folder = cursor_.folder_of(i);
            }
            {
                std::unique_lock lock(mutex_);
                moved_.wait(lock, [&] { return stopping_ || i < consumed_ + kAhead; });
                if (stopping_) return;
            }
            ReadAhead got;
            got.index = i;
            if (folder) {
                read_one(*folder, files_[i], got);
            } else {
                got.error = std::move(folder.error());
            }
            {
                std::lock_guard lock(mutex_);
                ReadAhead& slot = slots_[i % kAhead];
                slot = std::move(got);
            }
            ready_.notify_all();
        }
    }

    void read_one(const SharedFd& folder, const File& file, ReadAhead& out) {
        auto opened = open_listed(folder, file, root_);
        if (!opened) {
            out.error = std::move(opened.error());
            return;
        }
        if (opened->size > kWholeFileLimit) {
            out.large = std::move(opened->fd);
            return;
        }
        // One byte more than its size, so a file that grew is seen to: the
        // rest of it is streamed, never held.
        out.bytes.resize(opened->size + 1);
        std::size_t have = 0;
        while (have < out.bytes.size()) {
            const auto n = ::read(opened->fd.get(), out.bytes.data() + have, out.bytes.size() - have);
            if (n < 0) {
                if (errno == EINTR) continue;
                out.error = IoOp::wrap("read file for checksum", root_ / file.rel, last_error());
                return;
            }
            if (n == 0) break;
            have += static_cast<std::size_t>(n);
        }
        if (have == out.bytes.size()) out.large = std::move(opened->fd);
        out.bytes.resize(have);
    }

    FolderCursor& cursor_;
    const fs::path& root_;
    const std::vector<File>& files_;
    std::vector<ReadAhead> slots_;
    std::mutex cursor_mutex_;  // guards `cursor_` and `next_`
    std::size_t next_ = 0;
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
        // Never waiting on whatever was put at its name since; streamed, so
        // no size bound.
        const auto opened = vo::foundation::open_regular_file(root, SIZE_MAX);
        if (!opened) return std::unexpected(IoOp::wrap("open file for checksum", root, opened.error()));
        const auto buffer = std::make_unique_for_overwrite<char[]>(kBufferSize);
        // Its path relative to itself is empty: only the content is fed.
        if (auto r = feed_open(hash, opened->fd.get(), root, buffer.get()); !r)
            return std::unexpected(std::move(r.error()));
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
    auto listing = Collector(root, dir_fd).run();
    if (!listing) return std::unexpected(std::move(listing.error()));
    const auto& files = listing->files;
    FolderCursor cursor(dir_fd, root, *listing);

    // A few files are read in turn; a whole tree is read ahead on a few threads.
    if (files.size() < 2 * kReaders) {
        for (std::size_t i = 0; i < files.size(); ++i) {
            auto folder = cursor.folder_of(i);
            if (!folder) return std::unexpected(std::move(folder.error()));
            auto opened = open_listed(*folder, files[i], root);
            if (!opened) return std::unexpected(std::move(opened.error()));
            feed_name(hash, files[i].rel);
            if (auto r = feed_open(hash, opened->fd.get(), root / files[i].rel, buffer.get()); !r)
                return std::unexpected(std::move(r.error()));
        }
        return hash.finish_hex();
    }
    ReadAheadPool ahead(cursor, root, files);
    for (std::size_t i = 0; i < files.size(); ++i) {
        ReadAhead& got = ahead.take(i);
        if (got.error) return std::unexpected(std::move(*got.error));
        feed_name(hash, files[i].rel);
        hash.update(got.bytes.data(), got.bytes.size());
        if (got.large.valid()) {
            if (auto r = feed_open(hash, got.large.get(), root / files[i].rel, buffer.get()); !r)
                return std::unexpected(std::move(r.error()));
            got.large = UniqueFd();
        }
    }
    return hash.finish_hex();
}

}  // namespace quarn::core::tree_hash
