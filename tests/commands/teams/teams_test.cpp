// The team, member and team-project commands against the loopback service:
// what reaches the wire, what comes back, and what is mirrored into the cache.

#include "commands/teams/teams.hpp"
#include "foundation/json/json_reader.hpp"
#include "support/log_capture.hpp"
#include "team_fixture.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>

namespace vo::commands::teams::test {
namespace {

namespace fjson = foundation::json;
using Ids = std::vector<std::string>;

// Builds a request from JSON text through the project's own reader, so that nulls, missing keys
// and unknown keys take part in the test. Setting the struct's members directly would skip them.
template <typename T>
T request(std::string_view text) {
    auto r = fjson::read_text<T>(text);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
    return std::move(*r);
}

std::string last_body(const vo::test::FakeWebService& fake, std::string_view method, std::string_view pattern) {
    auto sent = fake.requests(method, pattern);
    return sent.empty() ? "<none>" : sent.back().body;
}

class Teams : public TeamFixture {};

TEST_F(Teams, BodiesLeaveOutWhatHasNoValue) {
    ASSERT_TRUE(
        team_create(client_, "acme", request<api::CreateTeamRequest>(R"({"name":"Lighting","description":null})")));
    // A null description and an absent one give the same body: the key is left out.
    EXPECT_EQ(last_body(fake_, "POST", "/v1/organizations/{}/teams"), R"({"name":"Lighting"})");
    auto updated = team_update(client_, "acme", "fx", request<api::UpdateTeamRequest>("{}"));
    ASSERT_TRUE(updated) << updated.error().message;
    EXPECT_EQ(last_body(fake_, "PUT", "/v1/organizations/{}/teams/{}"), "{}");
    // false is a value, not an absence, so it has to be sent.
    ASSERT_TRUE(team_update(client_, "acme", "fx", request<api::UpdateTeamRequest>(R"({"isPrivate":false})")));
    EXPECT_EQ(last_body(fake_, "PUT", "/v1/organizations/{}/teams/{}"), R"({"isPrivate":false})");

    auto created = team_create_project(
        client_, "acme", "fx", "FX",
        request<api::CreateTeamProjectRequest>(R"({"name":"Shot","platform":"MacOS","description":null,"x":1})"));
    ASSERT_TRUE(created) << created.error().message;
    // The unknown key x and the null description are gone, and the platform read as "MacOS" is
    // written in lower case.
    EXPECT_EQ(last_body(fake_, "POST", "/v1/organizations/{}/teams/{}/projects"),
              R"({"name":"Shot","platform":"macos"})");
    auto changed =
        team_update_project(client_, "acme", "fx", "FX", created->id, request<api::UpdateTeamProjectRequest>("{}"));
    ASSERT_TRUE(changed) << changed.error().message;
    EXPECT_EQ(last_body(fake_, "PUT", "/v1/organizations/{}/teams/{}/projects/{}"), "{}");
    // An update without any field is still sent, and the project's version still goes from 1 to 2.
    EXPECT_EQ(changed->version, 2);
}

TEST_F(Teams, TeamListAndDelete) {
    auto teams = team_list(client_, "acme");
    ASSERT_TRUE(teams);
    ASSERT_EQ(teams->size(), 1u);
    EXPECT_EQ(teams->front().slug, "fx");
    // An organization without teams gives an empty list, not an error.
    EXPECT_TRUE(team_list(client_, "empty-org")->empty());
    EXPECT_TRUE(team_delete(client_, "acme", "fx").has_value());
    // Unlike deleting a draft, deleting a team twice is an error: the service's 404 is passed on.
    EXPECT_EQ(team_delete(client_, "acme", "fx").error().status, 404);
}

TEST_F(Teams, AnExpiredTokenIsRefreshedOnceAndTheRequestSentOnceMore) {
    // Replaces the fixture's access token with one the service does not know, while the refresh
    // token r0 stays valid.
    home_.write(".vostrelle/credentials.json",
                R"({"accessToken":"stale","refreshToken":"r0","expiresAt":100,"tokenType":"Bearer",)"
                R"("user":{"id":"u1","email":"ada@example.com","username":null,"avatarUrl":null}})");
    auto created =
        team_create_project(client_, "acme", "fx", "FX", request<api::CreateTeamProjectRequest>(R"({"name":"Shot"})"));
    ASSERT_TRUE(created) << created.error().message;
    auto posts = fake_.requests("POST", "/v1/organizations/{}/teams/{}/projects");
    ASSERT_EQ(posts.size(), 2u);
    // The stale token does go out first, so it is the service's refusal that triggers the refresh.
    // The second attempt carries the new token and the same body, and a single refresh serves
    // both.
    EXPECT_EQ(posts[0].bearer(), "stale");
    EXPECT_EQ(posts[1].bearer(), "access-1");
    EXPECT_EQ(posts[0].body, posts[1].body);
    EXPECT_EQ(fake_.count("POST", "/v1/auth/refresh"), 1u);
}

TEST_F(Teams, CreateAndUpdateFillTheTeamAndMirrorTheReply) {
    auto created =
        team_create_project(client_, "acme", "fx", "FX", request<api::CreateTeamProjectRequest>(R"({"name":"Shot"})"));
    ASSERT_TRUE(created);
    EXPECT_EQ(created->team_slug, "fx");
    EXPECT_EQ(created->team_name, "FX");
    // The row exists without any sync having run: the create command itself wrote it to the cache.
    auto row = cached(created->id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->organization_slug, "acme");
    EXPECT_EQ(row->team_name, "FX");

    // "Effects" differs on purpose from the name "FX" that the service holds for this team. The
    // cached row ends up with "Effects", so the team name comes from the caller's argument and not
    // from the server.
    auto updated = team_update_project(client_, "acme", "fx", "Effects", created->id,
                                       request<api::UpdateTeamProjectRequest>(R"({"name":"Shot 2"})"));
    ASSERT_TRUE(updated);
    EXPECT_EQ(cached(created->id)->name, "Shot 2");
    EXPECT_EQ(cached(created->id)->version, 2);
    EXPECT_EQ(cached(created->id)->team_name, "Effects");
}

TEST_F(Teams, ListingsMirrorUnderTheRightOrganization) {
    teams_.add_team("beta", "ops", "Ops");
    const auto a = teams_.add_project("acme", "fx", {{"name", "A"}});
    const auto b = teams_.add_project("beta", "ops", {{"name", "B"}});

    // Only acme's project is listed, so b is not counted here although the same user can see it in
    // the wider listing below.
    auto mine = team_list_my_projects(client_, "acme");
    ASSERT_TRUE(mine);
    EXPECT_EQ(mine->size(), 1u);
    EXPECT_EQ(cached(a)->organization_slug, "acme");

    // This listing spans organizations and takes no slug, so the organization and team of each
    // cached row must come from the listed project itself.
    auto all = user_list_team_projects(client_);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 2u);
    EXPECT_EQ(cached(b)->organization_slug, "beta");
    EXPECT_EQ(cached(b)->team_slug, "ops");
}

TEST_F(Teams, AMirrorThatCannotOpenTheDatabaseOnlyWarns) {
    vo::test::LogCapture log(home_.root() / "logs");
    teams_.add_project("acme", "fx", {{"name", "A"}});
    // A directory in place of the file makes SQLite fail to open the database. The cache is only a
    // copy, so the listing must still return its project, with the trouble showing up as a single
    // warning.
    std::filesystem::remove(home_.vostrelle() / "projects.db");
    std::filesystem::create_directories(home_.vostrelle() / "projects.db");
    auto listed = team_list_my_projects(client_, "acme");
    ASSERT_TRUE(listed) << listed.error().message;
    EXPECT_EQ(listed->size(), 1u);
    auto warnings = log.messages(kTeamsLogTarget, "team_list_my_projects: shared_project_cache mirror");
    EXPECT_EQ(warnings.size(), 1u);
}

TEST_F(Teams, ReorderSendsTheIdsAndSetsTheCachedOrder) {
    const auto a = teams_.add_project("acme", "fx", {{"name", "A"}});
    const auto b = teams_.add_project("acme", "fx", {{"name", "B"}});
    const auto c = teams_.add_project("acme", "fx", {{"name", "C"}});
    // Listing puts the three projects into the cache; the reorder below then has rows whose order
    // it can set.
    ASSERT_TRUE(team_list_my_projects(client_, "acme").has_value());

    // An id missing from the cache still takes up its position. With b at 0 and "not-cached" at 1,
    // a gets 2 and c gets 3, so the cached numbers match the order that was sent.
    ASSERT_TRUE(team_reorder_projects(client_, "acme", "fx", {b, "not-cached", a, c}).has_value());
    EXPECT_EQ(last_body(fake_, "POST", "/v1/organizations/{}/teams/{}/projects/reorder"),
              R"({"projectIds":[")" + b + R"(","not-cached",")" + a + R"(",")" + c + R"("]})");
    EXPECT_EQ(cached(b)->sort_order, 0);
    EXPECT_EQ(cached(a)->sort_order, 2);
    EXPECT_EQ(cached(c)->sort_order, 3);

    // A success without a JSON body is a failure, and the cached order stays.
    fake_.enqueue("POST", "/v1/organizations/{}/teams/{}/projects/reorder", vo::test::Reply::text(200, ""));
    // This order would move b from 0 to 1. It stays at 0 because the cache is changed only after
    // the reply has been read successfully.
    auto empty_reply = team_reorder_projects(client_, "acme", "fx", {c, b, a});
    ASSERT_FALSE(empty_reply);
    EXPECT_TRUE(empty_reply.error().message.starts_with("Failed to parse response: ")) << empty_reply.error().message;
    EXPECT_EQ(cached(b)->sort_order, 0);

    // An empty list is not skipped as a no-op; the request goes out with an empty array.
    ASSERT_TRUE(team_reorder_projects(client_, "acme", "fx", {}).has_value());
    EXPECT_EQ(last_body(fake_, "POST", "/v1/organizations/{}/teams/{}/projects/reorder"), R"({"projectIds":[]})");
}

TEST_F(Teams, DeleteProjectAndUnknownIds) {
    const auto a = teams_.add_project("acme", "fx", {{"name", "A"}});
    EXPECT_TRUE(team_delete_project(client_, "acme", "fx", a).has_value());
    // The first delete removed the project, so the same id now stands for an unknown one.
    auto missing = team_delete_project(client_, "acme", "fx", a);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, model::ErrorCode::ApiError);
    EXPECT_EQ(missing.error().status, 404);
}

