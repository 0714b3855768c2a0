#pragma once
// Builds zip archives in memory for tests, hostile ones included: any name,
// any attributes, lying sizes, links, entries that share data; and tar.gz
// ones that lie in their headers (support/tar_writer.hpp writes honest ones).

#include "support/tar_writer.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quarn::test {

struct ZipItem {
    std::string name;
    std::string data;
    std::uint16_t method = 8;  // 0 stored, 8 deflate, 12 bzip2, 14 lzma, 93 zstd, 95 xz
    std::uint8_t host = 3;     // version-made-by host: 0 MS-DOS, 3 Unix
    std::uint32_t external = 0;
    std::uint16_t flags = 0;
    std::optional<std::uint64_t> declared_size;  // a lie about the unpacked size
    std::optional<std::uint32_t> crc;            // a lie about the CRC-32
    std::optional<std::string> compressed;       // data already compressed for `method`
    std::optional<std::size_t> alias_of;         // share another item's local record

    // A Unix file (or link, or directory) with this mode.
    static ZipItem unix_file(std::string name, std::string data, std::uint32_t mode, std::uint16_t method = 8) {
        ZipItem z{std::move(name), std::move(data), method};
        z.external = mode << 16;
        return z;
    }
};

// Raw deflate data (no zlib header) of `data`.
[[nodiscard]] std::string deflate_raw(const std::string& data);

[[nodiscard]] std::string build_zip(const std::vector<ZipItem>& items);

// Raw deflate data of `size` zero bytes, built without compressing them all,
// and the CRC-32 of those bytes.
struct ZeroStream {
    std::string compressed;
    std::uint32_t crc = 0;
};
[[nodiscard]] ZeroStream deflated_zeros(std::uint64_t size);

// Nine entries "<prefix>0" to "<prefix>8" that all point at one local record
// of 4 GiB of deflated zeros declared as 0xFFFFFFFE bytes: a few megabytes
// on the wire, 36 GiB unpacked, and no single entry over the zip32 limits.
[[nodiscard]] std::vector<ZipItem> overlapping_zip_bomb(const std::string& prefix);

// One gzip member holding `bytes`.
[[nodiscard]] std::string gzip(const std::string& bytes);

// A tar.gz whose one file entry declares `size` bytes (base-256 when it does
// not fit in octal) but carries none of them: a header that lies.
[[nodiscard]] std::string tar_gz_declaring(const std::string& name, std::uint64_t size);

}  // namespace quarn::test
