/*
 * Computes SHA-256 checksums and Ed25519 signatures of archives and loads the signing key. A key
 * travels from file text through PEM decoding to a small DER parser, which finds the 32-byte seed
 * and hands it to from_seed; the public half is derived there, so the two stored halves agree.
 * Signing rebuilds an OpenSSL key from the seed on every call, and no state is shared between
 * calls. Bad input comes back as an error value, while a failure inside OpenSSL during derivation
 * or signing throws std::bad_alloc.
 */
#include "quarn/core/pack/signing.hpp"

#include "foundation/io/file_read.hpp"
#include "foundation/io/os_error.hpp"
#include "foundation/text/trim.hpp"
#include "quarn/core/archive/sha256.hpp"
#include "quarn/package/path_util.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>

namespace quarn::core {

namespace {

constexpr std::string_view kHex = "0123456789abcdef";

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The result is null when OpenSSL fails, so callers test it before use.
Pkey private_key(const SigningKey::Bytes& seed) {
    return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
}

// A minimal DER reader: enough of PKCS#8 (RFC 5958) to find an Ed25519 seed
// and an optional public key, with a description of the first thing wrong.
class Der {
public:
    // Keeps a view, not a copy: the bytes must outlive the reader and every element body taken
    // from it.
    explicit Der(std::string_view bytes) : rest_(bytes) {}

    struct Element {
        unsigned char tag = 0;
        std::string_view body;
    };

    [[nodiscard]] bool empty() const { return rest_.empty(); }
    [[nodiscard]] std::optional<unsigned char> peek_tag() const {
        if (rest_.empty()) return std::nullopt;
        return static_cast<unsigned char>(rest_[0]);
    }

    // Takes one tag-length-value element off the front; on error the reader stays where it was.
    // For 30 03 02 01 00 the tag is 0x30, the body is the last three bytes and the reader ends up
    // empty.
    std::expected<Element, std::string> next(std::string_view what) {
        if (rest_.size() < 2) return std::unexpected(fmt::format("truncated {}", what));
        Element e{static_cast<unsigned char>(rest_[0]), {}};
        std::size_t pos = 1;
        std::size_t len = static_cast<unsigned char>(rest_[pos++]);
        // A set top bit means the low seven bits count the length bytes that follow, highest
        // first: 82 01 00 gives 256. A count of 0 is the indefinite form, which DER forbids, and
        // the limit of 4 keeps the shifts from overflowing len.
        if (len & 0x80) {
            const std::size_t count = len & 0x7F;
            if (count == 0 || count > 4 || pos + count > rest_.size()) {
                return std::unexpected(fmt::format("invalid length of {}", what));
            }
            len = 0;
            for (std::size_t i = 0; i < count; ++i) len = (len << 8) | static_cast<unsigned char>(rest_[pos++]);
        }
        // pos is at most rest_.size() here, so the subtraction cannot wrap, whereas pos + len
        // could where size_t has 32 bits.
        if (len > rest_.size() - pos) return std::unexpected(fmt::format("truncated {}", what));
        e.body = rest_.substr(pos, len);
        rest_.remove_prefix(pos + len);
        return e;
    }

