#pragma once
// The web UI's files as the build embedded them (generated table).

#include <cstddef>
#include <span>
#include <string_view>

namespace vo::app::asset_table {

struct Entry {
    std::string_view path;        // "/index.html", "/assets/…"
    const unsigned char* stored;  // one Brotli stream
    std::size_t stored_size;
    std::size_t decoded_size;
};

// Sorted by path.
std::span<const Entry> entries();
// "'sha256-…'" of every ".js" file's decoded bytes.
std::span<const std::string_view> script_hashes();

}  // namespace vo::app::asset_table
