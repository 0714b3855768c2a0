#include "quarn/core/archive/archive_extract.hpp"

#include "foundation/io/os_error.hpp"
#include "foundation/io/unique_fd.hpp"
#include "foundation/log/log.hpp"
#include "foundation/text/utf8.hpp"
#include "quarn/config/debug_path.hpp"
#include "quarn/core/archive/ordered_tasks.hpp"
#include "quarn/core/archive/zip_reader.hpp"
#include "quarn/core/store/exec_mode.hpp"
#include "quarn/package/path_util.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <libdeflate.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_set>
#include <utility>

namespace quarn::core::archive {
namespace fs = std::filesystem;
namespace log = vo::foundation::log;
using vo::foundation::last_error;
using vo::foundation::UniqueFd;

namespace {

constexpr std::string_view kTarget = "quarn_core::archive_fetcher::extract";
constexpr std::size_t kChunk = 64 * 1024;

// exec_mode::looks_executable on the first bytes already in hand, so a file
// being written is not opened again: "#!", ELF, or one of the Mach-O magics.
bool looks_executable_head(const unsigned char* head, std::size_t n) {
    if (n < 4) return n >= 2 && head[0] == '#' && head[1] == '!';
    if (head[0] == '#' && head[1] == '!') return true;
    static constexpr unsigned char kMagics[][4] = {
        {0x7F, 'E', 'L', 'F'},    {0xFE, 0xED, 0xFA, 0xCE}, {0xFE, 0xED, 0xFA, 0xCF}, {0xCE, 0xFA, 0xED, 0xFE},
        {0xCF, 0xFA, 0xED, 0xFE}, {0xCA, 0xFE, 0xBA, 0xBE}, {0xBE, 0xBA, 0xFE, 0xCA},
    };
    for (const auto& m : kMagics)
        if (std::memcmp(head, m, 4) == 0) return true;
    return false;
}

// The mode a file ends with, or none to keep the one it was created with.
// A declared mode never makes a setuid or setgid file, and never locks the
// owner out: a file the user cannot read back fails every later use of the
// package, and one the user cannot write cannot be replaced in place.
std::optional<mode_t> final_mode(const fs::path& file, std::optional<std::uint32_t> declared, bool executable) {
    const std::uint32_t m = declared ? ((*declared & 01777u) | 0600u) : 0644u;
    if ((m & 0111u) == 0 && (m & 0444u) != 0 && executable) {
        const std::uint32_t promoted = m | ((m >> 2) & 0111u);
        log::debug(kTarget, "Restoring executable bit on {} (archive declared {:04o})", config::debug_path(file), m);
        return static_cast<mode_t>(promoted);
    }
    if (declared) return static_cast<mode_t>(m);
    return std::nullopt;
}

// Creates directories below the destination once each.
class DirMaker {
public:
    std::expected<void, FetchError> ensure(const fs::path& dir) {
        if (made_.contains(dir.native())) return {};
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) return std::unexpected(FetchError::io_error(ec));
        for (fs::path p = dir; !p.empty() && made_.insert(p.native()).second; p = p.parent_path()) {
            if (p == p.parent_path()) break;
        }
        return {};
    }

private:
    std::unordered_set<std::string> made_;
};

// A file being written: created (truncating) without following a final
// link, its first bytes kept for the executable test.
class OutFile {
public:
    static std::expected<OutFile, FetchError> create(const fs::path& path) {
        UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!fd) return std::unexpected(FetchError::io_error(last_error()));
        return OutFile(std::move(fd), path);
    }

    std::expected<void, FetchError> write_at(const char* data, std::size_t n, std::optional<std::uint64_t> offset) {
        if (head_n_ < 4 && (!offset || *offset == 0)) {
            std::size_t take = std::min<std::size_t>(4 - head_n_, n);
            std::memcpy(head_ + head_n_, data, take);
            head_n_ += take;
        }
        std::uint64_t at = offset.value_or(0);
        while (n > 0) {
            ssize_t w = offset ? ::pwrite(fd_.get(), data, n, static_cast<off_t>(at)) : ::write(fd_.get(), data, n);
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) return std::unexpected(FetchError::io_error(last_error()));
            data += w;
            n -= static_cast<std::size_t>(w);
            at += static_cast<std::uint64_t>(w);
        }
        return {};
    }

    std::expected<void, FetchError> truncate(std::uint64_t size) {
        if (::ftruncate(fd_.get(), static_cast<off_t>(size)) != 0)
            return std::unexpected(FetchError::io_error(last_error()));
        return {};
    }

    // Sets the final permission bits through the open descriptor and closes.
    std::expected<void, FetchError> finish(std::optional<std::uint32_t> declared) {
        auto mode = final_mode(path_, declared, looks_executable_head(head_, head_n_));
        if (mode && ::fchmod(fd_.get(), *mode) != 0) return std::unexpected(FetchError::io_error(last_error()));
        // Closed here rather than by the holder so a failed close is reported.
        if (::close(fd_.release()) != 0 && errno != EINTR) return std::unexpected(FetchError::io_error(last_error()));
        return {};
    }

