// The meta store, the account switch and the small stores kept in the local
// database: edition overrides, managed installations and tombstones.

#include "db/db.hpp"
#include "db/houdini.hpp"
#include "db/houdini_editions.hpp"
#include "db/project_tombstones.hpp"
#include "db_test_util.hpp"

#include <thread>

namespace vo::db::test {
namespace {

// The value scan compares whole values, so "x" finds a and c but not b, whose value "xy" merely
// starts with it. The exact comparison also fixes the order of the keys returned.
TEST_F(Store, MetaMatchesWholeValuesAndDeletesQuietly) {
    ASSERT_TRUE(set_meta(conn, "a", "x").has_value());
    ASSERT_TRUE(set_meta(conn, "b", "xy").has_value());
    ASSERT_TRUE(set_meta(conn, "c", "x").has_value());
    EXPECT_EQ(get_meta(conn, "a").value(), "x");
    EXPECT_EQ(get_meta(conn, "missing").value(), std::nullopt);
    EXPECT_EQ(list_meta_keys_with_value(conn, "x").value(), (std::vector<std::string>{"a", "c"}));
    ASSERT_TRUE(delete_meta(conn, "a").has_value());
    // Deleting a key that no longer exists counts as success.
    ASSERT_TRUE(delete_meta(conn, "a").has_value());
    EXPECT_EQ(get_meta(conn, "a").value(), std::nullopt);
}

// Dropping the table makes each statement fail for a known reason. The message joins the store's
// own context, which names the key for a single read, with SQLite's text.
TEST_F(Store, MetaFailuresNameTheKeyAndTheEngineText) {
    exec(conn, "DROP TABLE meta");
    auto read = get_meta(conn, "k");
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message, "Failed to read meta key 'k': no such table: meta");
    auto scan = list_meta_keys_with_value(conn, "v");
    ASSERT_FALSE(scan.has_value());
    EXPECT_EQ(scan.error().message, "Failed to prepare meta scan: no such table: meta");
}

TEST_F(Store, AccountSwitchClearsTeamCachesOnlyForAnotherAccount) {
    // Refills the tables before every step. OR REPLACE is needed because the rows of the previous
    // step may still be there, when that step cleared nothing.
    auto seed = [&] {
        exec(conn,
             "INSERT OR REPLACE INTO shared_project_cache (id, organization_slug, name, updated_at, "
             "cached_at) "
             "VALUES ('t', 'o', 'n', 'u', 'c');"
             "INSERT OR REPLACE INTO team_project_drafts VALUES ('t', 'o', 's', '{}', 'u');"
             "INSERT OR REPLACE INTO projects (id, name, houdini_version, last_used, created_at, updated_at) "
             "VALUES ('p', 'n', '20', 'x', 'x', 'x');");
    };
    struct Step {
        std::string_view user;
        bool cleared;
    };
    // The steps build on each other through the stored last user. The first alice finds no earlier
    // user and clears nothing, the second finds herself, and bob finds alice and clears.
    const Step steps[] = {{"alice", false}, {"alice", false}, {"bob", true}};
    for (const auto& s : steps) {
        SCOPED_TRACE(s.user);
        seed();
        auto switched = handle_account_switch(conn, s.user);
        ASSERT_TRUE(switched.has_value());
        // The returned flag tells whether the team caches were cleared, not whether the call
        // worked.
        EXPECT_EQ(*switched, s.cleared);
        EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM shared_project_cache"), s.cleared ? 0 : 1);
        EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM team_project_drafts"), s.cleared ? 0 : 1);
        // Personal projects stay in the table on every switch, including the one to another
        // account.
        EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM projects"), 1);
        // The user id is recorded even when nothing was cleared; the next step compares against
        // it.
        EXPECT_EQ(get_meta(conn, "last_user_id").value(), std::string(s.user));
    }
}

// Automatic choice is represented by the absence of a row: setting Auto deletes the override, and
// reading a target without a row gives Auto.
TEST_F(Store, EditionOverrides) {
    using houdini_editions::db_get_edition;
    using houdini_editions::db_list_editions;
    using houdini_editions::db_set_edition;

    ASSERT_TRUE(db_set_edition(conn, "p1", HoudiniEdition::Fx).has_value());
    EXPECT_EQ(db_get_edition(conn, "p1").value(), HoudiniEdition::Fx);
    ASSERT_TRUE(db_set_edition(conn, "p1", HoudiniEdition::Auto).has_value());
    EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM project_launch_editions"), 0);
    EXPECT_EQ(db_get_edition(conn, "p1").value(), HoudiniEdition::Auto);

    ASSERT_TRUE(db_set_edition(conn, "p2", HoudiniEdition::Indie).has_value());
    auto first = query_text(conn, "SELECT updated_at FROM project_launch_editions WHERE target_id = 'p2'");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Setting the same edition again keeps a single row but stamps it anew; the sleep before it
    // makes the new time differ.
    ASSERT_TRUE(db_set_edition(conn, "p2", HoudiniEdition::Indie).has_value());
    EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM project_launch_editions"), 1);
    EXPECT_GT(query_text(conn, "SELECT updated_at FROM project_launch_editions WHERE target_id = 'p2'"), first);

    // Text that is not exactly a stored form reads as automatic choice.
    exec(conn, "INSERT INTO project_launch_editions VALUES ('p3', 'Core', 'x')");
    EXPECT_EQ(db_get_edition(conn, "p3").value(), HoudiniEdition::Auto);
    auto all = db_list_editions(conn).value();
    // The list holds p2 and p3. The p1 row was deleted by setting Auto, while p3 has a row with
    // unknown text and is therefore listed, as Auto.
    EXPECT_EQ(all.size(), 2u);
    EXPECT_EQ(all.at("p2"), HoudiniEdition::Indie);
    EXPECT_EQ(all.at("p3"), HoudiniEdition::Auto);
}

// Inserting "a" a second time replaces its build and renews its time, so it moves ahead of "b",
// which was added in between.
TEST_F(Store, ManagedInstallationsNewestFirstAndUnreadableRowsLeftOut) {
    ASSERT_TRUE(houdini::insert_managed_installation(conn, "a", "20.5", "100", "macos").has_value());
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(houdini::insert_managed_installation(conn, "b", "20.5", "200", "macos").has_value());
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(houdini::insert_managed_installation(conn, "a", "20.5", "101", "macos").has_value());
    // This row holds a blob where text is expected. The listing leaves it out and still succeeds,
    // unlike the local package list, which fails on such a row.
    exec(conn, "INSERT INTO managed_houdini_installations VALUES ('c', X'3230', 'x', 'y', '0000')");

    auto list = houdini::list_managed_installations(conn).value();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, "a");
    EXPECT_EQ(list[0].build_number, "101");
    EXPECT_EQ(list[1].id, "b");
    // An id that was never installed can be deleted without error.
    ASSERT_TRUE(houdini::delete_managed_installation(conn, "zzz").has_value());
}

// Each tombstone belongs to the account given when it was added, so p3 of account B is missing
// from the list of A.
TEST_F(Store, TombstonesAreListedPerAccount) {
    using namespace project_tombstones;
    ASSERT_TRUE(db_add_project_tombstone(conn, "p1", "A").has_value());
    ASSERT_TRUE(db_add_project_tombstone(conn, "p2", "A").has_value());
    ASSERT_TRUE(db_add_project_tombstone(conn, "p3", "B").has_value());
    ASSERT_TRUE(set_meta(conn, "last_user_id", "A").has_value());
    auto ids = db_list_project_tombstones(conn, "A").value();
    // Sorted here because the test does not rely on the order in which tombstones are listed.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"p1", "p2"}));
    ASSERT_TRUE(db_clear_project_tombstone(conn, "p1").has_value());
    // Clearing is harmless for a project without a tombstone, and p2 stays listed.
    ASSERT_TRUE(db_clear_project_tombstone(conn, "never").has_value());
    EXPECT_EQ(db_list_project_tombstones(conn, "A").value(), (std::vector<std::string>{"p2"}));
}

}  // namespace
}  // namespace vo::db::test
