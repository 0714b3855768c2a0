/*
 * Generates an Ed25519 key through OpenSSL and writes its public key and its signatures as
 * minisign text files, each encoded in Base64 as a whole. Inside those files, the key line and the
 * first signature line are themselves Base64 of a two-letter tag, the key id and the raw bytes, so
 * the same id ties a signature to its key. Failures in key generation, hashing and signing throw
 * std::runtime_error.
 */
#include "support/minisign_key.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace vo::test {

namespace {

EVP_PKEY* pkey(void* key) { return static_cast<EVP_PKEY*>(key); }

std::string ed25519_sign(EVP_PKEY* key, std::string_view message) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char sig[64];
    std::size_t size = sizeof sig;
    // Ed25519 does its own hashing, so no digest is named and the message goes through the
    // one-shot EVP_DigestSign.
    const bool ok =
        ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
        EVP_DigestSign(ctx, sig, &size, reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    // Freed before the check below, so the throw does not leak it; a null context is accepted.
    EVP_MD_CTX_free(ctx);
    if (!ok || size != sizeof sig) throw std::runtime_error("ed25519 signing failed");
    return std::string(reinterpret_cast<const char*>(sig), sizeof sig);
}

}  // namespace

std::string base64(std::string_view bytes) {
    // Four characters for every three bytes begun, plus one for the NUL that EVP_EncodeBlock adds:
    // 10 bytes need 4 * 4 + 1 = 17, and the resize then leaves 16.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

MinisignKey::MinisignKey() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY* key = nullptr;
    const bool ok = ctx && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_keygen(ctx, &key) == 1 &&
                    RAND_bytes(key_id_.data(), static_cast<int>(key_id_.size())) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) throw std::runtime_error("ed25519 key generation failed");
    key_ = key;
}

MinisignKey::~MinisignKey() { EVP_PKEY_free(pkey(key_)); }

std::string MinisignKey::public_key() const {
    unsigned char raw[32];
    std::size_t size = sizeof raw;
    if (EVP_PKEY_get_raw_public_key(pkey(key_), raw, &size) != 1 || size != sizeof raw)
        throw std::runtime_error("ed25519 public key unavailable");
    // Tag, id and key make 2 + 8 + 32 = 42 bytes.
    std::string blob = "Ed";
    blob.append(reinterpret_cast<const char*>(key_id_.data()), key_id_.size());
    blob.append(reinterpret_cast<const char*>(raw), sizeof raw);
    return base64("untrusted comment: minisign public key of a test\n" + base64(blob) + "\n");
}

std::string MinisignKey::sign(std::string_view data, std::string_view trusted_comment) const {
    unsigned char digest[64];
    unsigned int digest_size = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &digest_size, EVP_blake2b512(), nullptr) != 1)
        throw std::runtime_error("blake2b failed");
    // The 64-byte digest is what gets signed, not the data itself.
    const std::string signature =
        ed25519_sign(pkey(key_), std::string_view(reinterpret_cast<const char*>(digest), digest_size));
    // "ED" marks a signature over the prehashed data, where "Ed" would mean one over the data
    // itself.
    std::string blob = "ED";
    blob.append(reinterpret_cast<const char*>(key_id_.data()), key_id_.size());
    blob += signature;
    // The second signature covers the 64 raw signature bytes, without tag and id, followed by the
    // trusted comment, so a changed comment no longer verifies.
    const std::string global = ed25519_sign(pkey(key_), signature + std::string(trusted_comment));
    return base64("untrusted comment: signature from a test key\n" + base64(blob) +
                  "\ntrusted comment: " + std::string(trusted_comment) + "\n" + base64(global) + "\n");
}

}  // namespace vo::test