private:
    OutFile(UniqueFd fd, fs::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
    UniqueFd fd_;
    fs::path path_;
    unsigned char head_[4] = {};
    std::size_t head_n_ = 0;
};

std::vector<std::string_view> split_components(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start) out.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// `path` without the components of `prefix`, when it starts with all of them.
std::optional<std::string> strip_components(std::string_view path, std::string_view prefix) {
    if (prefix == "/") {
        if (path.empty() || path.front() != '/') return std::nullopt;
        std::size_t i = path.find_first_not_of('/');
        return std::string(i == std::string_view::npos ? std::string_view{} : path.substr(i));
    }
    auto pc = split_components(path);
    auto xc = split_components(prefix);
    // Leading "." components are part of the path as stored ("./pkg/a").
    if (xc.size() > pc.size()) return std::nullopt;
    for (std::size_t i = 0; i < xc.size(); ++i)
        if (pc[i] != xc[i]) return std::nullopt;
    std::string out;
    for (std::size_t i = xc.size(); i < pc.size(); ++i) {
        if (pc[i] == ".") continue;
        if (!out.empty()) out += '/';
        out += pc[i];
    }
    return out;
}

bool is_drive(std::string_view part) {
    return part.size() == 2 && part[1] == ':' &&
           ((part[0] >= 'A' && part[0] <= 'Z') || (part[0] >= 'a' && part[0] <= 'z'));
}

// The length of a share ("//server/share") at the front of a zip name whose
// separators are already "/"; 0 for none.
std::size_t share_length(std::string_view name) {
    if (name.size() <= 2 || !name.starts_with("//") || name[2] == '/') return 0;
    const std::size_t server_end = name.find('/', 2);
    if (server_end == std::string_view::npos) return name.size();
    const std::size_t share_end = name.find('/', server_end + 1);
    return share_end == std::string_view::npos ? name.size() : share_end;
}

// The safe relative form of a zip entry name, or none when the name cannot
// be made safe. Zip names come from any system: backslashes separate too, and
// a drive ("C:") or share is a root, dropped while nothing is kept ("/etc/x"
// lands at "etc/x") and making the name invalid after a kept folder
// ("q/C:/b"). A colon inside a longer component is an ordinary character.
std::optional<std::string> enclosed_name(std::string_view name) {
    if (name.find('\0') != std::string_view::npos) return std::nullopt;
    std::string normalized(name);
    for (auto& c : normalized)
        if (c == '\\') c = '/';
    std::string_view rest(normalized);
    rest.remove_prefix(share_length(rest));
    std::vector<std::string_view> kept;
    for (auto part : split_components(rest)) {
        if (part == ".") continue;
        if (is_drive(part)) {
            if (!kept.empty()) return std::nullopt;
            continue;
        }
        if (part == "..") {
            if (kept.empty()) return std::nullopt;
            kept.pop_back();
            continue;
        }
        kept.push_back(part);
    }
    std::string out;
    for (auto part : kept) {
        if (!out.empty()) out += '/';
        out += part;
    }
    return out;
}

FetchError limit_exceeded_entries(std::uint64_t count, std::uint64_t max) {
    return FetchError::extraction(fmt::format("archive holds {} entries, more than the limit of {}", count, max));
}

FetchError limit_exceeded_bytes(std::uint64_t max) {
    return FetchError::extraction(fmt::format("archive would unpack to more than {} bytes", max));
}

FetchError no_room(std::uint64_t total, std::uint64_t available) {
    return FetchError::extraction(fmt::format(
        "archive would unpack to {} bytes, more than the {} bytes free on the target file system", total, available));
}

