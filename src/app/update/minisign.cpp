/*
 * Checks a minisign signature over a package that arrives in pieces. PublicKey::decode() and
 * Signature::decode() unwrap two layers of Base64, the outer one around the whole text and the
 * inner one around its key or signature lines, and test the sizes before copying. SignatureCheck
 * keeps copies of both and hashes each chunk with BLAKE2b-512. finish() then verifies the digest
 * and, after it, the trusted comment with the same key; until it succeeds, nothing is established
 * about the bytes.
 */
#include "app/update/minisign.hpp"
#include "foundation/text/trim.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace vo::app::update {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
// The trailing space belongs to the prefix, so it is not part of the comment that gets verified.
constexpr std::string_view kTrusted = "trusted comment: ";

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// The text's lines without their line ends ("\n" or "\r\n"); a final line
// end adds no empty line.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        // For a last line without a line end, end + 1 would wrap round to 0, remove nothing and
        // keep the loop going for ever.
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// Reads N bytes without checking, so callers must test the length of bytes first.
template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& out, std::string_view bytes) {
    std::memcpy(out.data(), bytes.data(), N);
}

// OpenSSL's Ed25519 takes no separate digest and verifies in one call, hence the null digest
// argument. sig must point to 64 bytes. False covers an OpenSSL failure as well as a mismatch.
bool ed25519_verify(const std::array<std::uint8_t, 32>& key, const std::uint8_t* sig, const std::uint8_t* message,
                    std::size_t size) {
    EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size());
    if (pkey == nullptr) return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
              EVP_DigestVerify(ctx, sig, 64, message, size) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(pkey);
    return ok;
}

}  // namespace

// Four characters give 24 bits, and each '=' drops one byte from the end: "QUI=" has the values
// 16, 20, 8 and 0, which make 0x414200, and one padding character leaves "AB". Empty text decodes
// to an empty string, not to an error.
std::optional<std::string> decode_base64(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int v[4];
        int padding = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const char c = text[i + k];
            // Padding counts only as the third or fourth character of the final group; elsewhere
            // '=' goes on to the checks below and is refused.
            if (c == '=' && last && k >= 2) {
                v[k] = 0;
                ++padding;
                continue;
            }
            // Data after padding ("a=b=") is malformed.
            if (padding > 0) return std::nullopt;
            v[k] = base64_value(c);
            if (v[k] < 0) return std::nullopt;
        }
        const auto triple = static_cast<std::uint32_t>((v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3]);
        out.push_back(static_cast<char>((triple >> 16) & 0xFF));
        if (padding < 2) out.push_back(static_cast<char>((triple >> 8) & 0xFF));
        if (padding < 1) out.push_back(static_cast<char>(triple & 0xFF));
    }
    return out;
}

std::expected<PublicKey, std::string> PublicKey::decode(std::string_view base64_text) {
    auto text = decode_base64(foundation::text::trim_ascii(base64_text));
    if (!text) return std::unexpected(std::string("The update public key is not valid Base64"));
    auto lines = lines_of(*text);
    std::string_view key_line;
    if (lines.size() == 2 && lines[0].starts_with(kUntrusted)) {
        key_line = lines[1];
    } else if (lines.size() == 1) {
        key_line = lines[0];
    } else {
        return std::unexpected(std::string("The update public key is not a minisign public key"));
    }
    auto blob = decode_base64(foundation::text::trim_ascii(key_line));
    // The 42 bytes are the 2-byte tag "Ed", an 8-byte key id and a 32-byte key, which gives the
    // offsets 2 and 10 below.
    if (!blob || blob->size() != 42 || !blob->starts_with("Ed"))
        return std::unexpected(std::string("The update public key is not a minisign Ed25519 public key"));
    PublicKey key;
    copy_into(key.key_id, std::string_view(*blob).substr(2, 8));
    copy_into(key.key, std::string_view(*blob).substr(10, 32));
    return key;
}

