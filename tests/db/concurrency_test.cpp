// Two threads writing through their own connections wait for each other
// within the busy timeout instead of failing with "database is locked".

#include "db/projects.hpp"
#include "db/sync_cache.hpp"
#include "db_test_util.hpp"

#include <atomic>
#include <thread>

namespace vo::db::test {
namespace {

// One thread inserts projects while the other upserts cached team projects into the same database
// file, each collecting its error messages in its own vector. The main thread reads those vectors
// and counts the rows only after both joins, so the vectors need no lock.
TEST_F(Store, TwoWritersShareTheFile) {
    constexpr int kRounds = 150;
    std::vector<std::string> failures[2];
    auto personal = [&] {
        auto own = open_connection();
        if (!own) return failures[0].push_back(own.error().message);
        for (int i = 0; i < kRounds; ++i) {
            Project p;
            p.id = fmt::format("p{}", i);
            p.name = p.id;
            p.houdini_version = "20.5";
            if (auto r = projects::db_insert_project(*own, p, "x"); !r) failures[0].push_back(r.error().message);
            // Rounds 0, 10, up to 140 add a second kind of write, 15 in all.
            if (i % 10 == 0) {
                if (auto r = projects::seed_project_sort_order(*own); !r) failures[0].push_back(r.error().message);
            }
        }
    };
    auto team = [&] {
        auto own = open_connection();
        if (!own) return failures[1].push_back(own.error().message);
        std::vector<std::string> order;
        for (int i = 0; i < kRounds; ++i) {
            TeamProject t;
            t.id = fmt::format("t{}", i);
            t.name = t.id;
            // Newest id first: at round 10 the order runs t10, t9, down to t0, naming only ids
            // already passed to the upsert.
            order.insert(order.begin(), t.id);
            if (auto r = sync_cache::upsert_cache(*own, {t}, "org"); !r) failures[1].push_back(r.error().message);
            if (i % 10 == 0) {
                if (auto r = sync_cache::db_reorder_cached_projects(*own, order); !r) {
                    failures[1].push_back(r.error().message);
                }
            }
        }
    };
    std::thread a(personal), b(team);
    a.join();
    b.join();
    // The message is evaluated only when the check fails, so front() is never called on an empty
    // vector.
    EXPECT_TRUE(failures[0].empty()) << failures[0].front();
    EXPECT_TRUE(failures[1].empty()) << failures[1].front();
    // Ids p0 to p149 are distinct, so a lost insert shows as a count below 150.
    EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM projects"), kRounds);
    EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM shared_project_cache"), kRounds);
}

}  // namespace
}  // namespace vo::db::test