// The bytes an unprivileged writer may still use on the file system that
// holds `path` (or its nearest existing ancestor); none when it cannot be
// asked, which bounds nothing.
std::optional<std::uint64_t> available_bytes(const fs::path& path) {
    fs::path probe = path;
    while (true) {
        struct statvfs st {};
        if (::statvfs(probe.c_str(), &st) == 0)
            return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
        if (errno != ENOENT || !probe.has_relative_path()) return std::nullopt;
        const fs::path parent = probe.parent_path();
        if (parent == probe) return std::nullopt;
        probe = parent.empty() ? fs::path(".") : parent;
    }
}

// Two entries of one archive must never write one path: the second would
// silently replace the first.
class WrittenPaths {
public:
    std::expected<void, FetchError> claim(const std::string& rel) {
        if (seen_.insert(rel).second) return {};
        return std::unexpected(FetchError::extraction(
            fmt::format("archive holds more than one entry for {}", vo::foundation::utf8::from_lossy(rel))));
    }

private:
    std::unordered_set<std::string> seen_;
};

struct DecompressorDeleter {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// One decompressor per thread: libdeflate's are not shared between threads.
libdeflate_decompressor* thread_decompressor() {
    thread_local std::unique_ptr<libdeflate_decompressor, DecompressorDeleter> d(libdeflate_alloc_decompressor());
    return d.get();
}

// Entries up to this size are inflated whole, in one call; larger ones stream.
constexpr std::uint64_t kWholeEntryLimit = 64ull << 20;

// The entry's bytes inflated whole and checked against the declared size and
// CRC-32; none when they do not check out, and the streaming reader then
// says exactly what is wrong.
std::optional<std::span<const char>> whole_zip_entry(const zip::ZipArchive& zip, std::size_t index,
                                                     std::unique_ptr<char[]>& scratch) {
    const auto& e = zip.entries()[index];
    const bool stored = e.method == static_cast<std::uint16_t>(zip::Method::Stored);
    const bool deflated = e.method == static_cast<std::uint16_t>(zip::Method::Deflate);
    if ((!stored && !deflated) || e.uncompressed_size > kWholeEntryLimit) return std::nullopt;
    auto raw = zip.raw_data(index);
    if (!raw) return std::nullopt;
    std::span<const char> data;
    if (stored) {
        if (raw->size() != e.uncompressed_size) return std::nullopt;
        data = {reinterpret_cast<const char*>(raw->data()), raw->size()};
    } else {
        auto* d = thread_decompressor();
        if (d == nullptr) return std::nullopt;
        // One byte more than declared, so an entry that lies about its size
        // is caught rather than cut.
        const auto room = static_cast<std::size_t>(e.uncompressed_size) + 1;
        scratch.reset(new char[room]);
        std::size_t produced = 0;
        if (libdeflate_deflate_decompress(d, raw->data(), raw->size(), scratch.get(), room, &produced) !=
                LIBDEFLATE_SUCCESS ||
            produced != e.uncompressed_size)
            return std::nullopt;
        data = {scratch.get(), produced};
    }
    if (libdeflate_crc32(0, data.data(), data.size()) != e.crc32) return std::nullopt;
    return data;
}

// Writes entry `index` of `zip` to `target` and gives it its final mode.
std::expected<void, FetchError> write_zip_entry(const zip::ZipArchive& zip, std::size_t index, const fs::path& target,
                                                std::optional<std::uint32_t> mode) {
    std::unique_ptr<char[]> scratch;
    auto out = OutFile::create(target);
    if (!out) return std::unexpected(out.error());
    if (auto whole = whole_zip_entry(zip, index, scratch)) {
        if (auto ok = out->write_at(whole->data(), whole->size(), std::nullopt); !ok) return ok;
        return out->finish(mode);
    }
    auto reader = zip.open_entry(index);
    if (!reader) return std::unexpected(FetchError::extraction(reader.error()));
    std::vector<char> buffer(kChunk);
    while (true) {
        auto got = (*reader)->read(buffer);
        if (!got) return std::unexpected(FetchError::io_text(got.error()));
        if (*got == 0) break;
        if (auto ok = out->write_at(buffer.data(), *got, std::nullopt); !ok) return ok;
    }
    return out->finish(mode);
}

std::atomic<std::uint64_t> g_staging_seq{0};

fs::path staging_sibling(const fs::path& dest) {
    const auto seq = g_staging_seq.fetch_add(1);
    return dest.parent_path() / fmt::format(".{}.unpack-{}-{}", dest.filename().string(), ::getpid(), seq);
}

// Moves the tree at `from` into `to`, replacing what is there.
std::expected<void, FetchError> move_into(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) == 0) return {};
    if (errno != EEXIST && errno != ENOTEMPTY && errno != EISDIR && errno != ENOTDIR)
        return std::unexpected(FetchError::io_error(last_error()));
    std::error_code ec;
    const bool both_dirs =
        fs::is_directory(fs::symlink_status(from, ec)) && fs::is_directory(fs::symlink_status(to, ec));
    if (both_dirs) {
        for (const auto& child : fs::directory_iterator(from, ec)) {
            if (auto r = move_into(child.path(), to / child.path().filename()); !r) return r;
        }
        if (ec) return std::unexpected(FetchError::io_error(ec));
        return {};
    }
    fs::remove_all(to, ec);
    if (ec) return std::unexpected(FetchError::io_error(ec));
    if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(FetchError::io_error(last_error()));
    return {};
}

