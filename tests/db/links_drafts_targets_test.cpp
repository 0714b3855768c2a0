// Drafts, package links and project target resolution on a real database file.

#include "db/package_links.hpp"
#include "db/project_target.hpp"
#include "db/projects.hpp"
#include "db/sync_cache.hpp"
#include "db/team_drafts.hpp"
#include "db_test_util.hpp"

#include <thread>

namespace vo::db::test {
namespace {

using Ids = std::vector<std::string>;

// Sleeps two milliseconds so that two writes in a row do not carry the same stored time. The
// listings below are checked newest first, and equal times would leave that order open.
void tick() { std::this_thread::sleep_for(std::chrono::milliseconds(2)); }

// A draft is keyed by project id alone. The second save names another organization and team, yet
// it replaces the first row whole, and nothing of the old JSON is merged in: packageIds is gone
// afterwards.
TEST_F(Store, DraftsAreSavedOncePerProject) {
    using namespace team_drafts;
    const nlohmann::json first = {{"name", "One"}, {"packageIds", {"a/b"}}};
    ASSERT_TRUE(db_upsert_team_project_draft(conn, "p1", "org", "team", first).has_value());
    tick();
    const nlohmann::json second = {{"name", "Two"}};
    auto saved = db_upsert_team_project_draft(conn, "p1", "org2", "team2", second).value();
    EXPECT_EQ(saved.data, second);
    EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM team_project_drafts"), 1);
    EXPECT_EQ(query_text(conn, "SELECT data FROM team_project_drafts"), R"({"name":"Two"})");

    auto got = db_get_team_project_draft(conn, "p1").value();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->org_slug, "org2");
    EXPECT_EQ(got->updated_at, saved.updated_at);
    // An unknown id is a successful read holding no draft, so callers must tell this apart from an
    // error.
    EXPECT_EQ(db_get_team_project_draft(conn, "unknown").value(), std::nullopt);

    tick();
    // A null payload is still a draft and takes up a row. The tick before it makes p2 the newer
    // one, which puts it first in the list.
    ASSERT_TRUE(db_upsert_team_project_draft(conn, "p2", "org", "team", nullptr).has_value());
    auto list = db_list_team_project_drafts(conn).value();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].project_id, "p2");

    // Damages the stored text behind the store's back. The single read then fails naming the
    // project, and the list fails as a whole although p2 is intact; it reads again once p1 is
    // deleted.
    exec(conn, "UPDATE team_project_drafts SET data = '{broken' WHERE project_id = 'p1'");
    auto corrupt = db_get_team_project_draft(conn, "p1");
    ASSERT_FALSE(corrupt.has_value());
    EXPECT_TRUE(corrupt.error().message.starts_with("Corrupt team-project draft 'p1': data is not valid JSON ("))
        << corrupt.error().message;
    EXPECT_FALSE(db_list_team_project_drafts(conn).has_value());
    ASSERT_TRUE(db_delete_team_project_draft(conn, "p1").has_value());
    EXPECT_EQ(db_list_team_project_drafts(conn).value().size(), 1u);
}

