// A failure in the middle of a row walk (here an interrupt after a budget of
// engine steps) is reported as an error, never as a shorter list; a failure of
// the very first step is reported as the query's.

#include "db/package_links.hpp"
#include "db/projects.hpp"
#include "db/sync_cache.hpp"
#include "db_test_util.hpp"

#include <sqlite3.h>

#include <functional>

namespace vo::db::test {
namespace {

// Counts the engine's steps and interrupts the statement once `budget` is spent.
struct StepBudget {
    long used = 0;
    long budget = -1;  // -1: only count

    static int on_progress(void* self) {
        auto* b = static_cast<StepBudget*>(self);
        ++b->used;
        return b->budget >= 0 && b->used > b->budget ? 1 : 0;
    }
    void attach(Connection& conn) { sqlite3_progress_handler(conn.raw(), 1, &StepBudget::on_progress, this); }
    static void detach(Connection& conn) { sqlite3_progress_handler(conn.raw(), 0, nullptr, nullptr); }
};

TEST_F(Store, AFailedStepIsAnErrorNotAShorterList) {
    for (int i = 0; i < 6; ++i) {
        Project p;
        p.id = fmt::format("p{}", i);
        p.name = p.id;
        p.houdini_version = "20.5";
        ASSERT_TRUE(projects::db_insert_project(conn, p, "x").has_value());
        TeamProject t;
        t.id = fmt::format("t{}", i);
        t.name = t.id;
        ASSERT_TRUE(sync_cache::upsert_cache(conn, {t}, "org").has_value());
        ASSERT_TRUE(dev_packages::db_add_dev_package(conn, fmt::format("a/p{}", i), "/x", "p").has_value());
    }
    // Each walk returns the error message, or the number of rows it listed.
    struct Case {
        std::string_view what;
        std::function<std::expected<std::size_t, std::string>(Connection&)> walk;
        std::string_view want;
        std::string_view want_first;
    };
    auto count = [](auto result) -> std::expected<std::size_t, std::string> {
        if (!result) return std::unexpected(result.error().message);
        return result->size();
    };
    const Case cases[] = {
        {"projects", [&](Connection& c) { return count(projects::db_get_projects(c, "x")); },
         "Failed to map project: interrupted", "Failed to map project: interrupted"},
        {"pushable", [&](Connection& c) { return count(projects::db_get_pushable_projects(c, "x")); },
         "Map project: interrupted", "Map project: interrupted"},
        {"team cache", [&](Connection& c) { return count(sync_cache::db_get_cached_projects_for_org(c, "org")); },
         "Failed to read cache: interrupted", "Failed to read cache: interrupted"},
        {"dev links", [&](Connection& c) { return count(dev_packages::db_list_dev_packages(c, "p")); },
         "Failed to deserialize dev package row: interrupted", "Failed to read dev packages: interrupted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StepBudget full;
        full.attach(conn);
        auto all = c.walk(conn);
        StepBudget::detach(conn);
        ASSERT_EQ(all.value_or(0), 6u);

        // Interrupt a few steps before the end, after rows have been handed out.
        StepBudget late{0, full.used - 3};
        late.attach(conn);
        auto cut = c.walk(conn);
        StepBudget::detach(conn);
        ASSERT_FALSE(cut.has_value()) << "listed " << cut.value_or(0) << " rows";
        EXPECT_EQ(cut.error(), c.want);

        StepBudget none{0, 0};
        none.attach(conn);
        auto refused = c.walk(conn);
        StepBudget::detach(conn);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(), c.want_first);
    }
}

}  // namespace
}  // namespace vo::db::test
