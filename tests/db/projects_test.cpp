// The personal projects table on a real database file: row mapping, owner
// scoping, ordering, updates, and the statements of pull and push.

#include "db/projects.hpp"
#include "db/houdini_editions.hpp"
#include "db_test_util.hpp"
#include "foundation/text/time.hpp"

#include <fmt/format.h>

#include <map>
#include <regex>

namespace vo::db::test {
namespace {

namespace ftime = foundation::time;
using namespace projects;

// Unwraps the parse result unchecked, so it may be given valid RFC 3339 text only.
ftime::Timestamp at(std::string_view text) { return ftime::parse_rfc3339(text).value(); }

// Gives all three times the same value and leaves the rest at its defaults: sync status Local, no
// organization, no remote id. Tests that compare times or statuses build on this.
Project make_project(std::string id, std::string name, std::string_view updated = "2026-01-01T00:00:00+00:00",
                     std::optional<std::int32_t> sort_order = std::nullopt) {
    Project p;
    p.id = std::move(id);
    p.name = std::move(name);
    p.houdini_version = "20.5.332";
    p.sort_order = sort_order;
    p.created_at = p.last_used = p.updated_at = at(updated);
    return p;
}

// Keeps the order of the list, so comparing its result checks the ordering as well as the
// membership.
std::vector<std::string> ids_of(const std::vector<Project>& list) {
    std::vector<std::string> ids;
    for (const auto& p : list) ids.push_back(p.id);
    return ids;
}

using Ids = std::vector<std::string>;

// Fills the optional fields and collections with values other than the defaults, so that a column
// which is dropped or swapped breaks the comparison of the whole project.
TEST_F(Store, ProjectRoundTripsThroughItsRow) {
    Project p = make_project("p1", "Alpha");
    p.remote_id = "r1";
    p.description = "desc";
    p.platform = project::Platform::Linux;
    p.hip_path = "/scenes/a.hip";
    p.env_vars = {{"A", "1"}, {"PATH", "/x"}};
    p.env_var_methods = {{"PATH", EnvVarMethod::Prepend}};
    p.package_ids = {"acme/wave@1.0", "acme/tools"};
    p.disabled_package_ids = {"acme/tools"};
    p.disabled_env_vars = {"A"};
    p.splash_url = "https://x/s.png";
    p.organization_slug = "studio";
    p.include_default_package = false;
    p.sync_status = SyncStatus::Modified;
    p.sort_order = -3;
    // The database form writes UTC as +00:00 rather than Z and keeps the fraction at three digits.
    p.last_used = at("2026-02-03T04:05:06.120Z");
    ASSERT_TRUE(db_insert_project(conn, p, "alice").has_value());

    EXPECT_EQ(db_get_project_by_id(conn, "p1").value(), p);
    EXPECT_EQ(query_text(conn, "SELECT env_vars FROM projects"), R"({"A":"1","PATH":"/x"})");
    EXPECT_EQ(query_text(conn, "SELECT env_var_methods FROM projects"), R"({"PATH":"prepend"})");
    EXPECT_EQ(query_text(conn, "SELECT last_used FROM projects"), "2026-02-03T04:05:06.120+00:00");
    EXPECT_EQ(query_text(conn, "SELECT platform FROM projects"), "linux");
    // The owner is no part of Project. It goes in as a separate argument and is read back through
    // its own query.
    EXPECT_EQ(db_project_owner(conn, "p1").value(), "alice");
    // An unknown id gives an empty owner without an error, whereas reading the project itself
    // fails.
    EXPECT_EQ(db_project_owner(conn, "nope").value(), std::nullopt);
    EXPECT_EQ(db_get_project_by_id(conn, "nope").error().message, "Project not found");

    // One name per organization.
    Project twin = make_project("p2", "Alpha");
    // The slug is needed for the clash: SQLite treats nulls in a unique constraint as distinct, so
    // two rows named Alpha without an organization would both be accepted.
    twin.organization_slug = "studio";
    auto refused = db_insert_project(conn, twin, "alice");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message,
              "Failed to insert project: UNIQUE constraint failed: projects.name, projects.organization_slug");
}

// Each case stores one raw value in an otherwise good row and reads it through both the list and
// the single lookup.
TEST_F(Store, RowsAreReadStrictly) {
    struct Case {
        // The value is pasted into the statement as an SQL literal and so brings its own quotes.
        // An empty want means that the row must read; otherwise it is the start of the expected
        // error, whose end may hold parser text.
        std::string_view column, value, want;
    };
    // Null collections read as empty, but an empty string is corrupt JSON. Platform accepts other
    // letter case, as 'MacOS' shows, while 'Synced' and 'Prepend' are refused for their capital.
    // The JSON errors report column 0 whatever the column, but sync status, platform and blob
    // errors carry the real zero-based index.
    const Case cases[] = {
        {"env_vars", "NULL", ""},
        {"platform", "'MacOS'", ""},
        {"env_vars", "''",
         "Failed to map project: Conversion error at column 0: Corrupt env_vars JSON for project p: "},
        {"package_ids", "'x'",
         "Failed to map project: Conversion error at column 0: Corrupt package_ids JSON for project p: "},
        {"env_var_methods", R"('{"PATH":"Prepend"}')",
         "Failed to map project: Conversion error at column 0: Corrupt env_var_methods JSON for project p: "
         "unknown "
         "variant `Prepend`"},
        {"sync_status", "'Synced'",
         "Failed to map project: Conversion error at column 12: Invalid sync_status 'Synced'"},
        {"platform", "'darwin'",
         "Failed to map project: Conversion error at column 4: Invalid platform 'darwin' (expected macos | "
         "windows | "
         "linux)"},
        {"houdini_version", "X'3230'", "Failed to map project: Invalid column type Blob at index: 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} = {}", c.column, c.value));
        // Starts again with one fresh row, so the damage of one case cannot reach the next.
        exec(conn, "DELETE FROM projects");
        ASSERT_TRUE(db_insert_project(conn, make_project("p", "P"), std::nullopt).has_value());
        exec(conn, fmt::format("UPDATE projects SET {} = {}", c.column, c.value));
        // The row was inserted without an owner, and only a listing without an owner finds it.
        auto list = db_get_projects(conn, std::nullopt);
        if (c.want.empty()) {
            ASSERT_TRUE(list.has_value()) << list.error().message;
            ASSERT_EQ(list->size(), 1u);
            if (c.column == "platform") {
                EXPECT_EQ(list->at(0).platform, project::Platform::Macos);
            }
            if (c.column == "env_vars") {
                EXPECT_TRUE(list->at(0).env_vars.empty());
            }
            continue;
        }
        ASSERT_FALSE(list.has_value());
        EXPECT_TRUE(list.error().message.starts_with(c.want)) << list.error().message;
        // The single lookup refuses the same row but puts a different context in front of the
        // error.
        auto one = db_get_project_by_id(conn, "p");
        ASSERT_FALSE(one.has_value());
        EXPECT_TRUE(one.error().message.starts_with("Map project: ")) << one.error().message;
    }
}