// The pair of name and target identifies a link: four adds leave three rows, because the second
// add for p1 replaces the path /old with /new.
TEST_F(Store, DevLinksReplaceByNameAndTarget) {
    using namespace dev_packages;
    ASSERT_TRUE(db_add_dev_package(conn, "acme/wave", "/old", "p1").has_value());
    tick();
    auto again = db_add_dev_package(conn, "acme/wave", "/new", "p1").value();
    tick();
    ASSERT_TRUE(db_add_dev_package(conn, "acme/wave", "/other", "p0").has_value());
    tick();
    ASSERT_TRUE(db_add_dev_package(conn, "acme/tools", "/tools", "p1").has_value());

    auto p1 = db_list_dev_packages(conn, "p1").value();
    ASSERT_EQ(p1.size(), 2u);
    EXPECT_EQ(p1[0].name, "acme/tools");
    // The row returned by the add must equal the one read back in every compared field, so the add
    // has to report the creation time it really stored.
    EXPECT_EQ(p1[1], again);
    EXPECT_EQ(p1[1].path, "/new");

    auto all = db_list_all_dev_packages(conn).value();
    ASSERT_EQ(all.size(), 3u);
    // The full list orders by target first and only then newest first. The p0 link is older than
    // acme/tools of p1 and still leads.
    EXPECT_EQ(all[0].target_id, "p0");
    EXPECT_EQ(all[1].name, "acme/tools");

    EXPECT_TRUE(db_list_dev_packages(conn, "none").value().empty());
    ASSERT_TRUE(db_remove_dev_package(conn, "acme/wave", "p1").has_value());
    // Removing a link that is already gone succeeds. The same name under p0 is a separate link.
    ASSERT_TRUE(db_remove_dev_package(conn, "acme/wave", "p1").has_value());
    EXPECT_EQ(db_list_dev_packages(conn, "p1").value().size(), 1u);
    // The JSON keys must come out in this order, which is not alphabetical. A default nlohmann
    // object would sort them and put createdAt first.
    EXPECT_EQ(
        to_json(again).dump(),
        fmt::format(R"({{"name":"acme/wave","targetId":"p1","path":"/new","createdAt":"{}"}})", again.created_at));
}

// Same replace rule as for dev links, but a local link must not show up among the dev links of the
// same target.
TEST_F(Store, LocalLinksLiveInTheirOwnTable) {
    using namespace local_packages;
    ASSERT_TRUE(db_add_local_package(conn, "me/tool", "/a", "p1").has_value());
    ASSERT_TRUE(db_add_local_package(conn, "me/tool", "/b", "p1").has_value());
    EXPECT_EQ(db_list_local_packages(conn, "p1").value().size(), 1u);
    EXPECT_EQ(db_list_local_packages(conn, "p1").value()[0].path, "/b");
    EXPECT_TRUE(dev_packages::db_list_dev_packages(conn, "p1").value().empty());

    // A blob in a text column makes the row unreadable, and the one bad row fails the whole list.
    exec(conn, "UPDATE local_packages SET path = X'00'");
    auto unreadable = db_list_local_packages(conn, "p1");
    ASSERT_FALSE(unreadable.has_value());
    EXPECT_TRUE(unreadable.error().message.starts_with("Failed to deserialize local package row: "))
        << unreadable.error().message;
    // Removal goes by name and target, so it still succeeds while the path cannot be read.
    ASSERT_TRUE(db_remove_local_package(conn, "me/tool", "p1").has_value());
}

// The id "both" exists as a personal project and as a cached team project, and the personal one
// must win. The cache is consulted for ids that have no personal row.
TEST_F(Store, TargetsResolvePersonalFirst) {
    Project p;
    p.id = "both";
    p.name = "Mine";
    p.houdini_version = "20.5";
    ASSERT_TRUE(projects::db_insert_project(conn, p, std::nullopt).has_value());
    TeamProject t;
    t.id = "both";
    t.name = "Theirs";
    TeamProject only = t;
    only.id = "team-only";
    // The slug passed here applies to the cached rows and comes back as organization_slug when the
    // target is resolved.
    ASSERT_TRUE(sync_cache::upsert_cache(conn, {t, only}, "org").has_value());

    auto both = project_target::resolve_project_target(conn, "both").value();
    ASSERT_TRUE(std::holds_alternative<Project>(both));
    EXPECT_EQ(std::get<Project>(both).name, "Mine");
    auto team = project_target::resolve_project_target(conn, "team-only").value();
    ASSERT_TRUE(std::holds_alternative<SharedProjectCache>(team));
    EXPECT_EQ(std::get<SharedProjectCache>(team).organization_slug, "org");
    auto none = project_target::resolve_project_target(conn, "neither");
    ASSERT_FALSE(none.has_value());
    // When neither store knows the id, the error is that of the cache lookup, the last one tried.
    EXPECT_EQ(none.error().message, "Shared project not found in cache: Query returned no rows");
}

}  // namespace
}  // namespace vo::db::test
