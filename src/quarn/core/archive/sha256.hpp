#pragma once
// Streaming SHA-256 (OpenSSL underneath) and the package manager's checksum
// text: 64 lower-case hexadecimal digits, no prefix.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace quarn::core {

class Sha256 {
public:
    using Digest = std::array<unsigned char, 32>;

    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    Sha256(Sha256&& other) noexcept;
    Sha256& operator=(Sha256&& other) noexcept;

    void update(const void* data, std::size_t size);
    void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
    // Ends this computation; the object must not be fed afterwards.
    [[nodiscard]] Digest finish();
    [[nodiscard]] std::string finish_hex();

private:
    evp_md_ctx_st* ctx_;
};

// Two lower-case hexadecimal digits per byte, most significant nibble first.
[[nodiscard]] std::string to_hex(const Sha256::Digest& digest);
// The digest of `bytes` as checksum text.
[[nodiscard]] std::string sha256_hex(std::string_view bytes);

}  // namespace quarn::core
