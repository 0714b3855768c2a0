// The presigned release upload against the loopback service and object store:
// what the PUT carries (and never carries), the progress it reports, and what
// each answer of the store becomes.

#include "commands/authoring/release_upload.hpp"
#include "foundation/events.hpp"
#include "publish_fixture.hpp"
#include "support/event_recorder.hpp"
#include "support/loopback_server.hpp"

#include <fstream>

namespace vo::commands::authoring::test {
namespace {

using vo::test::Reply;
namespace events = foundation::events;

// Runs the whole release upload: a POST to the web service asks for a presigned URL, then the
// archive goes by PUT to the address in the reply, while a recorder collects the progress events.
// The tests compare what both servers received with the result, the error JSON and the log lines.
// Replies or answers queued before a call steer it into a chosen failure. This constant is the
// route pattern under which the fake service files the presign requests.
constexpr std::string_view kPresign = "/v1/storage/{}/upload";

class ReleaseUpload : public PublishFixture {
protected:
    ReleaseUpload() {
        // The constructor body runs after the member initializers, so registry_ exists here, and
        // the event type is registered before a test can emit one.
        registry_->add<events::UploadProgressEvent>();
        // The id must match the one upload() passes, and the bucket name comes back in the upload
        // result.
        creator_.add_storage("", {{"id", "s3-main"}, {"type", "S3"}, {"name", "Main"}, {"bucket", "vo-releases"}});
    }

    // An archive of `size` bytes in the temporary home.
    std::filesystem::path archive(std::size_t size, const std::string& name = "pkg.zip") const {
        // Byte i is 'a' + i % 26, so byte 27 is 'b'. The varying content lets a comparison notice
        // lost or misplaced bytes, which a file of equal bytes would hide.
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 26);
        return home_.write("archives/" + name, bytes);
    }

    // Fixes the event sink, client and storage id, so the tests vary just the archive and the file
    // name sent with it.
    std::expected<api::UploadResult, model::AppError> upload(const std::filesystem::path& path,
                                                             std::string_view filename = "pkg.zip") {
        return upload_to_storage(&events_, client_, "s3-main", path, filename);
    }

