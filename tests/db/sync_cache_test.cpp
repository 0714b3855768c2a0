// The team project cache on a real database file: what survives a sync,
// what a sync of one organization may delete, reading, ordering and the
// start-up reconciliation with the installed packages.

#include "db/sync_cache.hpp"
#include "db_test_util.hpp"

#include <fmt/format.h>

namespace vo::db::test {
namespace {

using namespace sync_cache;
using Ids = std::vector<std::string>;

// Only the id is required, and the name falls back to it: team("t", 3) has id and name "t" and
// version 3. Optional fields stay as TeamProject leaves them, which the defaults test relies on.
TeamProject team(std::string id, std::int32_t version = 1, std::string name = "") {
    TeamProject t;
    t.id = std::move(id);
    // Reads t.id, because the parameter id has already been moved from.
    t.name = name.empty() ? t.id : std::move(name);
    t.version = version;
    return t;
}

// Keeps the order of the list, so comparing the result checks sorting as well as membership.
Ids ids_of(const std::vector<SharedProjectCache>& list) {
    Ids ids;
    for (const auto& c : list) ids.push_back(c.id);
    return ids;
}

TEST_F(Store, SyncKeepsLocalStateAcrossVersions) {
    ASSERT_TRUE(upsert_cache(conn, {team("t", 3)}, "org").has_value());
    ASSERT_TRUE(mark_packages_synced_db(conn, "t", true, std::nullopt).has_value());
    ASSERT_TRUE(db_touch_cached_project_last_used(conn, "t").has_value());
    // There is no WHERE clause: this works because the test stores a single row.
    const auto last_used = query_text(conn, "SELECT last_used FROM shared_project_cache");
    ASSERT_TRUE(last_used.has_value());
    EXPECT_EQ(query_int(conn, "SELECT packages_synced FROM shared_project_cache"), 1);

    // Syncing the same version again must leave both the synced flag and last_used as they were.
    ASSERT_TRUE(upsert_cache(conn, {team("t", 3)}, "org").has_value());
    auto same = db_get_cached_project_by_id(conn, "t").value();
    EXPECT_TRUE(same.packages_synced);
    EXPECT_EQ(query_text(conn, "SELECT last_used FROM shared_project_cache"), last_used);

    // Puts an error beside the flag, so the next sync has both to clear.
    ASSERT_TRUE(mark_packages_synced_db(conn, "t", true, "hook failed").has_value());
    // The version goes down, from 3 to 2, and still counts as a change: what matters is that it
    // differs, not that it is newer. last_used survives even then.
    ASSERT_TRUE(upsert_cache(conn, {team("t", 2)}, "org").has_value());
    auto changed = db_get_cached_project_by_id(conn, "t").value();
    EXPECT_FALSE(changed.packages_synced);
    EXPECT_EQ(changed.packages_sync_error, std::nullopt);
    EXPECT_EQ(query_text(conn, "SELECT last_used FROM shared_project_cache"), last_used);
}

TEST_F(Store, SyncFillsDefaultsAndStampsOnePassOnce) {
    TeamProject full = team("full", 7, "Full");
    full.platform = project::Platform::Linux;
    full.env_vars = EnvVars{{"A", "1"}};
    full.env_var_methods = EnvVarMethods{{"A", EnvVarMethod::Append}};
    full.package_ids = Ids{"acme/wave@1"};
    full.disabled_package_ids = {"acme/wave"};
    full.include_default_package = false;
    full.sort_order = 2;
    full.updated_at = "2026-01-01T00:00:00Z";
    full.team_slug = "fx";
    // Both projects go in through one call, which is what makes their cached_at values comparable
    // below.
    ASSERT_TRUE(upsert_cache(conn, {full, team("bare")}, "org").has_value());

    auto f = db_get_cached_project_by_id(conn, "full").value();
    EXPECT_EQ(f.platform, project::Platform::Linux);
    EXPECT_EQ(f.env_var_methods.at("A"), EnvVarMethod::Append);
    EXPECT_EQ(f.package_ids, Ids{"acme/wave@1"});
    EXPECT_FALSE(f.include_default_package);
    EXPECT_EQ(f.sort_order, 2);
    EXPECT_EQ(f.updated_at, "2026-01-01T00:00:00Z");
    EXPECT_EQ(f.team_slug, "fx");
    // The slug comes from the argument of upsert_cache; the test never sets it on the project.
    EXPECT_EQ(f.organization_slug, "org");

    auto b = db_get_cached_project_by_id(conn, "bare").value();
    EXPECT_TRUE(b.env_vars.empty());
    EXPECT_TRUE(b.env_var_methods.empty());
    EXPECT_TRUE(b.package_ids.empty());
    EXPECT_TRUE(b.include_default_package);
    // A project without updated_at takes the time of the sync instead.
    EXPECT_EQ(b.updated_at, b.cached_at);
    EXPECT_EQ(b.cached_at, f.cached_at);
    EXPECT_TRUE(b.cached_at.ends_with("+00:00")) << b.cached_at;
}

TEST_F(Store, SyncFailureKeepsEarlierRows) {
    // The trigger refuses only id 'c', so the third insert fails after two have succeeded.
    exec(conn,
         "CREATE TRIGGER refuse BEFORE INSERT ON shared_project_cache WHEN NEW.id = 'c' "
         "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    auto failed = upsert_cache(conn, {team("a"), team("b"), team("c")}, "org");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message, "Failed to cache project c: refused");
    // A failed sync is not all or nothing: a and b stay, so a caller may find part of the list
    // cached after an error.
    EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM shared_project_cache"), 2);
}

TEST_F(Store, StaleRemovalTouchesOnlyTheSyncedOrganization) {
    ASSERT_TRUE(upsert_cache(conn, {team("a1"), team("a2")}, "alpha").has_value());
    ASSERT_TRUE(upsert_cache(conn, {team("b1")}, "beta").has_value());
    ASSERT_TRUE(db_touch_cached_project_last_used(conn, "b1").has_value());

    // An empty list deletes nothing, rather than making every project of the organization stale:
    // a1, a2 and b1 remain.
    ASSERT_TRUE(remove_stale_cache(conn, {}, "alpha").has_value());
    EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM shared_project_cache"), 3);

    // a2 goes because it is not listed. b1 is not listed either, but belongs to beta and stays.
    ASSERT_TRUE(remove_stale_cache(conn, {"a1"}, "alpha").has_value());
    EXPECT_EQ(ids_of(db_get_cached_projects_for_org(conn, "alpha").value()), Ids{"a1"});
    EXPECT_EQ(ids_of(db_get_cached_projects_for_org(conn, "beta").value()), Ids{"b1"});
    EXPECT_EQ(query_int(conn, "SELECT last_used IS NOT NULL FROM shared_project_cache WHERE id = 'b1'"), 1);
}

TEST_F(Store, CachedRowsAreReadStrictlyButListingsSkipThem) {
    ASSERT_TRUE(upsert_cache(conn, {team("good"), team("bad"), team("mixed")}, "org").has_value());
    // Written with plain SQL to put values into the rows that the sync calls in this test do not
    // supply.
    exec(conn,
         "UPDATE shared_project_cache SET env_vars = 'not json' WHERE id = 'bad';"
         "UPDATE shared_project_cache SET platform = 'MacOS', packages_synced = 2 WHERE id = 'mixed';");

    auto bad = db_get_cached_project_by_id(conn, "bad");
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(bad.error().message.starts_with(
        "Shared project not found in cache: Conversion error at column 11: Corrupt env_vars: "))
        << bad.error().message;
    auto mixed = db_get_cached_project_by_id(conn, "mixed").value();
    EXPECT_EQ(mixed.platform, project::Platform::Macos);
    // A stored 2 reads as false, although 1 reads as true in the first test: the flag is not a
    // check for nonzero.
    EXPECT_FALSE(mixed.packages_synced);
    // The corrupt row is left out without failing the listing. The parentheses keep the macro from
    // splitting its arguments at the comma inside the braces.
    EXPECT_EQ(ids_of(db_get_cached_projects_for_org(conn, "org").value()), (Ids{"good", "mixed"}));
    EXPECT_EQ(db_get_cached_project_by_id(conn, "none").error().message,
              "Shared project not found in cache: Query returned no rows");
}

TEST_F(Store, OrganizationListingOrderAndVersionComparison) {
    auto positioned = [](std::string id, int order) {
        TeamProject t = team(std::move(id), 5);
        t.sort_order = order;
        return t;
    };
    ASSERT_TRUE(
        upsert_cache(
            conn, {team("zed"), positioned("two", 2), team("abe"), positioned("zero", 0), positioned("one", 1)}, "org")
            .has_value());
    // Positioned projects come first by sort_order, then those without one alphabetically: 0, 1,
    // 2, then abe and zed.
    EXPECT_EQ(ids_of(db_get_cached_projects_for_org(conn, "org").value()), (Ids{"zero", "one", "two", "abe", "zed"}));

    ASSERT_TRUE(db_reorder_cached_projects(conn, {"zed", "abe"}).has_value());
    // zero was stored with position 0, yet zed must now come before it.
    EXPECT_EQ(ids_of(db_get_cached_projects_for_org(conn, "org").value())[0], "zed");

    const std::vector<ProjectVersionInfo> versions = {{"zero", 5, "x"}, {"one", 6, "x"}, {"new", 1, "x"}};
    // zero is cached at 5 and matches, so it is left out; one is cached at 5 against 6, and new is
    // not cached at all.
    EXPECT_EQ(compare_versions_with_cache(conn, versions), (Ids{"one", "new"}));
    EXPECT_EQ(db_get_cached_project_version(conn, "zero"), 5);
    EXPECT_EQ(db_get_cached_project_version(conn, "new"), std::nullopt);
}

TEST_F(Store, ReconcileResetsProjectsWhosePackagesAreGone) {
    struct Case {
        // Raw column text rather than a list, so that a case can hold malformed JSON.
        std::string id, package_ids;
        bool reset;
    };
    // The installed set below is just "wave". One absent package is enough for a reset, while an
    // empty or unparsable list names none and keeps its flag.
    const Case cases[] = {
        {"installed", R"(["acme/wave@1.2.0"])", false},
        {"missing", R"(["acme/wave", "acme/gone@2"])", true},
        {"trailing-at", R"(["acme/wave@"])", true},  // key "wave@"
        {"leading-at", R"(["@wave"])", true},        // key "@wave"
        {"empty", "[]", false},
        {"unparsable", "{oops", false},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(upsert_cache(conn, {team(c.id)}, "org").has_value());
        // The values are pasted between single quotes unescaped, so no case may contain one.
        exec(conn, fmt::format("UPDATE shared_project_cache SET packages_synced = 1, package_ids = '{}', "
                               "packages_sync_error = 'e' WHERE id = '{}'",
                               c.package_ids, c.id));
    }
    // Counts missing, trailing-at and leading-at. They are no longer synced afterwards, so the
    // second call finds only "installed" left to reset.
    EXPECT_EQ(reset_unsynced_for_missing_cas(conn, {"wave"}).value(), 3u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(
            query_int(conn, fmt::format("SELECT packages_synced FROM shared_project_cache WHERE id = '{}'", c.id)),
            c.reset ? 0 : 1);
    }
    // With nothing installed every synced project that lists a package is reset.
    EXPECT_EQ(reset_unsynced_for_missing_cas(conn, {}).value(), 1u);
}

}  // namespace
}  // namespace vo::db::test
