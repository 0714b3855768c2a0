// Unpacking a tar.gz: the gzip stream is inflated on a thread of its own
// ahead of the tar reader, which hands each file's bytes, still in the
// inflated blocks, to a pool of writing threads.

#include "foundation/io/file_id.hpp"
#include "foundation/io/os_error.hpp"
#include "foundation/io/remove_tree.hpp"
#include "foundation/io/unique_fd.hpp"
#include "foundation/log/log.hpp"
#include "foundation/text/utf8.hpp"
#include "quarn/core/archive/archive_extract.hpp"
#include "quarn/core/archive/extract_files.hpp"
#include "quarn/core/archive/gzip_blocks.hpp"
#include "quarn/core/archive/ordered_tasks.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quarn::core::archive {
namespace fs = std::filesystem;
namespace log = vo::foundation::log;
using vo::foundation::last_error;
using vo::foundation::UniqueFd;

namespace {

// Files larger than this are written as their bytes arrive, so that one file
// never holds many of the inflated blocks; smaller ones are handed over whole.
constexpr std::uint64_t kStreamAbove = 4ull << 20;

struct ArchiveCloser {
    void operator()(struct archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<struct archive, ArchiveCloser>;

std::string archive_message(struct archive* a) {
    const char* s = archive_error_string(a);
    return s ? s : "unknown archive error";
}

std::string_view entry_type_name(mode_t type) {
    switch (type) {
        case AE_IFLNK: return "Symlink";
        case AE_IFCHR: return "Char";
        case AE_IFBLK: return "Block";
        case AE_IFIFO: return "Fifo";
        case AE_IFSOCK: return "Socket";
        default: return "Other";
    }
}

// A run of one file's bytes, where it goes in the file, and what keeps the
// bytes alive until they are written.
struct Piece {
    std::shared_ptr<const void> keep;
    const char* data = nullptr;
    std::size_t size = 0;
    std::uint64_t offset = 0;
};

// What the tar reader reads: the inflated stream, block by block.
class TarSource {
public:
    explicit TarSource(UniqueFd file) : blocks_(std::move(file)) {}

    static la_ssize_t read(struct archive* a, void* self, const void** buffer) {
        auto* source = static_cast<TarSource*>(self);
        // The reader has copied what it still needs of the block it had.
        source->current_.reset();
        auto next = source->blocks_.next();
        if (!next) {
            archive_set_error(a, -1, "%s", next.error().c_str());  // -1: no OS error of its own
            return -1;
        }
        if (!*next) return 0;
        source->current_ = std::move(*next);
        *buffer = source->current_->data();
        return static_cast<la_ssize_t>(source->current_->size);
    }

    // Bytes the reader handed out: kept by reference when they lie in the
    // block being read (file data does), else copied (the reader's own copy
    // of what crossed two blocks).
    [[nodiscard]] Piece piece(const void* bytes, std::size_t size, std::uint64_t offset) const {
        const auto* begin = static_cast<const char*>(bytes);
        const std::less_equal<const char*> before_or_at;
        if (current_ && before_or_at(current_->data(), begin) &&
            before_or_at(begin + size, current_->data() + current_->size))
            return {current_, begin, size, offset};
        auto copy = std::make_shared<const std::string>(begin, size);
        return {copy, copy->data(), size, offset};
    }

    // Reads the stream to its end once the reader has stopped at the end of
    // the archive, so a damaged member's CRC-32 or length after the last
    // entry still fails the extraction.
    [[nodiscard]] std::expected<void, std::string> read_to_end() {
        current_.reset();
        while (true) {
            auto next = blocks_.next();
            if (!next) return std::unexpected(next.error());
            if (!*next) return {};
        }
    }

private:
    GzipBlocks blocks_;
    GzipBlocks::Ref current_;
};

// The bytes of one large file on their way from the walk to its writer.
class FileFeed {
public:
    void push(Piece piece) {
        {
            const std::lock_guard lock(mutex_);
            if (abandoned_) return;
            pieces_.push_back(std::move(piece));
        }
        arrived_.notify_one();
    }

    // No more bytes: the file is whole, or the walk failed (`aborted`) and
    // reports that failure itself.
    void close(bool aborted) {
        {
            const std::lock_guard lock(mutex_);
            closed_ = true;
            aborted_ = aborted;
        }
        arrived_.notify_one();
    }

    // The next piece; none once closed and drained, or aborted.
    std::optional<Piece> pop() {
        std::unique_lock lock(mutex_);
        arrived_.wait(lock, [this] { return !pieces_.empty() || closed_; });
        if (aborted_ || pieces_.empty()) return std::nullopt;
        Piece piece = std::move(pieces_.front());
        pieces_.pop_front();
        return piece;
    }

    [[nodiscard]] bool aborted() {
        const std::lock_guard lock(mutex_);
        return aborted_;
    }

    // The writer stopped (it failed, or never ran): what comes is dropped,
    // so its blocks go back at once.
    void abandon() {
        const std::lock_guard lock(mutex_);
        abandoned_ = true;
        pieces_.clear();
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<Piece> pieces_;
    bool closed_ = false;
    bool aborted_ = false;
    bool abandoned_ = false;
};

// Abandons its feed when the writing task that holds it is done with, run
// or not.
struct FeedReader {
    std::shared_ptr<FileFeed> feed;
    explicit FeedReader(std::shared_ptr<FileFeed> f) : feed(std::move(f)) {}
    FeedReader(const FeedReader&) = delete;
    FeedReader& operator=(const FeedReader&) = delete;
    ~FeedReader() { feed->abandon(); }
};

// Where a file goes: its name in an open folder of the staged tree, the
// place that is (for messages), and its final bits.
struct TarTarget {
    DirTree::Dir dir;
    std::string name;
    fs::path path;
    std::optional<std::uint32_t> mode;
    mode_t umask = 0;
};

// A file whose bytes are all in hand.
struct TarFile {
    TarTarget target;
    std::vector<Piece> pieces;
    std::uint64_t size = 0;
};

std::expected<void, FetchError> write_tar_file(const TarFile& file) {
    auto out = OutFile::create_in(*file.target.dir, file.target.name, file.target.path);
    if (!out) return std::unexpected(out.error());
    std::uint64_t end = 0;
    for (const auto& p : file.pieces) {
        if (auto ok = out->write_at(p.data, p.size, p.offset); !ok) return ok;
        end = std::max(end, p.offset + p.size);
    }
    // A sparse file ends in a hole that no piece covers.
    if (end < file.size)
        if (auto ok = out->truncate(file.size); !ok) return ok;
    return out->finish(file.target.mode, file.target.umask);
}

std::expected<void, FetchError> write_fed(const TarTarget& target, FileFeed& feed, std::uint64_t size) {
    auto out = OutFile::create_in(*target.dir, target.name, target.path);
    if (!out) return std::unexpected(out.error());
    std::uint64_t end = 0;
    while (auto p = feed.pop()) {
        if (auto ok = out->write_at(p->data, p->size, p->offset); !ok) return ok;
        end = std::max(end, p->offset + p->size);
    }
    if (feed.aborted()) return {};
    if (end < size)
        if (auto ok = out->truncate(size); !ok) return ok;
    return out->finish(target.mode, target.umask);
}

// Extracts every entry into the staging folder `root` (open as `root_fd`),
// one folder at a time from its descriptor: a folder swapped for a link
// meanwhile is never followed. The names as stored, in archive order.
std::expected<std::vector<std::string>, FetchError> unpack_tar(int archive_fd, const fs::path& root, UniqueFd root_fd,
                                                               const ExtractLimits& limits) {
    // A descriptor of the inflating thread's own for the same open file.
    UniqueFd fd(::fcntl(archive_fd, F_DUPFD_CLOEXEC, 0));
    if (!fd) return std::unexpected(FetchError::io_error(last_error()));
    // Declared before the reader, which reads from it, and before the tasks,
    // which are done (and let go of its blocks) first.
    TarSource source(std::move(fd));
    ArchivePtr a(archive_read_new());
    archive_read_support_format_tar(a.get());
    archive_read_support_format_gnutar(a.get());
    if (archive_read_open(a.get(), &source, nullptr, &TarSource::read, nullptr) != ARCHIVE_OK)
        return std::unexpected(FetchError::extraction(archive_message(a.get())));

    std::vector<std::string> names;
    std::uint64_t total = 0;
    std::uint64_t name_bytes = 0;
    const auto room = available_bytes_in(root_fd.get());
    const mode_t umask = extraction_umask();
    DirTree dirs = DirTree::adopt(std::move(root_fd));
    WrittenPaths written;
    // At least one thread: a large file's writer runs while the walk feeds it.
    OrderedTasks tasks(std::max(1u, OrderedTasks::threads_for(std::numeric_limits<std::size_t>::max())));
    std::shared_ptr<FileFeed> feeding;
    // A batch is numbered by its first file and holds only files before the
    // walk's, so the first failure in entry order is still the one returned.
    std::vector<TarFile> batch;
    std::size_t batch_number = 0;
    std::uint64_t batch_bytes = 0;
    auto hand_over = [&] {
        if (batch.empty()) return;
        tasks.post(batch_number, [files = std::move(batch)]() -> std::expected<void, FetchError> {
            for (const auto& f : files)
                if (auto ok = write_tar_file(f); !ok) return ok;
            return {};
        });
        batch.clear();
        batch_bytes = 0;
    };
    // Failures of the walk itself are numbered like the entry they stop at,
    // so the first failure in entry order is the one returned.
    auto fail = [&](FetchError e,
                    std::optional<std::size_t> at = {}) -> std::expected<std::vector<std::string>, FetchError> {
        if (feeding) feeding->close(true);
        hand_over();
        tasks.post(at.value_or(names.size()), [e = std::move(e)] { return std::unexpected(e); });
        auto first = tasks.finish();
        return std::unexpected(first.error());
    };
    while (true) {
        if (tasks.failed_before(names.size() + 1)) break;
        struct archive_entry* entry = nullptr;
        const int rc = archive_read_next_header(a.get(), &entry);
        if (rc == ARCHIVE_EOF) break;
        // Numbered as the entry the walk could not read.
        if (rc < ARCHIVE_WARN) return fail(FetchError::extraction(archive_message(a.get())), names.size() + 1);
        const char* raw = archive_entry_pathname(entry);
        if (raw == nullptr) return fail(FetchError::extraction("entry has no readable path"), names.size() + 1);
        // Written as stored: Linux names are bytes, and two names made
        // readable the same way would collide. Text is only for messages.
        const std::string name = raw;
        // Every name is held until the end, and each may be long: together
        // they are bounded like the bytes.
        if (name.size() > limits.max_name_bytes - name_bytes)
            return fail(limit_exceeded_names(limits.max_name_bytes), names.size() + 1);
        name_bytes += name.size();
        const std::string shown = vo::foundation::utf8::from_lossy(name);
        names.push_back(name);
        const std::size_t number = names.size();
        if (names.size() > limits.max_entries) return fail(limit_exceeded_entries(names.size(), limits.max_entries));

        // A leading root is dropped before the name is checked, as the layout
        // rule strips it from archives whose names all start with "/"; the
        // layout's other prefixes are taken off once the tree is staged.
        std::string rel;
        for (auto part : split_components(name)) {
            if (part == ".") continue;
            if (!rel.empty()) rel += '/';
            rel += part;
        }
        if (auto ok = validate_path_safety_sync(rel); !ok) return fail(ok.error());

        // Links are never created, whatever they point at.
        if (archive_entry_hardlink(entry) != nullptr) {
            log::debug(kExtractLogTarget, "Skipping non-regular tar entry: {} ({})", shown, "Link");
            continue;
        }
        const mode_t type = archive_entry_filetype(entry);
        if (type == AE_IFDIR) {
            if (auto ok = dirs.ensure(rel); !ok) return fail(ok.error());
            continue;
        }
        if (type != AE_IFREG) {
            log::debug(kExtractLogTarget, "Skipping non-regular tar entry: {} ({})", shown, entry_type_name(type));
            continue;
        }
        if (rel.empty()) continue;

        const auto size = static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0));
        if (size > limits.max_total_bytes - total) return fail(limit_exceeded_bytes(limits.max_total_bytes));
        total += size;
        // The stream declares no total up front: each entry is held to the
        // room there was before the first byte, before its data is written.
        if (room && total > *room) return fail(no_room(total, *room));
        if (auto ok = written.claim(rel); !ok) return fail(ok.error());

        const auto slash = rel.rfind('/');
        auto dir =
            dirs.ensure(slash == std::string::npos ? std::string_view() : std::string_view(rel).substr(0, slash));
        if (!dir) return fail(dir.error());
        TarTarget target{std::move(*dir), rel.substr(slash + 1), root / rel, std::nullopt, umask};
        if (archive_entry_mode(entry) != 0) target.mode = static_cast<std::uint32_t>(archive_entry_perm(entry));

        std::vector<Piece> pieces;
        if (size > kStreamAbove) {
            hand_over();
            feeding = std::make_shared<FileFeed>();
            tasks.post(number, [reader = std::make_shared<FeedReader>(feeding), target, size] {
                return write_fed(target, *reader->feed, size);
            });
        }
        while (true) {
            const void* block = nullptr;
            size_t len = 0;
            la_int64_t offset = 0;
            const int r = archive_read_data_block(a.get(), &block, &len, &offset);
            if (r == ARCHIVE_EOF) break;
            if (r < ARCHIVE_WARN) return fail(FetchError::io_text(archive_message(a.get())));
            const auto at = static_cast<std::uint64_t>(offset);
            if (at + len > size) return fail(FetchError::io_text("entry data is larger than its declared size"));
            Piece piece = source.piece(block, len, at);
            if (feeding) {
                feeding->push(std::move(piece));
            } else {
                pieces.push_back(std::move(piece));
            }
        }
        if (feeding) {
            feeding->close(false);
            feeding.reset();
            continue;
        }
        if (batch.empty()) batch_number = number;
        batch.push_back({std::move(target), std::move(pieces), size});
        batch_bytes += size;
        if (batch.size() >= kWriteBatchFiles || batch_bytes >= kWriteBatchBytes) hand_over();
    }
    hand_over();
    if (tasks.failed_before(names.size() + 1)) return std::unexpected(tasks.finish().error());
    if (auto rest = source.read_to_end(); !rest) return fail(FetchError::extraction(rest.error()), names.size() + 1);
    if (auto done = tasks.finish(); !done) return std::unexpected(done.error());
    return names;
}

using vo::foundation::FileId;

// The folder above `fd` when it is still `want`: a folder moved elsewhere
// meanwhile has another "..", and the walk stops there.
std::expected<UniqueFd, FetchError> climb(int fd, FileId want) {
    auto up = vo::foundation::open_parent_if(fd, want);
    if (!up) return std::unexpected(FetchError::io_error(up.error()));
    return std::move(*up);
}

// Moves every entry of the folder `from` into the folder `to`, merging
// folders that both hold and replacing anything else; by descriptors, so a
// link in either is moved or removed itself, never followed. Merged folders
// are walked to any depth without recursion, holding one pair of them open
// at a time and climbing back through "..".
std::expected<void, FetchError> move_children(int from_top, int to_top) {
    struct Level {
        std::vector<std::string> names;
        std::size_t next = 0;
        FileId from, to;
    };
    UniqueFd from(::fcntl(from_top, F_DUPFD_CLOEXEC, 0));
    UniqueFd to(from ? ::fcntl(to_top, F_DUPFD_CLOEXEC, 0) : -1);
    if (!from || !to) return std::unexpected(FetchError::io_error(last_error()));
    std::vector<Level> levels;
    auto enter = [&]() -> std::expected<void, FetchError> {
        auto names = vo::foundation::list_names(from.get());
        if (!names) return std::unexpected(FetchError::io_error(names.error()));
        const auto from_id = vo::foundation::file_id(from.get());
        const auto to_id = vo::foundation::file_id(to.get());
        if (!from_id || !to_id) return std::unexpected(FetchError::io_error(last_error()));
        levels.push_back(Level{std::move(*names), 0, *from_id, *to_id});
        return {};
    };
    if (auto ok = enter(); !ok) return ok;
    while (!levels.empty()) {
        Level& level = levels.back();
        if (level.next == level.names.size()) {
            levels.pop_back();
            if (levels.empty()) break;
            auto up_from = climb(from.get(), levels.back().from);
            if (!up_from) return std::unexpected(up_from.error());
            auto up_to = climb(to.get(), levels.back().to);
            if (!up_to) return std::unexpected(up_to.error());
            from = std::move(*up_from);
            to = std::move(*up_to);
            continue;
        }
        const std::string& name = level.names[level.next++];
        // Looked at first: renaming a folder costs the kernel a walk up the
        // tree, which a merge a thousand levels deep must not pay per level.
        struct stat there {};
        if (::fstatat(to.get(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) return std::unexpected(FetchError::io_error(last_error()));
            if (::renameat(from.get(), name.c_str(), to.get(), name.c_str()) == 0) continue;
            if (errno != EEXIST && errno != ENOTEMPTY && errno != EISDIR && errno != ENOTDIR)
                return std::unexpected(FetchError::io_error(last_error()));
        }
        UniqueFd src(::openat(from.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        UniqueFd dst(src ? ::openat(to.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1);
        if (src && dst) {
            from = std::move(src);
            to = std::move(dst);
            if (auto ok = enter(); !ok) return ok;
            continue;
        }
        if (auto ec = vo::foundation::remove_tree_at(to.get(), name)) return std::unexpected(FetchError::io_error(ec));
        if (::renameat(from.get(), name.c_str(), to.get(), name.c_str()) != 0)
            return std::unexpected(FetchError::io_error(last_error()));
    }
    return {};
}

// Removes a staging tree on every way out.
struct StagingGuard {
    const StagingDir& staging;
    ~StagingGuard() { discard_staging(staging); }
};

// Unpacks the archive into a staging sibling of `dest` and moves the package
// it holds into `dest_fd`.
std::expected<void, FetchError> unpack_beside(int archive_fd, const fs::path& dest, int dest_fd,
                                              const ExtractLimits& limits) {
    // The tree is staged beside the destination, in a folder no one could
    // have prepared, and is only ever reached through its descriptor.
    auto made = make_staging_dir(dest.parent_path(), fmt::format(".{}.unpack-", dest.filename().string()));
    if (!made) return std::unexpected(FetchError::io_error(made.error()));
    const StagingGuard guard{*made};
    UniqueFd staged(::fcntl(made->fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!staged) return std::unexpected(FetchError::io_error(last_error()));
    UniqueFd unpack_fd(::fcntl(made->fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!unpack_fd) return std::unexpected(FetchError::io_error(last_error()));
    auto names = unpack_tar(archive_fd, made->path, std::move(unpack_fd), limits);
    if (!names) return std::unexpected(names.error());

    const ExtractPlan plan = resolve_archive_layout(*names);
    if (plan.skip_name) (void)::unlinkat(staged.get(), plan.skip_name->c_str(), 0);
    UniqueFd root;
    if (plan.strip_prefix && *plan.strip_prefix != "/") {
        UniqueFd sub(::fcntl(staged.get(), F_DUPFD_CLOEXEC, 0));
        for (auto part : split_components(*plan.strip_prefix)) {
            if (!sub || part == ".") continue;
            sub.reset(::openat(sub.get(), std::string(part).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        }
        root = std::move(sub);
    }
    if (!root) root = std::move(staged);

    return move_children(root.get(), dest_fd);
}

}  // namespace

std::expected<void, FetchError> extract_tar_gz_at(int archive_fd, int dest_fd, const fs::path& dest,
                                                  const ExtractLimits& limits) {
    return unpack_beside(archive_fd, dest, dest_fd, limits);
}

}  // namespace quarn::core::archive