// Times are treated more gently than the other columns: an unreadable one is replaced in the
// result, and neither its row nor the list is lost.
TEST_F(Store, TimesOfEveryFourDigitYearReadAndABadOneHidesNothing) {
    for (const char* id : {"far", "bad", "worse"}) {
        ASSERT_TRUE(db_insert_project(conn, make_project(id, id), "alice").has_value());
    }
    // Year 2300 lies past 2262, where a 64-bit count of nanoseconds since 1970 ends. The other
    // time has an offset of -01:00, so 04:05:06.5 becomes 05:05:06.500 in UTC.
    exec(conn,
         "UPDATE projects SET last_used = '2300-01-01T00:00:00+00:00', "
         "created_at = '0001-02-03T04:05:06.5-01:00' WHERE id = 'far'");
    // Only created_at is unreadable here. It takes the May date of last_used, not the January date
    // that updated_at still has from the insert.
    exec(conn,
         "UPDATE projects SET created_at = 'yesterday', last_used = '2026-05-01T00:00:00+00:00' "
         "WHERE id = 'bad'");
    // None of the three times can be read, so no value is left to borrow and the epoch is used.
    exec(conn, "UPDATE projects SET created_at = '', last_used = 'soon', updated_at = 'x' WHERE id = 'worse'");

    auto list = db_get_projects(conn, "alice");
    ASSERT_TRUE(list.has_value()) << list.error().message;
    ASSERT_EQ(list->size(), 3u);
    std::map<std::string, Project> by_id;
    // Indexed by id because the order of the list depends on the very times that were altered.
    for (auto& p : *list) by_id[p.id] = p;
    EXPECT_EQ(ftime::to_db_string(by_id["far"].last_used), "2300-01-01T00:00:00+00:00");
    EXPECT_EQ(ftime::to_db_string(by_id["far"].created_at), "0001-02-03T05:05:06.500+00:00");
    // An unreadable time takes another of its row, or the epoch when none reads.
    EXPECT_EQ(by_id["bad"].created_at, at("2026-05-01T00:00:00+00:00"));
    EXPECT_EQ(by_id["worse"].created_at, ftime::Timestamp{});
    EXPECT_EQ(by_id["worse"].updated_at, ftime::Timestamp{});
    // Nothing is rewritten by reading.
    EXPECT_EQ(query_text(conn, "SELECT created_at FROM projects WHERE id = 'bad'"), "yesterday");
    // The single lookup is just as tolerant, even for the row without any readable time.
    EXPECT_TRUE(db_get_project_by_id(conn, "worse").has_value());
}

