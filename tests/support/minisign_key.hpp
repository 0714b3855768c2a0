#pragma once
// A minisign signing key made for one test, writing the public key and
// signatures in the form update manifests carry them (Base64 of the files).
//
//   vo::test::MinisignKey key;
//   options.pubkey = key.public_key();
//   manifest["signature"] = key.sign(package_bytes);

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vo::test {

class MinisignKey {
public:
    // A fresh random Ed25519 key with a random key id.
    MinisignKey();
    ~MinisignKey();
    MinisignKey(const MinisignKey&) = delete;
    MinisignKey& operator=(const MinisignKey&) = delete;

    // Base64 of the public-key file ("untrusted comment: …" and the key line).
    [[nodiscard]] std::string public_key() const;
    // Base64 of the signature file of `data`: prehashed with BLAKE2b-512, the
    // trusted comment signed with it.
    [[nodiscard]] std::string sign(std::string_view data, std::string_view trusted_comment = "timestamp:0") const;

private:
    void* key_ = nullptr;  // EVP_PKEY
    std::array<std::uint8_t, 8> key_id_{};
};

[[nodiscard]] std::string base64(std::string_view bytes);

}  // namespace vo::test
