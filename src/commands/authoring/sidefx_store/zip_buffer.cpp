/*
 * Writes a zip archive into one growing string. Each added entry is checked, then appended as a
 * local header, name and data, while its sizes, CRC and offset are remembered; finish() replays
 * those records as the central directory and closes with the end record. Every entry carries the
 * one timestamp worked out in the constructor, so adding the same content in the same order with
 * the same stamp does not bring in the clock. Call finish() once, after the last entry, since it
 * moves the buffer out.
 */
#include "commands/authoring/sidefx_store/zip_buffer.hpp"

#include <zlib.h>

#include <algorithm>
#include <ctime>
#include <limits>

namespace vo::commands::authoring::sidefx_store {

namespace {

// Signatures go out low byte first, so this one reads 50 4B 03 04 in the archive, "PK" and then 3
// and 4.
constexpr std::uint32_t kLocalSig = 0x04034b50;
constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::uint16_t kVersionNeeded = 20;             // 2.0: Deflate and folders
constexpr std::uint16_t kVersionMadeBy = (3 << 8) | 20;  // Unix, 2.0
constexpr std::uint16_t kStored = 0;
constexpr std::uint16_t kDeflate = 8;
constexpr std::uint16_t kFlagUtf8 = 1 << 11;
constexpr std::uint32_t kFileMode = 0100644;
constexpr std::uint32_t kDirMode = 040755;
constexpr std::uint32_t kDosDirAttribute = 0x10;
// In zip a 32-bit size or offset with all bits set points to a zip64 record, so the limits below
// refuse this value as well as larger ones.
constexpr std::uint64_t kMax32 = std::numeric_limits<std::uint32_t>::max();

void le16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}
void le32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Sets the UTF-8 flag only when a name needs it: "tools.json" gives 0, any byte from 0x80 up gives
// 0x0800. The cast matters where char is signed, as such a byte would be negative and never pass
// the test.
std::uint16_t flags_for(std::string_view name) {
    for (const char c : name)
        if (static_cast<unsigned char>(c) >= 0x80) return kFlagUtf8;
    return 0;
}

std::uint32_t crc_of(std::string_view bytes) {
    uLong crc = crc32(0L, Z_NULL, 0);
    // zlib takes at most uInt bytes per call.
    while (!bytes.empty()) {
        // Pieces of at most 1 GiB, each continuing the running CRC; 2.5 GiB takes three calls.
        const auto n = static_cast<uInt>(std::min<std::size_t>(bytes.size(), 1u << 30));
        crc = crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), n);
        bytes.remove_prefix(n);
    }
    return static_cast<std::uint32_t>(crc);
}

