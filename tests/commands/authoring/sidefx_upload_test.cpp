// The upload to SideFX's package store against a loopback store and web
// service: the calls and their multipart forms, a fresh and a resumed upload,
// the store's error replies, the resume rule, and the failures that stop an
// upload before anything is sent.

#include "api/client.hpp"
#include "commands/authoring/sidefx_store/client.hpp"
#include "commands/authoring/sidefx_store/repack.hpp"
#include "commands/authoring/sidefx_store/upload.hpp"
#include "support/fake_package_store.hpp"
#include "support/fake_web_service.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_server.hpp"
#include "support/run_capture.hpp"
#include "support/temp_home.hpp"
#include "test_zip.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <random>

using namespace vo::commands::authoring::sidefx_store;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Log target by which the tests filter captured messages. The checks that expect no "Resuming"
// line would pass for the wrong reason if this text differed from the real target, while those
// that expect exact lines would then fail.
constexpr std::string_view kUploadTarget = "vostrelle_desktop_lib::commands::storage_sidefx";

// Builds the package file from a fixed base and a JSON merge patch: objects merge key by key, null
// removes a key, and other values replace what was there. So {"hpackage":{"version":"2.1"}}
// changes the version alone, while an object given for "enable" takes the place of the base's
// string.
std::string package_file(const json& patch = json::object()) {
    json p = {{"name", "tools"},
              {"hpath", "$HOUDINI_PACKAGE_PATH/tools"},
              {"load_package_once", true},
              {"show", true},
              {"env", json::array({{{"PKG_TOOLS", "$HOUDINI_PACKAGE_PATH/tools"}}})},
              {"enable", "houdini_version >= '21' and houdini_os == 'linux'"},
              {"hpackage", {{"version", "2.1.0"}}}};
    p.merge_patch(patch);
    return p.dump();
}

// Bytes that Deflate cannot shrink, so the archive's size is known in chunks.
std::string noise(std::size_t n) {
    // The fixed seed yields the same bytes on each run, so archive sizes and checksums stay the
    // same between runs.
    std::mt19937 gen(7);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(gen() & 0xFF);
    return out;
}

// EVP_Digest sets n to the digest's length, 32 bytes for SHA-256, and each byte becomes two
// lowercase hex digits, 64 characters in all.
std::string sha256_hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha256(), nullptr);
    std::string out;
    for (unsigned int i = 0; i < n; ++i) out += fmt::format("{:02x}", digest[i]);
    return out;
}

// Joins code and text so that one comparison checks both. The HTTP status is left out, and tests
// that care about it look at it separately.
std::string error_of(const vo::model::AppError& e) {
    return std::string(vo::model::to_string(e.code)) + ": " + e.message;
}

// Fixture for a whole upload against the two fakes. The store is constructed from the service, so
// the service has to be declared before it, which also means it is destroyed after it.
class SidefxUpload : public ::testing::Test {
protected:
    vo::test::TempHome home;
    vo::test::FakeWebService service;
    vo::test::FakePackageStore store{service};
    std::unique_ptr<vo::api::ApiClient> api;
    // The (sent, total) pairs in the order the upload reported them. Nothing empties the list
    // between uploads, so a test that uploads twice clears it itself.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;

    void SetUp() override {
        // The tokens registered here must match the credentials file written next, or the service
        // would not know the client's session. The expiry, read as Unix seconds, falls in the year
        // 2100, so the token does not count as expired.
        service.add_session("a0", "r0");
        home.write(".vostrelle/credentials.json",
                   R"({"accessToken":"a0","refreshToken":"r0","expiresAt":4102444800,"tokenType":"Bearer",)"
                   R"("user":{"id":"u1","email":"ada@example.com","username":null,"avatarUrl":null}})");
        api = std::make_unique<vo::api::ApiClient>();
    }

    // Writes the entries to archives/<name>.zip and returns the path. A test that needs several
    // archives at once must give them different names, as the a, b and c cases do.
    std::string pack(const std::vector<vo::test::TestEntry>& entries, const std::string& name = "studio-tools") const {
        return home.write("archives/" + name + ".zip", vo::test::test_zip(entries)).string();
    }
    // A package of three chunks once repacked: 655,360 * 2 < size <= 655,360 * 3.
    std::string big_pack(const json& patch = json::object()) const {
        // The noise alone is 1,400,000 bytes, already past two chunks (1,310,720), and the two
        // small files keep the total far below three (1,966,080). Chunks therefore begin at 0,
        // 655,360 and 1,310,720.
        return pack({{"tools.json", package_file(patch)},
                     {"tools/quarn.toml", "[package]"},
                     {"tools/big.bin", noise(1'400'000)}});
    }

