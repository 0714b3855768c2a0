/*
 * Drives the record calls through a real client object against a fake web service. The tests
 * register replies, make a call, then check the returned record and, where it matters, the request
 * the fake recorded. The fixture gives the fake and the credential store the same session before
 * the client is built. Replies come from fixed routes, from handlers that look at the request, or
 * from a queue used up in order. Failures are checked by message, including the position in the
 * reply text.
 */
#include "api/records/calls.hpp"

#include "api/client.hpp"
#include "api/credentials.hpp"
#include "support/fake_web_service.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vo::api {
namespace {

using test::FakeWebService;
using test::RecordedRequest;
using test::Reply;

// gtest builds a new fixture object for each test, so routes, queued replies and recorded requests
// start empty every time.
class RecordCallsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The same pair is stored as credentials below, so the session the client presents is one
        // the fake knows.
        fake.add_session("a0", "r0");
        // A fatal failure here makes gtest skip the test body, which would otherwise run without
        // stored credentials.
        ASSERT_TRUE(store_credentials_internal(
            Credentials{"a0", "r0", 1, "Bearer", CredentialsUser{"u1", "u1@example.com", "User", std::nullopt}}));
        ApiClientOptions options;
        // Waits made through this hook return at once and add no time to a test run.
        options.sleeper = [](std::chrono::milliseconds) {};
        client = std::make_unique<ApiClient>(std::move(options));
    }

    // Members are built in this order and destroyed in reverse, so the temporary home exists
    // before credentials are stored and outlives both the fake and the client.
    test::TempHome home;
    FakeWebService fake;
    // Null until the end of SetUp, once session and credentials are in place.
    std::unique_ptr<ApiClient> client;
};

// The nested user object is merged with its membership into one flat row. For u2, which has only
// an id, the email becomes an empty string while name, avatarUrl and joinedAt become null; u3
// shows that an explicit null email gives the same empty string. Keys the row doesn't know, such
// as plan, are dropped.
TEST_F(RecordCallsTest, MemberListingIsFlattenedForTheUi) {
    fake.route_json("GET", "/v1/organizations/{}/teams/{}/members", 200, R"({
        "members":[{"role":"admin","joinedAt":"2024-01-01T00:00:00Z",
                    "user":{"id":"u1","email":"a@x.io","name":"Ada","avatarUrl":"https://i/a","plan":"pro"}},
                   {"role":"member","user":{"id":"u2"}}],
        "available":[{"organizationRole":"owner","user":{"id":"u3","email":null,"name":"Cy"}}]})");

    // The space in the organization checks path encoding in the same call.
    auto got = list_team_members(*client, "acme studio", "fx");

    ASSERT_TRUE(got) << got.error().message;
    // Comparing the dumped text fixes the key order as well as the values.
    EXPECT_EQ(
        to_json(*got).dump(),
        R"({"members":[)"
        R"({"userId":"u1","email":"a@x.io","name":"Ada","avatarUrl":"https://i/a","role":"admin","joinedAt":"2024-01-01T00:00:00Z"},)"
        R"({"userId":"u2","email":"","name":null,"avatarUrl":null,"role":"member","joinedAt":null}],)"
        R"("available":[{"userId":"u3","email":"","name":"Cy","avatarUrl":null,"organizationRole":"owner","joinedAt":null}]})");
    const auto sent = fake.requests("GET", "/v1/organizations/{}/teams/{}/members");
    ASSERT_EQ(sent.size(), 1u);
    // The listing has to ask for the available members explicitly through the query.
    EXPECT_EQ(sent[0].target, "/v1/organizations/acme%20studio/teams/fx/members?include=available");
}

// A value of "." or ".." put unescaped into a path could be collapsed as a dot segment: members/..
// would then point at the team itself, and a DELETE would hit the wrong resource. Values are
// therefore sent as %2E and %2E%2E, which stay ordinary segments.
TEST_F(RecordCallsTest, DotValuesNeverNameAnotherResource) {
    fake.route("DELETE", "/v1/organizations/{}/teams/{}/members/{}",
               [](const RecordedRequest&) { return Reply::json(204, ""); });
    fake.route("DELETE", "/v1/user/projects/{}", [](const RecordedRequest&) { return Reply::json(204, ""); });

    EXPECT_TRUE(remove_team_member(*client, "acme", "fx", ".."));
    EXPECT_TRUE(remove_team_member(*client, ".", "fx", "u1"));
    // A path with dot segments of its own goes out as written, not collapsed
    // (the fake has no route for it; only the target it saw matters).
    (void)client->auth_delete("/v1/user/projects/a/../b");

    // Targets are compared in sending order, across both DELETE routes and the unrouted call.
    std::vector<std::string> targets;
    for (const auto& r : fake.requests()) targets.push_back(r.target);
    EXPECT_EQ(targets,
              (std::vector<std::string>{"/v1/organizations/acme/teams/fx/members/%2E%2E",
                                        "/v1/organizations/%2E/teams/fx/members/u1", "/v1/user/projects/a/../b"}));
}

