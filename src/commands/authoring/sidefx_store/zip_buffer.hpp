#pragma once
// A zip archive built in memory: Deflate file entries and stored directory
// entries, each dated with the time the writer was made, files with Unix mode
// 0644 and folders with 0755. Entries and the archive stay below 4 GiB.
//
//   ZipBuffer zip(reserve);
//   zip.add_file("tools.json", json_text);       // "Duplicate filename: tools.json"
//   zip.add_directory("tools");                  // written as "tools/"
//   std::string bytes = *zip.finish();

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vo::commands::authoring::sidefx_store {

class ZipBuffer {
public:
    explicit ZipBuffer(std::size_t reserve = 0,
                       std::chrono::system_clock::time_point stamp = std::chrono::system_clock::now());

    [[nodiscard]] std::expected<void, std::string> add_file(std::string_view name, std::string_view bytes);
    // A name without a trailing "/" gets one.
    [[nodiscard]] std::expected<void, std::string> add_directory(std::string_view name);
    // Writes the central directory and hands over the bytes.
    [[nodiscard]] std::expected<std::string, std::string> finish();

private:
    struct Entry {
        std::string name;
        std::uint16_t method = 0;
        std::uint32_t crc = 0;
        std::uint32_t compressed = 0;
        std::uint32_t size = 0;
        std::uint32_t offset = 0;
        std::uint32_t mode = 0;
    };
    [[nodiscard]] std::expected<void, std::string> add(Entry entry, std::string_view data);

    std::string out_;
    std::vector<Entry> entries_;
    std::set<std::string, std::less<>> names_;
    std::uint16_t dos_time_ = 0;
    std::uint16_t dos_date_ = 0;
};

}  // namespace vo::commands::authoring::sidefx_store