    // Declaration order matters: members are initialized from top to bottom, and events_ is built
    // from registry_ and recorder_. Moving it above them would hand it pointers that are not yet
    // constructed.
    std::shared_ptr<events::EventRegistry> registry_ = std::make_shared<events::EventRegistry>();
    std::shared_ptr<vo::test::EventRecorder> recorder_ = std::make_shared<vo::test::EventRecorder>();
    events::AppEvents events_{registry_, recorder_};
};

// Builds the payload as exact text, because the recorded events are compared as strings, key order
// included.
std::string progress(std::uint64_t sent, std::uint64_t total) {
    return R"({"sentBytes":)" + std::to_string(sent) + R"(,"totalBytes":)" + std::to_string(total) + "}";
}

TEST_F(ReleaseUpload, ReportsProgressPerMebibyteAtTheEndAndAfterTheReply) {
    struct Case {
        std::size_t size;
        std::vector<std::uint64_t> sent;
    };
    // An event comes at each full mebibyte, at the end of the file, and once more after the store
    // replies. 2,621,440 bytes are 2.5 MiB, which gives 1 MiB, 2 MiB, the end, and the end again.
    // At exactly 1 MiB the mark and the end coincide and are reported once, so two events remain.
    // An empty file yields a single event with 0.
    const Case cases[] = {
        {0, {0}},
        {1'048'576, {1'048'576, 1'048'576}},
        {2'621'440, {1'048'576, 2'097'152, 2'621'440, 2'621'440}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        // The recorder keeps the events of all earlier cases, so their number is noted here and
        // that many are cut from the front afterwards.
        const auto before = recorder_->payloads("upload-progress-event").size();
        const auto path = archive(c.size);
        auto result = upload(path);
        ASSERT_TRUE(result) << result.error().message;
        auto seen = recorder_->payloads("upload-progress-event");
        seen.erase(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(before));
        std::vector<std::string> want;
        for (const auto sent : c.sent) want.push_back(progress(sent, c.size));
        EXPECT_EQ(seen, want);
        // The empty archive is sent too, with a Content-Length of 0.
        const auto put = store_.puts().back();
        EXPECT_EQ(put.header("Content-Length"), std::to_string(c.size));
        EXPECT_EQ(store_.object(result->key)->size(), c.size);
    }
}

TEST_F(ReleaseUpload, ThePutCarriesTheRequiredHeadersAndNeverTheUsersToken) {
    // These reach the client with the presign reply, and the PUT must repeat them unchanged,
    // including the value with a space in it.
    creator_.set_required_headers({{"x-amz-acl", "private"}, {"x-amz-meta-origin", "vostrelle desktop"}});
    const auto path = archive(10'000);
    auto result = upload(path, "my pkg 1.0.zip");
    ASSERT_TRUE(result) << result.error().message;

    const auto presign = fake_.requests("POST", kPresign).back();
    // The file name and content type travel in the query, percent-encoded, and the body is just an
    // empty object.
    EXPECT_EQ(presign.target, "/v1/storage/s3-main/upload?filename=my%20pkg%201.0.zip&contentType=application%2Fzip");
    EXPECT_EQ(presign.body, "{}");
    EXPECT_EQ(presign.bearer(), "a0");

    const auto put = store_.puts().back();
    EXPECT_EQ(put.header("x-amz-acl"), "private");
    EXPECT_EQ(put.header("x-amz-meta-origin"), "vostrelle desktop");
    // The user's token belongs to the web service; a presigned URL carries its own authorization,
    // so sending the token would disclose it to the store. No Content-Type goes out either,
    // although the presign request named one.
    EXPECT_EQ(put.header("Authorization"), std::nullopt);
    EXPECT_EQ(put.header("Content-Type"), std::nullopt);
    // The temporary stream lives until the end of the full expression, long enough for the
    // iterators that read from its buffer.
    EXPECT_EQ(*store_.object(result->key),
              std::string(std::istreambuf_iterator<char>(std::ifstream(path).rdbuf()), {}));

    // The key is chosen on the service side, so it is taken from the result and spliced into the
    // expected text.
    EXPECT_EQ(api::to_json(*result).dump(), R"({"url":"https://cdn.example.test/)" + result->key +
                                                R"(","bucket":"vo-releases","key":")" + result->key + R"("})");
    // The log shows the file name as given, with its spaces, not the encoded form from the query.
    EXPECT_EQ(log_.messages(kStorageLogTarget, "Requesting presigned upload URL"),
              std::vector<std::string>{"INFO Requesting presigned upload URL: storage_id=s3-main, filename=my pkg "
                                       "1.0.zip, size=10000 bytes"});
}

TEST_F(ReleaseUpload, EachAnswerOfTheStoreIsReportedAsItsOwnError) {
    struct Case {
        vo::test::FakeObjectStore::Answer answer;
        std::string error;  // empty: success
    };
    // A 204 counts as success just like a 200. A 403 gets a fixed hint to retry without the
    // store's body, a 413 gets its own code with the archive size in the details, and a 500 falls
    // to the general form that quotes status and body.
    const Case cases[] = {
        {{204, ""}, ""},
        {{403, "<Error>AccessDenied</Error>"},
         R"({"code":"api_error","message":"Upload URL rejected — it may have expired or the signature is invalid. )"
         R"(Retry the release.","status":403})"},
        {{413, "EntityTooLarge"},
         R"({"code":"payload_too_large","details":{"kind":"payload_too_large","maxBytes":null,"sizeBytes":5000},)"
         R"("message":"Storage rejected the upload as too large: EntityTooLarge","status":413})"},
        {{500, "InternalError"},
         R"({"code":"api_error","message":"Upload failed (500 Internal Server Error): InternalError","status":500})"},
    };
    const auto path = archive(5000);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer.status);
        // Queued for the next PUT, so each case needs exactly one; a second attempt would also
        // show in the count below.
        store_.enqueue(c.answer);
        const auto puts_before = store_.puts().size();
        auto result = upload(path);
        EXPECT_EQ(store_.puts().size(), puts_before + 1);  // never retried
        if (c.error.empty()) {
            EXPECT_TRUE(result) << result.error().message;
            continue;
        }
        ASSERT_FALSE(result);
        EXPECT_EQ(ui_error(result.error()), c.error);
    }
    // The search text includes the status, which singles out the 500 case among the failures
    // logged in this test.
    EXPECT_EQ(
        log_.messages(kStorageLogTarget, "Presigned upload failed: status=500"),
        std::vector<std::string>{"ERROR Presigned upload failed: status=500, size=5000 bytes, body=InternalError"});
}

