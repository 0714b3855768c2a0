/*
 * Opens a Zip archive over a file mapping or the caller's own bytes, builds the entry list from
 * the central directory, and hands out readers that decompress one entry at a time. The open
 * functions all end in read_directory, which checks the directory's place and entry count against
 * the archive's size and refuses overlapping entries. open_entry then finds the stored bytes
 * through the local header, picks a Decoder for the method and wraps it in a CheckedReader.
 * Decoders read straight from the archive's bytes, so the mapping or buffer must outlive the
 * readers. The checks on size and CRC are complete only once an entry has been read to its end.
 */
#include "quarn/core/archive/zip_reader.hpp"

#include "foundation/io/file_read.hpp"
#include "foundation/io/os_error.hpp"
#include "foundation/io/unique_fd.hpp"
#include "foundation/text/utf8.hpp"
#include "quarn/core/archive/inflate64.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <bzlib.h>
#include <fcntl.h>
#include <lzma.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace quarn::core::zip {
namespace {

// Record signatures as u32 reads them, low byte first: the file holds the bytes 50 4b 03 04 for
// this one.
constexpr std::uint32_t kLocalSig = 0x04034b50;
constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::uint32_t kEnd64Sig = 0x06064b50;
constexpr std::uint32_t kEnd64LocatorSig = 0x07064b50;

// Assembles the value byte by byte, low byte first, so neither the host's byte order nor the
// alignment of p matters. The caller must already know that the bytes are in range.
std::uint16_t u16(const std::byte* p) {
    return static_cast<std::uint16_t>(std::to_integer<unsigned>(p[0]) | (std::to_integer<unsigned>(p[1]) << 8));
}
// Low half first: 50 4b 03 04 gives 0x4b50 and 0x0403, which join to 0x04034b50.
std::uint32_t u32(const std::byte* p) { return u16(p) | (static_cast<std::uint32_t>(u16(p + 2)) << 16); }
std::uint64_t u64(const std::byte* p) { return u32(p) | (static_cast<std::uint64_t>(u32(p + 4)) << 32); }

// Code page 437, the zip default for names not flagged as UTF-8: the upper half.
constexpr std::array<char16_t, 128> kCp437High = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// Returns the name as UTF-8. Flagged names are passed through as they stand, without validation,
// and pure ASCII needs no conversion because both encodings agree below 0x80.
std::string decode_name(const std::byte* p, std::size_t n, bool utf8_flag) {
    std::string raw(reinterpret_cast<const char*>(p), n);
    if (utf8_flag) return raw;
    if (std::all_of(raw.begin(), raw.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) return raw;
    std::string out;
    // Only an estimate: characters from 0x0800 up, such as the box-drawing ones, take three bytes
    // in UTF-8, and the string grows if needed.
    out.reserve(n * 2);
    for (const char ch : raw) {
        const auto c = static_cast<unsigned char>(ch);
        // The table starts at byte 0x80, so byte 0x82 reads index 2 and becomes U+00E9.
        vo::foundation::utf8::append(out, c < 0x80 ? char16_t{c} : kCp437High[c - 0x80]);
    }
    return out;
}

std::string invalid(std::string_view what) { return "invalid Zip archive: " + std::string(what); }
std::string unsupported(std::string_view what) { return "unsupported Zip archive: " + std::string(what); }

// Whether `length` bytes from `offset` lie within the first `size` bytes,
// tested without a sum that could wrap.
bool fits(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
    // The first test keeps size - offset from wrapping. With offset 10, length 2^64 - 1 and size
    // 100, a plain sum would wrap to 9 and pass; here the length is compared with 90 and fails.
    return offset <= size && length <= size - offset;
}

// Where an entry's local record and its stored bytes lie in the file.
struct DataSpan {
    std::uint64_t header;  // the local header's first byte
    std::uint64_t data;    // the stored bytes' first byte
    std::uint64_t end;     // one past the stored bytes
};

// Locates an entry's bytes from its local header. The stored size comes from the central
// directory, while the name and extra lengths must come from the local record, whose extra field
// can differ in length from the central one.
std::expected<DataSpan, std::string> data_span(const std::byte* base, std::size_t size, const Entry& e) {
    if (!fits(e.header_offset, 30, size) || u32(base + e.header_offset) != kLocalSig)
        return std::unexpected(invalid("Invalid local file header"));
    const std::byte* h = base + e.header_offset;
    // The fixed part is 30 bytes: a header at 100 with an 8-byte name and 20 extra bytes puts the
    // data at 158. The sum cannot wrap, because the offset is already known to lie within the file
    // and the two lengths are 16-bit.
    const std::uint64_t data = e.header_offset + 30 + u16(h + 26) + u16(h + 28);
    if (!fits(data, e.compressed_size, size))
        return std::unexpected(invalid("Entry data lies beyond the end of the archive"));
    return DataSpan{e.header_offset, data, data + e.compressed_size};
}

// Entries whose records share bytes let a small file unpack the same data
// many times over (an "overlapping" zip bomb): each entry must own its
// local record and its stored bytes alone. Entries whose local header is
// unreadable are left to fail when they are opened.
bool entries_overlap(const std::byte* base, std::size_t size, const std::vector<Entry>& entries) {
    std::vector<DataSpan> spans;
    spans.reserve(entries.size());
    for (const auto& e : entries)
        if (auto span = data_span(base, size, e)) spans.push_back(*span);
    // Sorting by header lets neighbours stand for all pairs: while no overlap has been found, each
    // span ends at or before the next one starts, so the previous end is also the furthest so far.
    // Two entries that share one header overlap too, since a span is at least 30 bytes long.
    std::sort(spans.begin(), spans.end(), [](const DataSpan& a, const DataSpan& c) { return a.header < c.header; });
    for (std::size_t i = 1; i < spans.size(); ++i)
        if (spans[i].header < spans[i - 1].end) return true;
    return false;
}

// ---- decoders -----------------------------------------------------------

// Pulls decompressed bytes out of the entry's stored bytes.
class Decoder {
public:
    // Virtual because CheckedReader owns and deletes its decoder through this base type.
    virtual ~Decoder() = default;
    // Writes up to out.size() bytes; 0 means the stream ended.
    virtual std::expected<std::size_t, std::string> decode(std::span<char> out) = 0;
};

// Copies the bytes of an uncompressed entry. Once pos_ reaches the end, the smaller of the two
// sizes is 0, which is the end signal that decode promises.
class StoredDecoder final : public Decoder {
public:
    explicit StoredDecoder(std::span<const std::byte> in) : in_(in) {}
    std::expected<std::size_t, std::string> decode(std::span<char> out) override {
        std::size_t n = std::min(out.size(), in_.size() - pos_);
        std::memcpy(out.data(), in_.data() + pos_, n);
        pos_ += n;
        return n;
    }

private:
    std::span<const std::byte> in_;
    std::size_t pos_ = 0;
};

// Inflates raw deflate data. A failed setup is kept in ok_ and reported by the first decode, since
// the constructor has no result to return.
class DeflateDecoder final : public Decoder {
public:
    explicit DeflateDecoder(std::span<const std::byte> in) {
        // zlib reads the allocator fields during init; zero selects its default allocator.
        std::memset(&z_, 0, sizeof z_);
        // Negative window bits select raw deflate: zip entries carry no zlib header or trailer,
        // and the CRC is checked by CheckedReader instead.
        ok_ = inflateInit2(&z_, -MAX_WBITS) == Z_OK;
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(in.data()));
        // Starts with no input, so that decode does all the feeding from rest_.
        z_.avail_in = 0;
        rest_ = in;
    }
    ~DeflateDecoder() override {
        // Only a stream that was set up may be ended.
        if (ok_) inflateEnd(&z_);
    }
    std::expected<std::size_t, std::string> decode(std::span<char> out) override {
        if (!ok_) return std::unexpected("deflate: out of memory");
        // The call that meets the end may still return bytes; done_ makes the following call
        // return 0 without touching the finished stream.
        if (done_) return 0;
        z_.next_out = reinterpret_cast<Bytef*>(out.data());
        z_.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size(), 1u << 30));
        while (z_.avail_out > 0) {
            // avail_in is a 32-bit count, so a large entry is fed in slices of at most 1 GiB: 2.5
            // GiB goes in as 1, 1 and 0.5. A new slice is taken only when the last one is used up,
            // because next_in is overwritten.
            if (z_.avail_in == 0 && !rest_.empty()) {
                std::size_t take = std::min<std::size_t>(rest_.size(), 1u << 30);
                z_.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(rest_.data()));
                z_.avail_in = static_cast<uInt>(take);
                rest_ = rest_.subspan(take);
            }
            // Remembered to tell whether this call produced anything.
            const uInt before = z_.avail_out;
            int rc = inflate(&z_, Z_NO_FLUSH);
            if (rc == Z_STREAM_END) {
                done_ = true;
                break;
            }
            // Z_BUF_ERROR means only that no progress was possible. It is fatal here because no
            // input is left to feed; otherwise the loop goes round again.
            if (rc == Z_BUF_ERROR && z_.avail_in == 0 && rest_.empty())
                return std::unexpected("corrupt deflate stream: unexpected end of data");
            if (rc != Z_OK && rc != Z_BUF_ERROR)
                return std::unexpected(std::string("corrupt deflate stream: ") + (z_.msg ? z_.msg : "error"));
            // The same truncation can show up as Z_OK: no output, no input left and no end of
            // stream. Without this test a cut-off entry might be taken for one that can still
            // continue.
            if (before == z_.avail_out && z_.avail_in == 0 && rest_.empty())
                return std::unexpected("corrupt deflate stream: unexpected end of data");
        }
        return out.size() - z_.avail_out;
    }