    // Runs one complete upload with the fixture's login and the fake store's address, and appends
    // its progress reports to the list above.
    std::expected<vo::api::UploadResult, vo::model::AppError> upload(const std::string& archive,
                                                                     const std::string& storage = "st-1") {
        const StoreClient client{api->http(), store.origin()};
        return upload_to_sidefx_storage(
            *api, client, {storage, archive, "studio/tools"},
            [this](std::uint64_t sent, std::uint64_t total) { progress.emplace_back(sent, total); });
    }

    // Reads the second positional argument of the chunk calls, which is the byte offset. Calls the
    // store refused are included, and offsets from earlier uploads in the same test stay in the
    // list.
    std::vector<std::uint64_t> chunk_offsets() const {
        std::vector<std::uint64_t> out;
        for (const auto& call : store.calls("hpack.upload_chunk"))
            out.push_back(call.positional.at(1).get<std::uint64_t>());
        return out;
    }
};

// Two runs of the same archive: the first breaks off at the third chunk, the second must continue
// there and leave a complete archive at the store.
TEST_F(SidefxUpload, SendsTheRepackedArchiveInChunksAndResumesWhereTheStoreStopped) {
    const std::string archive = big_pack();
    // The call index counts from zero for each method, so 2 makes the third chunk fail after two
    // have been stored.
    store.fail("hpack.upload_chunk", 2, {500, "disk full", "text/plain"});
    auto broken = upload(archive, "st/1 x");
    ASSERT_FALSE(broken);
    EXPECT_EQ(error_of(broken.error()), "network_error: SideFX API error (500 Internal Server Error): disk full");
    // The store's 500 appears in the message text but not in the status field.
    EXPECT_FALSE(broken.error().status);
    // The third offset is present although that chunk was refused, because the store records a
    // call before the test's error reply ends the run.
    EXPECT_EQ(chunk_offsets(), (std::vector<std::uint64_t>{0, 655'360, 1'310'720}));

    // The token comes from the web service, for the storage id encoded.
    const auto grants = service.requests("POST", "/v1/storage/{}/sidefx-token");
    ASSERT_EQ(grants.size(), 1u);
    // The storage id "st/1 x" becomes st%2F1%20x: the slash is encoded, so the id stays a single
    // path segment.
    EXPECT_EQ(grants[0].path, "/v1/storage/st%2F1%20x/sidefx-token");
    EXPECT_EQ(grants[0].body, "{}");
    EXPECT_EQ(grants[0].bearer(), "a0");

    const auto calls = store.calls();
    // One name reservation, one start and three chunks, in that order; the indexes used below rely
    // on it.
    ASSERT_EQ(calls.size(), 5u);
    // The version in the reservation is the lower bound from "enable", with '21' completed to
    // 21.0.
    EXPECT_EQ(calls[0].json_text,
              R"(["hpack.reserve_package_name",["tools","21.0",false],{"client_version":"0.5.2"}])");
    const auto& start = calls[1];
    EXPECT_EQ(start.method, "hpack.start_upload");
    // Keyword arguments are written in alphabetical order, so the text can be compared exactly.
    EXPECT_TRUE(start.json_text.ends_with(R"(,{"auto_publish":true,"client_version":"0.5.2","requires_grant":false}])"))
        << start.json_text;
    // The package file as rewritten, the empty README, the size and the MD5.
    const json rewritten =
        json::parse(package_file({{"hpackage", {{"version", "2.1"}}},
                                  {"enable", {{"houdini_os == 'linux'", true}, {"houdini_version >= '21.0'", true}}}}));
    EXPECT_EQ(start.positional.at(0), rewritten);
    EXPECT_EQ(start.positional.at(1), "");
    const std::string md5 = start.positional.at(3).get<std::string>();
    const auto total = start.positional.at(2).get<std::uint64_t>();
    // Stops the test here if the size is not within three chunks, since the offsets and progress
    // values checked around it would have no meaning otherwise.
    ASSERT_GT(total, 1'310'720u);
    ASSERT_LE(total, 1'966'080u);
    for (const auto& call : calls) {
        EXPECT_EQ(call.authorization, "Bearer sfx-token");
        EXPECT_EQ(call.referer, store.origin());
        // The json field is a plain form field without file name or content type; the data field
        // checked below carries both.
        EXPECT_EQ(call.json_filename, "");
        EXPECT_EQ(call.json_content_type, "");
        const bool chunk = call.method == "hpack.upload_chunk";
        EXPECT_EQ(call.field_names,
                  chunk ? (std::vector<std::string>{"json", "data"}) : std::vector<std::string>{"json"});
        if (!chunk) continue;
        EXPECT_EQ(call.data_filename, "unnamed.bin");
        EXPECT_EQ(call.data_content_type, "application/octet-stream");
        EXPECT_EQ(call.keywords, json({{"client_version", "0.5.2"}}));
        // The id comes from the start reply and ties the chunks to that upload.
        EXPECT_EQ(call.positional.at(0), "upload-1");
    }
    EXPECT_TRUE(calls[0].content_type.starts_with("multipart/form-data; boundary=")) << calls[0].content_type;
    const auto& chunk = calls[2];
    EXPECT_EQ(chunk.json_text, R"(["hpack.upload_chunk",["upload-1",0],{"client_version":"0.5.2"}])");
    EXPECT_EQ(chunk.data->size(), 655'360u);
    // The first chunk's 655,360 bytes bring no report of their own. The single report comes at
    // 1,310,720, after the second chunk, and the refused third adds none.
    EXPECT_EQ(progress, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1'310'720, total}}));

    // Calling again picks up the bytes the store holds.
    progress.clear();
    vo::test::LogCapture log(home.root() / "logs");
    auto done = upload(archive, "st/1 x");
    ASSERT_TRUE(done) << done.error().message;
    // Resuming depends on this: the archive is repacked on each run, and if the result differed by
    // even one byte, the partial upload held under the old checksum would no longer fit.
    EXPECT_EQ(store.calls("hpack.start_upload").back().positional.at(3), md5) << "the same archive, rebuilt";
    // The list covers both runs. The offset 1,310,720 appears twice, once for the refused chunk
    // and once for the resumed one, and nothing before it is sent again.
    EXPECT_EQ(chunk_offsets(), (std::vector<std::uint64_t>{0, 655'360, 1'310'720, 1'310'720}));
    // The first pair reports the bytes already held before anything is sent, the second the
    // finished upload.
    EXPECT_EQ(progress, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1'310'720, total}, {total, total}}));
    EXPECT_EQ(log.messages(kUploadTarget, "Resuming"),
              (std::vector<std::string>{"INFO Resuming SideFX upload from byte 1310720"}));

    // The store is asked by checksum, so this finds the two runs' bytes joined into one archive.
    const std::string held = store.received(md5);
    EXPECT_EQ(held.size(), total);
    EXPECT_EQ(vo::commands::authoring::sidefx_store::md5_hex(held), md5);
    const auto entries = vo::test::test_unzip(held);
    // Three files went in and four entries come out, because the repack adds an entry for the
    // folder tools/.
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].first, "tools.json");
    EXPECT_EQ(json::parse(entries[0].second), rewritten);
    // Compares the text as well, since the parsed comparison above would accept any layout; the
    // file is written with an indent of two spaces.
    EXPECT_EQ(entries[0].second, rewritten.dump(2));
    EXPECT_EQ(entries[1].first, "tools/");
    EXPECT_EQ(entries[3].first, "tools/big.bin");

    // The address and the key use the shortened version 2.1, not the 2.1.0 of the author's file.
    EXPECT_EQ(done->url, store.origin() + "/hpackage/download/tools/2.1.zip");
    EXPECT_EQ(done->bucket, "sidefx");
    EXPECT_EQ(done->key, "tools/2.1.zip");
    // The hash is that of the repacked bytes the store received, not of the archive passed to the
    // upload.
    EXPECT_EQ(done->sha256, sha256_hex(held));
    // This home has no signing key, so the upload succeeds without signature and key id.
    EXPECT_FALSE(done->signature);
    EXPECT_FALSE(done->key_id);
}