// Removes a staging tree on every way out.
struct StagingGuard {
    fs::path path;
    ~StagingGuard() {
        std::error_code ec;
        if (!path.empty()) fs::remove_all(path, ec);
    }
};

}  // namespace

ExtractPlan resolve_archive_layout(const std::vector<std::string>& names) {
    // Package layout: exactly one top-level "<X>.json" and everything under <X>/.
    std::optional<std::string> json;
    bool top_level_ok = true;
    for (const auto& n : names) {
        if (n.find('/') != std::string::npos) continue;
        if (n.size() < 5 || !n.ends_with(".json") || json) {
            top_level_ok = false;
            break;
        }
        json = n;
    }
    if (top_level_ok && json) {
        const std::string stem = json->substr(0, json->size() - 5);
        const std::string dir = stem + "/";
        bool all = true;
        for (const auto& n : names) {
            if (n != *json && !n.starts_with(dir)) {
                all = false;
                break;
            }
        }
        if (all) return ExtractPlan{stem, *json};
    }

    if (names.empty() || names.front().empty()) return {};
    const std::string& first = names.front();
    std::string top = first.front() == '/' ? std::string("/") : first.substr(0, first.find('/'));
    if (top == "/") {
        bool all = true;
        for (const auto& n : names) all = all && n.starts_with('/');
        return all ? ExtractPlan{top, std::nullopt} : ExtractPlan{};
    }
    // A whole-component test: "README" must not strip "README.md", and a
    // lone top-level file is not a folder to strip.
    const std::string dir = top + "/";
    bool any_below = false;
    for (const auto& n : names) {
        if (n.starts_with(dir)) {
            any_below = true;
        } else if (n != top) {
            return {};
        }
    }
    return any_below ? ExtractPlan{top, std::nullopt} : ExtractPlan{};
}

std::expected<void, FetchError> validate_path_safety_sync(std::string_view relative) {
    const std::string s = vo::foundation::utf8::from_lossy(relative);
    if (s.find("..\\") != std::string::npos || s.find("../") != std::string::npos || s == "..")
        return std::unexpected(FetchError::traversal(s));
    for (auto part : split_components(s))
        if (part == "..") return std::unexpected(FetchError::traversal(s));
    // Joined onto the destination, a name from the root would replace it.
    // Nothing else leaves it on this system: backslashes and colons are
    // ordinary characters in a Linux name.
    if (s.starts_with('/')) return std::unexpected(FetchError::traversal(s));
    return {};
}

std::expected<void, FetchError> finalize_mode(const fs::path& file, std::optional<std::uint32_t> mode) {
    auto m = final_mode(file, mode, exec_mode::looks_executable(file));
    if (!m) return {};
    std::error_code ec;
    fs::permissions(file, static_cast<fs::perms>(*m), fs::perm_options::replace, ec);
    if (ec) return std::unexpected(FetchError::io_error(ec));
    return {};
}