private:
    z_stream z_;
    bool ok_ = false;
    bool done_ = false;
    std::span<const std::byte> rest_;
};

// Adapts Inflate64 to the Decoder interface. Results pass through unchanged, so Inflate64::read
// has to keep the same contract, with 0 meaning the end.
class Deflate64Decoder final : public Decoder {
public:
    explicit Deflate64Decoder(std::span<const std::byte> in) : inflater_(in) {}
    std::expected<std::size_t, std::string> decode(std::span<char> out) override { return inflater_.read(out); }

private:
    Inflate64 inflater_;
};

// Follows the same feeding scheme as DeflateDecoder, with bzip2's own stream type and result
// codes.
class Bzip2Decoder final : public Decoder {
public:
    explicit Bzip2Decoder(std::span<const std::byte> in) {
        std::memset(&s_, 0, sizeof s_);
        // The two zeros ask for no diagnostic output and for the faster algorithm rather than the
        // one that saves memory.
        ok_ = BZ2_bzDecompressInit(&s_, 0, 0) == BZ_OK;
        rest_ = in;
    }
    ~Bzip2Decoder() override {
        if (ok_) BZ2_bzDecompressEnd(&s_);
    }
    std::expected<std::size_t, std::string> decode(std::span<char> out) override {
        if (!ok_) return std::unexpected("bzip2: out of memory");
        if (done_) return 0;
        s_.next_out = out.data();
        s_.avail_out = static_cast<unsigned>(std::min<std::size_t>(out.size(), 1u << 30));
        while (s_.avail_out > 0) {
            if (s_.avail_in == 0 && !rest_.empty()) {
                std::size_t take = std::min<std::size_t>(rest_.size(), 1u << 30);
                s_.next_in = const_cast<char*>(reinterpret_cast<const char*>(rest_.data()));
                s_.avail_in = static_cast<unsigned>(take);
                rest_ = rest_.subspan(take);
            }
            const unsigned before = s_.avail_out;
            int rc = BZ2_bzDecompress(&s_);
            // The first end-of-stream marker finishes the entry; input after it is not decoded.
            if (rc == BZ_STREAM_END) {
                done_ = true;
                break;
            }
            if (rc != BZ_OK) return std::unexpected("corrupt bzip2 stream");
            // bzip2 reports BZ_OK even when it is starved of input, so truncation is recognised
            // only by a call that adds no output with nothing left to feed.
            if (before == s_.avail_out && s_.avail_in == 0 && rest_.empty())
                return std::unexpected("corrupt bzip2 stream: unexpected end of data");
        }
        return out.size() - s_.avail_out;
    }

private:
    bz_stream s_;
    bool ok_ = false;
    bool done_ = false;
    std::span<const std::byte> rest_;
};

