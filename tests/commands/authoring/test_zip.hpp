/*
 * Writes a zip archive into a string and reads one back into name and content pairs. The writer
 * goes over the entries once and fills two buffers: headers and data go straight to the output,
 * while the matching directory records collect in a second string that is appended at the end. The
 * reader goes through the quarn library's ZipArchive and throws std::runtime_error when the
 * archive or an entry cannot be read, which fails the calling test.
 */
#pragma once
// Small zip archives for the SideFX store tests, built byte by byte so that a
// test can give any entry name and lie about an entry's CRC. Entries are
// stored (not compressed); a name ending in "/" is a folder.

#include "quarn/core/archive/zip_reader.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace vo::test {

struct TestEntry {
    std::string name;
    std::string data;
    std::optional<std::uint32_t> crc;  // a lie about the CRC-32
};

// Bitwise CRC-32. The subtraction gives a mask of all ones when the lowest bit is set and zero
// otherwise, which replaces a branch. An empty string gives 0.
inline std::uint32_t test_crc32(const std::string& s) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (char ch : s) {
        crc ^= static_cast<unsigned char>(ch);
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

inline std::string test_zip(const std::vector<TestEntry>& entries) {
    std::string out;
    std::string central;
    // Zip numbers are little-endian: 0x031E is written as 1E 03.
    auto u16 = [](std::string& s, std::uint32_t v) {
        s += static_cast<char>(v & 0xFF);
        s += static_cast<char>((v >> 8) & 0xFF);
    };
    auto u32 = [&](std::string& s, std::uint32_t v) {
        u16(s, v & 0xFFFF);
        u16(s, v >> 16);
    };
    for (const auto& e : entries) {
        // Taken before the header is written, because the directory record must point to the
        // header's first byte.
        const auto offset = static_cast<std::uint32_t>(out.size());
        const std::uint32_t crc = e.crc.value_or(test_crc32(e.data));
        const auto size = static_cast<std::uint32_t>(e.data.size());
        const auto name_len = static_cast<std::uint32_t>(e.name.size());
        u32(out, 0x04034b50);
        // Version 2.0, no flags, method 0 (stored), time 0 and date 0x21, which is 1 January 1980.
        // Fixed values make equal entries give equal archives.
        for (std::uint32_t v : {20u, 0u, 0u, 0u, 0x21u}) u16(out, v);
        u32(out, crc);
        u32(out, size);
        u32(out, size);
        u16(out, name_len);
        u16(out, 0);
        out += e.name + e.data;
        u32(central, 0x02014b50);
        for (std::uint32_t v : {0x031Eu, 20u, 0u, 0u, 0u, 0x21u}) u16(central, v);
        u32(central, crc);
        u32(central, size);
        u32(central, size);
        u16(central, name_len);
        for (int i = 0; i < 4; ++i) u16(central, 0);
        // The upper 16 bits hold the Unix mode, a folder with 0755 or a regular file with 0644.
        u32(central, (e.name.ends_with('/') ? 040755u : 0100644u) << 16);
        u32(central, offset);
        central += e.name;
    }
    // The directory's start has to be noted before it is appended; the end record needs it.
    const auto cd = static_cast<std::uint32_t>(out.size());
    out += central;
    u32(out, 0x06054b50);
    const auto count = static_cast<std::uint32_t>(entries.size());
    for (std::uint32_t v : {0u, 0u, count, count}) u16(out, v);
    u32(out, static_cast<std::uint32_t>(central.size()));
    u32(out, cd);
    u16(out, 0);
    return out;
}

// Every entry of an archive in memory: name and content ("" for folders).
inline std::vector<std::pair<std::string, std::string>> test_unzip(const std::string& bytes) {
    auto zip = ::quarn::core::zip::ZipArchive::open_memory(std::as_bytes(std::span(bytes.data(), bytes.size())));
    if (!zip) throw std::runtime_error("not a zip: " + zip.error().message);
    std::vector<std::pair<std::string, std::string>> out;
    for (std::size_t i = 0; i < zip->entries().size(); ++i) {
        auto reader = zip->open_entry(i);
        if (!reader) throw std::runtime_error(reader.error());
        std::string data;
        char buffer[4096];
        // A read of zero bytes marks the end of the entry; larger files arrive in pieces of up to
        // 4096 bytes.
        for (;;) {
            auto n = (*reader)->read(buffer);
            if (!n) throw std::runtime_error(n.error());
            if (*n == 0) break;
            data.append(buffer, *n);
        }
        out.emplace_back(zip->entries()[i].name, std::move(data));
    }
    return out;
}

}  // namespace vo::test
