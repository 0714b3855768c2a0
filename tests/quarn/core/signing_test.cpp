/*
 * Checks archive signatures and checksums against command-line tools, and which key files are
 * accepted. Keys made by openssl are loaded and used to sign, and openssl then verifies the
 * result; sha256sum supplies a reference digest. Key documents that need exact contents are built
 * by hand instead, as raw bytes that are base64-encoded and wrapped in PEM lines. The tests need
 * openssl, base64 and sha256sum under /usr/bin.
 */
#include "quarn/core/pack/signing.hpp"

#include "support/files.hpp"
#include "support/run_capture.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

using namespace quarn::core;
namespace fs = std::filesystem;
using vo::test::run_capture;
using vo::test::write_file;

namespace {

std::string slurp(const fs::path& path) { return vo::test::read_file(path); }

// The extra options go between the subcommand and `-out`, and the path is returned even if openssl
// fails. The failure is recorded with its error output, and the caller then meets it again when it
// reads the key.
fs::path openssl_key(const vo::test::TempHome& home, std::string_view name, std::vector<std::string> extra = {}) {
    const fs::path key = home.root() / name;
    std::vector<std::string> argv{"/usr/bin/openssl", "genpkey"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.insert(argv.end(), {"-out", key.string()});
    auto r = run_capture(argv);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return key;
}

std::string base64(std::string_view bytes) {
    // Every started group of 3 bytes takes 4 characters: 1 byte gives (1 + 2) / 3 * 4 = 4, and 64
    // bytes give 88. The padding falls inside that size, so "A" becomes "QQ==".
    std::string out(((bytes.size() + 2) / 3) * 4, '\0');
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::size_t o = 0;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        // The cast to unsigned char matters where char is signed: a byte above 0x7f would
        // otherwise be sign-extended and spoil the bits of its neighbours.
        std::uint32_t v = std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16;
        if (i + 1 < bytes.size()) v |= std::uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8;
        if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
        out[o++] = kAlphabet[(v >> 18) & 63];
        out[o++] = kAlphabet[(v >> 12) & 63];
        out[o++] = i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
        out[o++] = i + 2 < bytes.size() ? kAlphabet[v & 63] : '=';
    }
    return out;
}

// The body is a single line of any length, not wrapped as openssl writes it, so the rows that load
// also show that long lines are accepted.
std::string pem(std::string_view label, std::string_view der) {
    return "-----BEGIN " + std::string(label) + "-----\n" + base64(der) + "\n-----END " + std::string(label) +
           "-----\n";
}

// A version 2 (RFC 5958) document with the seed and the given public key.
std::string pkcs8_v2(const SigningKey::Bytes& seed, const SigningKey::Bytes& pub) {
    // The result is 16 + 32 + 3 + 32 = 83 bytes, with the seed at offset 16 and the public key at
    // 51. Both arrays must hold at least 32 bytes.
    std::string der("\x30\x51\x02\x01\x01\x30\x05\x06\x03\x2b\x65\x70\x04\x22\x04\x20", 16);
    der.append(reinterpret_cast<const char*>(seed.data()), 32);
    // The length is passed because the last byte is zero; without it the string would end there
    // and the key would sit one byte too early.
    der.append("\x81\x21\x00", 3);
    der.append(reinterpret_cast<const char*>(pub.data()), 32);
    return der;
}

// Folds both outcomes into one string, so the table can expect "loaded" or the start of a message.
std::string load_error(std::string_view text) {
    auto key = load_signing_key_from_pem(text);
    return key ? "loaded" : key.error().message();
}

}  // namespace

TEST(ArchiveSigning, OpensslKeySignsAndOpensslVerifies) {
    vo::test::TempHome home;
    const auto key_path = openssl_key(home, "key.pem", {"-algorithm", "ed25519"});
    auto key = load_signing_key(key_path);
    ASSERT_TRUE(key) << key.error().message();

    const fs::path data = home.root() / "archive.zip";
    // The explicit length keeps the zero byte, where the string would otherwise stop. The 16 bytes
    // are 13 of text, 0, 0xff and the literal's own terminator, so signing is tested on data that
    // is not plain text.
    write_file(data, std::string("package bytes\0\xff", 16));
    auto signed_once = sign_archive(data, *key);
    ASSERT_TRUE(signed_once) << signed_once.error().message();
    // An Ed25519 signature is 64 bytes: 21 full groups and one leftover byte, so 22 * 4 = 88
    // characters ending in two padding signs.
    EXPECT_EQ(signed_once->signature.size(), 88u);
    EXPECT_TRUE(signed_once->signature.ends_with("=="));
    EXPECT_EQ(sign_archive(data, *key)->signature, signed_once->signature);  // deterministic

    // openssl's own verification of the decoded signature against the public key.
    const fs::path pub = home.root() / "pub.pem";
    ASSERT_EQ(
        run_capture({"/usr/bin/openssl", "pkey", "-in", key_path.string(), "-pubout", "-out", pub.string()}).exit_code,
        0);
    write_file(home.root() / "sig.b64", signed_once->signature);
    // pkeyutl reads the signature as raw bytes, so it is decoded first, with an outside tool and
    // not the library under test.
    auto decoded = run_capture({"/usr/bin/base64", "-d", (home.root() / "sig.b64").string()});
    write_file(home.root() / "sig.bin", decoded.out);
    // Ed25519 signs the message itself and not a digest made beforehand, hence `-rawin` with the
    // whole archive as input.
    auto verify = run_capture({"/usr/bin/openssl", "pkeyutl", "-verify", "-rawin", "-pubin", "-inkey", pub.string(),
                               "-sigfile", (home.root() / "sig.bin").string(), "-in", data.string()});
    EXPECT_EQ(verify.exit_code, 0) << verify.out << verify.err;

    // The key id is the head of the public key openssl derives (the last 32
    // bytes of its DER SubjectPublicKeyInfo).
    auto der = run_capture({"/usr/bin/openssl", "pkey", "-in", key_path.string(), "-pubout", "-outform", "DER"});
    ASSERT_EQ(der.out.size(), 44u);
    std::string expected_id;
    // With 44 bytes in all and the key in the last 32, the key starts at 44 - 32 = 12. Bytes 12 to
    // 19 are its first 8, which give an id of 16 hex digits.
    for (std::size_t i = 12; i < 20; ++i) expected_id += fmt::format("{:02x}", static_cast<unsigned char>(der.out[i]));
    EXPECT_EQ(signed_once->key_id, expected_id);
    EXPECT_EQ(key->key_id(), expected_id);
}