std::expected<Signature, std::string> Signature::decode(std::string_view base64_text) {
    auto text = decode_base64(foundation::text::trim_ascii(base64_text));
    if (!text) return std::unexpected(std::string("The update signature is not valid Base64"));
    auto lines = lines_of(*text);
    // The order is fixed: untrusted comment, signature, trusted comment, and the signature over
    // that comment.
    if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
        return std::unexpected(std::string("The update signature is not a minisign signature"));
    auto blob = decode_base64(foundation::text::trim_ascii(lines[1]));
    // 74 bytes are the tag (2), the key id (8) and the signature (64).
    if (!blob || blob->size() != 74)
        return std::unexpected(std::string("The update signature is not a minisign signature"));
    // "Ed" signs the raw bytes (legacy minisign): refused, so every package is
    // checked the same way, hashed as it streams.
    if (!blob->starts_with("ED"))
        return std::unexpected(std::string("The update signature is not a prehashed minisign signature"));
    auto global = decode_base64(foundation::text::trim_ascii(lines[3]));
    if (!global || global->size() != 64)
        return std::unexpected(std::string("The update signature's trusted comment signature is malformed"));
    Signature sig;
    copy_into(sig.key_id, std::string_view(*blob).substr(2, 8));
    copy_into(sig.signature, std::string_view(*blob).substr(10, 64));
    // Kept without trimming, as finish() verifies these exact bytes.
    sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    copy_into(sig.global_signature, *global);
    return sig;
}

struct SignatureCheck::Impl {
    PublicKey key;
    Signature signature;
    EVP_MD_CTX* hash = nullptr;
};

SignatureCheck::SignatureCheck(const PublicKey& key, const Signature& signature)
    : impl_(std::make_unique<Impl>(Impl{key, signature, EVP_MD_CTX_new()})) {
    // A context that cannot be set up is freed and left null; update() then does nothing and
    // finish() reports the error, since a constructor has no result to return.
    if (impl_->hash && EVP_DigestInit_ex(impl_->hash, EVP_blake2b512(), nullptr) != 1) {
        EVP_MD_CTX_free(impl_->hash);
        impl_->hash = nullptr;
    }
}

SignatureCheck::~SignatureCheck() { EVP_MD_CTX_free(impl_->hash); }

void SignatureCheck::update(std::string_view bytes) {
    if (impl_->hash) EVP_DigestUpdate(impl_->hash, bytes.data(), bytes.size());
}

// Call it once, after the last update(), since taking the digest ends the hashing. The key id is
// compared first, so a package signed with another key gets its own message rather than a general
// mismatch.
std::expected<void, std::string> SignatureCheck::finish() {
    const auto& sig = impl_->signature;
    if (sig.key_id != impl_->key.key_id)
        return std::unexpected(std::string("The update was signed with a different key"));
    std::uint8_t digest[64];
    unsigned int size = 0;
    if (impl_->hash == nullptr || EVP_DigestFinal_ex(impl_->hash, digest, &size) != 1 || size != sizeof digest)
        return std::unexpected(std::string("The update's hash could not be computed"));
    if (!ed25519_verify(impl_->key.key, sig.signature.data(), digest, sizeof digest))
        return std::unexpected(std::string("The update's signature does not match its contents"));
    // The trusted comment is signed together with the signature, so neither
    // can be swapped for another file's.
    std::string signed_comment(sig.signature.begin(), sig.signature.end());
    // The signed message is the 64 signature bytes followed directly by the comment text, so a
    // 10-byte comment gives 74 bytes.
    signed_comment += sig.trusted_comment;
    if (!ed25519_verify(impl_->key.key, sig.global_signature.data(),
                        reinterpret_cast<const std::uint8_t*>(signed_comment.data()), signed_comment.size()))
        return std::unexpected(std::string("The update signature's trusted comment does not match"));
    return {};
}

}  // namespace vo::app::update