// LZMA (zip method 14, a raw LZMA1 stream after a small header) and XZ.
class LzmaDecoder final : public Decoder {
public:
    // Each early return leaves ok_ false, which decode later reports as a corrupt header.
    LzmaDecoder(std::span<const std::byte> in, bool xz, std::uint64_t expected_size) : expected_(expected_size) {
        if (xz) {
            // UINT64_MAX lifts the decoder's memory limit. An .xz stream marks its own end, so
            // sized_ stays false and expected_ is not used to trim the output.
            ok_ = lzma_stream_decoder(&s_, UINT64_MAX, 0) == LZMA_OK;
            rest_ = in;
            return;
        }
        // Version (2 bytes), properties size (2 bytes), then the properties.
        if (in.size() < 4) return;
        const std::size_t props = u16(in.data() + 2);
        // The properties must lie wholly within the entry before they are read; this also keeps
        // the subspan below in range.
        if (in.size() < 4 + props) return;
        lzma_filter filters[2];
        filters[0].id = LZMA_FILTER_LZMA1;
        filters[0].options = nullptr;
        // liblzma walks the filter array until it meets this terminator.
        filters[1].id = LZMA_VLI_UNKNOWN;
        if (lzma_properties_decode(&filters[0], nullptr, reinterpret_cast<const uint8_t*>(in.data() + 4), props) !=
            LZMA_OK)
            return;
        // The dictionary is allocated whole when the decoder starts, at the
        // size the header asks for (up to 4 GiB); no match can reach further
        // back than the entry's declared size, so that bounds it.
        auto* options = static_cast<lzma_options_lzma*>(filters[0].options);
        // The lower bound keeps tiny or empty entries at a dictionary size liblzma accepts. A
        // header asking for 64 MiB on an entry of 10000 bytes gets 10000; one asking for less than
        // the entry's size is left alone. The cast cannot truncate, as needed is below a 32-bit
        // value there.
        const std::uint64_t needed = std::max<std::uint64_t>(expected_size, LZMA_DICT_SIZE_MIN);
        if (options->dict_size > needed) options->dict_size = static_cast<std::uint32_t>(needed);
        ok_ = lzma_raw_decoder(&s_, filters) == LZMA_OK;
        // The options were allocated by lzma_properties_decode with the default allocator, hence
        // free. They are needed only until the decoder has been set up.
        free(filters[0].options);
        rest_ = in.subspan(4 + props);
        sized_ = true;
    }
    // Harmless when setup failed, because s_ starts as LZMA_STREAM_INIT.
    ~LzmaDecoder() override { lzma_end(&s_); }
    std::expected<std::size_t, std::string> decode(std::span<char> out) override {
        if (!ok_) return std::unexpected("corrupt LZMA header");
        if (done_) return 0;
        // A raw stream without an end marker stops at the declared size.
        if (sized_)
            out = out.first(static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), expected_ - produced_)));
        // Reached once produced_ equals expected_: with 1000 bytes declared and a 600-byte buffer,
        // the calls return 600, 400 and then 0. The decoder is not asked again, so an end marker
        // after the data stays unread.
        if (out.empty()) {
            done_ = true;
            return 0;
        }
        s_.next_out = reinterpret_cast<uint8_t*>(out.data());
        s_.avail_out = out.size();
        while (s_.avail_out > 0) {
            if (s_.avail_in == 0 && !rest_.empty()) {
                s_.next_in = reinterpret_cast<const uint8_t*>(rest_.data());
                // liblzma counts input in size_t, so all of it goes in at once and no slicing is
                // needed.
                s_.avail_in = rest_.size();
                rest_ = {};
            }
            const std::size_t before = s_.avail_out;
            // LZMA_FINISH tells liblzma that no more input will come. rest_ is empty by then, so
            // later calls keep using it, as the library requires.
            lzma_ret rc = lzma_code(&s_, s_.avail_in == 0 ? LZMA_FINISH : LZMA_RUN);
            if (rc == LZMA_STREAM_END) {
                done_ = true;
                break;
            }
            if (rc != LZMA_OK && rc != LZMA_BUF_ERROR) return std::unexpected("corrupt LZMA/XZ stream");
            if (before == s_.avail_out && s_.avail_in == 0)
                return std::unexpected("corrupt LZMA/XZ stream: unexpected end of data");
        }
        std::size_t n = out.size() - s_.avail_out;
        // Keeps the remaining allowance right for the next call; the output was trimmed to it, so
        // produced_ cannot pass expected_ on a sized stream.
        produced_ += n;
        return n;
    }

