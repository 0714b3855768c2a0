#include "quarn/core/store/tree_copy.hpp"

#include "foundation/io/file_id.hpp"
#include "foundation/io/file_read.hpp"
#include "foundation/io/file_write.hpp"
#include "foundation/io/os_error.hpp"
#include "foundation/io/process_umask.hpp"
#include "foundation/io/unique_fd.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quarn::core::tree_copy {
namespace fs = std::filesystem;
using vo::foundation::FileId;
using vo::foundation::last_error;
using vo::foundation::UniqueFd;

namespace {

constexpr std::size_t kNoFailure = std::numeric_limits<std::size_t>::max();

// Folders listed but not yet fully copied, each holding two descriptors: the
// walk waits (or copies) when this many are open.
constexpr std::size_t kMaxOpenFolders = 64;

// Files a worker takes from one folder before the next worker is given the
// next folder: workers creating files in one folder queue on its lock.
constexpr std::size_t kBatch = 4;

// Whether the calling thread read from a disk (rather than the page cache)
// since this was made: the kernel counts the blocks each thread reads.
class DiskReads {
public:
    DiskReads() : before_(blocks_read()) {}
    [[nodiscard]] bool happened() const { return blocks_read() > before_; }

private:
    static long blocks_read() {
        struct rusage usage {};
        return ::getrusage(RUSAGE_THREAD, &usage) == 0 ? usage.ru_inblock : 0;
    }
    long before_;
};

class Copier;

// One source folder and its copy, each opened once so that every file in
// them is opened by its name alone: a full path costs the kernel a lookup
// (and a copy from user memory) for every component, every time.
struct Folder {
    Copier* copier = nullptr;
    UniqueFd src;
    UniqueFd dst;
    fs::path dst_path;  // for messages only
    std::vector<std::string> names;
    std::size_t first = 0;   // the walk's number for names[0]; the rest follow in order
    std::size_t handed = 0;  // names given to workers so far (guarded by the copier's mutex)
    ~Folder();
};

// A run of files of one folder for one worker; holding it keeps the
// folder's descriptors open.
struct Batch {
    std::shared_ptr<Folder> folder;
    std::size_t begin = 0;
    std::size_t end = 0;
};

// Walks the source on the caller's thread while workers copy the files of
// the folders already listed. Of the failures met, the one earliest in walk
// order is reported, and no file is started once one has failed.
class Copier {
public:
    // `threads` copy while the source is in the page cache; up to
    // `disk_threads` once a thread has waited for the disk, where more reads
    // in flight, not more cores, make the copy faster.
    Copier(std::size_t threads, std::size_t disk_threads, mode_t umask)
        : threads_(threads), disk_threads_(std::max(threads, disk_threads)), umask_(umask) {}

    std::expected<void, StorageError> run(int from_fd, const fs::path& from, int to_fd, const fs::path& to) {
        walk(from_fd, from, to_fd, to);
        {
            const std::lock_guard lock(mutex_);
            walk_done_ = true;
        }
        work_ready_.notify_all();
        work(Thread::Walk);
        for (auto& t : workers_) t.join();
        workers_.clear();
        // What a failure left unhanded, closed outside the lock it takes.
        std::deque<std::shared_ptr<Folder>> left;
        {
            const std::lock_guard lock(mutex_);
            left.swap(ring_);
        }
        left.clear();
        if (failed_at_ == kNoFailure) return {};
        return std::unexpected(std::move(*error_));
    }