TEST_F(ReleaseUpload, FailuresBeforeThePutSendNothingToTheStore) {
    const auto path = archive(100);
    // Starts from a complete, valid reply and overwrites or adds the given fields, so each case
    // differs from a working one in a single respect. The upload URL points at the real fake
    // store, which means a PUT sent by mistake would be recorded there.
    const auto presign_reply = [&](nlohmann::json fields) {
        nlohmann::json reply{
            {"uploadUrl", store_.url("k")},     {"publicUrl", "https://cdn/k"}, {"bucket", "b"}, {"key", "k"},
            {"contentType", "application/zip"}, {"expiresInSeconds", 60}};
        reply.update(fields);
        return Reply::json(200, reply.dump());
    };
    struct Case {
        std::string name;
        std::optional<Reply> presign;
        std::filesystem::path archive;
        std::string error;
    };
    // A missing archive fails before a URL is requested, hence no presign reply. The position in
    // the second message depends on the dump sorting its keys: bucket and contentType come before
    // expiresInSeconds. In the third case the line break would split one header into two, so the
    // header is refused by name.
    const Case cases[] = {
        {"missing archive", std::nullopt, home_.root() / "nope.zip",
         R"({"code":"filesystem_error","message":"Failed to stat archive: No such file or directory"})"},
        {"expiry as text", presign_reply({{"expiresInSeconds", "60"}}), path,
         R"({"code":"api_error","message":"Failed to parse response: invalid type: string \"60\", expected u64 at )"
         R"(line 1 column 70"})"},
        {"header that smuggles another",
         presign_reply({{"requiredHeaders", {{"x-a", "1\r\nAuthorization: Bearer a0"}}}}), path,
         R"({"code":"network_error","message":"Upload transport error: invalid required header `x-a`"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.presign) fake_.enqueue("POST", std::string(kPresign), *c.presign);
        const auto presigns_before = fake_.count("POST", kPresign);
        auto result = upload(c.archive);
        ASSERT_FALSE(result);
        EXPECT_EQ(ui_error(result.error()), c.error);
        // Expects no request for the missing archive and exactly one for the other cases, which
        // shows how far each upload got.
        EXPECT_EQ(fake_.count("POST", kPresign), presigns_before + (c.presign ? 1 : 0));
    }
    // Checked once after the loop, so it covers all cases: neither a PUT nor a progress event came
    // out of them.
    EXPECT_TRUE(store_.puts().empty());
    EXPECT_TRUE(recorder_->payloads("upload-progress-event").empty());
}

TEST_F(ReleaseUpload, AStoreThatCannotBeReachedIsATransportError) {
    // Stays in scope until the upload has run, so the port it names is still the refusing one when
    // the client connects.
    const vo::test::RefusingLoopbackPort closed;
    // The presign step succeeds with a well-formed reply, which leaves the connection to the store
    // as the thing that fails.
    fake_.enqueue(
        "POST", std::string(kPresign),
        Reply::json(200, nlohmann::json{{"uploadUrl", "http://127.0.0.1:" + std::to_string(closed.port()) + "/o/k"},
                                        {"publicUrl", "p"},
                                        {"bucket", "b"},
                                        {"key", "k"},
                                        {"contentType", "application/zip"},
                                        {"expiresInSeconds", 60}}
                             .dump()));
    auto result = upload(archive(10));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, model::ErrorCode::NetworkError);
    // The rest of the message describes the connection failure and can differ between systems, so
    // just the prefix is fixed.
    EXPECT_TRUE(result.error().message.starts_with("Upload transport error: ")) << result.error().message;
}

}  // namespace
}  // namespace vo::commands::authoring::test
