/*
 * Builds a zip archive front to back in one pass, sending it to a file descriptor or a string.
 * Opening an entry only records its name and attributes; its content arrives whole, is compressed,
 * and is appended behind a local header that already holds the final sizes and checksum. The byte
 * count kept by put supplies the offsets that the central directory later repeats. One entry at a
 * time can be open, and opening the next or finishing first writes a pending one as empty. After a
 * successful finish no entry can be added.
 */
#include "quarn/core/pack/zip_writer.hpp"

#include "foundation/io/file_write.hpp"
#include "foundation/io/os_error.hpp"
#include "foundation/io/write_all.hpp"

#include <zlib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>

namespace quarn::core {

namespace {

constexpr std::uint16_t kVersionNeeded = 20;             // 2.0: Deflate and folders
constexpr std::uint16_t kVersionMadeBy = (3 << 8) | 20;  // Unix, 2.0
constexpr std::uint16_t kMethodStored = 0;
constexpr std::uint16_t kMethodDeflate = 8;
constexpr std::uint16_t kFlagUtf8 = 1 << 11;
constexpr std::uint32_t kFolderMode = 0755;
// Sits in the low bits of the external attributes, beside the Unix mode in the high half, so
// readers that know only DOS attributes still see a folder.
constexpr std::uint32_t kDosFolderAttribute = 0x10;
// 0xFFFFFFFF in a size or offset field means "see the zip64 record", which is
// not written, so every field stays below it.
constexpr std::uint64_t kMax32 = std::numeric_limits<std::uint32_t>::max();
// The largest count the 16-bit entry fields of the end record can hold.
constexpr std::size_t kMaxEntries = 0xFFFF;

// Zip fields are little-endian, so bytes are emitted by shifting, whatever the host's order:
// 0x0102 becomes 02 01.
void le16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}
void le32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// A single byte at or above 0x80 marks the name as UTF-8; pure ASCII names keep flags of 0. Both
// headers of an entry call this with the same name, so their flags agree.
std::uint16_t flags_for(std::string_view name) {
    for (const char c : name) {
        if (static_cast<unsigned char>(c) >= 0x80) return kFlagUtf8;
    }
    return 0;
}

std::uint32_t crc_of(std::string_view bytes) {
    uLong crc = crc32(0L, Z_NULL, 0);
    // zlib takes at most uInt bytes per call.
    while (!bytes.empty()) {
        // Pieces of 1 GiB fit uInt: 2.5 GiB of input takes three calls, each continuing from the
        // previous checksum. Empty input skips the loop and gives 0.
        const auto chunk = std::min<std::size_t>(bytes.size(), 1u << 30);
        crc = crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(chunk));
        bytes.remove_prefix(chunk);
    }
    return static_cast<std::uint32_t>(crc);
}