private:
    lzma_stream s_ = LZMA_STREAM_INIT;
    bool ok_ = false;
    bool done_ = false;
    bool sized_ = false;
    std::uint64_t expected_ = 0;
    std::uint64_t produced_ = 0;
    std::span<const std::byte> rest_;
};

// Decodes one or more zstd frames. in_ covers the whole entry from the start, and the library
// moves its pos forward, so there is no separate rest to feed.
class ZstdDecoder final : public Decoder {
public:
    explicit ZstdDecoder(std::span<const std::byte> in) : ds_(ZSTD_createDStream()), in_{in.data(), in.size(), 0} {
        if (ds_) ZSTD_initDStream(ds_);
    }
    ~ZstdDecoder() override { ZSTD_freeDStream(ds_); }
    std::expected<std::size_t, std::string> decode(std::span<char> out) override {
        if (!ds_) return std::unexpected("zstd: out of memory");
        if (done_) return 0;
        ZSTD_outBuffer ob{out.data(), out.size(), 0};
        while (ob.pos < ob.size) {
            const std::size_t before = ob.pos;
            const std::size_t in_before = in_.pos;
            std::size_t rc = ZSTD_decompressStream(ds_, &ob, &in_);
            if (ZSTD_isError(rc)) return std::unexpected(std::string("corrupt zstd stream: ") + ZSTD_getErrorName(rc));
            // A result of 0 means that a frame is complete and flushed. The entry ends only if the
            // input is used up as well; otherwise the loop goes on into the next frame.
            if (rc == 0 && in_.pos == in_.size) {
                done_ = true;
                break;
            }
            // Neither position moved: with all input consumed, the last frame was cut short.
            if (before == ob.pos && in_before == in_.pos) {
                if (in_.pos == in_.size) return std::unexpected("corrupt zstd stream: unexpected end of data");
            }
        }
        return ob.pos;
    }

private:
    ZSTD_DStream* ds_;
    ZSTD_inBuffer in_;
    bool done_ = false;
};