    // An element with the wrong tag is already consumed when the error returns, so a caller cannot
    // retry with another tag; optional fields go through peek_tag instead.
    std::expected<std::string_view, std::string> expect(unsigned char tag, std::string_view what) {
        auto e = next(what);
        if (!e) return std::unexpected(e.error());
        if (e->tag != tag) {
            return std::unexpected(fmt::format("expected {} (tag 0x{:02x}), found tag 0x{:02x}", what, tag, e->tag));
        }
        return e->body;
    }

private:
    std::string_view rest_;
};

// 1.3.101.112
constexpr std::string_view kEd25519Oid = "\x2b\x65\x70";

// Reads the fields in their fixed order: version, algorithm, key, optional attributes, optional
// public key. Each nested reader sees just its parent's body, so an inner length cannot reach
// beyond it.
std::expected<SigningKey, std::string> parse_pkcs8(std::string_view der) {
    Der outer(der);
    auto info = outer.expect(0x30, "PrivateKeyInfo sequence");
    if (!info) return std::unexpected(info.error());
    if (!outer.empty()) return std::unexpected("trailing data after PrivateKeyInfo");

    Der fields(*info);
    auto version = fields.expect(0x02, "version");
    if (!version) return std::unexpected(version.error());
    if (version->size() != 1 || ((*version)[0] != 0 && (*version)[0] != 1)) {
        return std::unexpected("unsupported PKCS#8 version");
    }
    // The encoded number is one less than the version: 0 is version 1, and 1 is version 2, which
    // may carry a public key.
    const bool v2 = (*version)[0] == 1;

    auto algorithm = fields.expect(0x30, "algorithm identifier");
    if (!algorithm) return std::unexpected(algorithm.error());
    Der alg(*algorithm);
    auto oid = alg.expect(0x06, "algorithm OID");
    if (!oid) return std::unexpected(oid.error());
    if (*oid != kEd25519Oid) return std::unexpected("algorithm is not Ed25519 (OID 1.3.101.112)");
    if (!alg.empty()) return std::unexpected("Ed25519 algorithm identifier must have no parameters");

    // The key is wrapped twice, an octet string inside an octet string: a 32-byte seed appears as
    // 04 22 04 20 and then the seed.
    auto outer_key = fields.expect(0x04, "private key octet string");
    if (!outer_key) return std::unexpected(outer_key.error());
    Der inner(*outer_key);
    auto seed_bytes = inner.expect(0x04, "Ed25519 private key");
    if (!seed_bytes) return std::unexpected(seed_bytes.error());
    if (!inner.empty()) return std::unexpected("trailing data after Ed25519 private key");
    // Must come before the memcpy, which copies 32 bytes whatever the body's length.
    if (seed_bytes->size() != 32) {
        return std::unexpected(fmt::format("Ed25519 private key must be 32 bytes, found {}", seed_bytes->size()));
    }
    SigningKey::Bytes seed{};
    std::memcpy(seed.data(), seed_bytes->data(), seed.size());
    auto key = SigningKey::from_seed(seed);

    // An empty optional never equals a tag, so a document that ends after the key passes both
    // tests. Attributes are stepped over without being interpreted.
    if (fields.peek_tag() == 0xA0) {
        if (auto attributes = fields.next("attributes"); !attributes) return std::unexpected(attributes.error());
    }
    // Under 0x81 the body is the bit string's content itself; under 0xA1 it is a whole BIT STRING
    // element that has to be unwrapped first.
    if (auto tag = fields.peek_tag(); tag == 0x81 || tag == 0xA1) {
        if (!v2) return std::unexpected("public key present in a version 1 document");
        auto element = fields.next("public key");
        if (!element) return std::unexpected(element.error());
        std::string_view bits = element->body;
        if (element->tag == 0xA1) {  // explicitly tagged BIT STRING
            Der wrapped(bits);
            auto inner_bits = wrapped.expect(0x03, "public key bit string");
            if (!inner_bits) return std::unexpected(inner_bits.error());
            bits = *inner_bits;
        }
        // The first byte of a bit string counts its unused trailing bits, so 32 full bytes arrive
        // as 33 with a leading 0.
        if (bits.size() != 33 || bits[0] != 0) return std::unexpected("public key must be 32 bytes");
        // The document's public key is compared and then dropped; the returned key keeps the
        // derived one.
        if (std::memcmp(bits.data() + 1, key.public_key().data(), 32) != 0) {
            return std::unexpected("public key does not match the private key");
        }
    }
    // Also catches repeated or misplaced fields, such as attributes after the public key.
    if (!fields.empty()) return std::unexpected("unexpected data in PrivateKeyInfo");
    return key;
}

std::string to_hex_bytes(const unsigned char* data, std::size_t size) {
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out.push_back(kHex[data[i] >> 4]);
        out.push_back(kHex[data[i] & 0xF]);
    }
    return out;
}

}  // namespace

SigningKey SigningKey::from_seed(const Bytes& seed) {
    SigningKey key;
    key.seed_ = seed;
    auto pkey = private_key(seed);
    // Goes in as the room in the buffer and comes out as the bytes written.
    std::size_t len = key.public_key_.size();
    if (!pkey || EVP_PKEY_get_raw_public_key(pkey.get(), key.public_key_.data(), &len) != 1) {
        throw std::bad_alloc();  // only an allocation can fail for a 32-byte seed
    }
    return key;
}

std::string SigningKey::key_id() const { return to_hex_bytes(public_key_.data(), 8); }

std::string compute_bytes_checksum(std::string_view bytes) { return sha256_hex(bytes); }

