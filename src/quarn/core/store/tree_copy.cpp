#include "quarn/core/store/tree_copy.hpp"

#include "foundation/io/os_error.hpp"
#include "foundation/io/unique_fd.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace quarn::core::tree_copy {
namespace fs = std::filesystem;
using vo::foundation::last_error;
using vo::foundation::UniqueFd;

namespace {

constexpr std::size_t kNoJob = std::numeric_limits<std::size_t>::max();

struct FileJob {
    fs::path from;
    fs::path to;
    std::size_t walked = 0;  // its place in walk order, which decides the error reported
};

// Folders are created here, in walk order, so no worker ever waits for one.
std::expected<void, StorageError> walk(const fs::path& from, const fs::path& to, std::vector<FileJob>& files) {
    vo::foundation::UniqueDir dir(::opendir(from.c_str()));
    if (!dir) return std::unexpected(StorageError::io_op("walk source directory at", from, last_error()));
    while (true) {
        errno = 0;
        const dirent* ent = ::readdir(dir.get());
        if (ent == nullptr) {
            if (errno != 0) return std::unexpected(StorageError::io_op("walk source directory at", from, last_error()));
            break;
        }
        const std::string_view name = ent->d_name;
        if (name == "." || name == "..") continue;
        fs::path src = from / name;
        fs::path dst = to / name;
        unsigned char type = ent->d_type;
        if (type == DT_UNKNOWN) {
            struct stat st {};
            if (::lstat(src.c_str(), &st) != 0)
                return std::unexpected(StorageError::io_op("walk source directory at", src, last_error()));
            type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
        }
        if (type == DT_DIR) {
            if (::mkdir(dst.c_str(), 0777) != 0 && errno != EEXIST)
                return std::unexpected(StorageError::io_op("create subdirectory", dst, last_error()));
            if (auto r = walk(src, dst, files); !r) return r;
            continue;
        }
        // A link is followed when the file is opened: to a file it copies
        // the file, to a folder it fails there.
        files.push_back({std::move(src), std::move(dst), files.size()});
    }
    return {};
}

bool copy_unsupported(int err) { return err == EXDEV || err == ENOSYS || err == EINVAL || err == EOPNOTSUPP; }

// Copies [offset, offset + length) to the same offset, in the kernel where the
// file systems allow it. Stops early at the source's end (it shrank meanwhile).
std::error_code copy_range(int in, int out, off_t offset, off_t length) {
    off_t in_at = offset;
    off_t out_at = offset;
    off_t left = length;
    while (left > 0) {
        const ssize_t n = ::copy_file_range(in, &in_at, out, &out_at, static_cast<std::size_t>(left), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && copy_unsupported(errno)) break;
        if (n < 0) return last_error();
        if (n == 0) return {};
        left -= n;
    }
    // Across file systems that refuse an in-kernel copy: through a buffer.
    std::vector<char> buffer;
    while (left > 0) {
        if (buffer.empty()) buffer.resize(std::size_t{256} << 10);
        const ssize_t got = ::pread(in, buffer.data(), std::min(buffer.size(), static_cast<std::size_t>(left)), in_at);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return last_error();
        if (got == 0) return {};
        for (ssize_t done = 0; done < got;) {
            const ssize_t put =
                ::pwrite(out, buffer.data() + done, static_cast<std::size_t>(got - done), out_at + done);
            if (put < 0 && errno == EINTR) continue;
            if (put < 0) return last_error();
            done += put;
        }
        in_at += got;
        out_at += got;
        left -= got;
    }
    return {};
}

// The permission bits the process's umask takes away from new files, read
// without changing it (setting it to read it back would race with every
// other thread that creates a file meanwhile). All bits when unknown, so
// every file then has its bits set after creation.
mode_t creation_mask() {
    const UniqueFd fd(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
    if (!fd) return 07777;
    char text[4096];
    const ssize_t n = ::read(fd.get(), text, sizeof text - 1);
    if (n <= 0) return 07777;
    text[n] = '\0';
    const char* line = std::strstr(text, "\nUmask:");
    if (line == nullptr) return 07777;
    return static_cast<mode_t>(std::strtoul(line + 7, nullptr, 8) & 07777);
}

class Copier {
public:
    Copier(const std::vector<FileJob>& files, mode_t umask) : files_(files), umask_(umask) {}

    void work() {
        while (true) {
            if (failed_.load(std::memory_order_relaxed)) return;
            const std::size_t i = next_job_.fetch_add(1, std::memory_order_relaxed);
            if (i >= files_.size()) return;
            copy_file(i);
        }
    }

    [[nodiscard]] std::expected<void, StorageError> result() const {
        if (error_job_ == kNoJob) return {};
        return std::unexpected(StorageError::io_op("copy file to", files_[error_job_].to, error_));
    }

private:
    void fail(std::size_t job, std::error_code ec) {
        const std::lock_guard lock(mutex_);
        if (error_job_ == kNoJob || files_[job].walked < files_[error_job_].walked) {
            error_job_ = job;
            error_ = ec;
        }
        failed_.store(true, std::memory_order_relaxed);
    }

    // Six system calls a file: two opens, fstat on the open source, one
    // in-kernel copy, two closes. The mode is given at creation, and set
    // again only when the umask took bits away from it.
    void copy_file(std::size_t job) {
        const FileJob& f = files_[job];
        // Non-blocking so a FIFO in the source cannot hang the install.
        UniqueFd in(::open(f.from.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        if (!in) return fail(job, last_error());
        struct stat st {};
        if (::fstat(in.get(), &st) != 0) return fail(job, last_error());
        if (S_ISDIR(st.st_mode)) return fail(job, std::make_error_code(std::errc::is_a_directory));
        if (!S_ISREG(st.st_mode)) return fail(job, std::make_error_code(std::errc::invalid_argument));
        const mode_t perms = st.st_mode & 07777;
        UniqueFd out(::open(f.to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, perms));
        // A file already there keeps its old mode when reopened: set it then.
        bool set_mode = (perms & umask_) != 0;
        if (!out && errno == EEXIST) {
            out = UniqueFd(::open(f.to.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
            set_mode = true;
        }
        if (!out) return fail(job, last_error());
        if (auto ec = copy_range(in.get(), out.get(), 0, st.st_size)) return fail(job, ec);
        if (set_mode && ::fchmod(out.get(), perms) != 0) return fail(job, last_error());
        // Closed here rather than by the holder so a failed close is reported.
        if (::close(out.release()) != 0 && errno != EINTR) return fail(job, last_error());
    }

    const std::vector<FileJob>& files_;
    const mode_t umask_;
    std::atomic<std::size_t> next_job_{0};
    std::atomic<bool> failed_{false};
    std::mutex mutex_;  // guards error_job_, error_
    std::size_t error_job_ = kNoJob;
    std::error_code error_;
};

// Creating a file takes its folder's lock, so workers that take files of one
// folder in turn queue on it: the files are dealt out one folder after
// another, the first file of each folder, then the second of each, and so on.
std::vector<FileJob> spread_over_folders(std::vector<FileJob> files) {
    std::vector<std::vector<FileJob>> folders;
    fs::path current;
    for (auto& f : files) {
        if (folders.empty() || f.to.parent_path() != current) {
            folders.emplace_back();
            current = f.to.parent_path();
        }
        folders.back().push_back(std::move(f));
    }
    const std::size_t total = files.size();
    std::vector<FileJob> out;
    out.reserve(total);
    for (std::size_t round = 0; out.size() < total; ++round)
        for (auto& folder : folders)
            if (round < folder.size()) out.push_back(std::move(folder[round]));
    return out;
}

}  // namespace

std::expected<void, StorageError> copy(const fs::path& from, const fs::path& to, const Options& options) {
    std::vector<FileJob> walked;
    if (auto r = walk(from, to, walked); !r) return r;
    const std::vector<FileJob> files = spread_over_folders(std::move(walked));

    std::size_t threads = options.threads;
    if (threads == 0) threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
    // A thread per file at most: a tiny tree is copied on the caller's thread.
    threads = std::min(threads, files.size());

    Copier copier(files, creation_mask());
    {
        std::vector<std::jthread> pool;
        for (std::size_t i = 1; i < threads; ++i) {
            try {
                pool.emplace_back([&copier] { copier.work(); });
            } catch (const std::system_error&) {
                break;  // out of threads: the ones started (and this one) do it all
            }
        }
        copier.work();
    }
    return copier.result();
}

}  // namespace quarn::core::tree_copy