std::expected<void, FetchError> extract_archive_sync(const fs::path& archive, const fs::path& dest,
                                                     const ExtractLimits& limits) {
    unsigned char magic[4];
    ssize_t n;
    {
        const UniqueFd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) return std::unexpected(FetchError::io_error(last_error()));
        do {
            n = ::read(fd.get(), magic, sizeof magic);
        } while (n < 0 && errno == EINTR);
        if (n < 0) return std::unexpected(FetchError::io_error(last_error()));
    }
    if (n == 4 && magic[0] == 0x50 && magic[1] == 0x4B && magic[2] == 0x03 && magic[3] == 0x04)
        return extract_zip_sync(archive, dest, limits);
    if (n >= 2 && magic[0] == 0x1F && magic[1] == 0x8B) return extract_tar_gz_sync(archive, dest, limits);
    std::string shown = "[";
    for (ssize_t i = 0; i < n; ++i) shown += fmt::format("{}{:02X}", i ? ", " : "", magic[i]);
    shown += "]";
    return std::unexpected(FetchError::extraction(fmt::format(
        "Unrecognized archive format (magic bytes: {}); expected ZIP (PK..) or gzip/tar.gz (1F 8B)", shown)));
}

std::expected<void, FetchError> extract_zip_sync(const fs::path& archive, const fs::path& dest,
                                                 const ExtractLimits& limits) {
    auto zip = zip::ZipArchive::open(archive);
    if (!zip) {
        if (zip.error().io) return std::unexpected(FetchError::io_error(zip.error().code));
        return std::unexpected(FetchError::extraction(zip.error().message));
    }
    const auto& entries = zip->entries();

    // Bounded before anything is written: the central directory declares
    // every size, and the reader refuses data beyond what was declared.
    if (entries.size() > limits.max_entries)
        return std::unexpected(limit_exceeded_entries(entries.size(), limits.max_entries));
    std::uint64_t total = 0;
    for (const auto& e : entries) {
        if (e.uncompressed_size > limits.max_total_bytes - total)
            return std::unexpected(limit_exceeded_bytes(limits.max_total_bytes));
        total += e.uncompressed_size;
    }
    if (const auto room = available_bytes(dest); room && total > *room) return std::unexpected(no_room(total, *room));

    std::vector<std::string> names;
    names.reserve(entries.size());
    for (const auto& e : entries) names.push_back(e.name);
    const ExtractPlan plan = resolve_archive_layout(names);

    std::error_code ec;
    fs::create_directories(dest, ec);
    if (ec) return std::unexpected(FetchError::io_error(ec));
    if (entries.empty()) return {};

    DirMaker dirs;
    WrittenPaths written;
    // Names, folders and every check run here in entry order; only the
    // writing of files goes to the threads.
    std::size_t file_count = 0;
    for (const auto& e : entries) file_count += e.is_dir() ? 0u : 1u;
    OrderedTasks tasks(OrderedTasks::threads_for(file_count));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        if (tasks.failed_before(i)) break;
        auto reader = zip->open_entry(i);
        if (!reader) {
            tasks.post(i, [err = reader.error()] { return std::unexpected(FetchError::extraction(err)); });
            break;
        }
        if (plan.skip_name && e.name == *plan.skip_name) continue;

        auto enclosed = enclosed_name(e.name);
        if (!enclosed) {
            log::warn(kTarget, "Skipping file with invalid path in archive");
            continue;
        }
        std::string rel = std::move(*enclosed);
        if (plan.strip_prefix) {
            if (auto stripped = strip_components(rel, *plan.strip_prefix)) rel = std::move(*stripped);
        }
        if (rel.empty()) continue;
        auto refuse = [&](std::expected<void, FetchError> failed) {
            tasks.post(i, [failed = std::move(failed)] { return failed; });
        };
        if (auto ok = validate_path_safety_sync(rel); !ok) {
            refuse(std::move(ok));
            break;
        }
        const fs::path target = dest / rel;

        const auto mode = e.unix_mode();
        if (mode && (*mode & 0170000u) == 0120000u) {
            log::warn(kTarget, "Skipping symlink entry in archive: {} (links are not extracted)", rel);
            continue;
        }

        if (e.is_dir()) {
            if (auto ok = dirs.ensure(target); !ok) {
                refuse(std::move(ok));
                break;
            }
            continue;
        }
        if (auto ok = written.claim(rel); !ok) {
            refuse(std::move(ok));
            break;
        }
        if (auto ok = dirs.ensure(target.parent_path()); !ok) {
            refuse(std::move(ok));
            break;
        }
        tasks.post(i, [&zip = *zip, i, target, mode] { return write_zip_entry(zip, i, target, mode); });
    }
    return tasks.finish();
}

