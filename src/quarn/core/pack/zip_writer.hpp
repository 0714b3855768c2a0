#pragma once
// A deterministic zip writer: Deflate level 6, every entry dated
// 1980-01-01 00:00:00, Unix permissions of a regular file, no folder entries,
// no extra fields. Equal inputs give equal bytes.
//
//   auto zip = ZipWriter::create(path);            // replaces an existing file
//   zip->start_entry("bin/run", 0755);             // "Duplicate filename: bin/run"
//   zip->write_entry(bytes);
//   zip->finish();                                 // central directory

#include "foundation/io/unique_fd.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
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

    ZipWriter(ZipWriter&& other) noexcept = default;
    ZipWriter& operator=(ZipWriter&&) = delete;

    // Opens the next entry; the writer's own errors come back as text.
    [[nodiscard]] std::expected<void, std::string> start_entry(std::string_view name, std::uint32_t mode);
    // The whole content of the open entry; at most once per entry.
    [[nodiscard]] std::expected<void, std::error_code> write_entry(std::string_view bytes);
    // Writes any entry still open and the central directory, and closes the file.
    [[nodiscard]] std::expected<void, std::string> finish();
    // Dates the entries started from now on with an MS-DOS time and date
    // instead of 1980-01-01 00:00:00 (for archives that need not be reproducible).
    void set_dos_stamp(std::uint16_t dos_time, std::uint16_t dos_date) {
        dos_time_ = dos_time;
        dos_date_ = dos_date;
    }

private:
    struct Entry {
        std::string name;
        std::uint32_t mode = 0;
        std::uint32_t crc = 0;
        std::uint64_t compressed = 0;
        std::uint64_t size = 0;
        std::uint64_t offset = 0;
        std::uint16_t dos_time = 0;
        std::uint16_t dos_date = 0;
        bool written = false;
    };

    explicit ZipWriter(vo::foundation::UniqueFd fd) : fd_(std::move(fd)) {}
    [[nodiscard]] std::expected<void, std::error_code> put(std::string_view bytes);

    vo::foundation::UniqueFd fd_;
    std::uint64_t offset_ = 0;
    std::uint16_t dos_time_ = 0;                        // 00:00:00
    std::uint16_t dos_date_ = (0 << 9) | (1 << 5) | 1;  // 1980-01-01
    std::vector<Entry> entries_;
    std::set<std::string, std::less<>> names_;
};

}  // namespace quarn::core