// PPMd (variant I, zip method 98) is decoded by libarchive's zip reader:
// it walks the archive's bytes (the mapping, not the file's name) to the
// entry with the same name and rank.
class PpmdDecoder final : public Decoder {
public:
    PpmdDecoder(std::span<const std::byte> archive, std::string raw_name, std::size_t rank) : a_(archive_read_new()) {
        // The seekable variant works from the central directory, which it can reach because the
        // whole archive is in memory.
        archive_read_support_format_zip_seekable(a_);
        if (archive_read_open_memory(a_, archive.data(), archive.size()) != ARCHIVE_OK) return;
        struct archive_entry* entry = nullptr;
        while (archive_read_next_header(a_, &entry) >= ARCHIVE_WARN) {
            const char* name = archive_entry_pathname(entry);
            // The rank is counted down only on a matching name, since && stops earlier. With rank
            // 1 the first match lowers it to 0 and the second one is taken, leaving the reader
            // positioned on that entry's data.
            if (name != nullptr && raw_name == name && rank-- == 0) {
                found_ = true;
                return;
            }
        }
    }
    ~PpmdDecoder() override { archive_read_free(a_); }
    std::expected<std::size_t, std::string> decode(std::span<char> out) override {
        // Covers both an archive that failed to open and a search that ended without a match.
        if (!found_) return std::unexpected("PPMd entry could not be located");
        // libarchive decompresses as it goes and returns 0 at the end of the entry, which matches
        // decode's contract.
        la_ssize_t n = archive_read_data(a_, out.data(), out.size());
        if (n < 0) {
            const char* s = archive_error_string(a_);
            return std::unexpected(std::string("corrupt PPMd stream: ") + (s ? s : "error"));
        }
        return static_cast<std::size_t>(n);
    }

private:
    struct archive* a_;
    bool found_ = false;
};

// Counts, bounds and checks what a decoder yields.
class CheckedReader final : public EntryReader {
public:
    // Copies the CRC and size out of the entry, so the reader keeps no reference to the entry
    // list.
    CheckedReader(std::unique_ptr<Decoder> decoder, const Entry& entry)
        : decoder_(std::move(decoder)), expected_crc_(entry.crc32), expected_size_(entry.uncompressed_size) {}

    // Passes on one decoded chunk per call. Bytes returned before the end are not yet verified:
    // the caller must read on until 0 to learn whether the size and CRC hold. The buffer must not
    // be empty, as a 0 from the decoder is taken for the end.
    std::expected<std::size_t, std::string> read(std::span<char> out) override {
        if (finished_) return 0;
        while (true) {
            auto n = decoder_->decode(out);
            if (!n) return std::unexpected(n.error());
            if (*n == 0) {
                finished_ = true;
                // Only too little data can fail here, because any excess was refused as it
                // arrived.
                if (produced_ != expected_size_) return std::unexpected("entry data is shorter than its declared size");
                if (crc_ != expected_crc_) return std::unexpected("Invalid checksum");
                return 0;
            }
            // Counted and compared before the chunk is released: with 10 bytes declared and chunks
            // of 8, the second brings the total to 16 and is refused.
            produced_ += *n;
            // A bomb that lies about its size stops here, not at the disk's end.
            if (produced_ > expected_size_) return std::unexpected("entry data is larger than its declared size");
            crc_ = static_cast<std::uint32_t>(
                crc32_z(crc_, reinterpret_cast<const Bytef*>(out.data()), static_cast<z_size_t>(*n)));
            return *n;
        }
    }

private:
    std::unique_ptr<Decoder> decoder_;
    std::uint32_t expected_crc_;
    std::uint64_t expected_size_;
    std::uint64_t produced_ = 0;
    std::uint32_t crc_ = 0;
    bool finished_ = false;
};

}  // namespace

