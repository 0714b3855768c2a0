/*
 * Draws 16 random bytes, sets the version and variant bits and writes them as hex digits with
 * hyphens.
 */
#include "foundation/text/uuid.hpp"

#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <random>

namespace vo::foundation::uuid {

std::string new_v4() {
    std::array<unsigned char, 16> b{};
    // RAND_bytes returns 1 only on success; otherwise the loop below overwrites the whole buffer.
    if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
        // The kernel's generator is the same source OpenSSL seeds from.
        std::random_device device;
        for (auto& byte : b) byte = static_cast<unsigned char>(device());
    }
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < b.size(); ++i) {
        // Hyphens before these bytes give groups of 8-4-4-4-12 digits, 36 characters in all.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += kHex[b[i] >> 4];
        out += kHex[b[i] & 0x0F];
    }
    return out;
}

}  // namespace vo::foundation::uuid