std::expected<std::string, std::string> deflate_raw(std::string_view input) {
    z_stream z{};
    // Negative window bits give a raw Deflate stream without zlib's header and trailer, which is
    // the form zip entries hold.
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return std::unexpected("could not start the Deflate encoder");
    // deflateBound gives the worst-case size, so a single Z_FINISH call can complete the stream;
    // the string is cut to the real length afterwards.
    std::string out(deflateBound(&z, static_cast<uLong>(input.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    z.avail_in = static_cast<uInt>(input.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    if (rc != Z_STREAM_END) return std::unexpected("Deflate encoder failed");
    return out;
}

}  // namespace

ZipBuffer::ZipBuffer(std::size_t reserve, std::chrono::system_clock::time_point stamp) {
    out_.reserve(reserve);
    const std::time_t t = std::chrono::system_clock::to_time_t(stamp);
    std::tm utc{};
    gmtime_r(&t, &utc);
    // DOS dates start in 1980.
    const int year = std::max(utc.tm_year + 1900, 1980) - 1980;
    // 2024-05-17 13:45:31 UTC packs to (44 << 9) | (5 << 5) | 17 = 0x58B1 for the date and (13 <<
    // 11) | (45 << 5) | 15 = 0x6DAF for the time. Seconds are halved, so 31 reads back as 30.
    dos_date_ = static_cast<std::uint16_t>((year << 9) | ((utc.tm_mon + 1) << 5) | utc.tm_mday);
    dos_time_ = static_cast<std::uint16_t>((utc.tm_hour << 11) | (utc.tm_min << 5) | (utc.tm_sec / 2));
}

std::expected<void, std::string> ZipBuffer::add_file(std::string_view name, std::string_view bytes) {
    if (bytes.size() >= kMax32) return std::unexpected("entry of 4 GiB or more needs zip64, which is not written");
    auto packed = deflate_raw(bytes);
    if (!packed) return std::unexpected(packed.error());
    if (packed->size() >= kMax32) return std::unexpected("entry of 4 GiB or more needs zip64, which is not written");
    Entry e;
    e.name = name;
    e.method = kDeflate;
    // The CRC and size describe the original bytes, not the compressed ones.
    e.crc = crc_of(bytes);
    e.compressed = static_cast<std::uint32_t>(packed->size());
    e.size = static_cast<std::uint32_t>(bytes.size());
    e.mode = kFileMode;
    return add(std::move(e), *packed);
}

std::expected<void, std::string> ZipBuffer::add_directory(std::string_view name) {
    Entry e;
    e.name = name;
    if (!e.name.ends_with('/')) e.name += '/';
    e.method = kStored;
    e.mode = kDirMode;
    return add(std::move(e), {});
}

// Every check runs before the first byte is written, so a refused entry leaves the archive as it
// was. Names are compared byte for byte after the folder slash is added: "tools" and "tools/" can
// both be present.
std::expected<void, std::string> ZipBuffer::add(Entry e, std::string_view data) {
    if (e.name.size() > 0xFFFF) return std::unexpected("entry name is too long");
    if (names_.contains(e.name)) return std::unexpected("Duplicate filename: " + e.name);
    // 30 is the fixed part of the local header written below, without the name.
    if (out_.size() + 30 + e.name.size() + data.size() >= kMax32)
        return std::unexpected("archive of 4 GiB or more needs zip64, which is not written");
    // Taken before the header is written: the central directory must point at the header's first
    // byte.
    e.offset = static_cast<std::uint32_t>(out_.size());
    le32(out_, kLocalSig);
    le16(out_, kVersionNeeded);
    le16(out_, flags_for(e.name));
    le16(out_, e.method);
    le16(out_, dos_time_);
    le16(out_, dos_date_);
    le32(out_, e.crc);
    le32(out_, e.compressed);
    le32(out_, e.size);
    le16(out_, static_cast<std::uint16_t>(e.name.size()));
    le16(out_, 0);
    out_ += e.name;
    out_ += data;
    names_.insert(e.name);
    entries_.push_back(std::move(e));
    return {};
}

// An archive holding just the folder "tools/" has a 36-byte local entry, so cd_offset is 36; its
// directory record takes 46 + 6 = 52 bytes, and the 22-byte end record brings the total to 110.
std::expected<std::string, std::string> ZipBuffer::finish() {
    if (entries_.size() > 0xFFFF) return std::unexpected("more than 65535 entries need zip64, which is not written");
    const std::size_t cd_offset = out_.size();
    for (const Entry& e : entries_) {
        le32(out_, kCentralSig);
        le16(out_, kVersionMadeBy);
        le16(out_, kVersionNeeded);
        le16(out_, flags_for(e.name));
        le16(out_, e.method);
        le16(out_, dos_time_);
        le16(out_, dos_date_);
        le32(out_, e.crc);
        le32(out_, e.compressed);
        le32(out_, e.size);
        le16(out_, static_cast<std::uint16_t>(e.name.size()));
        le16(out_, 0);  // extra
        le16(out_, 0);  // comment
        le16(out_, 0);  // disk
        le16(out_, 0);  // internal attributes
        // The Unix mode sits in the upper half: files get 0x81A40000, folders 0x41ED0010 with the
        // DOS folder bit.
        le32(out_, (e.mode << 16) | (e.mode == kDirMode ? kDosDirAttribute : 0));
        le32(out_, e.offset);
        out_ += e.name;
    }
    const std::size_t cd_size = out_.size() - cd_offset;
    if (out_.size() >= kMax32) return std::unexpected("archive of 4 GiB or more needs zip64, which is not written");
    le32(out_, kEndSig);
    le16(out_, 0);
    le16(out_, 0);
    le16(out_, static_cast<std::uint16_t>(entries_.size()));
    le16(out_, static_cast<std::uint16_t>(entries_.size()));
    le32(out_, static_cast<std::uint32_t>(cd_size));
    le32(out_, static_cast<std::uint32_t>(cd_offset));
    le16(out_, 0);
    return std::move(out_);
}

}  // namespace vo::commands::authoring::sidefx_store
