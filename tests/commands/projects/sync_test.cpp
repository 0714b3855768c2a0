// Pushing and pulling personal projects against the loopback web service,
// with the rows in a real projects.db.

#include "commands/projects/sync.hpp"

#include "commands/projects/crud.hpp"
#include "db/project_tombstones.hpp"
#include "projects_fixture.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

namespace vo::commands::projects {
namespace {

using model::ErrorCode;
using nlohmann::json;
using test::ProjectsFixture;

class Sync : public ProjectsFixture {
protected:
    // Fills in just two fields and leaves the rest to what create_project makes of an otherwise
    // default request. A failed create throws from value() and fails the test there, so callers
    // can use the row unchecked.
    db::Project make(std::string name) {
        CreateProjectRequest r;
        r.name = std::move(name);
        r.houdini_version = "20.5";
        return create_project({}, r).value();
    }
    // Remote ids whose server copies still wait to be deleted, for "u1", the user sign_in stores
    // by default.
    std::vector<std::string> tombstones() {
        auto c = conn();
        return db::project_tombstones::db_list_project_tombstones(c, "u1").value();
    }
};

// Both directions check for credentials before they touch the network, which the empty request
// list shows.
TEST_F(Sync, SignedOutNothingHappens) {
    EXPECT_EQ(sync_push_projects(client_).error().message, "Not authenticated");
    EXPECT_EQ(sync_pull_projects(client_).error().message, "Not authenticated");
    EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(Sync, PushSendsBatchesOfAHundredAndLinksEveryRow) {
    for (int i = 0; i < 250; ++i) make("p" + std::to_string(i));  // created signed out: claimed by the push
    sign_in();
    auto list = sync_push_projects(client_);
    ASSERT_TRUE(list) << list.error().message;
    EXPECT_EQ(server_.push_sizes(), (std::vector<std::size_t>{100, 100, 50}));
    EXPECT_EQ(list->size(), 250u);
    EXPECT_EQ(number("SELECT COUNT(*) FROM projects WHERE sync_status = 'synced' AND remote_id LIKE 'srv-%' "
                     "AND user_id = 'u1'"),
              250);
    // Index 2 is the third batch, rows 200 to 249, so p200 at its front shows that rows go out in
    // creation order.
    const auto body = fake_.requests("PUT", "/v1/user/projects").at(2).body;
    EXPECT_TRUE(body.starts_with(
        R"({"projects":[{"name":"p200","houdiniVersion":"20.5","platform":"linux","envVars":{},"envVarMethods":{},)"
        R"("includeDefaultPackage":true},)"))
        << body.substr(0, 200);
    EXPECT_TRUE(body.ends_with(R"(],"replaceAll":false})"));

    // Nothing left to push: no request.
    ASSERT_TRUE(sync_push_projects(client_));
    EXPECT_EQ(fake_.count("PUT", "/v1/user/projects"), 3u);
}

TEST_F(Sync, AnUnmatchedRowStaysPendingAndASecondBatchFailureKeepsTheFirst) {
    sign_in();
    // A successful reply that names no project: the push must not take status 200 alone as proof
    // that the row was stored.
    fake_.enqueue("PUT", "/v1/user/projects", vo::test::Reply::json(200, R"({"projects":[],"count":null})"));
    make("Lonely");
    vo::test::LogCapture log(home_.root() / "logs");
    ASSERT_TRUE(sync_push_projects(client_));
    EXPECT_EQ(text("SELECT sync_status FROM projects"), "local");
    EXPECT_EQ(log.messages(kSyncTarget, "unmatched in the response").size(), 1u);

    // Lonely is still pending, so this push has 101 rows: Lonely and more0 to more98 fill the
    // first batch, and more99 is alone in the second. The reply names more99 too, although that
    // row was not in the first batch.
    json first_reply{{"projects", {{{"id", "x"}, {"name", "Lonely"}}}}};
    for (int i = 0; i < 100; ++i) {
        make("more" + std::to_string(i));
        first_reply["projects"].push_back({{"id", "x" + std::to_string(i)}, {"name", "more" + std::to_string(i)}});
    }
    fake_.enqueue("PUT", "/v1/user/projects", vo::test::Reply::json(200, first_reply.dump()));
    // Status 200 without `projects` is a parse failure, and it hits the second batch after the
    // first was already saved.
    fake_.enqueue("PUT", "/v1/user/projects", vo::test::Reply::json(200, R"({"count":1})"));
    auto failed = sync_push_projects(client_);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, ErrorCode::ApiError);
    EXPECT_TRUE(failed.error().message.starts_with("Failed to parse response: missing field `projects`"))
        << failed.error().message;
    // Lonely plus more0 to more98 make 100. A count of 101 would mean that more99 was linked from
    // the reply to a batch it was not in.
    EXPECT_EQ(number("SELECT COUNT(*) FROM projects WHERE sync_status = 'synced'"), 100);
}

TEST_F(Sync, ARenameRetiresTheReplacedCopyOnly) {
    sign_in();
    auto a = make("Alpha");
    auto b = make("Beta");
    exec(
        "UPDATE projects SET remote_id = 'old-a', sync_status = 'modified' WHERE name = 'Alpha';"
        "UPDATE projects SET remote_id = 'old-b', sync_status = 'modified' WHERE name = 'Beta';");
    server_.add({{"id", "old-a"}, {"name", "Alpha (before)"}});
    server_.add({{"id", "old-b"}, {"name", "Beta"}});
    // The reply leaves Beta out, and Beta's row is changed by someone else
    // while the push is on the wire: its old copy becomes unreferenced
    // although nothing replaced it, so it must stay on the server.
    fake_.route("PUT", "/v1/user/projects", [&](const vo::test::RecordedRequest&) {
        // The handler writes over its own connection while the push waits for the reply, so a push
        // that kept the database locked during the request would fail here.
        exec("UPDATE projects SET remote_id = NULL WHERE name = 'Beta'");
        return vo::test::Reply::json(200, R"({"projects":[{"id":"new-a","name":"Alpha"}]})");
    });
    ASSERT_TRUE(sync_push_projects(client_));
    EXPECT_EQ(text("SELECT remote_id FROM projects WHERE id = '" + a.id + "'"), "new-a");
    EXPECT_EQ(text("SELECT sync_status FROM projects WHERE id = '" + b.id + "'"), "modified");
    EXPECT_EQ(server_.deleted(), (std::vector<std::string>{"old-a"}));
    EXPECT_TRUE(tombstones().empty());
}

TEST_F(Sync, ARenamedCopyWhoseDeleteFailsStaysQueued) {
    sign_in();
    make("Alpha");
    exec("UPDATE projects SET remote_id = 'old-a', sync_status = 'modified'");
    // A failed delete does not fail the push: the old id is kept for a later try.
    server_.set_delete_status(500);
    ASSERT_TRUE(sync_push_projects(client_));
    EXPECT_EQ(tombstones(), (std::vector<std::string>{"old-a"}));
    // The next pull retries it first and does not bring the copy back.
    server_.add({{"id", "old-a"}, {"name", "Alpha"}});
    // The retry fails too, and the pull still has to finish. The server lists old-a now, so its
    // tombstone is what keeps it out of the result and the table.
    server_.set_delete_status(503);
    auto pulled = sync_pull_projects(client_);
    ASSERT_TRUE(pulled) << pulled.error().message;
    EXPECT_EQ(pulled->size(), 1u);
    EXPECT_EQ(number("SELECT COUNT(*) FROM projects"), 1);
    server_.set_delete_status(std::nullopt);
    ASSERT_TRUE(sync_pull_projects(client_));
    EXPECT_TRUE(tombstones().empty());
}

TEST_F(Sync, PullFollowsThePagingRules) {
    sign_in();
    for (int i = 0; i < 100; ++i)
        server_.add({{"id", "s" + std::to_string(i)}, {"name", "n" + std::to_string(i)}, {"platform", "WINDOWS"}});
    // Without a page total in the reply, the page size decides: 100 entries fill the limit, so
    // page 2 is asked for, and its emptiness ends the pull.
    server_.set_total_pages(false);
    auto pulled = sync_pull_projects(client_);
    ASSERT_TRUE(pulled) << pulled.error().message;
    EXPECT_EQ(pulled->size(), 100u);
    auto pages = fake_.requests("GET", "/v1/user/projects");
    ASSERT_EQ(pages.size(), 2u);  // a full page asks for the next one
    EXPECT_EQ(pages[1].query, "page=2&limit=100");
    EXPECT_EQ(number("SELECT COUNT(*) FROM projects WHERE platform = 'windows' AND sync_status = 'synced'"), 100);

    // "totalPages" 3 with a short second page still asks for page 3.
    for (const std::string_view body : {R"({"projects":[],"totalPages":3})", R"({"projects":[],"totalPages":3})",
                                        R"({"projects":[{"id":"z","name":"Zed"}],"totalPages":3})"})
        fake_.enqueue("GET", "/v1/user/projects", vo::test::Reply::json(200, std::string(body)));
    // Two requests before plus three here make 5; the empty pages 1 and 2 do not end the listing
    // while the total says 3.
    ASSERT_TRUE(sync_pull_projects(client_));
    EXPECT_EQ(fake_.count("GET", "/v1/user/projects"), 5u);
    EXPECT_EQ(text("SELECT name FROM projects WHERE remote_id = 'z'"), "Zed");
}

TEST_F(Sync, PullKeepsUnpushedEditsAndStopsAtABound) {
    sign_in();
    auto local = make("Shared");
    server_.add({{"id", "srv-s"}, {"name", "Shared"}, {"description", "server"}});
    // The pull matches by name and takes over the server's id, but the unpushed row keeps its own
    // empty description and its local status, so the edit is still pending for a push.
    ASSERT_TRUE(sync_pull_projects(client_));
    EXPECT_EQ(text("SELECT remote_id FROM projects WHERE id = '" + local.id + "'"), "srv-s");
    EXPECT_EQ(text("SELECT sync_status FROM projects WHERE id = '" + local.id + "'"), "local");
    EXPECT_EQ(text("SELECT description FROM projects WHERE id = '" + local.id + "'"), std::nullopt);

    // A service that never stops announcing more pages: the pull gives up
    // after its bound (small here; the shipped bound is checked below).
    fake_.route("GET", "/v1/user/projects", [](const vo::test::RecordedRequest&) {
        // The largest signed 64-bit value, so the announced page count cannot be what ends the
        // loop.
        return vo::test::Reply::json(200, R"({"projects":[],"totalPages":9223372036854775807})");
    });
    auto endless = sync_pull_projects(client_, 7);
    ASSERT_FALSE(endless);
    EXPECT_EQ(endless.error().message, "Project listing did not end after 7 pages");
    EXPECT_EQ(fake_.count("GET", "/v1/user/projects"), 8u);
    EXPECT_EQ(api::too_many_project_pages().message, "Project listing did not end after 1000 pages");
}

}  // namespace
}  // namespace vo::commands::projects