// Positioned rows come first in ascending order, negative positions included, then rows without a
// position, most recently updated first.
TEST_F(Store, ListingIsScopedByOwnerAndOrdered) {
    struct Row {
        std::string id;
        std::optional<std::string> owner;
        std::string_view updated;
        std::optional<int> order;
    };
    // For alice this gives -1, 0 and 2, then a-new from March before a-old from January. They are
    // inserted in a different order, so insertion order cannot pass by accident.
    const Row rows[] = {
        {"a-pos2", "alice", "2026-01-01T00:00:00+00:00", 2},
        {"a-old", "alice", "2026-01-01T00:00:00+00:00", std::nullopt},
        {"a-neg", "alice", "2026-01-01T00:00:00+00:00", -1},
        {"a-new", "alice", "2026-03-01T00:00:00.5+00:00", std::nullopt},
        {"a-pos0", "alice", "2026-01-01T00:00:00+00:00", 0},
        {"b", "bob", "2026-01-01T00:00:00+00:00", 0},
        {"nobody", std::nullopt, "2026-01-01T00:00:00+00:00", std::nullopt},
    };
    for (const auto& r : rows) {
        ASSERT_TRUE(db_insert_project(conn, make_project(r.id, r.id, r.updated, r.order), r.owner).has_value());
    }
    EXPECT_EQ(ids_of(db_get_projects(conn, "alice").value()), (Ids{"a-neg", "a-pos0", "a-pos2", "a-new", "a-old"}));
    EXPECT_EQ(ids_of(db_get_projects(conn, "bob").value()), Ids{"b"});
    // No owner means the rows that have none, not the rows of everybody.
    EXPECT_EQ(ids_of(db_get_projects(conn, std::nullopt).value()), Ids{"nobody"});

    // Claiming returns the number of rows that changed owner. The second call finds nothing left
    // to claim and returns 0, and bob's row is not touched by the first.
    EXPECT_EQ(db_claim_unowned_projects(conn, "alice").value(), 1u);
    EXPECT_EQ(db_claim_unowned_projects(conn, "alice").value(), 0u);
    EXPECT_EQ(db_get_projects(conn, std::nullopt).value().size(), 0u);
    // The minimum spans the whole table, as no owner is passed; -1 belongs to a-neg.
    EXPECT_EQ(db_min_sort_order(conn).value(), -1);
}

TEST_F(Store, SeedingPositionsUnpositionedRowsAfterTheRest) {
    // An empty table has no minimum, which is reported as no value and not as 0.
    EXPECT_EQ(db_min_sort_order(conn).value(), std::nullopt);
    ASSERT_TRUE(db_insert_project(conn, make_project("first", "first"), std::nullopt).has_value());
    ASSERT_TRUE(seed_project_sort_order(conn).has_value());
    EXPECT_EQ(query_int(conn, "SELECT sort_order FROM projects WHERE id = 'first'"), 0) << "no positioned row: from 0";
    exec(conn, "DELETE FROM projects");

    // The positions have a gap between -1 and 4. Seeding continues after the highest one and does
    // not fill the gap.
    const std::pair<std::string, std::optional<int>> positioned[] = {{"m2", -2}, {"m1", -1}, {"p4", 4}};
    for (const auto& [id, order] : positioned) {
        ASSERT_TRUE(db_insert_project(conn, make_project(id, id, "2026-01-01T00:00:00+00:00", order), "x").has_value());
    }
    // Inserted neither in rising nor in falling order of time, so the seeded positions can only
    // follow from updated_at.
    const std::pair<std::string, std::string_view> unpositioned[] = {{"old", "2026-01-01T00:00:00+00:00"},
                                                                     {"newest", "2026-01-03T00:00:00+00:00"},
                                                                     {"mid", "2026-01-02T00:00:00+00:00"}};
    for (const auto& [id, updated] : unpositioned) {
        ASSERT_TRUE(db_insert_project(conn, make_project(id, id, updated), std::nullopt).has_value());
    }
    // The highest position is 4, so newest gets 5, mid 6 and old 7. The positioned rows belong to
    // x and the others to nobody, so the highest position is taken across owners.
    ASSERT_TRUE(seed_project_sort_order(conn).has_value());
    EXPECT_EQ(query_int(conn, "SELECT sort_order FROM projects WHERE id = 'newest'"), 5);
    EXPECT_EQ(query_int(conn, "SELECT sort_order FROM projects WHERE id = 'mid'"), 6);
    EXPECT_EQ(query_int(conn, "SELECT sort_order FROM projects WHERE id = 'old'"), 7);
    // Rows that already have a position keep it.
    EXPECT_EQ(query_int(conn, "SELECT sort_order FROM projects WHERE id = 'm2'"), -2);
}

