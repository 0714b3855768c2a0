#include "quarn/core/pack/zip_writer.hpp"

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

constexpr std::uint16_t kVersionNeeded = 20;             // 2.0: Deflate
constexpr std::uint16_t kVersionMadeBy = (3 << 8) | 20;  // Unix, 2.0
constexpr std::uint16_t kMethodDeflate = 8;
constexpr std::uint16_t kFlagUtf8 = 1 << 11;
constexpr std::uint64_t kMax32 = std::numeric_limits<std::uint32_t>::max();

void le16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}
void le32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::uint16_t flags_for(std::string_view name) {
    for (const char c : name) {
        if (static_cast<unsigned char>(c) >= 0x80) return kFlagUtf8;
    }
    return 0;
}

std::expected<std::string, std::error_code> deflate_level6(std::string_view input) {
    z_stream z{};
    // Raw Deflate (no zlib header), the form zip entries carry.
    if (deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
    }
    std::string out(deflateBound(&z, static_cast<uLong>(input.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    z.avail_in = static_cast<uInt>(input.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    if (rc != Z_STREAM_END) return std::unexpected(std::make_error_code(std::errc::io_error));
    return out;
}

}  // namespace

std::expected<ZipWriter, std::error_code> ZipWriter::create(const std::filesystem::path& path) {
    vo::foundation::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd) return std::unexpected(vo::foundation::last_error());
    return ZipWriter(std::move(fd));
}

std::expected<void, std::error_code> ZipWriter::put(std::string_view bytes) {
    if (!vo::foundation::write_all(fd_.get(), bytes)) return std::unexpected(vo::foundation::last_error());
    offset_ += bytes.size();
    return {};
}

std::expected<void, std::string> ZipWriter::start_entry(std::string_view name, std::uint32_t mode) {
    if (!fd_) return std::unexpected("the archive is already finished");
    if (!entries_.empty() && !entries_.back().written) {
        if (auto r = write_entry({}); !r) return std::unexpected(r.error().message());
    }
    if (name.size() > 0xFFFF) return std::unexpected("file name too long");
    if (names_.contains(name)) return std::unexpected("Duplicate filename: " + std::string(name));
    if (entries_.size() >= 0xFFFF) return std::unexpected("Large file option has not been set");
    names_.emplace(name);
    entries_.push_back(Entry{std::string(name), mode, 0, 0, 0, 0, dos_time_, dos_date_, false});
    return {};
}

std::expected<void, std::error_code> ZipWriter::write_entry(std::string_view bytes) {
    if (entries_.empty() || entries_.back().written)
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    Entry& e = entries_.back();
    auto compressed = deflate_level6(bytes);
    if (!compressed) return std::unexpected(compressed.error());
    // No ZIP64: anything past 4 GiB cannot be described.
    if (bytes.size() > kMax32 || compressed->size() > kMax32 || offset_ > kMax32) {
        return std::unexpected(std::make_error_code(std::errc::file_too_large));
    }
    uLong crc = crc32(0L, Z_NULL, 0);
    std::string_view rest = bytes;
    while (!rest.empty()) {
        const auto chunk = std::min<std::size_t>(rest.size(), 1u << 30);
        crc = crc32(crc, reinterpret_cast<const Bytef*>(rest.data()), static_cast<uInt>(chunk));
        rest.remove_prefix(chunk);
    }
    e.crc = static_cast<std::uint32_t>(crc);
    e.size = bytes.size();
    e.compressed = compressed->size();
    e.offset = offset_;
    e.written = true;

    std::string header;
    le32(header, 0x04034b50);
    le16(header, kVersionNeeded);
    le16(header, flags_for(e.name));
    le16(header, kMethodDeflate);
    le16(header, e.dos_time);
    le16(header, e.dos_date);
    le32(header, e.crc);
    le32(header, static_cast<std::uint32_t>(e.compressed));
    le32(header, static_cast<std::uint32_t>(e.size));
    le16(header, static_cast<std::uint16_t>(e.name.size()));
    le16(header, 0);
    header += e.name;
    if (auto r = put(header); !r) return r;
    return put(*compressed);
}

std::expected<void, std::string> ZipWriter::finish() {
    if (!fd_) return std::unexpected("the archive is already finished");
    if (!entries_.empty() && !entries_.back().written) {
        if (auto r = write_entry({}); !r) return std::unexpected(r.error().message());
    }
    const std::uint64_t directory_start = offset_;
    std::string directory;
    for (const auto& e : entries_) {
        le32(directory, 0x02014b50);
        le16(directory, kVersionMadeBy);
        le16(directory, kVersionNeeded);
        le16(directory, flags_for(e.name));
        le16(directory, kMethodDeflate);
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
        le32(directory, (static_cast<std::uint32_t>(S_IFREG) | (e.mode & 07777)) << 16);
        le32(directory, static_cast<std::uint32_t>(e.offset));
        directory += e.name;
    }
    const std::uint64_t directory_size = directory.size();
    if (directory_start > kMax32 || directory_size > kMax32)
        return std::unexpected("Large file option has not been set");
    le32(directory, 0x06054b50);
    le16(directory, 0);
    le16(directory, 0);
    le16(directory, static_cast<std::uint16_t>(entries_.size()));
    le16(directory, static_cast<std::uint16_t>(entries_.size()));
    le32(directory, static_cast<std::uint32_t>(directory_size));
    le32(directory, static_cast<std::uint32_t>(directory_start));
    le16(directory, 0);
    if (auto r = put(directory); !r) return std::unexpected(r.error().message());
    // Closed here rather than by the holder so a failed close is reported.
    if (::close(fd_.release()) != 0) return std::unexpected(vo::foundation::last_error().message());
    return {};
}

}  // namespace quarn::core