TEST(ArchiveSigning, ChecksumsAreLowerHexSha256) {
    EXPECT_EQ(compute_bytes_checksum(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // Digest bytes below 16 keep their leading zero.
    EXPECT_EQ(compute_bytes_checksum("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    vo::test::TempHome home;
    const fs::path file = home.root() / "a.zip";
    write_file(file, std::string(100000, 'x'));
    auto sum = compute_archive_checksum(file);
    ASSERT_TRUE(sum);
    // sha256sum prints the digest before the file name, so the first 64 characters are the hash.
    EXPECT_EQ(run_capture({"/usr/bin/sha256sum", file.string()}).out.substr(0, 64), *sum);

    const fs::path missing = home.root() / "nope.zip";
    EXPECT_EQ(compute_archive_checksum(missing).error().message(),
              "failed to read archive for checksum " + missing.string());
    // Which key is used makes no difference, since the missing archive is what fails. The message
    // says "for signing" where the checksum call says "for checksum".
    SigningKey::Bytes seed{};
    EXPECT_EQ(sign_archive(missing, SigningKey::from_seed(seed)).error().message(),
              "failed to read archive for signing " + missing.string());
}

TEST(ArchiveSigning, KeyFilesOtherThanAnUnencryptedEd25519Pkcs8AreRefused) {
    vo::test::TempHome home;
    const std::string good = slurp(openssl_key(home, "ed.pem", {"-algorithm", "ed25519"}));
    // The two refused openssl keys fail at different steps: the encrypted one by its PEM label,
    // the P-256 one by the algorithm named inside the document.
    const std::string encrypted =
        slurp(openssl_key(home, "enc.pem", {"-algorithm", "ed25519", "-aes256", "-pass", "pass:secret"}));
    const std::string ec =
        slurp(openssl_key(home, "ec.pem", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"}));

    SigningKey::Bytes seed{};
    // A fixed seed makes the hand-built documents the same on every run.
    seed[0] = 7;
    const auto key = SigningKey::from_seed(seed);
    auto other_pub = key.public_key();
    // Flipping one bit leaves a public key of the right length that does not belong to the seed,
    // so only a comparison with the derived key can catch it.
    other_pub[31] ^= 1;

    const std::string prefix = "Invalid signing key: failed to parse PKCS#8 PEM: ";
    struct Case {
        std::string name;
        std::string text;
        std::string want;  // "loaded" or the start of the message
    };
    // The label is judged before the body, so the certificate row needs no real certificate. The
    // truncated row keeps 20 bytes, the 16 fixed ones and 4 of the seed.
    const Case cases[] = {
        {"blank lines around", "\n\n  " + good + "\n\n", "loaded"},
        {"v2 with its public key", pem("PRIVATE KEY", pkcs8_v2(seed, key.public_key())), "loaded"},
        {"v2 with another public key", pem("PRIVATE KEY", pkcs8_v2(seed, other_pub)),
         prefix + "public key does not match"},
        {"encrypted", encrypted, prefix + "unexpected PEM label \"ENCRYPTED PRIVATE KEY\""},
        {"certificate label", pem("CERTIFICATE", "\x30\x00"), prefix + "unexpected PEM label \"CERTIFICATE\""},
        {"another algorithm", ec, prefix + "algorithm is not Ed25519"},
        {"bare base64", base64(pkcs8_v2(seed, key.public_key())), prefix + "missing PEM header"},
        {"empty", "  \n", prefix + "empty document"},
        {"truncated body", pem("PRIVATE KEY", pkcs8_v2(seed, key.public_key()).substr(0, 20)), prefix + "truncated"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the start is compared, so a message may go on with further detail without breaking
        // its row.
        EXPECT_TRUE(load_error(c.text).starts_with(c.want)) << load_error(c.text);
    }

    // The v2 document carries the same key as its seed alone would.
    auto v2 = load_signing_key_from_pem(pem("PRIVATE KEY", pkcs8_v2(seed, key.public_key())));
    EXPECT_EQ(v2->key_id(), key.key_id());

    const fs::path missing = home.root() / "signing-key.bin";
    auto absent = load_signing_key(missing);
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().kind, PackError::Kind::SigningKey);
    // An unreadable file is reported with the same opening and kind as a malformed key. The ending
    // is the system's own error text, so the test depends on that wording.
    EXPECT_EQ(absent.error().message(),
              "Invalid signing key: failed to read key file " + missing.string() + ": No such file or directory");
}