// A first complete upload makes the store hold the entire archive. The cases then change what its
// start reply claims about that partial upload, and the upload must resume when size and checksum
// both fit.
TEST_F(SidefxUpload, StartsOverUnlessTheStoresPartialUploadIsAPrefixOfThisArchive) {
    const std::string archive = pack({{"tools.json", package_file()}, {"tools/a.txt", noise(1000)}});
    ASSERT_TRUE(upload(archive));
    // The real size and checksum, from which the cases build their near misses, such as a size one
    // byte too large.
    const auto start = store.calls("hpack.start_upload").back();
    const auto total = start.positional.at(2).get<std::uint64_t>();
    const std::string md5 = start.positional.at(3).get<std::string>();
    const std::string upper = [&] {
        std::string s = md5;
        for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return s;
    }();

    // The patch is applied to the store's start reply; an empty object leaves the reply as it is.
    struct Case {
        std::string what;
        json patch;
        bool resumes;
    };
    const Case cases[] = {
        {"the whole archive held", json::object(), true},
        {"nothing held", {{"partial_upload_size", 0}}, false},
        {"more than the archive", {{"partial_upload_size", total + 1}}, false},
        {"negative", {{"partial_upload_size", -5}}, false},
        {"a fraction", {{"partial_upload_size", 10.5}}, false},
        {"a checksum in other letter case", {{"partial_upload_md5_checksum", upper}}, false},
        {"no checksum", {{"partial_upload_md5_checksum", nullptr}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        store.patch_start_reply(c.patch);
        progress.clear();
        // The store's call list keeps growing over the cases, so the chunks of this one are the
        // difference from the count taken here.
        const std::size_t before = store.calls("hpack.upload_chunk").size();
        vo::test::LogCapture log(home.root() / "logs");
        auto r = upload(archive);
        ASSERT_TRUE(r) << r.error().message;
        const std::size_t chunks = store.calls("hpack.upload_chunk").size() - before;
        if (c.resumes) {
            // With all bytes held there is nothing left to send, yet progress still reaches the
            // total.
            EXPECT_EQ(chunks, 0u);
            EXPECT_EQ(progress, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{total, total}}));
        } else {
            // The archive fits in one chunk, so starting over means exactly one call at offset 0.
            // Progress is the same as in the resumed case, which leaves the chunk count to tell
            // the two apart.
            EXPECT_EQ(chunks, 1u);
            EXPECT_EQ(store.calls("hpack.upload_chunk").back().positional.at(1), 0);
            EXPECT_EQ(progress, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{total, total}}));
            EXPECT_TRUE(log.messages(kUploadTarget, "Resuming").empty());
        }
    }
}