namespace {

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

// The tar stream of a gzip file, inflated whole in memory.
struct Inflated {
    std::unique_ptr<char[]> data;
    std::size_t size = 0;
};

// Archives that unpack to at most this many bytes are inflated whole, with
// libdeflate (about twice zlib's speed); larger ones stream through zlib in
// a small buffer. Memory touched for the first time costs more than the
// faster inflate saves on a virtual machine (a fault per page), so the
// whole buffer stays small.
constexpr std::size_t kWholeArchiveLimit = 16ull << 20;

struct Unmapper {
    std::size_t size;
    void operator()(void* p) const { ::munmap(p, size); }
};

// None when the archive is too large to hold, or does not inflate cleanly as
// one or more whole gzip members: the streaming reader then takes it and says
// exactly what is wrong.
std::optional<Inflated> inflate_whole(const fs::path& archive) {
    const UniqueFd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || st.st_size < 18) return std::nullopt;
    const auto in_size = static_cast<std::size_t>(st.st_size);
    if (in_size > kWholeArchiveLimit) return std::nullopt;
    void* mapped = ::mmap(nullptr, in_size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (mapped == MAP_FAILED) return std::nullopt;
    const std::unique_ptr<void, Unmapper> mapping(mapped, Unmapper{in_size});
    (void)::madvise(mapped, in_size, MADV_SEQUENTIAL | MADV_WILLNEED);
    const auto* in = static_cast<const unsigned char*>(mapped);
    auto* d = thread_decompressor();
    if (d == nullptr) return std::nullopt;

    // The last member's trailer gives its unpacked size (modulo 4 GiB).
    const std::size_t last_size = std::size_t{in[in_size - 4]} | std::size_t{in[in_size - 3]} << 8 |
                                  std::size_t{in[in_size - 2]} << 16 | std::size_t{in[in_size - 1]} << 24;
    if (last_size > kWholeArchiveLimit) return std::nullopt;
    std::size_t room = std::min(kWholeArchiveLimit, std::max(last_size + 1, 2 * in_size));
    while (true) {
        Inflated out{std::unique_ptr<char[]>(new char[room]), 0};
        std::size_t used = 0;
        libdeflate_result r = LIBDEFLATE_SUCCESS;
        while (used < in_size && r == LIBDEFLATE_SUCCESS) {
            std::size_t in_taken = 0;
            std::size_t produced = 0;
            r = libdeflate_gzip_decompress_ex(d, in + used, in_size - used, out.data.get() + out.size, room - out.size,
                                              &in_taken, &produced);
            used += in_taken;
            out.size += produced;
        }
        if (r == LIBDEFLATE_SUCCESS) return out;
        if (r != LIBDEFLATE_INSUFFICIENT_SPACE || room == kWholeArchiveLimit) return std::nullopt;
        room = std::min(kWholeArchiveLimit, 2 * room);
    }
}

// A piece of one file's data and where it goes in the file.
struct Piece {
    const char* data;
    std::size_t size;
    std::uint64_t offset;
};

// Fixed buffers that carry file data from the walk to the writing threads.
// They are reused all through one extraction, so its memory is touched once
// however large the archive, and the walk waits when all are in flight.
class ChunkPool {
public:
    static constexpr std::size_t kChunk = 256 * 1024;
    static constexpr std::size_t kCount = 64;
    static constexpr std::size_t kBytes = kChunk * kCount;

    ChunkPool() : storage_(std::make_unique_for_overwrite<char[]>(kBytes)) {
        for (std::size_t i = 0; i < kCount; ++i) free_.push_back(storage_.get() + i * kChunk);
    }

    char* take() {
        std::unique_lock lock(mutex_);
        freed_.wait(lock, [this] { return !free_.empty(); });
        char* c = free_.back();
        free_.pop_back();
        return c;
    }