// A directory is marked only by a trailing separator; backslash counts as well as slash. The empty
// test comes first because back() needs at least one character.
bool Entry::is_dir() const { return !name.empty() && (name.back() == '/' || name.back() == '\\'); }

// Takes the mode from the upper 16 bits when they are set, else derives one from MS-DOS
// attributes, else gives none.
std::optional<std::uint32_t> Entry::unix_mode() const {
    if (external_attributes == 0) return std::nullopt;
    const std::uint32_t high = external_attributes >> 16;
    // A Unix mode of 0 would strip every permission: treat it as no mode.
    if (high != 0) return high;
    // The high byte of version_made_by names the system that wrote the entry.
    switch (version_made_by >> 8) {
        case 0: {  // MS-DOS attributes
            // Bit 0x10 marks a directory and picks both the file type and the default permissions.
            std::uint32_t mode = (external_attributes & 0x10) ? 040775u : 0100664u;
            // The read-only bit drops all write permission but keeps the file type: 0100664
            // becomes 0100444 and 040775 becomes 040555.
            if (external_attributes & 0x01) mode &= 0140555u;
            return mode;
        }
        default: return std::nullopt;
    }
}

ZipArchive::ZipArchive(ZipArchive&& o) noexcept
    : base_(o.base_), size_(o.size_), mapped_(o.mapped_), entries_(std::move(o.entries_)) {
    // The source must give up the mapping, or both destructors would unmap it. The address itself
    // does not change, so spans into the data stay valid across a move.
    o.base_ = nullptr;
    o.size_ = 0;
    o.mapped_ = false;
}

ZipArchive& ZipArchive::operator=(ZipArchive&& o) noexcept {
    if (this != &o) {
        // The old mapping has to go before base_ and size_ are overwritten, as they are the only
        // record of it.
        unmap();
        base_ = o.base_;
        size_ = o.size_;
        mapped_ = o.mapped_;
        entries_ = std::move(o.entries_);
        o.base_ = nullptr;
        o.size_ = 0;
        o.mapped_ = false;
    }
    return *this;
}

ZipArchive::~ZipArchive() { unmap(); }

void ZipArchive::unmap() {
    // Memory from open_memory is not owned: mapped_ is false there, so it is left to the caller.
    if (mapped_ && base_ && size_) munmap(const_cast<std::byte*>(base_), size_);
    mapped_ = false;
}

// Borrows the bytes without copying them, so they must outlive the archive and its readers.
std::expected<ZipArchive, ZipArchive::OpenError> ZipArchive::open_memory(std::span<const std::byte> bytes) {
    ZipArchive zip;
    zip.base_ = bytes.data();
    zip.size_ = bytes.size();
    return read_directory(std::move(zip));
}

std::expected<ZipArchive, ZipArchive::OpenError> ZipArchive::open(const std::filesystem::path& path) {
    // Mapped, never read whole into memory: no bound beyond the file's own.
    auto opened = vo::foundation::open_regular_file(path, SIZE_MAX);
    if (!opened) return std::unexpected(OpenError{true, opened.error(), {}});
    return open(opened->fd.get());
}

// Maps the file behind fd, which is not closed here. In the errors it builds, true marks a system
// error with a code, whereas read_directory uses false with a message about the format.
std::expected<ZipArchive, ZipArchive::OpenError> ZipArchive::open(int fd) {
    ZipArchive zip;
    struct stat st {};
    if (fstat(fd, &st) != 0) return std::unexpected(OpenError{true, vo::foundation::last_error(), {}});
    if (!S_ISREG(st.st_mode))
        return std::unexpected(OpenError{true, make_error_code(vo::foundation::FileReadErrc::NotRegular), {}});
    zip.size_ = static_cast<std::size_t>(st.st_size);
    // mmap refuses a length of 0. An empty file therefore stays unmapped and is turned down by
    // read_directory for being too short.
    if (zip.size_ > 0) {
        // The mapping outlives the descriptor; only the mapping is kept.
        void* p = mmap(nullptr, zip.size_, PROT_READ, MAP_PRIVATE, fd, 0);
        if (p == MAP_FAILED) {
            zip.size_ = 0;
            return std::unexpected(OpenError{true, vo::foundation::last_error(), {}});
        }
        zip.base_ = static_cast<const std::byte*>(p);
        zip.mapped_ = true;
    }
    return read_directory(std::move(zip));
}

