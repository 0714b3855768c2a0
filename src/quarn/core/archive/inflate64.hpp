#pragma once
// Deflate64 ("enhanced deflate", zip method 9), which zlib does not decode:
// deflate with a 64 KiB window, a 16-bit length extension on code 285 and
// two more distance codes. The whole input is in memory; output is pulled.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace quarn::core::zip {

class Inflate64 {
public:
    explicit Inflate64(std::span<const std::byte> input);

    // Up to out.size() bytes; 0 once the final block has ended.
    [[nodiscard]] std::expected<std::size_t, std::string> read(std::span<char> out);

    struct Huffman {
        std::uint16_t count[16] = {};
        std::vector<std::uint16_t> symbol;
    };

private:
    std::expected<int, std::string> bits(int need);
    std::expected<int, std::string> decode(const Huffman& h);
    std::expected<void, std::string> start_block();
    void put(char*& out, char* end, unsigned char byte);

    std::span<const std::byte> in_;
    std::size_t pos_ = 0;
    std::uint32_t bitbuf_ = 0;
    int bitcnt_ = 0;

    enum class State { BlockStart, Stored, Codes, Done } state_ = State::BlockStart;
    bool last_ = false;
    std::size_t stored_left_ = 0;
    Huffman lencode_, distcode_;
    std::size_t match_left_ = 0;
    std::size_t match_dist_ = 0;

    std::vector<unsigned char> window_;
    std::size_t wpos_ = 0;
    std::size_t filled_ = 0;  // bytes of history, up to the window size
};

}  // namespace quarn::core::zip
