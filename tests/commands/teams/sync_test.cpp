// The team-project cache kept in step with the loopback service: the full
// sync, the background loop and the resolution of a team project with its
// draft, all on a real projects.db.

#include "commands/teams/sync.hpp"
#include "commands/teams/drafts.hpp"
#include "support/event_recorder.hpp"
#include "support/log_capture.hpp"
#include "team_fixture.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

namespace vo::commands::teams::test {
namespace {

using namespace std::chrono_literals;
using Ids = std::vector<std::string>;
using nlohmann::ordered_json;

// Keeps the order of the rows, so the comparisons below check order as well as membership.
Ids ids_of(const std::vector<db::SharedProjectCache>& rows) {
    Ids ids;
    for (const auto& r : rows) ids.push_back(r.id);
    return ids;
}

class FullSync : public TeamFixture {};

TEST_F(FullSync, ReportsChangedIdsAndPrunesOnlyTheSyncedOrganization) {
    teams_.add_team("other", "ops", "Ops");
    const auto a = teams_.add_project("acme", "fx", {{"name", "A"}});
    const auto b = teams_.add_project("acme", "fx", {{"name", "B"}});
    const auto c = teams_.add_project("acme", "fx", {{"name", "C"}});
    const auto elsewhere = teams_.add_project("other", "ops", {{"name", "Elsewhere"}});
    // Puts the other organization's row into the cache first, so the later syncs of acme have
    // something they could wrongly prune.
    ASSERT_TRUE(sync_shared_projects(client_, "other").has_value());

    auto first = sync_shared_projects(client_, "acme");
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(ids_of(first->projects), (Ids{a, b, c}));
    // Nothing of acme was cached before, so each listed project counts as updated.
    EXPECT_EQ(first->updated_ids, (Ids{a, b, c}));
    EXPECT_EQ(first->projects[0].team_slug, "fx");

    auto again = sync_shared_projects(client_, "acme");
    ASSERT_TRUE(again);
    // The versions now match the cached ones, so the sync reports no ids although it still
    // succeeds.
    EXPECT_TRUE(again->updated_ids.empty());

    // One project of each kind: a is untouched, b is gone and c has a new version. Only c is
    // reported as updated; b is simply dropped from the list and from the cache.
    teams_.remove_project(b);
    teams_.update_project(c, {{"name", "C2"}});
    auto after = sync_shared_projects(client_, "acme");
    ASSERT_TRUE(after);
    EXPECT_EQ(ids_of(after->projects), (Ids{a, c}));
    EXPECT_EQ(after->updated_ids, (Ids{c}));
    EXPECT_FALSE(cached(b));
    // Another organization's rows are not in this list and must survive its sync.
    EXPECT_TRUE(cached(elsewhere));
}

TEST_F(FullSync, AFailedRequestLeavesTheCacheAlone) {
    const auto a = teams_.add_project("acme", "fx", {{"name", "A"}});
    ASSERT_TRUE(sync_shared_projects(client_, "acme").has_value());
    // The queued reply answers the next matching request in place of the service's own list. The
    // project is also removed on the server, so only the failed request keeps its cached row from
    // being pruned.
    fake_.enqueue("GET", "/v1/organizations/{}/teams/my-projects",
                  vo::test::Reply::json(403, R"({"error":{"code":"FORBIDDEN","message":"no"}})"));
    teams_.remove_project(a);
    auto failed = sync_shared_projects(client_, "acme");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().status, 403);
    EXPECT_TRUE(cached(a));
}

TEST_F(FullSync, SlugsArePercentEncodedInThePath) {
    // "." and ".." are encoded as well because a URL parser may resolve them as path steps, which
    // would send the request to a different path. The results are ignored, as only the request
    // targets matter here.
    for (std::string slug : {".", "..", "a/b", "a b?"}) {
        SCOPED_TRACE(slug);
        (void)sync_shared_projects(client_, slug);
    }
    std::vector<std::string> targets;
    for (const auto& r : fake_.requests()) targets.push_back(r.target);
    EXPECT_EQ(targets, (std::vector<std::string>{
                           "/v1/organizations/%2E/teams/my-projects",
                           "/v1/organizations/%2E%2E/teams/my-projects",
                           "/v1/organizations/a%2Fb/teams/my-projects",
                           "/v1/organizations/a%20b%3F/teams/my-projects",
                       }));
}

class BackgroundSync : public TeamFixture {
protected:
    // The event types are registered before a test body can start the loop that sends them.
    BackgroundSync() {
        registry_->add<SharedProjectUpdatedEvent>();
        registry_->add<PackageSyncProgressEvent>();
    }
    // Waits until `name` has been delivered `count` times.
    bool wait_for(std::string_view name, std::size_t count, std::chrono::milliseconds limit = 10s) const {
        // Polls every 20 ms against a steady clock, so changes to the system time cannot stretch
        // or cut the wait. The limit of 10 seconds only matters on failure; a delivery ends the
        // wait at the next check.
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (recorder_->payloads(name).size() >= count) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    // The deleter does nothing because client_ is a member of the fixture and must not be freed
    // through the shared pointer.
    SyncServices services() const {
        // The fixture's client outlives every loop of the test.
        return {std::shared_ptr<const api::ApiClient>(&client_, [](const api::ApiClient*) {}), events_};
    }

    // The declaration order below matters. events_ is built from registry_ and recorder_, and
    // manager_ from services(), which copies events_, so each must follow what it uses. Members
    // are destroyed in reverse, so manager_ goes first, while the events and the base class's
    // client_ still exist.
    std::shared_ptr<foundation::events::EventRegistry> registry_ =
        std::make_shared<foundation::events::EventRegistry>();
    std::shared_ptr<vo::test::EventRecorder> recorder_ = std::make_shared<vo::test::EventRecorder>();
    std::shared_ptr<foundation::events::AppEvents> events_ =
        std::make_shared<foundation::events::AppEvents>(registry_, recorder_);
    SyncManager manager_{services()};
};

TEST_F(BackgroundSync, DetectsAVersionBumpAndStopsPromptly) {
    vo::test::LogCapture log(home_.root() / "logs");
    const auto id = teams_.add_project("acme", "fx", {{"name", "A"}});
    manager_.start("acme", 1);
    EXPECT_TRUE(manager_.running());
    // The cache starts empty, so the first poll already reports the project. Each update brings
    // two progress events, the second being "ready", hence the waits for 2 and later for 4.
    ASSERT_TRUE(wait_for("shared-project-updated-event", 1));
    ASSERT_TRUE(wait_for("package-sync-progress-event", 2));

    teams_.update_project(id, {{"name", "A2"}});
    ASSERT_TRUE(wait_for("shared-project-updated-event", 2));
    ASSERT_TRUE(wait_for("package-sync-progress-event", 4));
    // The payload names the project and organization but not the version, so the first detection
    // and the bump send identical text.
    const std::string updated = R"({"projectIds":[")" + id + R"("],"orgSlug":"acme"})";
    EXPECT_EQ(recorder_->payloads("shared-project-updated-event"), (std::vector<std::string>{updated, updated}));
    EXPECT_EQ(recorder_->payloads("package-sync-progress-event")[1],
              R"({"projectId":")" + id + R"(","status":"ready","message":"Packages ready"})");
    EXPECT_EQ(cached(id)->name, "A2");
    EXPECT_TRUE(cached(id)->packages_synced);

    // The loop waits a second between polls, so returning within 500 ms means that stop interrupts
    // that wait instead of sitting it out.
    const auto asked = std::chrono::steady_clock::now();
    manager_.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 500ms);
    EXPECT_FALSE(manager_.running());
    // Which of the two messages appears depends on where the loop was when it was stopped. Their
    // sum must be one: the loop ends once and says so once.
    EXPECT_EQ(log.messages(kSyncLogTarget, "Background sync cancelled").size() +
                  log.messages(kSyncLogTarget, "Background sync stopped").size(),
              1u);
}

TEST_F(BackgroundSync, AnIntervalOfZeroWaitsASecond) {
    vo::test::LogCapture log(home_.root() / "logs");
    manager_.start("acme", 0);
    // The loop waits before its first poll. With the interval raised from 0 to 1 second, 600 ms
    // must pass without a request; an interval really taken as zero would have polled many times
    // by then.
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(fake_.count("GET", "/v1/organizations/{}/teams/my-projects/versions"), 0u);
    manager_.stop();
    EXPECT_EQ(log.messages(kSyncLogTarget, "Background sync started"),
              (std::vector<std::string>{"INFO Background sync started for org 'acme' (interval: 1s)"}));
}

TEST_F(BackgroundSync, PollsWithoutChangesSendNothing) {
    const auto id = teams_.add_project("acme", "fx", {{"name", "A"}});
    // Fills the cache first, so both polls find the versions they already know. They are called
    // directly, without the loop, which makes the check for silence independent of timing.
    ASSERT_TRUE(sync_shared_projects(client_, "acme").has_value());
    poll_shared_projects(services(), "acme");
    poll_shared_projects(services(), "acme");
    EXPECT_TRUE(recorder_->deliveries().empty());
    EXPECT_EQ(fake_.count("GET", "/v1/organizations/{}/teams/my-projects"), 1u);  // the full sync's only
}

TEST_F(BackgroundSync, ANewStartReplacesTheLoopEvenWhenStartsOverlap) {
    teams_.add_team("beta", "fx", "FX");
    teams_.add_project("beta", "fx", {{"name", "B"}});
    // Two starts run at once on different threads, so either may come second. The one for beta
    // comes after the join and is therefore certain to be the last, and its loop is the one that
    // must remain.
    std::thread other([&] { manager_.start("acme", 0); });
    manager_.start("acme", 0);
    other.join();
    manager_.start("beta", 0);
    ASSERT_TRUE(wait_for("shared-project-updated-event", 1));
    manager_.stop();
    // Counted only after stop has returned, so any later increase would come from a loop the
    // manager no longer tracks.
    const auto polls_after_stop = fake_.count("GET", "/v1/organizations/{}/teams/my-projects/versions");
    std::this_thread::sleep_for(200ms);
    // No loop is left behind: nothing polls once the manager stopped.
    EXPECT_EQ(fake_.count("GET", "/v1/organizations/{}/teams/my-projects/versions"), polls_after_stop);
    for (const auto& payload : recorder_->payloads("shared-project-updated-event"))
        EXPECT_NE(payload.find(R"("orgSlug":"beta")"), std::string::npos);
}

class Resolve : public TeamFixture {
protected:
    // The default fields include a Houdini version because a project without one cannot be
    // resolved.
    std::string listed(ordered_json fields = {{"name", "Shot"}, {"houdiniVersion", "20.5.332"}}) {
        return teams_.add_project("acme", "fx", std::move(fields));
    }
};

TEST_F(Resolve, BuildsTheProjectFromAFreshCache) {
    const auto id = listed({{"name", "Shot"}, {"houdiniVersion", "20.5.332"}, {"description", "d"}, {"sortOrder", 4}});
    auto project = resolve_shared_project_with_draft(client_, id, "acme");
    ASSERT_TRUE(project) << project.error().message;
    EXPECT_EQ(project->name, "Shot");
    EXPECT_EQ(project->houdini_version, "20.5.332");
    EXPECT_EQ(project->description, "d");
    EXPECT_EQ(project->organization_slug, "acme");
    // The resolved project does not take over everything the server holds: the remote id stays
    // unset, and the sortOrder of 4 given above is not passed on.
    EXPECT_EQ(project->remote_id, std::nullopt);
    EXPECT_EQ(project->sort_order, std::nullopt);
    EXPECT_EQ(project->sync_status, db::SyncStatus::Synced);
    // All three times are the same value in a resolved project.
    EXPECT_EQ(project->last_used, project->created_at);
    EXPECT_EQ(project->created_at, project->updated_at);
    EXPECT_EQ(fake_.count("GET", "/v1/organizations/{}/teams/my-projects"), 1u);

    // Listed at the cached version: one request, no refresh.
    ASSERT_TRUE(resolve_shared_project_with_draft(client_, id, "acme").has_value());
    EXPECT_EQ(fake_.count("GET", "/v1/organizations/{}/teams/my-projects"), 1u);
    // Each call asks for the versions once, so two calls make 2 requests, while the full list was
    // needed only for the first.
    EXPECT_EQ(fake_.count("GET", "/v1/organizations/{}/teams/my-projects/versions"), 2u);
}

TEST_F(Resolve, Failures) {
    const auto id = listed();
    const auto bare = listed({{"name", "No version"}});
    // Caches the project before it is removed on the server, so the 404 below shows that a cached
    // row alone is not enough to resolve it.
    ASSERT_TRUE(resolve_shared_project_with_draft(client_, id, "acme").has_value());
    // The draft does name a version, yet resolving still fails below: a draft cannot make up for a
    // version missing from the server copy.
    ASSERT_TRUE(team_project_draft_save(bare, "acme", "fx", {{"houdiniVersion", "20.5"}}).has_value());
    teams_.remove_project(id);

    auto unlisted = resolve_shared_project_with_draft(client_, id, "acme");
    ASSERT_FALSE(unlisted);
    EXPECT_EQ(unlisted.error().code, model::ErrorCode::ApiError);
    EXPECT_EQ(unlisted.error().status, 404);
    EXPECT_EQ(unlisted.error().message, "Team project " + id + " is not in acme's server-side project list");

    auto no_version = resolve_shared_project_with_draft(client_, bare, "acme");
    ASSERT_FALSE(no_version);
    EXPECT_EQ(no_version.error().code, model::ErrorCode::ValidationError);
    EXPECT_EQ(no_version.error().message, "Shared project has no Houdini version set");
}

TEST_F(Resolve, LaysTheDraftOverTheServerCopy) {
    vo::test::LogCapture log(home_.root() / "logs");
    const auto id = listed({{"name", "Shot"}, {"houdiniVersion", "20.5.332"}, {"packageIds", {"a/b@1"}}});
    ASSERT_TRUE(team_project_draft_save(id, "acme", "fx", {{"houdiniVersion", "21.0.1"}}).has_value());
    auto drafted = resolve_shared_project_with_draft(client_, id, "acme");
    ASSERT_TRUE(drafted);
    EXPECT_EQ(drafted->houdini_version, "21.0.1");
    // The draft carries only the version, so the package list still comes from the server copy.
    EXPECT_EQ(drafted->package_ids, (Ids{"a/b@1"}));
    // The overlay applies to the returned project only; the cached row keeps the server's value.
    EXPECT_EQ(cached(id)->houdini_version, "20.5.332");

    // Replaces the draft with a JSON string, which the overlay reader refuses. Resolving then
    // falls back to the plain server copy and logs the failure once, and the unreadable draft
    // stays stored instead of being deleted.
    ASSERT_TRUE(team_project_draft_save(id, "acme", "fx", "just text").has_value());
    auto server_copy = resolve_shared_project_with_draft(client_, id, "acme");
    ASSERT_TRUE(server_copy);
    EXPECT_EQ(server_copy->houdini_version, "20.5.332");
    EXPECT_EQ(log.messages(kSyncLogTarget, "Draft overlay parse failed for " + id).size(), 1u);
    EXPECT_EQ(team_project_draft_list()->size(), 1u);
}

}  // namespace
}  // namespace vo::commands::teams::test
