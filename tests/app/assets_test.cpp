/*
 * Holds the embedded files, the way requests are served from them and the content security policy
 * to one another. The asset table drives the first two tests, so a newly embedded file is checked
 * without editing them. Script hashes are worked out again here from the decoded bodies and must
 * match those the policy code reports. The last test fixes the configured policies word for word
 * and the rule for merging hashes into one.
 */
#include "app/assets.hpp"
#include "app/asset_table.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

using namespace vo::app;

namespace {

// SHA-256 runs over the exact bytes, and the result is quoted as a policy source must be. The
// 32-byte digest becomes 44 base64 characters and a closing NUL, which fit the buffer and end the
// string.
std::string hash_of(const std::string& data) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    unsigned char b64[64] = {};
    EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
    return "'sha256-" + std::string(reinterpret_cast<const char*>(b64)) + "'";
}

}  // namespace

TEST(EmbeddedAssets, EveryEntryDecodesToItsSizeAndScriptsCarryTheirHash) {
    const auto hashes = assets::csp_hashes("/index.html");
    std::size_t scripts = 0;
    for (const auto& e : asset_table::entries()) {
        SCOPED_TRACE(std::string(e.path));
        auto body = assets::get(e.path);
        ASSERT_TRUE(body);
        EXPECT_EQ(body->size(), e.decoded_size);
        if (e.path.ends_with(".js")) {
            ++scripts;
            EXPECT_NE(std::find(hashes.begin(), hashes.end(), hash_of(*body)), hashes.end());
        }
    }
    // Each script's hash was found above, so for scripts of distinct content an equal count leaves
    // no room for a hash that belongs to none.
    EXPECT_EQ(hashes.size(), scripts);
    EXPECT_EQ(assets::list().size(), asset_table::entries().size());
    // An unknown path is answered with the HTML shell, so it needs the shell's hashes.
    EXPECT_EQ(assets::csp_hashes("/not-a-page"), hashes);
    ASSERT_TRUE(assets::get("/index.html"));
    EXPECT_TRUE(assets::get("/index.html")->starts_with("<!doctype html>"));
    EXPECT_FALSE(assets::get("index.html"));  // the provider matches whole paths only
    EXPECT_FALSE(assets::get("/missing.js"));
}

TEST(EmbeddedAssets, UnknownRoutesServeTheHtmlShellWithThePolicy) {
    struct Case {
        std::string_view request, served;
    };
    const Case cases[] = {
        {"", "/index.html"},
        {"/", "/index.html"},
        {"/index.html", "/index.html"},
        {"/index", "/index.html"},
        {"/projects/42", "/index.html"},
        {"/assets/missing.js", "/index.html"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        auto s = assets::serve(c.request);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->path, c.served);
        EXPECT_EQ(s->mime, "text/html");
        ASSERT_TRUE(s->csp);
        // The configured policy has no script-src, so one is appended. It repeats 'self' because
        // script-src replaces default-src for scripts instead of adding to it.
        EXPECT_TRUE(s->csp->starts_with(assets::configured_csp() + "; script-src 'self'"));
    }
    for (const auto& e : asset_table::entries()) {
        if (!e.path.ends_with(".js")) continue;
        auto s = assets::serve(e.path);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->path, e.path);
        EXPECT_EQ(s->mime, "text/javascript");
        EXPECT_FALSE(s->csp);
    }
}

TEST(EmbeddedAssets, PolicyGainsScriptHashesOnlyWhereThereAreAny) {
    EXPECT_EQ(assets::configured_csp(),
              "default-src 'self'; img-src 'self' data: https:; style-src 'self' 'unsafe-inline'; font-src 'self' "
              "data:; connect-src 'self' https://api.vostrelle.com");
    EXPECT_EQ(assets::development_csp(),
              "default-src 'self'; img-src 'self' data: https:; style-src 'self' 'unsafe-inline'; font-src 'self' "
              "data:; connect-src 'self' http://localhost:3030 ws://localhost:3031 https://api.vostrelle.com");
    struct Case {
        std::string_view policy;
        std::vector<std::string> hashes;
        std::string_view want;
    };
    // Without hashes the policy stays as it is. Otherwise they join the end of an existing
    // script-src, before its semicolon, and 'self' is added only where it is missing: "script-src
    // 'self' y" gains just the hash.
    const Case cases[] = {
        {"default-src 'self'", {}, "default-src 'self'"},
        {"default-src 'self'",
         {"'sha256-a'", "'sha256-b'"},
         "default-src 'self'; script-src 'self' 'sha256-a' 'sha256-b'"},
        {"script-src 'none'; img-src data:", {"'sha256-a'"}, "script-src 'none' 'self' 'sha256-a'; img-src data:"},
        {"default-src x; script-src 'self' y", {"'sha256-a'"}, "default-src x; script-src 'self' y 'sha256-a'"},
    };
    for (const auto& c : cases) EXPECT_EQ(assets::csp_with_script_hashes(c.policy, c.hashes), c.want);
}
