// A creator package's versions against the loopback service: listing,
// yanking, deleting and registering, what reaches the wire and what the
// service's answers become.

#include "commands/authoring/versions.hpp"
#include "foundation/json/json_reader.hpp"
#include "publish_fixture.hpp"

namespace vo::commands::authoring::test {
namespace {

using vo::test::Reply;

// Parses the request from JSON so that tests can leave fields out or set them to null. ASSERT
// macros cannot be used in a function that returns a value, so a parse error is recorded as a
// failure and an empty request is returned.
api::RegisterVersionRequest register_request(std::string_view text) {
    auto r = foundation::json::read_text<api::RegisterVersionRequest>(text);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
    return r ? std::move(*r) : api::RegisterVersionRequest{};
}

// Starts each test with the published package alice/tools and its single version 1.0.0.
class Versions : public PublishFixture {
protected:
    Versions() {
        creator_.add_package("", {{"path", "alice/tools"}, {"title", "Tools"}, {"status", "published"}});
        v17_ = creator_.add_version("alice/tools", {{"versionNumber", "1.0.0"}, {"changelog", "first"}});
    }
    // The id the fake service gave to version 1.0.0. Yanking and deleting address a version by
    // this id and not by its number.
    std::string v17_;
};

TEST_F(Versions, ListsEveryVersionWithTheSlashOfThePackagePathKept) {
    // Yanked before the second version is added, so the listing holds one inactive and one active
    // version, in that order.
    ASSERT_TRUE(creator_yank_version(client_, "alice/tools", v17_, true));
    creator_.add_version("alice/tools", {{"versionNumber", "1.1.0"}});
    auto listed = creator_list_package_versions(client_, "alice/tools");
    ASSERT_TRUE(listed) << listed.error().message;
    EXPECT_EQ(fake_.requests("GET", "/v1/creator/packages/{}/{}/versions").back().target,
              "/v1/creator/packages/alice/tools/versions");
    ASSERT_EQ(listed->size(), 2u);
    // Yanked versions stay listed; the reply's "total" beside "versions" is skipped.
    EXPECT_FALSE(listed->front().is_active);
    // Fields the service has no value for stay in the output as null and are not dropped.
    EXPECT_EQ(api::to_json(listed->back()).dump(),
              R"({"id":"v-2","versionNumber":"1.1.0","isActive":true,"changelog":null,"houdiniMinVersion":null,)"
              R"("houdiniMaxVersion":null,"createdAt":"2026-12-14T09:00:00Z"})");
}

TEST_F(Versions, PathValuesCannotNameAnotherResource) {
    // Each value stays within its own segments; "creator/slug" keeps its one slash.
    ASSERT_FALSE(creator_delete_version(client_, "alice/tools", "v/1?x=.."));
    EXPECT_EQ(fake_.requests().back().target, "/v1/creator/packages/alice/tools/versions/v%2F1%3Fx%3D..");
    // A segment of just two dots would mean the parent folder in a URL, here the versions list
    // itself, so the dots are encoded in this case.
    ASSERT_FALSE(creator_delete_version(client_, "alice/tools", ".."));
    EXPECT_EQ(fake_.requests().back().target, "/v1/creator/packages/alice/tools/versions/%2E%2E");
}

// The first entry is complete and the second lacks the field. The result is an error for the call,
// not a list with one version.
TEST_F(Versions, AVersionWithoutIsActiveFailsTheWholeListing) {
    fake_.enqueue("GET", "/v1/creator/packages/{}/{}/versions",
                  Reply::json(200, R"({"versions":[{"id":"a","versionNumber":"1","isActive":true,"createdAt":"t"},)"
                                   R"({"id":"b","versionNumber":"2","createdAt":"t"}]})"));
    auto listed = creator_list_package_versions(client_, "alice/tools");
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().code, model::ErrorCode::ApiError);
    EXPECT_TRUE(listed.error().message.starts_with("Failed to parse response: missing field `isActive`"))
        << listed.error().message;
}

// The argument says whether to yank, the body whether the version is active, so true is sent as
// false. The second round undoes the first.
TEST_F(Versions, YankSendsTheNegationAndLogsWhatItDid) {
    const std::pair<bool, std::string> cases[] = {{true, R"({"isActive":false})"}, {false, R"({"isActive":true})"}};
    for (const auto& [yank, body] : cases) {
        ASSERT_TRUE(creator_yank_version(client_, "alice/tools", v17_, yank));
        EXPECT_EQ(fake_.requests("PATCH", "/v1/creator/packages/{}/{}/versions/{}").back().body, body);
        EXPECT_EQ(creator_.versions("alice/tools").front()["isActive"], !yank);
    }
    // The search text leaves out the first letters so that it matches both "Yanked" and
    // "Unyanked".
    EXPECT_EQ(log_.messages(kVersionsLogTarget, "anked version"),
              (std::vector<std::string>{"INFO Yanked version " + v17_ + " for package alice/tools",
                                        "INFO Unyanked version " + v17_ + " for package alice/tools"}));
}

// Yanking, deleting and registering return no value, yet the body of a success reply is still
// parsed, and an empty one is an error.
TEST_F(Versions, ASuccessReplyMustStillBeJson) {
    struct Call {
        std::string method;
        std::string pattern;
        // The lambdas hold the request and the fixture by reference and run inside this test,
        // while both still exist.
        std::function<std::expected<void, model::AppError>()> run;
    };
    const auto request =
        register_request(R"({"packagePath":"alice/tools","versionNumber":"2.0.0","archiveUrl":"u","sha256":"s"})");
    const Call calls[] = {
        {"PATCH", "/v1/creator/packages/{}/{}/versions/{}",
         [&] { return creator_yank_version(client_, "alice/tools", v17_, true); }},
        {"DELETE", "/v1/creator/packages/{}/{}/versions/{}",
         [&] { return creator_delete_version(client_, "alice/tools", v17_); }},
        {"POST", "/v1/creator/packages/{}/{}/versions", [&] { return creator_register_version(client_, request); }},
    };
    for (const auto& call : calls) {
        SCOPED_TRACE(call.method);
        // Even 204, which by definition has no body, is treated as a parse error.
        for (const int status : {200, 204}) {
            fake_.enqueue(call.method, call.pattern, Reply::json(status, ""));
            auto done = call.run();
            ASSERT_FALSE(done);
            EXPECT_TRUE(done.error().message.starts_with("Failed to parse response: ")) << done.error().message;
            // The service did not refuse anything, so the error carries no HTTP status.
            EXPECT_FALSE(done.error().status.has_value());
        }
        // An empty object is enough; no field of the reply is required.
        fake_.enqueue(call.method, call.pattern, Reply::json(200, "{}"));
        EXPECT_TRUE(call.run());
    }
    // Three deletions were answered, but the one with a readable reply is the one logged as done.
    EXPECT_EQ(log_.messages(kVersionsLogTarget, "Deleted version"),
              std::vector<std::string>{"INFO Deleted version " + v17_ + " for package alice/tools"});
    // One failure for the 200 and one for the 204 reply; the version comes from the request, as
    // the reply had nothing to read.
    EXPECT_EQ(log_.messages(kVersionsLogTarget, "Failed to register version 2.0.0").size(), 2u);
}

// Compares the body as exact text, so a changed key order or an extra null field fails the test.
TEST_F(Versions, RegisterSendsOnlyWhatWasGivenInAlphabeticalOrder) {
    // Written without braces, so that a case can add its fields after a leading comma.
    const std::string required = R"("packagePath":"alice/tools","versionNumber":"1.2.0","archiveUrl":"not a url",)"
                                 R"("sha256":"abc")";
    struct Case {
        std::string extra;
        std::string body;
        std::string logged;
    };
    // An empty changelog is sent, a null one is left out. A key id without a signature still goes
    // out as signingKeyId, but the log says signed=false, because that depends on the signature.
    // The Houdini bounds are independent of each other: 20.5 alone gives a minimum and no maximum.
    const Case cases[] = {
        {"",
         R"({"builds":[{"archiveUrl":"not a url","fileSha256":"abc","platform":"universal"}],"versionNumber":"1.2.0"})",
         "signed=false, houdini=None..None"},
        {R"(,"keyId":"0a1b2c3d4e5f6071","signature":null,"changelog":"")",
         R"({"builds":[{"archiveUrl":"not a url","fileSha256":"abc","platform":"universal",)"
         R"("signingKeyId":"0a1b2c3d4e5f6071"}],"changelog":"","versionNumber":"1.2.0"})",
         "signed=false, houdini=None..None"},
        {R"(,"signature":"sig","changelog":null,"houdiniMin":"20.5")",
         R"({"builds":[{"archiveUrl":"not a url","fileSha256":"abc","fileSignature":"sig","platform":"universal"}],)"
         R"("houdiniMinVersion":"20.5","versionNumber":"1.2.0"})",
         R"(signed=true, houdini=Some("20.5")..None)"},
        {R"(,"houdiniMin":"20.0","houdiniMax":"21.0")",
         R"({"builds":[{"archiveUrl":"not a url","fileSha256":"abc","platform":"universal"}],)"
         R"("houdiniMaxVersion":"21.0","houdiniMinVersion":"20.0","versionNumber":"1.2.0"})",
         R"(signed=false, houdini=Some("20.0")..Some("21.0"))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extra);
        auto request = register_request("{" + required + c.extra + "}");
        // The queued reply lets the same version be registered four times; the fake service itself
        // refuses a number that already exists.
        fake_.enqueue("POST", "/v1/creator/packages/{}/{}/versions", Reply::json(201, R"({"id":"v-new"})"));
        auto done = creator_register_version(client_, request);
        ASSERT_TRUE(done) << done.error().message;
        const auto sent = fake_.requests("POST", "/v1/creator/packages/{}/{}/versions").back();
        EXPECT_EQ(sent.target, "/v1/creator/packages/alice/tools/versions");
        EXPECT_EQ(sent.body, c.body);
        // The log line is written before the reply is known and shows absent bounds as None.
        EXPECT_EQ(
            log_.messages(kVersionsLogTarget, "Registering version").back(),
            "INFO Registering version 1.2.0 for package alice/tools: archive_url=not a url, sha256=abc, " + c.logged);
    }
    // One message for each of the four cases.
    EXPECT_EQ(log_.messages(kVersionsLogTarget, "Registered version").size(), 4u);
}

// The fixture already added 1.0.0, so the fake service answers 409. Its sentence, the status and
// the code api_error reach the interface unchanged, and the log records a failure without a
// success line.
TEST_F(Versions, ARefusalReachesTheUiInTheServicesWords) {
    const auto request =
        register_request(R"({"packagePath":"alice/tools","versionNumber":"1.0.0","archiveUrl":"u","sha256":"s"})");
    auto done = creator_register_version(client_, request);
    ASSERT_FALSE(done);
    EXPECT_EQ(ui_error(done.error()), R"({"code":"api_error","message":"Version 1.0.0 already exists","status":409})");
    EXPECT_EQ(log_.messages(kVersionsLogTarget, "Failed to register version 1.0.0 for package alice/tools").size(), 1u);
    EXPECT_TRUE(log_.messages(kVersionsLogTarget, "Registered version").empty());
}

TEST_F(Versions, A401IsRefreshedOnceAndTheRequestRepeatedOnce) {
    // The service does not know this token, so the first request gets a 401. The client then
    // refreshes and repeats the request with the new token, access-1.
    sign_in("stale");
    auto listed = creator_list_package_versions(client_, "alice/tools");
    ASSERT_TRUE(listed) << listed.error().message;
    auto gets = fake_.requests("GET", "/v1/creator/packages/{}/{}/versions");
    ASSERT_EQ(gets.size(), 2u);
    EXPECT_EQ(gets[0].bearer(), "stale");
    EXPECT_EQ(gets[1].bearer(), "access-1");
    EXPECT_EQ(fake_.count("POST", "/v1/auth/refresh"), 1u);

    // A second 401 after the refresh ends the call.
    fake_.enqueue("GET", "/v1/creator/packages/{}/{}/versions", Reply::json(401, R"({"error":"expired"})"));
    // Two refusals are queued because the call sends two requests: the original and the repeat
    // after the refresh.
    fake_.enqueue("GET", "/v1/creator/packages/{}/{}/versions", Reply::json(401, R"({"error":"expired"})"));
    auto refused = creator_list_package_versions(client_, "alice/tools");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, model::ErrorCode::Unauthorized);
    EXPECT_EQ(refused.error().status, 401);
    // The counts include the first call: two requests and one refresh there, the same again here.
    // A third attempt would make it five.
    EXPECT_EQ(fake_.count("GET", "/v1/creator/packages/{}/{}/versions"), 4u);
    EXPECT_EQ(fake_.count("POST", "/v1/auth/refresh"), 2u);
}

}  // namespace
}  // namespace vo::commands::authoring::test