std::expected<std::string, std::error_code> deflate_level6(std::string_view input) {
    z_stream z{};
    // Raw Deflate (no zlib header), the form zip entries carry.
    if (deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
    }
    // deflateBound gives the worst-case size for these settings, so a single deflate call with
    // Z_FINISH can complete the stream without an output loop.
    std::string out(deflateBound(&z, static_cast<uLong>(input.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    // The cast loses nothing because write_entry refuses input of kMax32 bytes or more before
    // calling here.
    z.avail_in = static_cast<uInt>(input.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&z, Z_FINISH);
    // Cuts the worst-case buffer down to the bytes produced. The stream is then released before rc
    // is tested, so the failure path frees it too.
    out.resize(z.total_out);
    deflateEnd(&z);
    if (rc != Z_STREAM_END) return std::unexpected(std::make_error_code(std::errc::io_error));
    return out;
}

}  // namespace

std::expected<ZipWriter, std::error_code> ZipWriter::create(const std::filesystem::path& path) {
    auto fd = vo::foundation::open_for_writing(path, vo::foundation::Existing::Truncate);
    if (!fd) return std::unexpected(fd.error());
    return ZipWriter(std::move(*fd), false);
}

ZipWriter ZipWriter::in_memory(std::size_t reserve) {
    // The descriptor stays empty; to_memory_ keeps put and finish from using it.
    ZipWriter writer(vo::foundation::UniqueFd(), true);
    writer.memory_.reserve(reserve);
    return writer;
}

// Packs the fields as MS-DOS does. 13:45:59 becomes 13<<11 | 45<<5 | 29, as seconds are kept in
// steps of two. The year counts from 1980 and tm_mon from 0, so 15 March 2000 becomes 20<<9 | 3<<5
// | 15. Only the year is clamped; entries already opened keep their stamp.
void ZipWriter::set_stamp(const std::tm& t) {
    const int year = std::clamp(t.tm_year + 1900, 1980, 2107);
    dos_time_ = static_cast<std::uint16_t>((t.tm_hour << 11) | (t.tm_min << 5) | (t.tm_sec / 2));
    dos_date_ = static_cast<std::uint16_t>(((year - 1980) << 9) | ((t.tm_mon + 1) << 5) | t.tm_mday);
}

std::expected<void, std::error_code> ZipWriter::put(std::string_view bytes) {
    if (to_memory_) {
        memory_ += bytes;
    } else if (!vo::foundation::write_all(fd_.get(), bytes)) {
        return std::unexpected(vo::foundation::last_error());
    }
    // Advances only after a successful write, and counts for memory and file alike, so offset_ is
    // the position where the next record starts.
    offset_ += bytes.size();
    return {};
}

std::expected<void, std::string> ZipWriter::open_entry(std::string name, std::uint32_t mode, bool directory) {
    if (finished_) return std::unexpected("the archive is already finished");
    // The previous entry is completed before the new name is checked, so it is written even when
    // the new one is then refused.
    if (!entries_.empty() && !entries_.back().written) {
        if (auto r = write_entry({}); !r) return std::unexpected(r.error().message());
    }
    if (name.size() > 0xFFFF) return std::unexpected("file name too long");
    if (names_.contains(name)) return std::unexpected("Duplicate filename: " + name);
    if (entries_.size() >= kMaxEntries) return std::unexpected("Large file option has not been set");
    // Has to come before the name is moved into the entry; the set keeps its own copy for the
    // duplicate check.
    names_.emplace(name);
    Entry e;
    e.name = std::move(name);
    e.mode = mode;
    e.method = directory ? kMethodStored : kMethodDeflate;
    e.dos_time = dos_time_;
    e.dos_date = dos_date_;
    e.directory = directory;
    entries_.push_back(std::move(e));
    return {};
}

std::expected<void, std::string> ZipWriter::start_entry(std::string_view name, std::uint32_t mode) {
    return open_entry(std::string(name), mode, false);
}

// The slash is added before the duplicate check, so "tools" and "tools/" count as the same folder,
// while a file named "tools" is a different name. The entry is written at once, with checksum and
// sizes left at 0 to suit its stored, empty content.
std::expected<void, std::string> ZipWriter::add_directory(std::string_view name) {
    std::string folder(name);
    if (!folder.ends_with('/')) folder += '/';
    if (auto r = open_entry(std::move(folder), kFolderMode, true); !r) return r;
    if (auto r = write_local(entries_.back(), {}); !r) return std::unexpected(r.error().message());
    return {};
}

std::expected<void, std::error_code> ZipWriter::write_entry(std::string_view bytes) {
    // Refuses a call with no entry open, a second call for the same entry, and a call right after
    // add_directory, whose entry is already written.
    if (entries_.empty() || entries_.back().written)
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    Entry& e = entries_.back();
    if (bytes.size() >= kMax32) return std::unexpected(std::make_error_code(std::errc::file_too_large));
    auto compressed = deflate_level6(bytes);
    if (!compressed) return std::unexpected(compressed.error());
    // The checksum and size describe the original bytes, not the compressed ones.
    e.crc = crc_of(bytes);
    e.size = bytes.size();
    e.compressed = compressed->size();
    return write_local(e, *compressed);
}

std::expected<void, std::error_code> ZipWriter::write_local(Entry& e, std::string_view data) {
    // No ZIP64: anything at or past 4 GiB cannot be described.
    if (e.compressed >= kMax32 || offset_ >= kMax32)
        return std::unexpected(std::make_error_code(std::errc::file_too_large));
    // Taken before put moves offset_ on. With a one-letter name and 10 compressed bytes, the first
    // entry starts at 0 and the next at 30 + 1 + 10 = 41.
    e.offset = offset_;
    e.written = true;

    std::string header;
    le32(header, 0x04034b50);
    le16(header, kVersionNeeded);
    le16(header, flags_for(e.name));
    le16(header, e.method);
    le16(header, e.dos_time);
    le16(header, e.dos_date);
    le32(header, e.crc);
    le32(header, static_cast<std::uint32_t>(e.compressed));
    le32(header, static_cast<std::uint32_t>(e.size));
    le16(header, static_cast<std::uint16_t>(e.name.size()));
    // Length of the extra field, which is absent, so the name is followed directly by the data.
    le16(header, 0);
    header += e.name;
    if (auto r = put(header); !r) return r;
    return put(data);
}

std::expected<void, std::string> ZipWriter::write_directory() {
    if (finished_) return std::unexpected("the archive is already finished");
    if (!entries_.empty() && !entries_.back().written) {
        if (auto r = write_entry({}); !r) return std::unexpected(r.error().message());
    }
    // Saved before anything is appended, because the end record must state where the directory
    // begins.
    const std::uint64_t directory_start = offset_;
    std::string directory;
    for (const auto& e : entries_) {
        const std::uint32_t type = e.directory ? S_IFDIR : S_IFREG;
        le32(directory, 0x02014b50);
        le16(directory, kVersionMadeBy);
        le16(directory, kVersionNeeded);
        le16(directory, flags_for(e.name));
        le16(directory, e.method);
        le16(directory, e.dos_time);
        le16(directory, e.dos_date);
        le32(directory, e.crc);
        le32(directory, static_cast<std::uint32_t>(e.compressed));
        le32(directory, static_cast<std::uint32_t>(e.size));
        le16(directory, static_cast<std::uint16_t>(e.name.size()));
        le16(directory, 0);  // extra
        le16(directory, 0);  // comment
        le16(directory, 0);  // disk
        le16(directory, 0);  // internal attributes
        // The high 16 bits hold the Unix file type and permissions, the low ones the DOS
        // attribute. A regular file with mode 0644 gives 0x81A40000, a folder with 0755 gives
        // 0x41ED0010.
        le32(directory, ((type | (e.mode & 07777)) << 16) | (e.directory ? kDosFolderAttribute : 0));
        le32(directory, static_cast<std::uint32_t>(e.offset));
        directory += e.name;
    }
    // Measured before the end record joins the same buffer, since the recorded size covers the
    // directory entries alone.
    const std::uint64_t directory_size = directory.size();
    if (directory_start >= kMax32 || directory_size >= kMax32)
        return std::unexpected("Large file option has not been set");
    le32(directory, 0x06054b50);
    le16(directory, 0);
    le16(directory, 0);
    // Entries on this disk, then entries in total; equal because the archive is a single part.
    // open_entry's limit keeps the count within 16 bits.
    le16(directory, static_cast<std::uint16_t>(entries_.size()));
    le16(directory, static_cast<std::uint16_t>(entries_.size()));
    le32(directory, static_cast<std::uint32_t>(directory_size));
    le32(directory, static_cast<std::uint32_t>(directory_start));
    le16(directory, 0);
    if (auto r = put(directory); !r) return std::unexpected(r.error().message());
    // Set only once the directory is out, and from then on open_entry and write_directory refuse
    // to run.
    finished_ = true;
    return {};
}

std::expected<void, std::string> ZipWriter::finish() {
    if (auto r = write_directory(); !r) return r;
    if (to_memory_) return {};
    // Closed here rather than by the holder so a failed close is reported.
    if (::close(fd_.release()) != 0) return std::unexpected(vo::foundation::last_error().message());
    return {};
}

std::expected<std::string, std::string> ZipWriter::finish_in_memory() {
    if (!to_memory_) return std::unexpected("the archive is written to a file");
    if (auto r = write_directory(); !r) return std::unexpected(std::move(r.error()));
    return std::move(memory_);
}

}  // namespace quarn::core