// Takes the archive by value, so each failure return destroys it and releases the mapping.
std::expected<ZipArchive, ZipArchive::OpenError> ZipArchive::read_directory(ZipArchive zip) {
    auto fail = [](std::string_view what) { return std::unexpected(OpenError{false, {}, invalid(what)}); };
    const std::byte* b = zip.base_;
    const std::size_t size = zip.size_;
    // 22 bytes is the end record without its comment, the least an archive can hold; the
    // subtractions below rely on it.
    if (size < 22) return fail("Invalid zip header");

    // The end record sits in the last 22 + 65535 bytes.
    std::size_t end = std::string::npos;
    // The comment's length is a 16-bit field, hence 65535. A file of 100000 bytes is searched down
    // to offset 34443.
    const std::size_t lowest = size >= 22 + 65535 ? size - 22 - 65535 : 0;
    // Starts one too high because pos is lowered right after the test. It visits size - 22 down to
    // lowest inclusive, and the unsigned counter does not wrap even when lowest is 0. Going
    // backwards picks the last signature in the file.
    for (std::size_t pos = size - 22 + 1; pos-- > lowest;) {
        if (u32(b + pos) == kEndSig) {
            end = pos;
            break;
        }
    }
    if (end == std::string::npos) return fail("Could not find central directory end");

    std::uint64_t count = u16(b + end + 10);
    std::uint64_t cd_size = u32(b + end + 12);
    std::uint64_t cd_offset = u32(b + end + 16);
    // The zip64 locator is 20 bytes long and sits directly before the end record. If it is there,
    // all three values are taken from the zip64 record instead.
    if (end >= 20 && u32(b + end - 20) == kEnd64LocatorSig) {
        // The 56-byte zip64 record lies wholly before its locator; the offset
        // is the file's word, so it is bounded before it is ever read.
        const std::size_t locator = end - 20;
        const std::uint64_t z64 = u64(b + locator + 8);
        if (!fits(z64, 56, locator) || u32(b + z64) != kEnd64Sig) return fail("Invalid zip64 end of central directory");
        count = u64(b + z64 + 32);
        cd_size = u64(b + z64 + 40);
        cd_offset = u64(b + z64 + 48);
    }
    if (!fits(cd_offset, cd_size, size)) return fail("Invalid central directory size or offset");
    // Each central record takes at least 46 bytes: a count beyond that is a lie.
    if (count > cd_size / 46) return fail("Invalid central directory entry count");

    zip.entries_.reserve(static_cast<std::size_t>(count));
    std::size_t pos = static_cast<std::size_t>(cd_offset);
    const std::size_t cd_end = static_cast<std::size_t>(cd_offset + cd_size);
    for (std::uint64_t i = 0; i < count; ++i) {
        // The subtraction cannot wrap: pos starts at or below cd_end and moves on only past a
        // record found to fit.
        if (cd_end - pos < 46 || u32(b + pos) != kCentralSig) return fail("Invalid Central Directory header");
        Entry e;
        e.version_made_by = u16(b + pos + 4);
        e.flags = u16(b + pos + 8);
        e.method = u16(b + pos + 10);
        e.crc32 = u32(b + pos + 16);
        e.compressed_size = u32(b + pos + 20);
        e.uncompressed_size = u32(b + pos + 24);
        const std::size_t name_len = u16(b + pos + 28);
        const std::size_t extra_len = u16(b + pos + 30);
        const std::size_t comment_len = u16(b + pos + 32);
        e.external_attributes = u32(b + pos + 38);
        e.header_offset = u32(b + pos + 42);
        // The three variable parts follow the fixed 46 bytes and must also end within the
        // directory, which makes the name and extra reads below valid.
        if (cd_end - pos - 46 < name_len + extra_len + comment_len) return fail("Invalid Central Directory header");
        // The undecoded bytes are kept as well, because the PPMd lookup compares them with
        // libarchive's names.
        e.raw_name.assign(reinterpret_cast<const char*>(b + pos + 46), name_len);
        e.name = decode_name(b + pos + 46, name_len, (e.flags & 0x800) != 0);

        // Zip64 sizes and offset replace the 32-bit fields that are all ones.
        const std::byte* x = b + pos + 46 + name_len;
        const std::byte* x_end = x + extra_len;
        // Each extra block is a 2-byte id and a 2-byte length followed by its data. A tail shorter
        // than 4 bytes, or a block that claims more than is left, ends the walk without failing
        // the archive.
        while (x_end - x >= 4) {
            const std::uint16_t id = u16(x);
            const std::size_t len = u16(x + 2);
            if (static_cast<std::size_t>(x_end - x - 4) < len) break;
            if (id == 0x0001) {
                const std::byte* f = x + 4;
                const std::byte* f_end = f + len;
                // Reads the next 8 bytes only for a field that is all ones; other fields have no
                // value in the block, so f must not move for them.
                auto take = [&](std::uint64_t& field) {
                    if (field != 0xFFFFFFFFu) return true;
                    if (f_end - f < 8) return false;
                    field = u64(f);
                    f += 8;
                    return true;
                };
                // The order is fixed by the format. If the uncompressed size and the offset are
                // all ones but the compressed size is 500, the first 8 bytes go to the size and
                // the next 8 to the offset.
                if (!take(e.uncompressed_size) || !take(e.compressed_size) || !take(e.header_offset))
                    return fail("Invalid zip64 extra field");
            }
            x += 4 + len;
        }
        zip.entries_.push_back(std::move(e));
        pos += 46 + name_len + extra_len + comment_len;
    }
    // Has to wait until all entries are read, with their zip64 values in place.
    if (entries_overlap(b, size, zip.entries_)) return fail("Overlapping entries");
    return zip;
}