    void give_back(const std::vector<char*>& chunks) {
        {
            std::lock_guard lock(mutex_);
            free_.insert(free_.end(), chunks.begin(), chunks.end());
        }
        freed_.notify_all();
    }

private:
    std::unique_ptr<char[]> storage_;
    std::mutex mutex_;
    std::condition_variable freed_;
    std::vector<char*> free_;
};

// The chunks one file's pieces sit in, back to the pool when the file's task
// is done or dropped.
struct HeldChunks {
    ChunkPool* pool = nullptr;
    std::vector<char*> chunks;
    HeldChunks() = default;
    HeldChunks(const HeldChunks&) = delete;
    HeldChunks& operator=(const HeldChunks&) = delete;
    ~HeldChunks() {
        if (pool != nullptr && !chunks.empty()) pool->give_back(chunks);
    }
};

std::expected<void, FetchError> write_pieces(const fs::path& target, const std::vector<Piece>& pieces,
                                             std::uint64_t size, std::optional<std::uint32_t> mode) {
    auto out = OutFile::create(target);
    if (!out) return std::unexpected(out.error());
    std::uint64_t end = 0;
    for (const auto& p : pieces) {
        if (auto ok = out->write_at(p.data, p.size, p.offset); !ok) return ok;
        end = std::max(end, p.offset + p.size);
    }
    // A sparse file ends in a hole that no piece covers.
    if (end < size)
        if (auto ok = out->truncate(size); !ok) return ok;
    return out->finish(mode);
}

std::expected<std::vector<std::string>, FetchError> unpack_tar(const fs::path& archive, const fs::path& root,
                                                               const ExtractLimits& limits) {
    const std::optional<Inflated> inflated = inflate_whole(archive);
    // Declared before the reader so the reader is freed before its descriptor closes.
    UniqueFd fd;
    ArchivePtr a(archive_read_new());
    archive_read_support_format_tar(a.get());
    archive_read_support_format_gnutar(a.get());
    if (inflated) {
        if (archive_read_open_memory(a.get(), inflated->data.get(), inflated->size) != ARCHIVE_OK)
            return std::unexpected(FetchError::extraction(archive_message(a.get())));
    } else {
        fd = UniqueFd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) return std::unexpected(FetchError::io_error(last_error()));
        archive_read_support_filter_gzip(a.get());
        if (archive_read_open_fd(a.get(), fd.get(), 32 * 1024) != ARCHIVE_OK)
            return std::unexpected(FetchError::extraction(archive_message(a.get())));
    }
    const char* held_begin = inflated ? inflated->data.get() : nullptr;
    const char* held_end = inflated ? held_begin + inflated->size : nullptr;

