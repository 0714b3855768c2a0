#pragma once
// Checking minisign signatures of update packages: the public key and the
// signature as the update manifest carries them (Base64 of the key file and of
// the signature file), and a verifier fed the package's bytes as they arrive.
//
//   auto key = PublicKey::decode(settings.pubkey);
//   auto sig = Signature::decode(manifest_signature);
//   SignatureCheck check(*key, *sig);
//   check.update(chunk);                      // every chunk, in order
//   if (auto ok = check.finish(); !ok) ...    // the package must not be used

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vo::app::update {

struct PublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};

    // From the Base64 text of a minisign public-key file (comment line and key
    // line), or from the bare key line.
    [[nodiscard]] static std::expected<PublicKey, std::string> decode(std::string_view base64_text);
};

struct Signature {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature{};

    // From the Base64 text of a minisign signature file. Only prehashed
    // (BLAKE2b-512) signatures are accepted.
    [[nodiscard]] static std::expected<Signature, std::string> decode(std::string_view base64_text);
};

// Verifies one signature over bytes fed in order.
class SignatureCheck {
public:
    SignatureCheck(const PublicKey& key, const Signature& signature);
    ~SignatureCheck();
    SignatureCheck(const SignatureCheck&) = delete;
    SignatureCheck& operator=(const SignatureCheck&) = delete;

    void update(std::string_view bytes);
    // Whether the signature holds for everything fed, its trusted comment
    // included; the error says why not.
    [[nodiscard]] std::expected<void, std::string> finish();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Strict standard Base64 (padding required, no line breaks); none when malformed.
[[nodiscard]] std::optional<std::string> decode_base64(std::string_view text);

}  // namespace vo::app::update