// These failures must come up while the archive is read and repacked, before a token is requested
// or a name reserved.
TEST_F(SidefxUpload, StopsBeforeSendingAnythingWhenTheArchiveCannotBePublished) {
    struct Case {
        std::string what;
        std::string archive;
        std::string want;
    };
    // The first case shows that a ">" bound is not accepted as a minimum. In the second, 99 is a
    // false CRC for the content "data". The last names a file that was never written.
    const Case cases[] = {
        {"no minimum Houdini version",
         pack({{"tools.json", package_file({{"enable", "houdini_version > '20'"}})}}, "a"),
         "validation_error: tools.json 'enable' must declare a strict minimum Houdini version such as "
         "\"houdini_version >= '21.0'\". Add `[compat]\\nhoudini = \">=21.0\"` to your quarn.toml."},
        {"a CRC that fails", pack({{"tools.json", package_file()}, {"tools/a.hda", "data", 99}}, "b"),
         "package_error: Failed to read archive entry: Invalid checksum"},
        {"an entry that leaves the folder", pack({{"tools.json", package_file()}, {"../../.bashrc", "x"}}, "c"),
         "package_error: Archive entry '../../.bashrc' would be written outside the package folder"},
        {"no archive", (home.root() / "missing.zip").string(),
         "filesystem_error: Failed to read archive: No such file or directory"},
    };
    for (const auto& c : cases) {
        auto r = upload(c.archive);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(error_of(r.error()), c.want) << c.what;
    }
    // Checked once after the loop, so a request made by any of the four cases would show up here.
    EXPECT_EQ(service.count("POST", "/v1/storage/{}/sidefx-token"), 0u);
    EXPECT_TRUE(store.calls().empty());
}