    void folder_closed() {
        {
            const std::lock_guard lock(mutex_);
            --open_folders_;
        }
        room_.notify_all();
    }

private:
    // Depth first from the two open roots. Each folder of the source and of
    // the copy is opened from its parent's descriptor, never through a link,
    // and left through a checked "..": the walk holds one pair open (the
    // folders handed to workers hold their own), whatever the depth.
    void walk(int from_fd, const fs::path& from, int to_fd, const fs::path& to) {
        struct Level {
            std::string rel;                   // from the roots; "" for them
            std::vector<std::string> folders;  // its folders not yet walked
            std::size_t next = 0;
            FileId src_id, dst_id;
        };
        UniqueFd src(::fcntl(from_fd, F_DUPFD_CLOEXEC, 0));
        if (!src) return fail(walked_, StorageError::io_op("walk source directory at", from, last_error()));
        UniqueFd dst(::fcntl(to_fd, F_DUPFD_CLOEXEC, 0));
        if (!dst) return fail(walked_, StorageError::io_op("create subdirectory", to, last_error()));
        std::vector<Level> levels;
        std::string rel;
        while (!failed_.load(std::memory_order_relaxed)) {
            // `src` and `dst` are the folders at `rel`: list them.
            const fs::path src_path = rel.empty() ? from : from / rel;
            const fs::path dst_path = rel.empty() ? to : to / rel;
            const auto src_id = vo::foundation::file_id(src.get());
            if (!src_id) return fail(walked_, StorageError::io_op("walk source directory at", src_path, last_error()));
            const auto dst_id = vo::foundation::file_id(dst.get());
            if (!dst_id) return fail(walked_, StorageError::io_op("create subdirectory", dst_path, last_error()));
            make_room();
            auto folder = std::make_shared<Folder>();
            std::vector<std::string> folders;
            const DiskReads reads;
            if (auto error = list(src_path, dst_path, src.get(), dst.get(), folder->names, folders)) {
                fail(walked_ + folder->names.size(), std::move(*error));
                return;
            }
            if (reads.happened()) waited_for_disk_.store(true, std::memory_order_relaxed);
            if (!folder->names.empty()) {
                UniqueFd src_dup(::fcntl(src.get(), F_DUPFD_CLOEXEC, 0));
                UniqueFd dst_dup(src_dup ? ::fcntl(dst.get(), F_DUPFD_CLOEXEC, 0) : -1);
                if (!src_dup || !dst_dup)
                    return fail(walked_, StorageError::io_op("walk source directory at", src_path, last_error()));
                folder->copier = this;
                folder->src = std::move(src_dup);
                folder->dst = std::move(dst_dup);
                folder->dst_path = dst_path;
                folder->first = walked_;
                walked_ += folder->names.size();
                add(std::move(folder));
                add_worker_if_due();
            }
            levels.push_back(Level{rel, std::move(folders), 0, *src_id, *dst_id});

            // The next folder to list: the next one below the deepest level
            // that has one, climbing back to it.
            while (!levels.empty() && levels.back().next == levels.back().folders.size()) {
                levels.pop_back();
                if (levels.empty()) return;
                auto up_src = vo::foundation::open_parent_if(src.get(), levels.back().src_id);
                const fs::path above = levels.back().rel.empty() ? from : from / levels.back().rel;
                if (!up_src)
                    return fail(walked_, StorageError::io_op("walk source directory at", above, up_src.error()));
                auto up_dst = vo::foundation::open_parent_if(dst.get(), levels.back().dst_id);
                if (!up_dst)
                    return fail(walked_, StorageError::io_op("create subdirectory",
                                                             levels.back().rel.empty() ? to : to / levels.back().rel,
                                                             up_dst.error()));
                src = std::move(*up_src);
                dst = std::move(*up_dst);
            }
            if (levels.empty()) return;
            Level& level = levels.back();
            const std::string& name = level.folders[level.next++];
            rel = level.rel.empty() ? name : level.rel + "/" + name;
            // A tree whose paths no program can name fails where one grows
            // too long, as a copy by paths would.
            if ((from / rel).native().size() >= PATH_MAX)
                return fail(walked_, StorageError::io_op("walk source directory at", from / rel,
                                                         std::make_error_code(std::errc::filename_too_long)));
            UniqueFd sub_src(::openat(src.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!sub_src)
                return fail(walked_, StorageError::io_op("walk source directory at", from / rel, last_error()));
            UniqueFd sub_dst(::openat(dst.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!sub_dst) return fail(walked_, StorageError::io_op("create subdirectory", to / rel, last_error()));
            src = std::move(sub_src);
            dst = std::move(sub_dst);
        }
    }

    // Lists one folder: its files into `names`; its folders are created in
    // the copy and their names put in `folders`.
    static std::optional<StorageError> list(const fs::path& src_path, const fs::path& dst_path, int src, int dst,
                                            std::vector<std::string>& names, std::vector<std::string>& folders) {
        // A listing of its own (readdir moves the offset); close-on-exec like every descriptor here.
        UniqueFd listing(::fcntl(src, F_DUPFD_CLOEXEC, 0));
        vo::foundation::UniqueDir dir(listing ? ::fdopendir(listing.get()) : nullptr);
        if (!dir) return StorageError::io_op("walk source directory at", src_path, last_error());
        (void)listing.release();
        while (true) {
            errno = 0;
            const dirent* ent = ::readdir(dir.get());
            if (ent == nullptr) {
                if (errno == 0) return std::nullopt;
                return StorageError::io_op("walk source directory at", src_path, last_error());
            }
            const std::string_view name = ent->d_name;
            if (name == "." || name == "..") continue;
            unsigned char type = ent->d_type;
            if (type == DT_UNKNOWN) {
                struct stat st {};
                if (::fstatat(src, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                    return StorageError::io_op("walk source directory at", src_path / name, last_error());
                type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
            }
            if (type == DT_DIR) {
                if (::mkdirat(dst, ent->d_name, 0777) != 0 && errno != EEXIST)
                    return StorageError::io_op("create subdirectory", dst_path / name, last_error());
                folders.emplace_back(name);
                continue;
            }
            // A link is followed when the file is opened: to a file it copies
            // the file, to a folder it fails there.
            names.emplace_back(name);
        }
    }

    void add(std::shared_ptr<Folder> folder) {
        {
            const std::lock_guard lock(mutex_);
            ++open_folders_;
            queued_files_ += folder->names.size();
            ring_.push_back(std::move(folder));
        }
        work_ready_.notify_one();
    }

    // Starts one more worker when the files waiting pay for its start and the
    // limit allows it. On the walk's thread only, which owns `workers_`.
    void add_worker_if_due() {
        const std::size_t limit = waited_for_disk_.load(std::memory_order_relaxed) ? disk_threads_ : threads_;
        if (workers_.size() + 1 >= limit) return;
        {
            const std::lock_guard lock(mutex_);
            if (queued_files_ <= 8 * (workers_.size() + 1)) return;
        }
        try {
            workers_.emplace_back([this] { work(Thread::Worker); });
        } catch (const std::system_error&) {
            // Out of threads: the ones started, and the walk's own, do it all.
            threads_ = disk_threads_ = workers_.size() + 1;
        }
    }

    // Keeps the open descriptors bounded: with too many folders open, the
    // walk copies files itself until enough are done.
    void make_room() {
        while (true) {
            std::unique_lock lock(mutex_);
            if (open_folders_ < kMaxOpenFolders || failed_.load(std::memory_order_relaxed)) return;
            std::optional<Batch> batch = take_locked();
            if (!batch) {
                room_.wait(lock);
                continue;
            }
            lock.unlock();
            copy(*batch);
            add_worker_if_due();
        }
    }

    enum class Thread { Walk, Worker };

    void work(Thread thread) {
        while (true) {
            std::optional<Batch> batch;
            {
                std::unique_lock lock(mutex_);
                work_ready_.wait(
                    lock, [this] { return !ring_.empty() || walk_done_ || failed_.load(std::memory_order_relaxed); });
                batch = take_locked();
                if (!batch && walk_done_) return;
                if (!batch && failed_.load(std::memory_order_relaxed)) return;
            }
            if (batch) copy(*batch);
            if (thread == Thread::Walk) add_worker_if_due();
        }
    }

    // The next few files of the folder at the front, which then goes to the
    // back: successive workers are handed different folders.
    std::optional<Batch> take_locked() {
        if (ring_.empty() || failed_.load(std::memory_order_relaxed)) return std::nullopt;
        Batch batch{ring_.front(), ring_.front()->handed, 0};
        Folder& f = *batch.folder;
        batch.end = std::min(f.names.size(), f.handed + kBatch);
        f.handed = batch.end;
        queued_files_ -= batch.end - batch.begin;
        // The batch holds the folder, so dropping the ring's share here never
        // closes it under the lock.
        if (f.handed == f.names.size()) {
            ring_.pop_front();
        } else {
            ring_.push_back(std::move(ring_.front()));
            ring_.pop_front();
        }
        return batch;
    }

    void copy(const Batch& batch) {
        const DiskReads reads;
        for (std::size_t i = batch.begin; i < batch.end; ++i) {
            if (failed_.load(std::memory_order_relaxed)) return;
            if (auto ec = copy_file(*batch.folder, batch.folder->names[i]))
                fail(batch.folder->first + i,
                     StorageError::io_op("copy file to", batch.folder->dst_path / batch.folder->names[i], ec));
        }
        if (reads.happened()) waited_for_disk_.store(true, std::memory_order_relaxed);
    }

    // A few system calls a file: the source's open (no wait on a pipe or a
    // device, a regular file only, judged on the open descriptor), fstat for
    // its mode, the copy's open, one in-kernel copy, two closes. The mode is
    // given at creation, and set again only when the umask took bits away
    // from it.
    std::error_code copy_file(const Folder& folder, const std::string& name) const {
        // A link is followed: to a file it copies the file. Copied in pieces,
        // never held, so no size bound.
        const auto in =
            vo::foundation::open_regular_file(name, SIZE_MAX, vo::foundation::Links::Follow, folder.src.get());
        if (!in) return in.error();
        struct stat st {};
        if (::fstat(in->fd.get(), &st) != 0) return last_error();
        const mode_t perms = st.st_mode & 07777;
        UniqueFd out(::openat(folder.dst.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, perms));
        // A file already there keeps its old mode when reopened: set it then.
        bool set_mode = (perms & umask_) != 0;
        if (!out && errno == EEXIST) {
            auto again =
                vo::foundation::open_for_writing(name, vo::foundation::Existing::Truncate, perms, folder.dst.get());
            if (!again) return again.error();
            out = std::move(*again);
            set_mode = true;
        }
        if (!out) return last_error();
        if (auto ec = vo::foundation::copy_range(in->fd.get(), out.get(), 0, st.st_size)) return ec;
        if (set_mode && ::fchmod(out.get(), perms) != 0) return last_error();
        // Closed here rather than by the holder so a failed close is reported.
        if (::close(out.release()) != 0 && errno != EINTR) return last_error();
        return {};
    }

    void fail(std::size_t walked, StorageError error) {
        {
            const std::lock_guard lock(mutex_);
            if (walked < failed_at_) {
                failed_at_ = walked;
                error_ = std::move(error);
            }
            failed_.store(true, std::memory_order_relaxed);
        }
        work_ready_.notify_all();
        room_.notify_all();
    }

    std::size_t threads_;
    std::size_t disk_threads_;
    const mode_t umask_;
    std::atomic<bool> waited_for_disk_{false};
    std::size_t walked_ = 0;  // files listed so far (the walk's thread only)
    std::vector<std::thread> workers_;

    std::mutex mutex_;  // guards everything below but `failed_`
    std::condition_variable work_ready_;
    std::condition_variable room_;
    std::deque<std::shared_ptr<Folder>> ring_;  // folders with files not yet handed out
    std::size_t queued_files_ = 0;
    std::size_t open_folders_ = 0;
    bool walk_done_ = false;
    std::atomic<bool> failed_{false};
    std::size_t failed_at_ = kNoFailure;
    std::optional<StorageError> error_;
};

Folder::~Folder() {
    if (copier != nullptr) copier->folder_closed();
}

}  // namespace

std::expected<void, StorageError> copy_into(const fs::path& from, int to_fd, const fs::path& to,
                                            const Options& options) {
    // The root may be a link to a folder; below it no link is followed.
    const UniqueFd from_fd(::open(from.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!from_fd) return std::unexpected(StorageError::io_op("walk source directory at", from, last_error()));
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t threads = options.threads != 0 ? options.threads : std::min<std::size_t>(cores, 8);
    const std::size_t disk_threads = options.threads != 0 ? options.threads : std::min<std::size_t>(4 * cores, 32);
    // All bits when the umask cannot be read, so every file then has its bits
    // set after creation.
    Copier copier(threads, disk_threads, vo::foundation::process_umask().value_or(07777));
    return copier.run(from_fd.get(), from, to_fd, to);
}

}  // namespace quarn::core::tree_copy
