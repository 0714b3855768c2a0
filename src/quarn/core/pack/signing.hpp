#pragma once
// Checksums and Ed25519 signatures of package archives.
//
//   auto key = load_signing_key(home / ".quarn" / "signing-key.bin");
//   auto sum = compute_archive_checksum(zip);          // 64 lower-case hex digits
//   auto sig = sign_archive(zip, *key);                // {88-char Base64, 16-char key id}
//
// Files are read whole; archives are expected to fit in memory.

#include "quarn/core/pack/pack_error.hpp"

#include <array>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace quarn::core {

// An Ed25519 key pair, held in memory only.
class SigningKey {
public:
    using Bytes = std::array<unsigned char, 32>;

    // The public key is derived from the seed.
    [[nodiscard]] static SigningKey from_seed(const Bytes& seed);

    [[nodiscard]] const Bytes& public_key() const { return public_key_; }
    [[nodiscard]] const Bytes& seed() const { return seed_; }
    // The first 8 bytes of the public key as 16 lower-case hex digits.
    [[nodiscard]] std::string key_id() const;

private:
    Bytes seed_{};
    Bytes public_key_{};
};

struct ArchiveSignature {
    std::string signature;  // standard Base64 with padding of the 64 bytes
    std::string key_id;
};

// SHA-256 of the bytes as 64 lower-case hex digits, no prefix.
[[nodiscard]] std::string compute_bytes_checksum(std::string_view bytes);
[[nodiscard]] std::expected<std::string, PackError> compute_archive_checksum(const std::filesystem::path& path);

// Pure Ed25519 (no pre-hash, no context): deterministic for one key and input.
[[nodiscard]] ArchiveSignature sign_bytes(std::string_view bytes, const SigningKey& key);
[[nodiscard]] std::expected<ArchiveSignature, PackError> sign_archive(const std::filesystem::path& path,
                                                                      const SigningKey& key);

// An unencrypted PKCS#8 PEM file ("PRIVATE KEY") holding an Ed25519 key.
// Every failure, a missing file included, is a SigningKey error.
[[nodiscard]] std::expected<SigningKey, PackError> load_signing_key(const std::filesystem::path& path);
[[nodiscard]] std::expected<SigningKey, PackError> load_signing_key_from_pem(std::string_view pem);

}  // namespace quarn::core