// The steps share one store and one service, so the call indexes continue from upload to upload.
TEST_F(SidefxUpload, ReportsTheServicesAndTheStoresRefusals) {
    const std::string archive = pack({{"tools.json", package_file()}});
    // A failed name reservation is only logged.
    store.fail("hpack.reserve_package_name", 0, {422, "name taken"});
    {
        vo::test::LogCapture log(home.root() / "logs");
        ASSERT_TRUE(upload(archive));
        EXPECT_EQ(log.messages(kUploadTarget, "reserve_package_name"),
                  (std::vector<std::string>{"WARN SideFX reserve_package_name returned an error (will be retried via "
                                            "start_upload): SideFX: name taken"}));
    }
    // Index 1 is the second start call, as the successful upload above used index 0. The reply's
    // status is 200, so the upload fails for want of a token and not because of the "error" field.
    store.fail("hpack.start_upload", 1, {200, R"({"error":"quota"})"});
    auto no_token = upload(archive);
    ASSERT_FALSE(no_token);
    EXPECT_EQ(error_of(no_token.error()), "internal_error: SideFX start_upload returned no token");

    // The queued reply takes the place of the service's normal grant. The code in its body is what
    // becomes SidefxNotLinked.
    service.enqueue("POST", "/v1/storage/{}/sidefx-token",
                    vo::test::Reply::json(403, R"({"error":{"code":"SIDEFX_NOT_LINKED"}})"));
    auto unlinked = upload(archive);
    ASSERT_FALSE(unlinked);
    EXPECT_EQ(unlinked.error().code, vo::model::ErrorCode::SidefxNotLinked);

    // The same client object is used again, so this also shows that removing the file signs it out
    // without a restart.
    fs::remove(home.vostrelle() / "credentials.json");
    auto signed_out = upload(archive);
    ASSERT_FALSE(signed_out);
    EXPECT_EQ(error_of(signed_out.error()), "unauthorized: Not authenticated");
}

// Signing is optional: a key that does not load costs the signature and one log message, but not
// the upload.
TEST_F(SidefxUpload, SignsTheRepackedArchiveWhenTheSigningKeyLoads) {
    const std::string archive = pack({{"tools.json", package_file()}});
    const fs::path key = home.home() / ".quarn" / "signing-key.bin";
    fs::create_directories(key.parent_path());
    home.write(".quarn/signing-key.bin", "not a key");
    {
        vo::test::LogCapture log(home.root() / "logs");
        auto r = upload(archive);
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->signature);
        EXPECT_EQ(log.messages(kUploadTarget, "signing key").size(), 1u);
    }
    fs::remove(key);
    // Needs the openssl program at this path; without it the test fails and is not skipped.
    auto r = vo::test::run_capture({"/usr/bin/openssl", "genpkey", "-algorithm", "ed25519", "-out", key.string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto signed_upload = upload(archive);
    ASSERT_TRUE(signed_upload);
    ASSERT_TRUE(signed_upload->signature);
    // An Ed25519 signature has 64 bytes, which padded Base64 writes as 22 groups of 4, or 88
    // characters.
    EXPECT_EQ(signed_upload->signature->size(), 88u);
    EXPECT_EQ(signed_upload->key_id->size(), 16u);
    EXPECT_EQ(signed_upload->sha256,
              sha256_hex(store.received(store.calls("hpack.start_upload").back().positional.at(3))));
}

TEST(SidefxStoreClient, WritesTheCallAsAMultipartForm) {
    // The keys are given as b, a and come out as a, b; the accented letter stays UTF-8 and is not
    // escaped.
    const std::string text = call_text("hpack.start_upload", json::array({json{{"b", 1}, {"a", "é"}}, "", 3u}),
                                       json{{"requires_grant", false}, {"auto_publish", true}});
    EXPECT_EQ(text, R"(["hpack.start_upload",[{"a":"é","b":1},"",3],{"auto_publish":true,"requires_grant":false}])");

    auto plain = build_form(text, std::nullopt);
    ASSERT_TRUE(plain);
    // The boundary is read from the header and then expected in the body, so the test does not
    // depend on its value but does require the two to agree.
    const std::string boundary = plain->content_type.substr(std::string("multipart/form-data; boundary=").size());
    EXPECT_EQ(plain->content_type, "multipart/form-data; boundary=" + boundary);
    EXPECT_EQ(plain->body, "--" + boundary + "\r\nContent-Disposition: form-data; name=\"json\"\r\n\r\n" + text +
                               "\r\n--" + boundary + "--\r\n");

    // The length is given because the text begins with a NUL, at which a plain C string would end.
    // The line break and dashes resemble a delimiter and must still pass through unchanged.
    const std::string bytes("\0\r\n--x", 6);
    auto with_file = build_form("[]", bytes);
    ASSERT_TRUE(with_file);
    const std::string b = with_file->content_type.substr(std::string("multipart/form-data; boundary=").size());
    EXPECT_EQ(with_file->body, "--" + b + "\r\nContent-Disposition: form-data; name=\"json\"\r\n\r\n[]\r\n--" + b +
                                   "\r\nContent-Disposition: form-data; name=\"data\"; filename=\"unnamed.bin\"\r\n"
                                   "Content-Type: application/octet-stream\r\n\r\n" +
                                   bytes + "\r\n--" + b + "--\r\n");
    // An empty view is not the same as no file: the data part is written with its headers and no
    // content, so a blank line is followed directly by the line break before the closing boundary.
    auto empty_file = build_form("[]", std::string_view());
    ASSERT_TRUE(empty_file);
    EXPECT_NE(empty_file->body.find("filename=\"unnamed.bin\"\r\nContent-Type: application/octet-stream\r\n\r\n\r\n"),
              std::string::npos);
}

TEST(SidefxStoreClient, SendsTheTokenOnlyOverHttpsOrToThisMachine) {
    vo::test::TempHome home;
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {std::nullopt, "https://www.sidefx.com"},
        {"https://staging.sidefx.com/", "https://staging.sidefx.com"},
        {"http://127.0.0.1:8123", "http://127.0.0.1:8123"},
        {"http://sidefx.com", "https://www.sidefx.com"},
        {"http://127.0.0.1.evil.example", "https://www.sidefx.com"},
    };
    for (const auto& [value, want] : cases) {
        home.set_env("VO_SIDEFX_SITE_URL", value);
        EXPECT_EQ(site_address(), want) << value.value_or("(unset)");
    }
}

