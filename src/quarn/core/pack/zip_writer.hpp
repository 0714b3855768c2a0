#pragma once
// A zip writer to a file or to memory: Deflate file entries, stored folder
// entries, Unix permissions, no extra fields. Every entry is dated
// 1980-01-01 00:00:00 unless a stamp is set, so equal inputs give equal bytes.
//
//   auto zip = ZipWriter::create(path);            // writes over an existing file
//   zip->start_entry("bin/run", 0755);             // "Duplicate filename: bin/run"
//   zip->write_entry(bytes);
//   zip->finish();                                 // central directory
//
//   auto mem = ZipWriter::in_memory(reserve);      // the same, into a string
//   mem.add_directory("tools");                    // written as "tools/"
//   std::string bytes = *mem.finish_in_memory();

#include "foundation/io/unique_fd.hpp"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <expected>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace quarn::core {

class ZipWriter {
public:
    // Creates (or truncates) the file with mode 0666 before the process mask.
    [[nodiscard]] static std::expected<ZipWriter, std::error_code> create(const std::filesystem::path& path);
    // Builds the archive in memory; `reserve` bytes are set aside up front.
    [[nodiscard]] static ZipWriter in_memory(std::size_t reserve = 0);

    ZipWriter(ZipWriter&& other) noexcept = default;
    ZipWriter& operator=(ZipWriter&&) = delete;

    // Opens the next file entry; the writer's own errors come back as text.
    [[nodiscard]] std::expected<void, std::string> start_entry(std::string_view name, std::uint32_t mode);
    // The whole content of the open entry; at most once per entry.
    [[nodiscard]] std::expected<void, std::error_code> write_entry(std::string_view bytes);
    // A folder entry with mode 0755; a name without a trailing "/" gets one.
    [[nodiscard]] std::expected<void, std::string> add_directory(std::string_view name);
    // Writes any entry still open and the central directory, and closes the file.
    [[nodiscard]] std::expected<void, std::string> finish();
    // finish() for an archive built in memory: hands over its bytes.
    [[nodiscard]] std::expected<std::string, std::string> finish_in_memory();
    // Dates the entries started from now on with `t`'s calendar fields
    // (years clamped to the 1980–2107 that MS-DOS dates can hold) instead of
    // 1980-01-01 00:00:00, for archives that need not be reproducible.
    void set_stamp(const std::tm& t);

private:
    struct Entry {
        std::string name;
        std::uint32_t mode = 0;
        std::uint16_t method = 0;
        std::uint32_t crc = 0;
        std::uint64_t compressed = 0;
        std::uint64_t size = 0;
        std::uint64_t offset = 0;
        std::uint16_t dos_time = 0;
        std::uint16_t dos_date = 0;
        bool directory = false;
        bool written = false;
    };

    ZipWriter(vo::foundation::UniqueFd fd, bool to_memory) : fd_(std::move(fd)), to_memory_(to_memory) {}
    [[nodiscard]] std::expected<void, std::string> open_entry(std::string name, std::uint32_t mode, bool directory);
    [[nodiscard]] std::expected<void, std::error_code> write_local(Entry& e, std::string_view data);
    [[nodiscard]] std::expected<void, std::string> write_directory();
    [[nodiscard]] std::expected<void, std::error_code> put(std::string_view bytes);

    vo::foundation::UniqueFd fd_;
    bool to_memory_ = false;
    bool finished_ = false;
    std::string memory_;
    std::uint64_t offset_ = 0;
    std::uint16_t dos_time_ = 0;                        // 00:00:00
    std::uint16_t dos_date_ = (0 << 9) | (1 << 5) | 1;  // 1980-01-01
    std::vector<Entry> entries_;
    std::set<std::string, std::less<>> names_;
};

}  // namespace quarn::core
