// The kept project listing against a full read of the file, byte for byte:
// after each kind of write this program makes (which goes through the
// listing's own connection and is read back row by row), after writes of
// another connection and of another process (which make it read every row),
// and after writes that were rolled back.

#include "db/kept_listing.hpp"
#include "db/projects.hpp"
#include "db/projects_json.hpp"
#include "db/sync_cache.hpp"
#include "db_test_util.hpp"
#include "foundation/text/time.hpp"

#include <fmt/format.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string_view>
#include <thread>
#include <vector>

namespace vo::db::test {
namespace {

using projects::JsonForm;

constexpr JsonForm kBothForms[] = {JsonForm::Ui, JsonForm::Sorted};

Project listed_project(int n, std::optional<std::int32_t> sort_order) {
    Project p;
    p.id = fmt::format("k{:02}", n);
    p.name = fmt::format("Project {}", n);
    p.houdini_version = "20.5.410";
    p.description = n % 3 == 0 ? std::optional<std::string>("Shots for the \"second\" act\n") : std::nullopt;
    p.env_vars = {{"JOB", fmt::format("/mnt/show/{}", n)}};
    p.package_ids = {"acme/tools@1.2.0"};
    p.sort_order = sort_order;
    p.created_at = p.last_used = p.updated_at =
        foundation::time::parse_rfc3339(fmt::format("2026-01-{:02}T10:00:00+00:00", 1 + n % 28)).value();
    return p;
}

// The listing as a full read of the file gives it, through a connection of
// its own (never the listing's).
std::string read_afresh(const std::filesystem::path& file, std::optional<std::string_view> owner, JsonForm form) {
    auto other = Connection::open(file);
    EXPECT_TRUE(other.has_value());
    auto text = projects::write_projects_json(*other, owner, form);
    EXPECT_TRUE(text.has_value());
    return text.value_or("");
}

struct KeptListing : Store {
    // Both forms, kept and afresh, the same; returns the kept UI text.
    std::string expect_kept_is_afresh(std::optional<std::string_view> owner = std::nullopt) {
        std::string ui;
        for (const JsonForm form : kBothForms) {
            SCOPED_TRACE(form == JsonForm::Ui ? "UI form" : "sorted form");
            const auto kept = projects::kept_projects_json(owner, form);
            EXPECT_TRUE(kept != nullptr);
            if (!kept) continue;
            EXPECT_EQ(*kept, read_afresh(db_file(), owner, form));
            if (form == JsonForm::Ui) ui = *kept;
        }
        return ui;
    }