// One bad row fails the whole listing instead of being skipped. The second member has no role; its
// object closes at column 68, and the reader reports the column just after it, 69.
TEST_F(RecordCallsTest, AFaultyMemberReplyFailsAsParseError) {
    fake.route_json("GET", "/v1/organizations/{}/teams/{}/members", 200,
                    R"({"members":[{"role":"admin","user":{"id":"u1"}},{"user":{"id":"u2"}}],"available":[]})");

    auto got = list_team_members(*client, "acme", "fx");

    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "Failed to parse response: missing field `role` at line 1 column 69");
}

// Team slug and name come from the call's arguments when the reply has none, and from the reply
// when it does. The organization slug is not filled in this way, even though the call was given
// "acme".
TEST_F(RecordCallsTest, CreatedTeamProjectGetsTheTeamFieldsTheReplyLeftOut) {
    fake.route("POST", "/v1/organizations/{}/teams/{}/projects", [](const RecordedRequest& r) {
        // The service echoes the body with its own id and version, without team details.
        auto body = nlohmann::json::parse(r.body);
        body["id"] = "ckz1";
        body["version"] = 1;
        return Reply::json(201, body.dump());
    });
    // The platform is read without regard to case, so "MacOS" is accepted here and leaves as
    // "macos" in the body below.
    auto request = foundation::json::read_text<CreateTeamProjectRequest>(
        R"({"name":"Shot 10","platform":"MacOS","packageIds":[],"description":null})");
    ASSERT_TRUE(request);

    auto got = create_team_project(*client, "acme", "fx", "FX Team", *request);

    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->team_slug, "fx");
    EXPECT_EQ(got->team_name, "FX Team");
    EXPECT_EQ(got->organization_slug, std::nullopt);
    EXPECT_EQ(got->platform, db::project::Platform::Macos);
    const auto sent = fake.requests("POST", "/v1/organizations/{}/teams/{}/projects");
    ASSERT_EQ(sent.size(), 1u);
    // A null description is left out of the body, while an empty packageIds list is still sent.
    EXPECT_EQ(sent[0].body, R"({"name":"Shot 10","platform":"macos","packageIds":[]})");

    // An update whose reply names its team keeps the reply's values.
    fake.route_json("PUT", "/v1/organizations/{}/teams/{}/projects/{}", 200,
                    R"({"id":"ckz1","name":"Shot 10","teamSlug":"lighting","teamName":"Lighting","version":2})");
    auto updated = update_team_project(*client, "acme", "fx", "FX Team", "ckz1", UpdateTeamProjectRequest{});
    ASSERT_TRUE(updated) << updated.error().message;
    EXPECT_EQ(updated->team_slug, "lighting");
    EXPECT_EQ(updated->team_name, "Lighting");
    // An update with no fields set sends an empty object, not a list of nulls.
    EXPECT_EQ(fake.requests("PUT", "/v1/organizations/{}/teams/{}/projects/{}").at(0).body, "{}");

    // A reply without a version reads as version 0.
    fake.route_json("PUT", "/v1/organizations/{}/teams/{}/projects/{}", 200, R"({"id":"ckz1","name":"Shot 10"})");
    // This result depends on the second PUT registration taking over from the first, whose reply
    // had version 2.
    auto unversioned = update_team_project(*client, "acme", "fx", "FX Team", "ckz1", UpdateTeamProjectRequest{});
    ASSERT_TRUE(unversioned) << unversioned.error().message;
    EXPECT_EQ(unversioned->version, 0);
}

// With no totalPages in the reply, the page size decides: 100 projects means there may be more,
// and the 7 on page three end the loop. The result is 100 + 100 + 7 = 207 projects in page order.
TEST_F(RecordCallsTest, PullReadsPagesUntilTheLastOne) {
    // Three pages: two full ones that name no total, then a short one.
    fake.route("GET", "/v1/user/projects", [](const RecordedRequest& r) {
        // The trailing ampersand keeps page=10 from passing as page=1. Any other page number gets
        // the short page, so a loop that ran on would show up in the query list.
        const int page = r.query.starts_with("page=1&") ? 1 : r.query.starts_with("page=2&") ? 2 : 3;
        const int count = page < 3 ? 100 : 7;
        nlohmann::json projects = nlohmann::json::array();
        for (int i = 0; i < count; ++i)
            projects.push_back({{"id", "p" + std::to_string(page) + "-" + std::to_string(i)}, {"name", "n"}});
        return Reply::json(200, nlohmann::json{{"projects", projects}, {"page", page}}.dump());
    });

    auto got = pull_user_projects(*client);

    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->size(), 207u);
    EXPECT_EQ(got->front().id, "p1-0");
    EXPECT_EQ(got->back().id, "p3-6");
    std::vector<std::string> queries;
    for (const auto& r : fake.requests("GET", "/v1/user/projects")) queries.push_back(r.query);
    EXPECT_EQ(queries, (std::vector<std::string>{"page=1&limit=100", "page=2&limit=100", "page=3&limit=100"}));
}

