#include "quarn/core/archive/archive_extract.hpp"

#include "foundation/io/file_read.hpp"
#include "foundation/io/os_error.hpp"
#include "foundation/io/unique_fd.hpp"
#include "foundation/log/log.hpp"
#include "foundation/text/utf8.hpp"
#include "quarn/core/archive/extract_files.hpp"
#include "quarn/core/archive/ordered_tasks.hpp"
#include "quarn/core/archive/zip_reader.hpp"
#include "quarn/core/store/exec_mode.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <libdeflate.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <utility>

namespace quarn::core::archive {
namespace fs = std::filesystem;
namespace log = vo::foundation::log;
using vo::foundation::last_error;
using vo::foundation::UniqueFd;

namespace {

constexpr std::size_t kChunk = 64 * 1024;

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

}  // namespace

// Zip names come from any system: backslashes separate too, and a drive or a
// share is a root, so "/etc/x" lands at "etc/x".
std::optional<std::string> enclosed_zip_name(std::string_view name) {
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

namespace {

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

// One file of a zip archive to write, and the entry it comes from.
struct ZipFile {
    std::size_t index;
    DirTree::Dir dir;  // the open folder it goes in
    std::string name;  // its name there
    fs::path target;   // where that is, for messages
    std::optional<std::uint32_t> mode;
    mode_t umask = 0;
};

// Writes the file's entry and gives it its final mode.
std::expected<void, FetchError> write_zip_entry(const zip::ZipArchive& zip, const ZipFile& file) {
    std::unique_ptr<char[]> scratch;
    auto out = OutFile::create_in(*file.dir, file.name, file.target);
    if (!out) return std::unexpected(out.error());
    if (auto whole = whole_zip_entry(zip, file.index, scratch)) {
        if (auto ok = out->write_at(whole->data(), whole->size(), std::nullopt); !ok) return ok;
        return out->finish(file.mode, file.umask);
    }
    auto reader = zip.open_entry(file.index);
    if (!reader) return std::unexpected(FetchError::extraction(reader.error()));
    std::vector<char> buffer(kChunk);
    while (true) {
        auto got = (*reader)->read(buffer);
        if (!got) return std::unexpected(FetchError::io_text(got.error()));
        if (*got == 0) break;
        if (auto ok = out->write_at(buffer.data(), *got, std::nullopt); !ok) return ok;
    }
    return out->finish(file.mode, file.umask);
}

std::expected<void, FetchError> write_zip_files(const zip::ZipArchive& zip, const std::vector<ZipFile>& files) {
    for (const auto& f : files)
        if (auto ok = write_zip_entry(zip, f); !ok) return ok;
    return {};
}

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
    auto m = final_mode(file, mode, exec_mode::looks_executable(file), extraction_umask());
    if (!m) return {};
    std::error_code ec;
    fs::permissions(file, static_cast<fs::perms>(*m), fs::perm_options::replace, ec);
    if (ec) return std::unexpected(FetchError::io_error(ec));
    return {};
}

namespace {

enum class Format { Zip, TarGz };

// The format the first bytes say, or the refusal that names them.
std::expected<Format, FetchError> sniff_format(int archive_fd) {
    unsigned char magic[4];
    ssize_t n;
    do {
        n = ::pread(archive_fd, magic, sizeof magic, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return std::unexpected(FetchError::io_error(last_error()));
    if (n == 4 && magic[0] == 0x50 && magic[1] == 0x4B && magic[2] == 0x03 && magic[3] == 0x04) return Format::Zip;
    if (n >= 2 && magic[0] == 0x1F && magic[1] == 0x8B) return Format::TarGz;
    std::string shown = "[";
    for (ssize_t i = 0; i < n; ++i) shown += fmt::format("{}{:02X}", i ? ", " : "", magic[i]);
    shown += "]";
    return std::unexpected(FetchError::extraction(fmt::format(
        "Unrecognized archive format (magic bytes: {}); expected ZIP (PK..) or gzip/tar.gz (1F 8B)", shown)));
}

// The archive's central directory, held to the limits before anything is
// written: it declares every size, and the reader refuses data beyond what
// was declared. `room` is what the target file system has free.
std::expected<zip::ZipArchive, FetchError> open_bounded_zip(int archive_fd, const ExtractLimits& limits,
                                                            const std::function<std::optional<std::uint64_t>()>& room) {
    auto zip = zip::ZipArchive::open(archive_fd);
    if (!zip) {
        if (zip.error().io) return std::unexpected(FetchError::io_error(zip.error().code));
        return std::unexpected(FetchError::extraction(zip.error().message));
    }
    const auto& entries = zip->entries();
    if (entries.size() > limits.max_entries)
        return std::unexpected(limit_exceeded_entries(entries.size(), limits.max_entries));
    std::uint64_t total = 0;
    std::uint64_t name_bytes = 0;
    for (const auto& e : entries) {
        if (e.uncompressed_size > limits.max_total_bytes - total)
            return std::unexpected(limit_exceeded_bytes(limits.max_total_bytes));
        total += e.uncompressed_size;
        if (e.name.size() > limits.max_name_bytes - name_bytes)
            return std::unexpected(limit_exceeded_names(limits.max_name_bytes));
        name_bytes += e.name.size();
    }
    if (const auto free = room(); free && total > *free) return std::unexpected(no_room(total, *free));
    return std::move(*zip);
}

std::expected<void, FetchError> unpack_zip(const zip::ZipArchive& zip, DirTree dirs, const fs::path& dest);

}  // namespace

// The archive and the destination by path, as callers that hold no
// descriptor name them: the archive is opened once and goes the way the
// fetch sends it, and a refused one makes nothing.
std::expected<void, FetchError> extract_archive_sync(const fs::path& archive, const fs::path& dest,
                                                     const ExtractLimits& limits) {
    // Mapped or streamed, never held whole: no bound beyond the extraction's limits.
    auto file = vo::foundation::open_regular_file(archive, SIZE_MAX);
    if (!file) return std::unexpected(FetchError::io_error(file.error()));
    const int archive_fd = file->fd.get();
    auto format = sniff_format(archive_fd);
    if (!format) return std::unexpected(format.error());
    return extract_into(dest, [&](int dest_fd) {
        if (*format == Format::Zip) return extract_zip_at(archive_fd, dest_fd, dest, limits);
        return extract_tar_gz_at(archive_fd, dest_fd, dest, limits);
    });
}

std::expected<void, FetchError> extract_archive_at(int archive_fd, int dest_fd, const fs::path& dest,
                                                   const ExtractLimits& limits) {
    auto format = sniff_format(archive_fd);
    if (!format) return std::unexpected(format.error());
    if (*format == Format::Zip) return extract_zip_at(archive_fd, dest_fd, dest, limits);
    return extract_tar_gz_at(archive_fd, dest_fd, dest, limits);
}

std::expected<void, FetchError> extract_zip_at(int archive_fd, int dest_fd, const fs::path& dest,
                                               const ExtractLimits& limits) {
    auto zip = open_bounded_zip(archive_fd, limits, [&] { return available_bytes_in(dest_fd); });
    if (!zip) return std::unexpected(zip.error());
    if (zip->entries().empty()) return {};
    UniqueFd root(::fcntl(dest_fd, F_DUPFD_CLOEXEC, 0));
    if (!root) return std::unexpected(FetchError::io_error(last_error()));
    return unpack_zip(*zip, DirTree::adopt(std::move(root)), dest);
}

namespace {

std::expected<void, FetchError> unpack_zip(const zip::ZipArchive& zip, DirTree dirs, const fs::path& dest) {
    const auto& entries = zip.entries();
    std::vector<std::string> names;
    names.reserve(entries.size());
    for (const auto& e : entries) names.push_back(e.name);
    const ExtractPlan plan = resolve_archive_layout(names);

    // Folders and files are made from the destination's descriptor, one
    // component at a time: a link inside it is never followed out of it.
    const mode_t umask = extraction_umask();
    WrittenPaths written;
    // Names, folders and every check run here in entry order; only the
    // writing of files goes to the threads.
    std::size_t file_count = 0;
    for (const auto& e : entries) file_count += e.is_dir() ? 0u : 1u;
    OrderedTasks tasks(OrderedTasks::threads_for(file_count));
    // Files go to the threads a few dozen at a time: one hand-over per small
    // file costs more than writing it. A batch is numbered by its first
    // entry, and holds only entries before the walk's, so the first failure
    // in entry order is still the one reported.
    std::vector<ZipFile> batch;
    std::uint64_t batch_bytes = 0;
    auto hand_over = [&] {
        if (batch.empty()) return;
        const std::size_t first = batch.front().index;
        tasks.post(first, [&zip, files = std::move(batch)] { return write_zip_files(zip, files); });
        batch.clear();
        batch_bytes = 0;
    };
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        if (tasks.failed_before(i)) break;
        auto reader = zip.open_entry(i);
        if (!reader) {
            hand_over();
            tasks.post(i, [err = reader.error()] { return std::unexpected(FetchError::extraction(err)); });
            break;
        }
        if (plan.skip_name && e.name == *plan.skip_name) continue;

        auto enclosed = enclosed_zip_name(e.name);
        if (!enclosed) {
            log::warn(kExtractLogTarget, "Skipping file with invalid path in archive");
            continue;
        }
        std::string rel = std::move(*enclosed);
        if (plan.strip_prefix) {
            if (auto stripped = strip_components(rel, *plan.strip_prefix)) rel = std::move(*stripped);
        }
        if (rel.empty()) continue;
        auto refuse = [&](std::expected<void, FetchError> failed) {
            hand_over();
            tasks.post(i, [failed = std::move(failed)] { return failed; });
        };
        if (auto ok = validate_path_safety_sync(rel); !ok) {
            refuse(std::move(ok));
            break;
        }
        const fs::path target = dest / rel;

        const auto mode = e.unix_mode();
        if (mode && (*mode & 0170000u) == 0120000u) {
            log::warn(kExtractLogTarget, "Skipping symlink entry in archive: {} (links are not extracted)", rel);
            continue;
        }

        if (e.is_dir()) {
            if (auto ok = dirs.ensure(rel); !ok) {
                refuse(std::unexpected(std::move(ok.error())));
                break;
            }
            continue;
        }
        if (auto ok = written.claim(rel); !ok) {
            refuse(std::move(ok));
            break;
        }
        const auto slash = rel.rfind('/');
        auto dir =
            dirs.ensure(slash == std::string::npos ? std::string_view() : std::string_view(rel).substr(0, slash));
        if (!dir) {
            refuse(std::unexpected(std::move(dir.error())));
            break;
        }
        batch.push_back({i, std::move(*dir), rel.substr(slash + 1), target, mode, umask});
        batch_bytes += e.uncompressed_size;
        if (batch.size() >= kWriteBatchFiles || batch_bytes >= kWriteBatchBytes) hand_over();
    }
    hand_over();
    return tasks.finish();
}

}  // namespace

}  // namespace quarn::core::archive