    void fill(int count, std::optional<std::string_view> owner = std::nullopt) {
        for (int n = 0; n < count; ++n)
            ASSERT_TRUE(projects::db_insert_project(conn, listed_project(n, n), owner).has_value());
    }
};

struct OwnWrite {
    std::string_view what;
    std::function<bool(Connection&)> write;
};

bool rename_to(Connection& conn, std::string_view id, std::string name) {
    UpdateProjectRequest rename;
    rename.id = std::string(id);
    rename.name = std::move(name);
    return projects::db_update_project(conn, rename).has_value();
}

bool run_on_listing(Connection& conn, std::string_view sql) {
    return detail::through_listing(conn, [&](Connection& listing) { return listing.execute(sql); }).has_value();
}

// Each kind of write the application makes to the table, in turn, for a
// signed-in user; the listing after each is the file's, and a text handed out
// before it stays as it was handed out.
TEST_F(KeptListing, AfterEveryOwnWriteTheListingIsTheFilesByteForByte) {
    constexpr std::string_view kUser = "u1";
    fill(40, kUser);
    const OwnWrite writes[] = {
        {"a rename of the same length", [](Connection& c) { return rename_to(c, "k05", "Project X"); }},
        {"a longer name", [](Connection& c) { return rename_to(c, "k05", std::string(300, 'L')); }},
        {"a shorter name", [](Connection& c) { return rename_to(c, "k39", "S"); }},
        {"a name that needs escapes", [](Connection& c) { return rename_to(c, "k00", "tab\there \"quoted\" é"); }},
        {"a new project first",
         [&](Connection& c) { return projects::db_insert_project(c, listed_project(90, -1), kUser).has_value(); }},
        {"a new project of nobody's, unplaced: claimed and numbered by the listing",
         [](Connection& c) {
             return projects::db_insert_project(c, listed_project(91, std::nullopt), std::nullopt).has_value();
         }},
        {"a deleted project", [](Connection& c) { return projects::db_delete_project(c, "k10").has_value(); }},
        {"the whole list reversed",
         [](Connection& c) {
             std::vector<std::string> ids;
             for (int n = 39; n >= 0; --n) ids.push_back(fmt::format("k{:02}", n));
             return projects::db_reorder_projects(c, ids).has_value();
         }},
        {"two projects swapped",
         [](Connection& c) {
             return projects::db_reorder_projects(c, {"k20", "k39"}).has_value();
         }},
        {"all fields rewritten",
         [](Connection& c) {
             Project p = listed_project(7, std::nullopt);
             p.name = "Rewritten";
             p.env_vars = {{"B", "2"}, {"A", "1"}};
             p.disabled_env_vars = {"A"};
             return projects::db_write_project_fields(c, p).has_value();
         }},
        {"a pushed project linked",
         [](Connection& c) { return projects::db_link_pushed_project(c, "k08", "server-8").has_value(); }},
        {"a launch stamped", [](Connection& c) { return projects::db_touch_project_last_used(c, "k09").has_value(); }},
        {"a project pulled over a synced one",
         [&](Connection& c) {
             ApiProject pulled;
             pulled.id = "server-8";
             pulled.name = "Pulled name";
             pulled.houdini_version = "21.0";
             return projects::upsert_remote_project(c, pulled, kUser).has_value();
         }},
        {"a new project pulled",
         [&](Connection& c) {
             ApiProject pulled;
             pulled.id = "server-new";
             pulled.name = "Pulled new";
             return projects::upsert_remote_project(c, pulled, kUser).has_value();
         }},
        {"an update that only marks the time",
         [](Connection& c) {
             UpdateProjectRequest touch;
             touch.id = "k11";
             return projects::db_update_project(c, touch).has_value();
         }},
        // Two rows at one place are ordered by their last update: a rename moves one.
        {"a rename that reorders two rows at one place",
         [](Connection& c) {
             return run_on_listing(c, "UPDATE projects SET sort_order = 100 WHERE id IN ('k12', 'k13')") &&
                    rename_to(c, "k12", "Now the latest");
         }},
        {"every row deleted in one statement", [](Connection& c) { return run_on_listing(c, "DELETE FROM projects"); }},
    };
    expect_kept_is_afresh(kUser);
    for (const auto& w : writes) {
        SCOPED_TRACE(w.what);
        const auto held_ui = projects::kept_projects_json(kUser, JsonForm::Ui);
        const auto held_sorted = projects::kept_projects_json(kUser, JsonForm::Sorted);
        ASSERT_TRUE(held_ui && held_sorted);
        const std::string ui_then = *held_ui;
        const std::string sorted_then = *held_sorted;
        auto own = open_connection();
        ASSERT_TRUE(own.has_value());
        ASSERT_TRUE(w.write(*own));
        EXPECT_NE(expect_kept_is_afresh(kUser), ui_then);
        EXPECT_EQ(*held_ui, ui_then);
        EXPECT_EQ(*held_sorted, sorted_then);
    }
    EXPECT_EQ(expect_kept_is_afresh(kUser), "[]");
}

// Rows change hands, and the team cache is written, through the same
// connection; each owner sees exactly its own rows.
TEST_F(KeptListing, OwnersAndTeamCacheWritesThroughTheSameConnection) {
    fill(5);
    ASSERT_TRUE(projects::db_insert_project(conn, listed_project(6, 6), "u2").has_value());
    expect_kept_is_afresh();
    const auto mine = expect_kept_is_afresh("u1");  // claims the five unowned rows
    EXPECT_NE(mine.find("Project 4"), std::string::npos);
    EXPECT_EQ(mine.find("Project 6"), std::string::npos);
    EXPECT_EQ(expect_kept_is_afresh(), "[]");

    TeamProject team;
    team.id = "t1";
    team.name = "Team one";
    ASSERT_TRUE(sync_cache::upsert_cache(conn, {team}, "org").has_value());
    ASSERT_TRUE(rename_to(conn, "k06", "Theirs renamed"));
    EXPECT_EQ(expect_kept_is_afresh("u1"), mine);
    EXPECT_NE(expect_kept_is_afresh("u2").find("Theirs renamed"), std::string::npos);
    ASSERT_TRUE(handle_account_switch(conn, "u2").has_value());
    EXPECT_EQ(expect_kept_is_afresh("u1"), mine);
}

// Writes the listing's connection never sees: another connection of this
// process, another process, a write inside the caller's own transaction.
TEST_F(KeptListing, OthersWritesAreNeverMissed) {
    fill(20);
    expect_kept_is_afresh();

    auto other = Connection::open(db_file());
    ASSERT_TRUE(other.has_value());
    exec(*other, "UPDATE projects SET name = 'Renamed by another connection' WHERE id = 'k03'");
    EXPECT_NE(expect_kept_is_afresh().find("Renamed by another connection"), std::string::npos);

    // Another process, the application's own write after it and before the listing.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto theirs = Connection::open(get_db_path().value());
        const bool renamed = theirs && theirs->execute(
                                           "UPDATE projects SET name = 'Renamed by another process' "
                                           "WHERE id = 'k04'");
        ::_exit(renamed ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_TRUE(rename_to(conn, "k05", "Renamed here"));
    const auto both = expect_kept_is_afresh();
    EXPECT_NE(both.find("Renamed by another process"), std::string::npos);
    EXPECT_NE(both.find("Renamed here"), std::string::npos);

    // In the caller's own transaction the write stays on its connection (the
    // listing's would wait for that transaction's lock), and is seen once committed.
    {
        auto tx = conn.transaction();
        ASSERT_TRUE(tx.has_value());
        ASSERT_TRUE(rename_to(conn, "k06", "Renamed in a transaction"));
        ASSERT_TRUE(projects::db_delete_project(conn, "k07").has_value());
        ASSERT_TRUE(tx->commit().has_value());
    }
    const auto after = expect_kept_is_afresh();
    EXPECT_NE(after.find("Renamed in a transaction"), std::string::npos);
    EXPECT_EQ(after.find(R"("id":"k07")"), std::string::npos);
}

// Writes queued behind another connection's write lock never hold up a
// listing: it answers at once from the committed rows, and the writes go
// through once the lock is let go.
TEST_F(KeptListing, ListingsNeverWaitForWritesQueuedBehindAnotherWriter) {
    fill(10);
    expect_kept_is_afresh();
    auto other = Connection::open(db_file());
    ASSERT_TRUE(other.has_value());
    exec(*other, "BEGIN IMMEDIATE; UPDATE projects SET name = 'Not yet committed' WHERE id = 'k01'");

    std::atomic<int> written{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
        writers.emplace_back([&written, w] {
            auto mine = open_connection();
            if (mine && rename_to(*mine, fmt::format("k0{}", 2 + w), fmt::format("Queued {}", w))) ++written;
        });
    }
    // Time for the writes to reach the lock; had they not, the listing
    // below would not show the fault, but never fail either.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto during = projects::kept_projects_json(std::nullopt, JsonForm::Ui);
    ASSERT_TRUE(during != nullptr);
    EXPECT_EQ(during->find("Queued"), std::string::npos);
    EXPECT_EQ(during->find("Not yet committed"), std::string::npos);
    // Answered while every write still waits, not after they gave up.
    EXPECT_EQ(written.load(), 0);

    exec(*other, "COMMIT");
    for (auto& t : writers) t.join();
    EXPECT_EQ(written.load(), 4);
    const auto after = expect_kept_is_afresh();
    EXPECT_NE(after.find("Not yet committed"), std::string::npos);
    for (int w = 0; w < 4; ++w) EXPECT_NE(after.find(fmt::format("Queued {}", w)), std::string::npos) << w;
}

// What the listing's connection wrote and then rolled back is not listed,
// and the rows it named are read again as they stand.
TEST_F(KeptListing, RolledBackWritesLeaveTheListingAsItWas) {
    fill(10);
    const auto before = expect_kept_is_afresh();
    auto rolled_back = detail::through_listing(conn, [](Connection& w) -> SqlResult<void> {
        auto tx = w.transaction();
        if (!tx) return std::unexpected(tx.error());
        if (auto r = w.execute("UPDATE projects SET name = 'Never kept' WHERE id = 'k01'"); !r)
            return std::unexpected(r.error());
        if (auto r = w.execute("DELETE FROM projects WHERE id = 'k02'"); !r) return std::unexpected(r.error());
        return {};  // dropped: rolled back
    });
    ASSERT_TRUE(rolled_back.has_value());
    EXPECT_EQ(expect_kept_is_afresh(), before);

    // A failed insert (an id that exists) is rolled back by the engine.
    auto twice = projects::db_insert_project(conn, listed_project(1, 1), std::nullopt);
    EXPECT_FALSE(twice.has_value());
    EXPECT_EQ(expect_kept_is_afresh(), before);

    // A write runs inside the transaction that holds the write lock: one
    // that begins a transaction of its own is refused and changes nothing.
    auto left_open = detail::through_listing(conn, [](Connection& w) {
        return w.execute_batch("BEGIN; UPDATE projects SET name = 'Left open' WHERE id = 'k03';");
    });
    ASSERT_FALSE(left_open.has_value());
    EXPECT_EQ(expect_kept_is_afresh(), before);
    // One that ends the transaction itself leaves nothing open on the shared connection.
    auto ended = detail::through_listing(conn, [](Connection& w) {
        return w.execute_batch("UPDATE projects SET name = 'Rolled back' WHERE id = 'k03'; ROLLBACK;");
    });
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(expect_kept_is_afresh(), before);
    ASSERT_TRUE(rename_to(conn, "k03", "Written after"));
    EXPECT_NE(expect_kept_is_afresh().find("Written after"), std::string::npos);
}

// A row the UI form cannot be written for (text that is not UTF-8) leaves
// that form to the full path, and only until the row changes.
TEST_F(KeptListing, ARowTheWriterGivesUpOnIsLeftToTheFullPathUntilItChanges) {
    fill(3);
    expect_kept_is_afresh();
    ASSERT_TRUE(run_on_listing(conn, "UPDATE projects SET name = 'bad ' || CAST(X'FF41' AS TEXT) WHERE id = 'k01'"));
    EXPECT_EQ(projects::kept_projects_json(std::nullopt, JsonForm::Ui), nullptr);
    EXPECT_EQ(projects::kept_projects_json(std::nullopt, JsonForm::Ui), nullptr);
    const auto sorted = projects::kept_projects_json(std::nullopt, JsonForm::Sorted);
    ASSERT_TRUE(sorted != nullptr);
    EXPECT_EQ(*sorted, read_afresh(db_file(), std::nullopt, JsonForm::Sorted));
    ASSERT_TRUE(rename_to(conn, "k01", "Fine again"));
    EXPECT_NE(expect_kept_is_afresh().find("Fine again"), std::string::npos);
}

// The listing's connection reads the file through the engine's own reads: a
// mapped file turns an I/O error of a network home into a fatal signal.
TEST_F(KeptListing, TheListingsConnectionMapsNoFile) {
    fill(1);
    expect_kept_is_afresh();
    auto mapped = detail::through_listing(conn, [&](Connection& listing) -> SqlResult<std::int64_t> {
        EXPECT_NE(listing.raw(), conn.raw()) << "the write did not go through the listing's connection";
        return listing.query_row("PRAGMA mmap_size", [](const Statement& row) { return row.int64(0); });
    });
    ASSERT_TRUE(mapped.has_value());
    EXPECT_EQ(*mapped, 0);
}

}  // namespace
}  // namespace vo::db::test