// Here totalPages outranks the page size: page one holds a single project, far below 100, yet page
// two is still fetched because the total is 2.
TEST_F(RecordCallsTest, PullStopsAtTotalPagesAndFailsWholeOnABadPage) {
    fake.enqueue("GET", "/v1/user/projects",
                 Reply::json(200, R"({"projects":[{"id":"a","name":"A"}],"totalPages":2})"));
    fake.enqueue("GET", "/v1/user/projects",
                 Reply::json(200, R"({"projects":[{"id":"b","name":"B"}],"totalPages":2})"));
    auto got = pull_user_projects(*client);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->size(), 2u);
    // Exactly two requests, so both queued replies are used up before the next half queues its
    // own.
    EXPECT_EQ(fake.count("GET", "/v1/user/projects"), 2u);

    fake.enqueue("GET", "/v1/user/projects",
                 Reply::json(200, R"({"projects":[{"id":"a","name":"A"}],"totalPages":2})"));
    fake.enqueue("GET", "/v1/user/projects", Reply::json(200, R"({"projects":[{"id":"b"}],"totalPages":2})"));
    // Page one reads well, but the error on page two replaces the whole result, so a caller never
    // takes a partial list for a complete one.
    auto bad = pull_user_projects(*client);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "Failed to parse response: missing field `name` at line 1 column 24");
}

// Remote id is tried first, then the first reply of that name not yet taken. The renamed project
// finds s-lay although the names differ, the fresh "Plate" takes s-old, and the linked one keeps
// s-new.
TEST_F(RecordCallsTest, PushMatchesRepliesByRemoteIdThenFirstUnclaimedName) {
    // The service holds "Plate" twice and renamed nothing; it lists copies in its own order.
    fake.route_json("PUT", "/v1/user/projects", 200, R"({"projects":[
        {"id":"s-old","name":"Plate"},{"id":"s-new","name":"Plate"},{"id":"s-lay","name":"Layout v2"}],"count":3})");
    db::Project renamed;  // pushed before as "Layout", renamed since
    renamed.remote_id = "s-lay";
    renamed.name = "Layout v2 local";
    db::Project fresh;
    fresh.name = "Plate";
    db::Project linked;  // already linked to the second "Plate"
    linked.remote_id = "s-new";
    linked.name = "Plate";
    const std::vector<db::Project> local = {renamed, fresh, linked};

    ApiProjectBulkSync body;
    std::vector<PushedProject> pushed;
    for (const auto& p : local) {
        body.projects.push_back(to_api_project_create(p));
        // This list must stay in step with body.projects, because the matches are returned by
        // position in it.
        pushed.push_back({p.remote_id, p.name});
    }
    auto reply = push_user_projects(*client, body);
    ASSERT_TRUE(reply) << reply.error().message;

    EXPECT_EQ(match_pushed_projects(pushed, reply->projects),
              (std::vector<std::optional<std::string>>{"s-lay", "s-old", "s-new"}));
    const auto sent = nlohmann::json::parse(fake.requests("PUT", "/v1/user/projects").at(0).body);
    EXPECT_EQ(sent["replaceAll"], false);
    EXPECT_EQ(sent["projects"].size(), 3u);
    // The body carries no ids, so the id match rests on the separate pushed list.
    EXPECT_FALSE(sent["projects"][0].contains("id"));
}

// The personal organization moves out of the list into its own slot, which leaves only "acme" in
// the list.
TEST_F(RecordCallsTest, OrganizationsAndStorageReachTheUiForms) {
    fake.route_json("GET", "/v1/organizations", 200, R"({"organizations":[
        {"name":"Me","slug":"me","isPersonal":true},{"name":"Acme","slug":"acme","isPersonal":false}]})");
    fake.route_json("GET", "/v1/storage", 200, R"({"storage":[{"id":"s1","type":"SIDEFX","name":"SideFX"}]})");
    fake.route_json(
        "POST", "/v1/storage/{}/upload", 200,
        R"({"uploadUrl":"u","publicUrl":"p","bucket":"b","key":"k","contentType":"application/zip","expiresInSeconds":60})");

    auto orgs = list_organizations(*client);
    ASSERT_TRUE(orgs) << orgs.error().message;
    ASSERT_EQ(orgs->organizations.size(), 1u);
    EXPECT_EQ(orgs->organizations[0].slug, "acme");
    EXPECT_EQ(orgs->personal_org->slug, "me");

    auto storage = list_storage(*client, std::string("a&b"));
    ASSERT_TRUE(storage) << storage.error().message;
    EXPECT_EQ(storage->at(0).type, "SIDEFX");
    // The ampersand must be encoded, or the service would read "b" as a second parameter.
    EXPECT_EQ(fake.requests("GET", "/v1/storage").at(0).query, "organization=a%26b");

    auto presign = presign_storage_upload(*client, "s1", "pkg 1.zip", "application/zip");
    ASSERT_TRUE(presign) << presign.error().message;
    // A reply without requiredHeaders gives an empty map, not an error.
    EXPECT_TRUE(presign->required_headers.empty());
    EXPECT_EQ(fake.requests("POST", "/v1/storage/{}/upload").at(0).body, "{}");
}

}  // namespace
}  // namespace vo::api