// Gives the entry's bytes as stored, still compressed, as a view into the archive. The local
// header is validated here, so a bad one fails this entry and not the whole archive. An index out
// of range throws std::out_of_range.
std::expected<std::span<const std::byte>, std::string> ZipArchive::raw_data(std::size_t index) const {
    const Entry& e = entries_.at(index);
    auto span = data_span(base_, size_, e);
    if (!span) return std::unexpected(span.error());
    return std::span<const std::byte>(base_ + span->data, static_cast<std::size_t>(e.compressed_size));
}

// Builds a decoder for the entry's method and wraps it so that size and CRC are checked. The
// reader points into the archive's bytes and must not outlive them.
std::expected<std::unique_ptr<EntryReader>, std::string> ZipArchive::open_entry(std::size_t index) const {
    const Entry& e = entries_.at(index);
    // No password is ever supplied.
    if (e.encrypted()) return std::unexpected(unsupported("Password required to decrypt file"));
    auto data = raw_data(index);
    if (!data) return std::unexpected(data.error());
    std::unique_ptr<Decoder> d;
    switch (static_cast<Method>(e.method)) {
        case Method::Stored:
            // Stored data is copied as it is, so differing sizes can be refused before a byte is
            // read.
            if (e.compressed_size != e.uncompressed_size) return std::unexpected(invalid("Stored entry sizes differ"));
            d = std::make_unique<StoredDecoder>(*data);
            break;
        case Method::Deflate: d = std::make_unique<DeflateDecoder>(*data); break;
        case Method::Deflate64: d = std::make_unique<Deflate64Decoder>(*data); break;
        case Method::Bzip2: d = std::make_unique<Bzip2Decoder>(*data); break;
        // The flag tells the two formats apart: false for a raw LZMA stream that needs the
        // declared size to know where to stop, true for a self-delimiting .xz stream.
        case Method::Lzma: d = std::make_unique<LzmaDecoder>(*data, false, e.uncompressed_size); break;
        case Method::Xz: d = std::make_unique<LzmaDecoder>(*data, true, e.uncompressed_size); break;
        case Method::Zstd:
        case Method::ZstdOld: d = std::make_unique<ZstdDecoder>(*data); break;
        case Method::Ppmd: {
            // Entries sharing a name are told apart by their place in the file.
            std::size_t rank = 0;
            // For three entries of one name at offsets 0, 500 and 900, the one at 900 gets rank 2.
            for (const auto& other : entries_)
                if (other.name == e.name && other.header_offset < e.header_offset) ++rank;
            d = std::make_unique<PpmdDecoder>(std::span<const std::byte>(base_, size_), e.raw_name, rank);
            break;
        }
        default: return std::unexpected(unsupported("Compression method not supported"));
    }
    return std::make_unique<CheckedReader>(std::move(d), e);
}

}  // namespace quarn::core::zip