TEST_F(Store, ReorderIsAllOrNothing) {
    // All three start at the same position, so the order found later comes from the reorder alone.
    for (const char* id : {"a", "b", "c"}) {
        ASSERT_TRUE(db_insert_project(conn, make_project(id, id, "2026-01-01T00:00:00+00:00", 9), "x").has_value());
    }
    // A position is the index in the given list. The id ghost has no row and is passed over
    // without an error, but it uses up index 1: c gets 0, a gets 2 and b gets 3.
    ASSERT_TRUE(db_reorder_projects(conn, {"c", "ghost", "a", "b"}).has_value());
    EXPECT_EQ(ids_of(db_get_projects(conn, "x").value()), (Ids{"c", "a", "b"}));
    EXPECT_EQ(query_int(conn, "SELECT sort_order FROM projects WHERE id = 'a'"), 2);

    // One failing update abandons every position of the reorder.
    exec(conn,
         "CREATE TRIGGER refuse BEFORE UPDATE OF sort_order ON projects WHEN NEW.id = 'b' "
         "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    // The updates of a and c succeed before the trigger refuses b. RAISE(ABORT) undoes only the
    // statement it stops, so restoring a and c takes a transaction around the whole reorder.
    // Without it the order would now be a, c, b.
    auto failed = db_reorder_projects(conn, {"a", "c", "b"});
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message, "Reorder project: refused");
    EXPECT_EQ(ids_of(db_get_projects(conn, "x").value()), (Ids{"c", "a", "b"}));
}

// Fields missing from the request keep their stored values. The two rows differ in sync status,
// because an edit affects that status only where the row was synced.
TEST_F(Store, UpdateMergesAndMarksSyncedRowsModified) {
    Project synced = make_project("s", "S");
    synced.sync_status = SyncStatus::Synced;
    synced.description = "keep me";
    synced.platform = project::Platform::Windows;
    synced.sort_order = 3;
    ASSERT_TRUE(db_insert_project(conn, synced, "x").has_value());
    Project local = make_project("l", "L");
    local.description = "clear me";
    ASSERT_TRUE(db_insert_project(conn, local, "x").has_value());

    UpdateProjectRequest keep{.id = "s"};
    keep.name = "S2";
    auto s = db_update_project(conn, keep).value();
    // The edit makes a synced row differ from its server copy, and Modified is what lets the next
    // push pick it up.
    EXPECT_EQ(s.sync_status, SyncStatus::Modified);
    EXPECT_EQ(s.description, "keep me");
    EXPECT_EQ(s.platform, project::Platform::Windows);
    EXPECT_GT(s.updated_at, synced.updated_at);
    // The update returns the merged project exactly as it was stored, including the new
    // updated_at.
    EXPECT_EQ(db_get_project_by_id(conn, "s").value(), s);
    EXPECT_EQ(query_int(conn, "SELECT sort_order FROM projects WHERE id = 's'"), 3);

    // An explicit clear is different from an unset field: unset would have kept "clear me", clear
    // stores no description.
    UpdateProjectRequest clear{.id = "l", .description = project::Update::clear()};
    clear.package_ids = Ids{"acme/wave"};
    auto l = db_update_project(conn, clear).value();
    // A row that was never pushed stays Local after an edit, as it has no synced state to depart
    // from.
    EXPECT_EQ(l.sync_status, SyncStatus::Local);
    EXPECT_EQ(l.description, std::nullopt);
    EXPECT_EQ(db_get_project_by_id(conn, "l").value().package_ids, Ids{"acme/wave"});

    // Updating an unknown id is an error and must not create a row, hence the count of 2 below.
    auto missing = db_update_project(conn, UpdateProjectRequest{.id = "ghost"});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message, "Project not found");
    EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM projects"), 2);
}