// An "error" field in a 200 reply is handed back as an ordinary value, which is why the upload has
// to look for its token itself.
TEST(SidefxStoreClient, DecidesByStatusAlone) {
    vo::test::FakeWebService service;
    vo::test::FakePackageStore store(service);
    vo::api::http::Client http;
    const StoreClient client{http, store.origin()};
    struct Case {
        vo::test::StoreReply reply;
        std::string want;  // the value, or the error
    };
    // For 429 the body is dropped in favour of a fixed text, while 422 and 500 quote it, even when
    // empty. The binary 201 reply yields null, but an empty 200 reply is a parse error.
    const Case cases[] = {
        {{429, "slow down"}, "network_error: SideFX rate limit exceeded, please try again later"},
        {{422, "slug taken", "text/plain"}, "validation_error: SideFX: slug taken"},
        {{422, ""}, "validation_error: SideFX: "},
        {{200, R"({"error":"not allowed"})"}, R"({"error":"not allowed"})"},
        {{201, "PK\x03\x04 raw", "application/octet-stream; charset=binary"}, "null"},
        {{200, ""},
         "internal_error: Failed to parse SideFX hpack.test response: error decoding response body: EOF while parsing "
         "a value at line 1 column 0"},
        {{500, "boom", "text/plain"}, "network_error: SideFX API error (500 Internal Server Error): boom"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // Each round makes one hpack.test call, so the loop index is also the index of the call
        // that gets this reply.
        store.fail("hpack.test", static_cast<int>(i), cases[i].reply);
        auto r = sidefx_api_call(client, "sfx-token", "hpack.test", json::array(), client_keywords(), std::nullopt);
        EXPECT_EQ(r ? r->dump() : error_of(r.error()), cases[i].want) << i;
        if (!r) {
            EXPECT_FALSE(r.error().status);
        }
    }
    // An empty file still sends its field.
    ASSERT_TRUE(sidefx_api_call(client, "sfx-token", "hpack.reserve_package_name", json::array(), client_keywords(),
                                std::string_view()));
    const auto last = store.calls().back();
    EXPECT_EQ(last.field_names, (std::vector<std::string>{"json", "data"}));
    EXPECT_EQ(last.data, "");

    // Nothing listens on this port, so the call fails without any HTTP reply. The rest of the
    // message comes from the transport, so the test compares just the beginning.
    const StoreClient nowhere{http, "http://127.0.0.1:" + std::to_string(vo::test::unused_loopback_port())};
    auto down = sidefx_api_call(nowhere, "t", "hpack.test", json::array(), client_keywords(), std::nullopt);
    ASSERT_FALSE(down);
    EXPECT_TRUE(error_of(down.error()).starts_with("network_error: SideFX hpack.test failed: "))
        << down.error().message;
}

}  // namespace
