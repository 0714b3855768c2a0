/*
 * Decodes a deflate64 stream held in memory, in pieces as large as the caller's buffer. read()
 * drives a small state machine: start_block() parses a block header and builds its code tables,
 * then literals, stored bytes and matches all go through put(), which writes both the buffer and a
 * circular history. Leftover bits, stored bytes still due and an unfinished match live in the
 * object, so output can stop at any byte and go on in the next call.
 */
#include "quarn/core/archive/inflate64.hpp"

#include <cstring>

namespace quarn::core::zip {
namespace {

// Must stay a power of two: positions wrap by masking with kWindow - 1.
constexpr std::size_t kWindow = 65536;
constexpr int kMaxBits = 15;

// Lengths 257..285; code 285 is base 3 with 16 extra bits in deflate64.
constexpr std::uint16_t kLenBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                        31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 3};
// Extra bits are added to the base: symbol 266 is index 9, base 13 with one extra bit, so length
// 13 or 14.
constexpr std::uint8_t kLenExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                        2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
// Distances 0..31; 30 and 31 reach back 64 KiB.
constexpr std::uint32_t kDistBase[32] = {1,    2,    3,    4,    5,    7,     9,     13,    17,    25,   33,
                                         49,   65,   97,   129,  193,  257,   385,   513,   769,   1025, 1537,
                                         2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
// Symbol 31 reaches farthest: 49153 plus 14 one-bits (16383) is 65536, exactly the window.
constexpr std::uint8_t kDistExtra[32] = {0, 0, 0, 0, 1, 1, 2,  2,  3,  3,  4,  4,  5,  5,  6,  6,
                                         7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};

// Canonical Huffman table from code lengths; refuses over-subscribed sets.
bool build(Inflate64::Huffman& h, const std::uint8_t* length, int n) {
    std::memset(h.count, 0, sizeof h.count);
    h.symbol.assign(static_cast<std::size_t>(n), 0);
    for (int s = 0; s < n; ++s) h.count[length[s]]++;
    // A set with no codes is accepted, since a block without matches needs no distance codes;
    // decode() on it fails after 15 bits.
    if (h.count[0] == n) return true;
    // Counts the codes still unassigned at each length. Lengths {2,1,3,3} leave 1, 1 and 0, a
    // complete set; three codes of length 1 leave -1 and are refused. Sets with codes left over
    // pass, and decode() fails on the unused patterns.
    int left = 1;
    for (int len = 1; len <= kMaxBits; ++len) {
        left <<= 1;
        left -= h.count[len];
        if (left < 0) return false;
    }
    std::uint16_t offs[kMaxBits + 1];
    offs[1] = 0;
    // Symbols are grouped by code length, rising within each: {2,1,3,3} starts the groups at 0, 1
    // and 2 and gives symbol {1,0,2,3}.
    for (int len = 1; len < kMaxBits; ++len) offs[len + 1] = static_cast<std::uint16_t>(offs[len] + h.count[len]);
    for (int s = 0; s < n; ++s)
        if (length[s] != 0) h.symbol[offs[length[s]]++] = static_cast<std::uint16_t>(s);
    return true;
}

std::string corrupt(std::string_view what) { return "corrupt deflate64 stream: " + std::string(what); }

}  // namespace

// Keeps a view of the input, not a copy, so the bytes must outlive the object.
Inflate64::Inflate64(std::span<const std::byte> input) : in_(input), window_(kWindow) {}

// Takes bits lowest first and loads a byte only when short, so fewer than eight are ever left
// over. A need of 0 returns 0 and consumes nothing. On failure the bits gathered are not saved, so
// decoding cannot resume.
std::expected<int, std::string> Inflate64::bits(int need) {
    std::uint64_t val = bitbuf_;
    while (bitcnt_ < need) {
        if (pos_ >= in_.size()) return std::unexpected(corrupt("unexpected end of data"));
        val |= static_cast<std::uint64_t>(std::to_integer<unsigned>(in_[pos_++])) << bitcnt_;
        bitcnt_ += 8;
    }
    bitbuf_ = static_cast<std::uint32_t>(val >> need);
    bitcnt_ -= need;
    return static_cast<int>(val & ((1ull << need) - 1));
}

// Huffman codes arrive most significant bit first, so the code grows bit by bit; `first` is the
// lowest code of the current length and `index` the place of its symbol. With lengths {2,1,3,3},
// bits 1, 1, 0 reach code 6, first 6, index 2 and yield symbol 2.
std::expected<int, std::string> Inflate64::decode(const Huffman& h) {
    int code = 0, first = 0, index = 0;
    for (int len = 1; len <= kMaxBits; ++len) {
        auto b = bits(1);
        if (!b) return std::unexpected(b.error());
        code |= *b;
        const int count = h.count[len];
        if (code - count < first) return h.symbol[static_cast<std::size_t>(index + (code - first))];
        index += count;
        first += count;
        first <<= 1;
        code <<= 1;
    }
    return std::unexpected(corrupt("invalid Huffman code"));
}

std::expected<void, std::string> Inflate64::start_block() {
    auto head = bits(3);
    if (!head) return std::unexpected(head.error());
    last_ = (*head & 1) != 0;
    const int type = *head >> 1;
    if (type == 0) {
        // Stored data starts on a byte boundary. The leftover bits all belong to the byte last
        // taken, so dropping them is enough.
        bitbuf_ = 0;
        bitcnt_ = 0;
        if (in_.size() - pos_ < 4) return std::unexpected(corrupt("unexpected end of data"));
        const unsigned len = std::to_integer<unsigned>(in_[pos_]) | (std::to_integer<unsigned>(in_[pos_ + 1]) << 8);
        const unsigned nlen =
            std::to_integer<unsigned>(in_[pos_ + 2]) | (std::to_integer<unsigned>(in_[pos_ + 3]) << 8);
        pos_ += 4;
        if (len != (~nlen & 0xFFFFu)) return std::unexpected(corrupt("stored block length mismatch"));
        // Checked once here, so read() can copy stored bytes without testing for the end of the
        // input.
        if (in_.size() - pos_ < len) return std::unexpected(corrupt("unexpected end of data"));
        stored_left_ = len;
        state_ = State::Stored;
        return {};
    }
    std::uint8_t lengths[320];
    if (type == 1) {
        int s = 0;
        for (; s < 144; ++s) lengths[s] = 8;
        for (; s < 256; ++s) lengths[s] = 9;
        for (; s < 280; ++s) lengths[s] = 7;
        for (; s < 288; ++s) lengths[s] = 8;
        build(lencode_, lengths, 288);
        for (s = 0; s < 32; ++s) lengths[s] = 5;
        build(distcode_, lengths, 32);
        state_ = State::Codes;
        return {};
    }
    if (type != 2) return std::unexpected(corrupt("invalid block type"));
    auto nlen = bits(5), ndist = bits(5), ncode = bits(4);
    if (!nlen || !ndist || !ncode) return std::unexpected(corrupt("unexpected end of data"));
    const int nl = *nlen + 257, nd = *ndist + 1, nc = *ncode + 4;
    if (nl > 288 || nd > 32) return std::unexpected(corrupt("bad code counts"));
    // Lengths arrive in this order and those not sent stay zero: with nc at 4, only 16, 17, 18 and
    // 0 can have a code.
    static constexpr std::uint8_t kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    std::uint8_t cl[19] = {};
    for (int i = 0; i < nc; ++i) {
        auto b = bits(3);
        if (!b) return std::unexpected(b.error());
        cl[kOrder[i]] = static_cast<std::uint8_t>(*b);
    }
    Huffman clcode;
    if (!build(clcode, cl, 19)) return std::unexpected(corrupt("bad code lengths"));
    // Literal and distance lengths form one run, so a repeat may cross from the first set into the
    // second; they are split at nl afterwards.
    int index = 0;
    while (index < nl + nd) {
        auto sym = decode(clcode);
        if (!sym) return std::unexpected(sym.error());
        if (*sym < 16) {
            lengths[index++] = static_cast<std::uint8_t>(*sym);
            continue;
        }
        std::uint8_t len = 0;
        int rep = 0;
        if (*sym == 16) {
            if (index == 0) return std::unexpected(corrupt("repeat with no first length"));
            len = lengths[index - 1];
            auto b = bits(2);
            if (!b) return std::unexpected(b.error());
            rep = 3 + *b;
        } else if (*sym == 17) {
            auto b = bits(3);
            if (!b) return std::unexpected(b.error());
            rep = 3 + *b;
        } else {
            auto b = bits(7);
            if (!b) return std::unexpected(b.error());
            rep = 11 + *b;
        }
        // Keeps the writes inside lengths, whose 320 entries are the largest nl + nd allowed above
        // (288 + 32).
        if (index + rep > nl + nd) return std::unexpected(corrupt("too many lengths"));
        while (rep--) lengths[index++] = len;
    }
    if (lengths[256] == 0) return std::unexpected(corrupt("no end-of-block code"));
    if (!build(lencode_, lengths, nl) || !build(distcode_, lengths + nl, nd))
        return std::unexpected(corrupt("bad literal/length or distance code"));
    state_ = State::Codes;
    return {};
}

void Inflate64::put(char*& out, char*, unsigned char byte) {
    *out++ = static_cast<char>(byte);
    window_[wpos_] = byte;
    wpos_ = (wpos_ + 1) & (kWindow - 1);
    if (filled_ < kWindow) ++filled_;
}

// A count below the buffer's size means the stream has ended; an empty buffer gives 0 without
// meaning that.
std::expected<std::size_t, std::string> Inflate64::read(std::span<char> buffer) {
    char* out = buffer.data();
    char* const end = out + buffer.size();
    while (out < end) {
        if (match_left_ > 0) {
            while (match_left_ > 0 && out < end) {
                // Copied byte by byte because a match may overlap its own output: distance 1 with
                // length 5 repeats the last byte five times. Distance 65536 masks to wpos_ itself,
                // the oldest byte, read before put() overwrites it.
                put(out, end, window_[(wpos_ - match_dist_) & (kWindow - 1)]);
                --match_left_;
            }
            continue;
        }
        switch (state_) {
            case State::Done: return static_cast<std::size_t>(out - buffer.data());
            case State::BlockStart: {
                auto ok = start_block();
                if (!ok) return std::unexpected(ok.error());
                break;
            }
            case State::Stored: {
                while (stored_left_ > 0 && out < end) {
                    put(out, end, std::to_integer<unsigned char>(in_[pos_++]));
                    --stored_left_;
                }
                if (stored_left_ == 0) state_ = last_ ? State::Done : State::BlockStart;
                break;
            }
            case State::Codes: {
                auto sym = decode(lencode_);
                if (!sym) return std::unexpected(sym.error());
                if (*sym < 256) {
                    put(out, end, static_cast<unsigned char>(*sym));
                } else if (*sym == 256) {
                    state_ = last_ ? State::Done : State::BlockStart;
                } else {
                    const int li = *sym - 257;
                    if (li >= 29) return std::unexpected(corrupt("invalid length symbol"));
                    auto extra = bits(kLenExtra[li]);
                    if (!extra) return std::unexpected(extra.error());
                    const std::size_t len = kLenBase[li] + static_cast<std::size_t>(*extra);
                    auto dsym = decode(distcode_);
                    if (!dsym) return std::unexpected(dsym.error());
                    auto dextra = bits(kDistExtra[*dsym]);
                    if (!dextra) return std::unexpected(dextra.error());
                    const std::size_t dist = kDistBase[*dsym] + static_cast<std::size_t>(*dextra);
                    // Without this a match could copy window bytes that no output has filled yet.
                    if (dist > filled_) return std::unexpected(corrupt("distance too far back"));
                    // Only noted here; the top of the loop copies it, over several calls if the
                    // buffer is short.
                    match_left_ = len;
                    match_dist_ = dist;
                }
                break;
            }
        }
    }
    return static_cast<std::size_t>(out - buffer.data());
}

}  // namespace quarn::core::zip