// The override lives in another table under the project's id, so deleting the project has to
// remove both rows. Otherwise a stale edition would remain for that id.
TEST_F(Store, DeleteRemovesTheEditionOverride) {
    ASSERT_TRUE(db_insert_project(conn, make_project("p", "P"), "x").has_value());
    ASSERT_TRUE(houdini_editions::db_set_edition(conn, "p", HoudiniEdition::Fx).has_value());
    ASSERT_TRUE(db_delete_project(conn, "p").has_value());
    // A second delete of the same id finds nothing and still succeeds.
    ASSERT_TRUE(db_delete_project(conn, "p").has_value());
    EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM projects"), 0);
    EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM project_launch_editions"), 0);
}

// Sets only what a server project needs here. Its id is the server's and ends up in remote_id; the
// local row has an id of its own.
ApiProject pulled(std::string id, std::string name) {
    ApiProject a;
    a.id = std::move(id);
    a.name = std::move(name);
    return a;
}

// A pull looks for the local row by remote id and can also match it by name. The sync status of
// the row found then decides how much the server copy may replace.
TEST_F(Store, PullKeepsUnpushedEditsAndOverwritesSyncedRows) {
    // Linked by remote id, edited locally: only the owner is stamped.
    Project modified = make_project("m", "Mod");
    modified.remote_id = "r-m";
    modified.sync_status = SyncStatus::Modified;
    ASSERT_TRUE(db_insert_project(conn, modified, std::nullopt).has_value());
    auto pm = pulled("r-m", "Server name");
    pm.description = "server";
    ASSERT_TRUE(upsert_remote_project(conn, pm, "alice").has_value());
    auto m = db_get_project_by_id(conn, "m").value();
    // The whole project is unchanged, so neither the server's name nor its description got in. The
    // owner is checked separately, since this comparison does not cover it.
    EXPECT_EQ(m, modified);
    EXPECT_EQ(db_project_owner(conn, "m").value(), "alice");

    // Matched by name, never pushed: linked and owned, otherwise unchanged.
    Project local = make_project("l", "Same name");
    ASSERT_TRUE(db_insert_project(conn, local, std::nullopt).has_value());
    // The local row has no remote id yet, so the equal name is what connects the two.
    ASSERT_TRUE(upsert_remote_project(conn, pulled("r-l", "Same name"), "alice").has_value());
    auto l = db_get_project_by_id(conn, "l").value();
    EXPECT_EQ(l.remote_id, "r-l");
    // The status stays Local, which keeps the row among those waiting to be pushed now that it is
    // linked.
    EXPECT_EQ(l.sync_status, SyncStatus::Local);
    EXPECT_EQ(l.houdini_version, local.houdini_version);
    EXPECT_EQ(db_project_owner(conn, "l").value(), "alice");

    // Matched by name and synced: overwritten, keeping what is local.
    Project synced = make_project("s", "Synced one", "2026-01-01T00:00:00+00:00", 4);
    synced.sync_status = SyncStatus::Synced;
    synced.organization_slug = "studio";
    synced.disabled_env_vars = {"A"};
    synced.disabled_package_ids = {"acme/x"};
    ASSERT_TRUE(db_insert_project(conn, synced, "alice").has_value());
    // Takes the slug away after the insert, so the pull meets a row without an organization.
    exec(conn, "UPDATE projects SET organization_slug = NULL WHERE id = 's'");
    auto ps = pulled("r-s", "Synced one");
    ps.houdini_version = "21.0";
    ps.platform = project::Platform::Macos;
    // The server time has an offset of +02:00, so 05:05:05 is stored as 03:05:05 UTC.
    ps.updated_at = "2026-05-05T05:05:05+02:00";
    ASSERT_TRUE(upsert_remote_project(conn, ps, "alice").has_value());
    auto s = db_get_project_by_id(conn, "s").value();
    EXPECT_EQ(s.remote_id, "r-s");
    EXPECT_EQ(s.houdini_version, "21.0");
    EXPECT_EQ(s.platform, project::Platform::Macos);
    EXPECT_EQ(s.updated_at, at("2026-05-05T03:05:05Z"));
    // The pulled project carries no creation time, so the stored one is kept rather than replaced
    // by the time of the pull.
    EXPECT_EQ(s.created_at, synced.created_at);
    EXPECT_EQ(s.last_used, synced.last_used);
    // Position and disabled entries survive the overwrite; taking them from the server copy would
    // lose the user's local choices.
    EXPECT_EQ(s.sort_order, 4);
    EXPECT_EQ(s.disabled_env_vars, Ids{"A"});
    EXPECT_EQ(s.disabled_package_ids, Ids{"acme/x"});
    EXPECT_EQ(s.sync_status, SyncStatus::Synced);
}