std::expected<std::string, PackError> compute_archive_checksum(const std::filesystem::path& path) {
    const auto fail = [&](std::error_code ec) {
        return std::unexpected(PackError::io_error("read archive for checksum", path, ec));
    };
    // Digested piece by piece: an archive need not fit in memory for its sum,
    // so its size is not bounded.
    auto file = vo::foundation::open_regular_file(path, SIZE_MAX);
    if (!file) return fail(file.error());
    Sha256 digest;
    char buffer[1 << 16];
    while (true) {
        const ssize_t n = ::read(file->fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            // A signal that arrives before any data is not a file error, so the read is tried
            // again.
            if (errno == EINTR) continue;
            return fail(vo::foundation::last_error());
        }
        if (n == 0) return digest.finish_hex();
        // A read may return less than the buffer holds, so n bytes are digested; the rest is left
        // over from earlier rounds.
        digest.update(buffer, static_cast<std::size_t>(n));
    }
}

ArchiveSignature sign_bytes(std::string_view bytes, const SigningKey& key) {
    auto pkey = private_key(key.seed());
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char signature[64];
    std::size_t len = sizeof signature;
    // The digest argument stays null because Ed25519 does its own hashing, and OpenSSL takes its
    // message in this single call, not through updates.
    if (!pkey || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
        EVP_DigestSign(ctx.get(), signature, &len, reinterpret_cast<const unsigned char*>(bytes.data()),
                       bytes.size()) != 1) {
        throw std::bad_alloc();  // Ed25519 signing fails only when memory does
    }
    // Base64 makes 4 characters of every 3 bytes, so 64 bytes need 22 groups, or 88 characters
    // ending in "==". EVP_EncodeBlock also writes a closing NUL, which falls on the string's own
    // terminator.
    std::string text(88, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), signature, 64);
    text.resize(static_cast<std::size_t>(written));
    return ArchiveSignature{std::move(text), key.key_id()};
}

std::expected<ArchiveSignature, PackError> sign_archive(const std::filesystem::path& path, const SigningKey& key) {
    // Ed25519 signs the message whole, never a digest fed in pieces.
    auto content = vo::foundation::read_regular_file(path, vo::foundation::kArchiveFileBound);
    if (!content) return std::unexpected(PackError::io_error("read archive for signing", path, content.error()));
    return sign_bytes(*content, key);
}

std::expected<SigningKey, PackError> load_signing_key(const std::filesystem::path& path) {
    auto content = vo::foundation::read_regular_file(path, vo::foundation::kTextFileBound);
    if (!content) {
        // The I/O error is folded into the text because a SigningKey error leaves its io field
        // empty.
        return std::unexpected(PackError::with(
            PackError::Kind::SigningKey, fmt::format("failed to read key file {}: {}",
                                                     package::path_util::display(path), content.error().message())));
    }
    return load_signing_key_from_pem(*content);
}

std::expected<SigningKey, PackError> load_signing_key_from_pem(std::string_view pem) {
    auto fail = [](std::string_view why) {
        return std::unexpected(
            PackError::with(PackError::Kind::SigningKey, fmt::format("failed to parse PKCS#8 PEM: {}", why)));
    };
    pem = vo::foundation::text::trim_ascii(pem);
    if (pem.empty()) return fail("empty document");
    // PEM_read_bio skips any lines ahead of the first BEGIN line; this check refuses such leading
    // text.
    if (!pem.starts_with("-----BEGIN ")) return fail("missing PEM header line");

    // The BIO reads straight from pem's memory, which must stay alive until decoding is done.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (!bio || PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) return fail("malformed PEM document");
    // On success the three buffers belong to the caller. They are copied and freed before the
    // checks below, which may return early.
    const std::string label = name;
    const bool has_headers = header != nullptr && header[0] != '\0';
    std::string der(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len));
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    // Only the unencrypted form: an "ENCRYPTED PRIVATE KEY" or any other
    // document (a certificate, a raw key type) is refused.
    if (label != "PRIVATE KEY") return fail(fmt::format("unexpected PEM label \"{}\"", label));
    // Headers such as "Proc-Type: 4,ENCRYPTED" mark the older encrypted form, whose body is not
    // plain DER.
    if (has_headers) return fail("PEM headers are not allowed");
    auto key = parse_pkcs8(der);
    if (!key) return fail(key.error());
    return *key;
}

}  // namespace quarn::core
