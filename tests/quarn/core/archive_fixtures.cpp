/*
 * Writes zip and tar.gz bytes by hand into strings, so that a header can state something its
 * payload does not bear out. build_zip compresses each item, appends its local record, then writes
 * the central directory and end record from the offsets and sizes noted on the way. deflate_stream
 * serves zip bodies and gzip alike, while deflated_zeros makes a huge run of zeros cheaply for
 * overlapping_zip_bomb, whose items are meant for build_zip. tar_gz_declaring fills one tar header
 * and passes it through gzip. No state outlives a call.
 */
#include "archive_fixtures.hpp"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

namespace quarn::test {
namespace {

void put16(std::string& out, std::uint32_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
}
// Low half first, and low byte first within it: 0x04034b50 goes out as the bytes 50 4B 03 04.
void put32(std::string& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

// One deflate stream of `data`, its wrapper chosen by zlib's window bits:
// negative for none (raw, as zip stores it), plus 16 for gzip's.
std::string deflate_stream(const std::string& data, int window_bits) {
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
    // Sized for the whole stream, because the single Z_FINISH call below has to complete it; with
    // too little room deflate would return early and the stream would have no end.
    std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

}  // namespace

std::string deflate_raw(const std::string& data) { return deflate_stream(data, -MAX_WBITS); }

namespace {

// Makes the body that follows a local header. A method not listed throws, so an item using one
// must bring its own `compressed` bytes, which build_zip takes without calling this.
std::string compress(const std::string& data, std::uint16_t method) {
    switch (method) {
        case 0: return data;
        case 8: return deflate_raw(data);
        case 12: {
            // Data that does not compress can grow, hence the slack, and empty data still gets 600
            // bytes. The call reads len as the capacity and overwrites it with the length used.
            unsigned int len = static_cast<unsigned>(data.size() * 2 + 600);
            std::string out(len, '\0');
            BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char*>(data.data()),
                                     static_cast<unsigned>(data.size()), 9, 0, 0);
            out.resize(len);
            return out;
        }
        case 93: {
            std::string out(ZSTD_compressBound(data.size()), '\0');
            out.resize(ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3));
            return out;
        }
        case 95: {
            std::string out(lzma_stream_buffer_bound(data.size()), '\0');
            size_t pos = 0;
            lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const uint8_t*>(data.data()),
                                    data.size(), reinterpret_cast<uint8_t*>(out.data()), &pos, out.size());
            out.resize(pos);
            return out;
        }
        case 14: {
            // Zip's LZMA: version, properties size, 5 property bytes, raw LZMA1 with an end marker.
            lzma_options_lzma opt;
            lzma_lzma_preset(&opt, 6);
            lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
            uint8_t props[5];
            // The raw encoder emits no header of its own, so the settings a decoder needs are
            // encoded apart and go in front of the body.
            lzma_properties_encode(&filters[0], props);
            lzma_stream s = LZMA_STREAM_INIT;
            if (lzma_raw_encoder(&s, filters) != LZMA_OK) throw std::runtime_error("fixture: no LZMA1 encoder");
            std::string body(data.size() + data.size() / 2 + 1024, '\0');
            s.next_in = reinterpret_cast<const uint8_t*>(data.data());
            s.avail_in = data.size();
            s.next_out = reinterpret_cast<uint8_t*>(body.data());
            s.avail_out = body.size();
            // LZMA_OK means there is more to flush; a complete stream ends the loop with
            // LZMA_STREAM_END.
            while (lzma_code(&s, LZMA_FINISH) == LZMA_OK) {
            }
            body.resize(s.total_out);
            lzma_end(&s);
            std::string out;
            out += static_cast<char>(9);
            out += static_cast<char>(20);
            put16(out, 5);
            out.append(reinterpret_cast<const char*>(props), 5);
            return out + body;
        }
        default: throw std::runtime_error("fixture cannot compress this method");
    }
}

}  // namespace

// Works in two passes, local records and then one central entry per item. The records carry
// offset, CRC, sizes and flags across, so both headers of an item agree even where the values are
// lies.
std::string build_zip(const std::vector<ZipItem>& items) {
    struct Record {
        std::uint32_t offset, crc, csize, usize;
        std::uint16_t flags;
    };
    std::string out;
    std::vector<Record> records(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        const auto& it = items[i];
        // An alias adds no local record and takes over the one it names. It must refer to a lower
        // index: records is filled in order, and a later slot would still be zeros.
        if (it.alias_of) {
            records[i] = records[*it.alias_of];
            continue;
        }
        const std::string body = it.compressed ? *it.compressed : compress(it.data, it.method);
        std::uint16_t flags = it.flags;
        if (it.method == 14) flags |= 0x2;  // end marker present
        // Without an override the CRC and size come from `data`. An item that supplies
        // `compressed` with empty data therefore has to set both, as overlapping_zip_bomb does.
        const std::uint32_t crc = it.crc.value_or(static_cast<std::uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(it.data.data()), static_cast<uInt>(it.data.size()))));
        const auto usize = static_cast<std::uint32_t>(it.declared_size.value_or(it.data.size()));
        records[i] = {static_cast<std::uint32_t>(out.size()), crc, static_cast<std::uint32_t>(body.size()), usize,
                      flags};
        put32(out, 0x04034b50);
        put16(out, 20);
        put16(out, flags);
        put16(out, it.method);
        put16(out, 0);
        put16(out, 0x21);
        put32(out, crc);
        put32(out, static_cast<std::uint32_t>(body.size()));
        put32(out, usize);
        put16(out, static_cast<std::uint32_t>(it.name.size()));
        put16(out, 0);
        out += it.name;
        out += body;
    }
    const auto cd_start = static_cast<std::uint32_t>(out.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        const auto& it = items[i];
        const auto& r = records[i];
        put32(out, 0x02014b50);
        put16(out, (static_cast<std::uint32_t>(it.host) << 8) | 20);
        put16(out, 20);
        // Flags and method must describe the shared bytes, so an alias takes its target's and its
        // own are ignored. The method is looked up one step deep, so the target has to be an item
        // with a body, not another alias.
        put16(out, it.alias_of ? r.flags : static_cast<std::uint16_t>(it.flags | (it.method == 14 ? 0x2 : 0)));
        put16(out, it.alias_of ? items[*it.alias_of].method : it.method);
        put16(out, 0);
        put16(out, 0x21);
        put32(out, r.crc);
        put32(out, r.csize);
        put32(out, r.usize);
        put16(out, static_cast<std::uint32_t>(it.name.size()));
        put16(out, 0);
        put16(out, 0);
        put16(out, 0);
        put16(out, 0);
        put32(out, it.external);
        put32(out, r.offset);
        out += it.name;
    }
    const auto cd_size = static_cast<std::uint32_t>(out.size()) - cd_start;
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, static_cast<std::uint32_t>(items.size()));
    put16(out, static_cast<std::uint32_t>(items.size()));
    put32(out, cd_size);
    put32(out, cd_start);
    put16(out, 0);
    return out;
}