TEST_F(Teams, PathSegmentsAreEncodedWholeDotsIncluded) {
    (void)team_delete_project(client_, "..", ".", "a/../b");
    (void)team_remove_member(client_, "acme", "fx", "u?x=1");
    std::vector<std::string> targets;
    for (const auto& r : fake_.requests()) targets.push_back(r.target);
    // A segment is encoded dot by dot only when it is exactly "." or "..". In "a/../b" the slashes
    // become %2F, which already makes it a single segment, so its inner dots stay as they are.
    EXPECT_EQ(targets, (std::vector<std::string>{
                           "/v1/organizations/%2E%2E/teams/%2E/projects/a%2F..%2Fb",
                           "/v1/organizations/acme/teams/fx/members/u%3Fx%3D1",
                       }));
}

TEST_F(Teams, Members) {
    teams_.add_org_member("acme", "u1", "ada@example.com", "ADMIN");
    teams_.add_org_member("acme", "u2", "bob@example.com", "MEMBER");
    auto added =
        team_add_member(client_, "acme", "fx", request<api::AddTeamMemberRequest>(R"({"userId":"u1","role":""})"));
    ASSERT_TRUE(added) << added.error().message;
    // An empty role is sent as an empty string; only values that are absent are left out of a
    // body.
    EXPECT_EQ(last_body(fake_, "POST", "/v1/organizations/{}/teams/{}/members"), R"({"userId":"u1","role":""})");
    EXPECT_EQ(added->user_id, "u1");
    EXPECT_EQ(added->name, std::nullopt);

    auto listed = team_list_members(client_, "acme", "fx");
    ASSERT_TRUE(listed) << listed.error().message;
    // The query asks for the organization's members outside the team as well. u1 has just been
    // added, so it is listed as a member, and u2 is left as available.
    EXPECT_EQ(fake_.requests("GET", "/v1/organizations/{}/teams/{}/members").back().query, "include=available");
    ASSERT_EQ(listed->members.size(), 1u);
    ASSERT_EQ(listed->available.size(), 1u);
    EXPECT_EQ(listed->available[0].user_id, "u2");
    EXPECT_EQ(listed->available[0].organization_role, "MEMBER");

    EXPECT_TRUE(
        team_update_member(client_, "acme", "fx", "u1", request<api::UpdateTeamMemberRequest>(R"({"role":"LEAD"})")));
    EXPECT_EQ(last_body(fake_, "PUT", "/v1/organizations/{}/teams/{}/members/{}"), R"({"role":"LEAD"})");
    EXPECT_TRUE(team_remove_member(client_, "acme", "fx", "u1").has_value());

    // A reply without the "available" key is refused as a parse failure. Treating it as an empty
    // list would make it look as if nobody were left to add.
    fake_.enqueue("GET", "/v1/organizations/{}/teams/{}/members", vo::test::Reply::json(200, R"({"members":[]})"));
    auto partial = team_list_members(client_, "acme", "fx");
    ASSERT_FALSE(partial);
    EXPECT_TRUE(partial.error().message.starts_with("Failed to parse response: ")) << partial.error().message;
}

}  // namespace
}  // namespace vo::commands::teams::test