TEST_F(Store, PullInsertsNewProjectsAsSynced) {
    struct Case {
        std::optional<std::string> created;
        bool from_server;
    };
    // A creation time that cannot be parsed is handled like an absent one: both fall back to the
    // time of the pull, and the pull does not fail.
    const Case cases[] = {{"2025-06-01T10:00:00Z", true}, {"not a time", false}, {std::nullopt, false}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.created.value_or("absent"));
        // Taken before the pull so that the stored time can be checked to lie between this moment
        // and the one after it.
        const auto before = ftime::now();
        // The counter gives each case a new remote id and a new name. A repeated name could match
        // the earlier row and update it instead of inserting.
        auto p = pulled(fmt::format("r{}", n), fmt::format("New {}", n));
        ++n;
        p.created_at = c.created;
        p.env_vars = EnvVars{{"K", "V"}};
        ASSERT_TRUE(upsert_remote_project(conn, p, "alice").has_value());
        // The local id is generated during the pull, so the row can only be found through its
        // remote id.
        auto row = query_text(conn, fmt::format("SELECT id FROM projects WHERE remote_id = '{}'", p.id));
        ASSERT_TRUE(row.has_value());
        // The pattern is that of a random version 4 UUID in lower case: the third group starts
        // with 4 and the fourth with 8, 9, a or b.
        EXPECT_TRUE(
            std::regex_match(*row, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
            << *row;
        auto stored = db_get_project_by_id(conn, *row).value();
        EXPECT_EQ(stored.sync_status, SyncStatus::Synced);
        EXPECT_EQ(stored.organization_slug, std::nullopt);
        // A new row arrives without a position, so it lists after the positioned ones until it is
        // given one.
        EXPECT_EQ(stored.sort_order, std::nullopt);
        EXPECT_TRUE(stored.disabled_env_vars.empty());
        // The server copy names no version, and the row stores an empty string instead of being
        // refused.
        EXPECT_EQ(stored.houdini_version, "");
        EXPECT_TRUE(stored.include_default_package);
        EXPECT_EQ(stored.env_vars, (EnvVars{{"K", "V"}}));
        // Stamped with the time of the pull, like created_at when the server gives none.
        EXPECT_GE(stored.last_used, before);
        EXPECT_LE(stored.last_used, ftime::now());
        if (c.from_server) EXPECT_EQ(stored.created_at, at(*c.created));
        else EXPECT_EQ(stored.created_at, stored.last_used);
        EXPECT_EQ(db_project_owner(conn, stored.id).value(), "alice");
    }
}

// The rows cover each sync status for alice, plus a pending row of bob that must stay out of her
// push.
TEST_F(Store, PushFindsPendingRowsAndUnreferencedServerCopies) {
    const std::tuple<std::string, SyncStatus, std::optional<std::string>, std::optional<std::string>> rows[] = {
        {"local", SyncStatus::Local, "alice", std::nullopt},
        {"modified", SyncStatus::Modified, "alice", "r1"},
        {"synced", SyncStatus::Synced, "alice", "r2"},
        {"bobs", SyncStatus::Local, "bob", std::nullopt},
    };
    for (const auto& [id, status, owner, remote] : rows) {
        Project p = make_project(id, id);
        p.sync_status = status;
        p.remote_id = remote;
        ASSERT_TRUE(db_insert_project(conn, p, owner).has_value());
    }
    auto pushable = ids_of(db_get_pushable_projects(conn, "alice").value());
    // Sorted because the order of the pushable rows is not what is being checked.
    std::sort(pushable.begin(), pushable.end());
    EXPECT_EQ(pushable, (Ids{"local", "modified"}));
    // Remote ids held by a row are dropped from the answer whatever its status: r1 is on a
    // modified row, r2 on a synced one. The repeated "gone" is reported once.
    EXPECT_EQ(db_unreferenced_remote_ids(conn, {"gone", "r2", "gone", "r1", "other"}).value(), (Ids{"gone", "other"}));
}

}  // namespace
}  // namespace vo::db::test