// Deflates one block and appends the result once per megabyte. The loop adds whole blocks, so size
// is expected to be a multiple of kBlock; 4 GiB takes 4096 rounds.
ZeroStream deflated_zeros(std::uint64_t size) {
    // A full flush ends byte-aligned with no history, so one compressed
    // megabyte of zeros can simply be repeated.
    constexpr std::uint64_t kBlock = 1 << 20;
    const std::string zeros(kBlock, '\0');
    z_stream z{};
    deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
    std::string chunk(deflateBound(&z, kBlock) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    z.avail_in = static_cast<uInt>(kBlock);
    z.next_out = reinterpret_cast<Bytef*>(chunk.data());
    z.avail_out = static_cast<uInt>(chunk.size());
    deflate(&z, Z_FULL_FLUSH);
    chunk.resize(z.total_out);
    deflateEnd(&z);

    ZeroStream s;
    const std::uint32_t block_crc =
        static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(zeros.data()), kBlock));
    for (std::uint64_t done = 0; done < size; done += kBlock) {
        s.compressed += chunk;
        // Combining needs the second part's length but not its data. The starting 0 is the CRC of
        // no bytes, so the first round yields block_crc.
        s.crc = static_cast<std::uint32_t>(crc32_combine(s.crc, block_crc, kBlock));
    }
    // None of the repeated chunks is marked final, so without this a reader would wait for more
    // input. The length is given because the second byte is NUL.
    s.compressed += std::string("\x03\x00", 2);  // an empty final fixed block
    return s;
}

std::string gzip(const std::string& bytes) { return deflate_stream(bytes, MAX_WBITS + 16); }

// Fills a 512-byte header in place. Each replace swaps equal lengths, so later offsets hold, and
// untouched bytes stay NUL and end the text fields; the name is cut to 99 bytes to keep its
// terminator.
std::string tar_gz_declaring(const std::string& name, std::uint64_t size) {
    std::string tar(512, '\0');
    tar.replace(0, std::min<std::size_t>(name.size(), 99), name.substr(0, 99));
    tar.replace(100, 7, "0000644");
    tar.replace(108, 7, "0000000");
    tar.replace(116, 7, "0000000");
    // Eleven octal digits reach 2^33 - 1, written 77777777777.
    if (size < (1ull << 33)) {
        const std::string octal = fmt::format("{:011o}", size);
        tar.replace(124, 11, octal);
    } else {
        // The high bit marks a binary size, stored big-endian up to offset 135. A size of 2^33
        // puts a 2 at offset 131 and zeros in the other seven places.
        tar[124] = static_cast<char>(0x80);
        for (std::size_t i = 0; i < 8; ++i) tar[135 - i] = static_cast<char>((size >> (8 * i)) & 0xFF);
    }
    tar.replace(136, 11, "00000000000");
    tar[156] = '0';
    tar.replace(257, 6, std::string("ustar\0", 6));
    tar.replace(263, 2, "00");
    // The checksum is taken with its own field read as spaces, so they go in after the other
    // fields and before the sum. Six digits and a NUL then replace seven of them; the eighth stays
    // a space.
    tar.replace(148, 8, "        ");
    unsigned sum = 0;
    for (char c : tar) sum += static_cast<unsigned char>(c);
    tar.replace(148, 7, fmt::format("{:06o}", sum) + std::string(1, '\0'));
    tar += std::string(1024, '\0');
    return gzip(tar);
}

std::vector<ZipItem> overlapping_zip_bomb(const std::string& prefix) {
    const auto zeros = deflated_zeros(4ull << 30);
    ZipItem first{prefix + "0", "", 8};
    first.compressed = zeros.compressed;
    // The true length, 0x100000000, does not fit a 32-bit field; this value does, and is two bytes
    // short of it.
    first.declared_size = 0xFFFFFFFEull;
    first.crc = zeros.crc;
    std::vector<ZipItem> items{first};
    for (int i = 1; i < 9; ++i) {
        ZipItem alias{prefix + std::to_string(i)};
        alias.alias_of = 0;
        items.push_back(alias);
    }
    return items;
}

}  // namespace quarn::test
