#pragma once
// A read-only zip archive: the central directory, and each entry's data
// decompressed and checked against its CRC-32.
//
//   auto zip = ZipArchive::open(fd);            // maps the file, reads the directory
//   for (std::size_t i = 0; i < zip->entries().size(); ++i) {
//       auto reader = zip->open_entry(i);       // refuses encrypted or unknown methods
//       while (auto n = reader->read(buf)) { if (*n == 0) break; ... }
//   }
//
// Entries are never trusted: an entry may not read past the end of the file,
// and its data may not decompress to more bytes than its header declares.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

namespace quarn::core::zip {

enum class Method : std::uint16_t {
    Stored = 0,
    Deflate = 8,
    Deflate64 = 9,
    Bzip2 = 12,
    Lzma = 14,
    ZstdOld = 20,
    Zstd = 93,
    Xz = 95,
    Ppmd = 98,
    Aes = 99,
};

struct Entry {
    std::string name;      // decoded: UTF-8 when flagged so, otherwise code page 437
    std::string raw_name;  // as stored
    std::uint16_t version_made_by = 0;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint32_t crc32 = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t uncompressed_size = 0;
    std::uint32_t external_attributes = 0;
    std::uint64_t header_offset = 0;

    [[nodiscard]] bool encrypted() const {
        return (flags & 0x1) != 0 || method == static_cast<std::uint16_t>(Method::Aes);
    }
    // A name ending in '/' or '\'.
    [[nodiscard]] bool is_dir() const;
    // The Unix mode that the external attributes and host system give; none
    // when the entry declares no usable mode (a Unix mode of 0 included).
    [[nodiscard]] std::optional<std::uint32_t> unix_mode() const;
};

// Streams one entry's decompressed bytes. The last read checks the CRC-32
// and the declared size.
class EntryReader {
public:
    virtual ~EntryReader() = default;
    // Fills `out` with up to out.size() bytes; 0 at the end. A failure is the
    // text of what went wrong (corrupt data, "Invalid checksum", ...).
    [[nodiscard]] virtual std::expected<std::size_t, std::string> read(std::span<char> out) = 0;
};

class ZipArchive {
public:
    ZipArchive(ZipArchive&&) noexcept;
    ZipArchive& operator=(ZipArchive&&) noexcept;
    ~ZipArchive();

    struct OpenError {
        bool io = false;       // the file could not be opened or mapped
        std::error_code code;  // io: the cause
        std::string message;   // !io: what is wrong with the archive
    };

    // The regular file at `path`, opened without waiting on whatever is there.
    [[nodiscard]] static std::expected<ZipArchive, OpenError> open(const std::filesystem::path& path);
    // A regular file the caller holds open, mapped whole from its first byte
    // (the descriptor's offset is not used); the descriptor may be closed
    // afterwards.
    [[nodiscard]] static std::expected<ZipArchive, OpenError> open(int fd);
    // An archive held in memory; the bytes must outlive the archive.
    [[nodiscard]] static std::expected<ZipArchive, OpenError> open_memory(std::span<const std::byte> bytes);

    [[nodiscard]] const std::vector<Entry>& entries() const { return entries_; }

    // Refuses encrypted entries, unknown methods and a damaged local header
    // with the reader's message.
    [[nodiscard]] std::expected<std::unique_ptr<EntryReader>, std::string> open_entry(std::size_t index) const;

    // The entry's stored (still compressed) bytes.
    [[nodiscard]] std::expected<std::span<const std::byte>, std::string> raw_data(std::size_t index) const;

private:
    ZipArchive() = default;
    [[nodiscard]] static std::expected<ZipArchive, OpenError> read_directory(ZipArchive zip);
    void unmap();

    const std::byte* base_ = nullptr;
    std::size_t size_ = 0;
    bool mapped_ = false;  // base_ is this archive's own mapping of the file
    std::vector<Entry> entries_;
};

}  // namespace quarn::core::zip