    std::vector<std::string> names;
    std::uint64_t total = 0;
    const auto room = available_bytes(root);
    DirMaker dirs;
    WrittenPaths written;
    if (auto ok = dirs.ensure(root); !ok) return std::unexpected(ok.error());
    ChunkPool pool;
    OrderedTasks tasks(OrderedTasks::threads_for(kWholeArchiveLimit));
    // Failures of the walk itself are numbered like the entry they stop at,
    // so the first failure in entry order is the one returned.
    auto fail = [&](FetchError e,
                    std::optional<std::size_t> at = {}) -> std::expected<std::vector<std::string>, FetchError> {
        tasks.post(at.value_or(names.size()), [e = std::move(e)] { return std::unexpected(e); });
        auto first = tasks.finish();
        return std::unexpected(first.error());
    };
    while (true) {
        if (tasks.failed_before(names.size() + 1)) break;
        struct archive_entry* entry = nullptr;
        int rc = archive_read_next_header(a.get(), &entry);
        if (rc == ARCHIVE_EOF) break;
        // Numbered as the entry the walk could not read.
        if (rc < ARCHIVE_WARN) return fail(FetchError::extraction(archive_message(a.get())), names.size() + 1);
        const char* raw = archive_entry_pathname(entry);
        if (raw == nullptr) return fail(FetchError::extraction("entry has no readable path"), names.size() + 1);
        // Written as stored: Linux names are bytes, and two names made
        // readable the same way would collide. Text is only for messages.
        const std::string name = raw;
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
            log::debug(kTarget, "Skipping non-regular tar entry: {} ({})", shown, "Link");
            continue;
        }
        const mode_t type = archive_entry_filetype(entry);
        if (type == AE_IFDIR) {
            if (!rel.empty())
                if (auto ok = dirs.ensure(root / rel); !ok) return fail(ok.error());
            continue;
        }
        if (type != AE_IFREG) {
            log::debug(kTarget, "Skipping non-regular tar entry: {} ({})", shown, entry_type_name(type));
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

        const fs::path target = root / rel;
        if (auto ok = dirs.ensure(target.parent_path()); !ok) return fail(ok.error());
        std::optional<std::uint32_t> mode;
        if (archive_entry_mode(entry) != 0) mode = static_cast<std::uint32_t>(archive_entry_perm(entry));

        // Pieces point into the inflated archive, which outlives the tasks,
        // or into chunks of the pool that the file holds until written.
        std::vector<Piece> pieces;
        auto held = std::make_shared<HeldChunks>();
        held->pool = &pool;
        std::size_t chunk_used = ChunkPool::kChunk;
        std::optional<OutFile> streaming;
        if (size > ChunkPool::kBytes / 2) {
            auto out = OutFile::create(target);
            if (!out) return fail(out.error());
            streaming.emplace(std::move(*out));
        }
        std::uint64_t end = 0;
        while (true) {
            const void* block = nullptr;
            size_t len = 0;
            la_int64_t offset = 0;
            int r = archive_read_data_block(a.get(), &block, &len, &offset);
            if (r == ARCHIVE_EOF) break;
            if (r < ARCHIVE_WARN) return fail(FetchError::io_text(archive_message(a.get())));
            auto at = static_cast<std::uint64_t>(offset);
            if (at + len > size) return fail(FetchError::io_text("entry data is larger than its declared size"));
            end = std::max<std::uint64_t>(end, at + len);
            const auto* bytes = static_cast<const char*>(block);
            if (streaming) {
                if (auto ok = streaming->write_at(bytes, len, at); !ok) return fail(ok.error());
            } else if (bytes >= held_begin && bytes + len <= held_end) {
                pieces.push_back({bytes, len, at});
            } else {
                while (len > 0) {
                    if (chunk_used == ChunkPool::kChunk) {
                        held->chunks.push_back(pool.take());
                        chunk_used = 0;
                    }
                    const std::size_t n = std::min(len, ChunkPool::kChunk - chunk_used);
                    char* to = held->chunks.back() + chunk_used;
                    std::memcpy(to, bytes, n);
                    if (!pieces.empty() && pieces.back().data + pieces.back().size == to &&
                        pieces.back().offset + pieces.back().size == at) {
                        pieces.back().size += n;
                    } else {
                        pieces.push_back({to, n, at});
                    }
                    chunk_used += n;
                    bytes += n;
                    at += n;
                    len -= n;
                }
            }
        }
        if (streaming) {
            if (end < size)
                if (auto ok = streaming->truncate(size); !ok) return fail(ok.error());
            if (auto ok = streaming->finish(mode); !ok) return fail(ok.error());
            continue;
        }
        tasks.post(number, [target, pieces = std::move(pieces), held = std::move(held), size, mode] {
            return write_pieces(target, pieces, size, mode);
        });
    }
    if (auto done = tasks.finish(); !done) return std::unexpected(done.error());
    return names;
}

}  // namespace

std::expected<void, FetchError> extract_tar_gz_sync(const fs::path& archive, const fs::path& dest,
                                                    const ExtractLimits& limits) {
    std::error_code ec;
    if (!dest.parent_path().empty()) {
        fs::create_directories(dest.parent_path(), ec);
        if (ec) return std::unexpected(FetchError::io_error(ec));
    }
    StagingGuard staging{staging_sibling(dest)};
    auto names = unpack_tar(archive, staging.path, limits);
    if (!names) return std::unexpected(names.error());

    const ExtractPlan plan = resolve_archive_layout(*names);
    fs::path root = staging.path;
    if (plan.skip_name) fs::remove(staging.path / *plan.skip_name, ec);
    if (plan.strip_prefix && *plan.strip_prefix != "/") {
        fs::path sub = staging.path;
        for (auto part : split_components(*plan.strip_prefix))
            if (part != ".") sub /= std::string(part);
        if (fs::is_directory(fs::symlink_status(sub, ec))) root = sub;
    }

    fs::create_directories(dest, ec);
    if (ec) return std::unexpected(FetchError::io_error(ec));
    // An empty destination is replaced whole; otherwise the tree is merged in.
    if (fs::is_empty(dest, ec) && !ec && ::rename(root.c_str(), dest.c_str()) == 0) return {};
    for (const auto& child : fs::directory_iterator(root, ec)) {
        if (auto ok = move_into(child.path(), dest / child.path().filename()); !ok) return ok;
    }
    if (ec) return std::unexpected(FetchError::io_error(ec));
    return {};
}

}  // namespace quarn::core::archive
