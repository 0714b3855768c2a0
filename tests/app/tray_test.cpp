// The tray menu's recent projects, read from a real database in a temp home.

#include "app/tray.hpp"
#include "db/db.hpp"
#include "support/log_capture.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <fmt/format.h>

#include <string>
#include <thread>
#include <vector>

namespace tray = vo::app::tray;
namespace db = vo::db;
using tray::MenuItem;
using tray::RecentProject;

namespace {

// Declaration order matters: log builds its path from home, so home has to be constructed first,
// and it is destroyed last.
struct TrayMenu : ::testing::Test {
    vo::test::TempHome home;
    vo::test::LogCapture log{home.root() / "logs"};

    // Runs once the temp home is in place. A fatal failure here keeps the test body from running,
    // so the tests can take an initialized database for granted.
    void SetUp() override { ASSERT_TRUE(db::initialize_db().has_value()); }

    // The one last_used value (?3) also fills created_at and updated_at, and an absent owner
    // leaves the project unowned. The ASSERT inside only leaves this helper, not the calling test,
    // which would go on with the row missing.
    static void personal(db::Connection& conn, const std::string& id, const std::string& name,
                         const std::string& last_used, std::optional<std::string> owner) {
        ASSERT_TRUE(conn.execute("INSERT INTO projects (id, name, houdini_version, last_used, created_at, updated_at, "
                                 "user_id) VALUES (?1, ?2, '20.5.410', ?3, ?3, ?3, ?4)",
                                 id, name, last_used, owner)
                        .has_value());
    }
    // An absent last_used means the team project was never launched here. updated_at and cached_at
    // are fixed in 2030, later than every last_used in these tests, so a list sorted by either of
    // them would come out in the wrong order.
    static void team(db::Connection& conn, const std::string& id, const std::string& name,
                     std::optional<std::string> last_used) {
        ASSERT_TRUE(conn.execute("INSERT INTO shared_project_cache (id, organization_slug, name, updated_at, "
                                 "cached_at, last_used) VALUES (?1, 'acme', ?2, '2030-01-01T00:00:00.000Z', "
                                 "'2030-01-01T00:00:00.000Z', ?3)",
                                 id, name, last_used)
                        .has_value());
    }
    // The day is padded to two digits so that text order is also time order: stamp(7) gives
    // 2026-03-07T10:00:00.000Z, which sorts before stamp(20).
    static std::string stamp(int day) { return fmt::format("2026-03-{:02}T10:00:00.000Z", day); }
};

// Keeps the order of the rows, so comparing the result checks the sorting as well as the
// selection.
std::vector<std::string> ids(const std::vector<RecentProject>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.id);
    return out;
}

}  // namespace

TEST_F(TrayMenu, FiveNewestAcrossPersonalAndLaunchedTeamProjects) {
    auto conn = db::open_connection();
    ASSERT_TRUE(conn.has_value());
    for (int day = 1; day <= 7; ++day) personal(*conn, fmt::format("p{}", day), "Mine", stamp(day), "u1");
    // This row and the unowned one are newer than everything u1 can see, so either would head the
    // signed-in list if the owner filter let it through.
    personal(*conn, "other-user", "Theirs", stamp(28), "u2");
    personal(*conn, "unowned", "Nobody's", stamp(27), std::nullopt);
    team(*conn, "t-launched", "Team A", "2026-03-06T11:00:00.000Z");  // just after p6
    team(*conn, "t-newest", "Team B", stamp(20));
    team(*conn, "t-never-launched", "Team C", std::nullopt);

    auto signed_in = tray::recent_projects(*conn, std::string("u1"));
    ASSERT_TRUE(signed_in.has_value()) << signed_in.error().message;
    // Nine rows qualify, seven personal and two launched team ones. By time they run day 20, day
    // 7, day 6 at 11:00, day 6 at 10:00, day 5; p4 to p1 fall past the limit of five.
    EXPECT_EQ(ids(*signed_in), (std::vector<std::string>{"t-newest", "p7", "t-launched", "p6", "p5"}));

    // Signed out: only projects without an owner, still with launched team ones.
    auto signed_out = tray::recent_projects(*conn, std::nullopt);
    ASSERT_TRUE(signed_out.has_value());
    EXPECT_EQ(ids(*signed_out), (std::vector<std::string>{"unowned", "t-newest", "t-launched"}));
}

TEST_F(TrayMenu, MenuLayoutWithAndWithoutProjects) {
    // Flattens the top level only; submenus are checked separately. Each item is followed by a
    // space, so the expected text ends with one too.
    auto labels = [](const std::vector<MenuItem>& items) {
        std::string out;
        for (const auto& i : items) out += (i.separator() ? "---" : i.id + (i.enabled ? "" : "(off)")) + " ";
        return out;
    };
    const auto empty = tray::menu_for({});
    EXPECT_EQ(labels(empty),
              "show --- recent_projects --- check_updates changelog docs logs --- about(off) restart quit ");
    // Indexes count the separators: they sit at 1, 3 and 8, which puts recent_projects at 2 and
    // about at 9.
    EXPECT_EQ(empty[2].label, "Recent Projects");
    // With no projects the submenu holds one disabled placeholder instead of being empty.
    EXPECT_EQ(empty[2].children, (std::vector<MenuItem>{{"no_projects", "No projects yet", false, {}}}));
    // The version is written out here, so a new version in the label needs this line changed as
    // well.
    EXPECT_EQ(empty[9].label, "About Vostrelle v0.49.3");
    EXPECT_EQ(empty[7].label, "Logs");
    EXPECT_EQ(empty[5].label, "What's New");

    // Names go through unchanged, ampersands and slashes included.
    const auto menu = tray::menu_for({{"abc", "R&D / FX_shots"}, {"", "Empty id"}});
    EXPECT_EQ(menu[2].children, (std::vector<MenuItem>{{"launch_proj_abc", "R&D / FX_shots", true, {}},
                                                       {"launch_proj_", "Empty id", true, {}}}));
}

TEST_F(TrayMenu, UnopenableDatabaseStillGivesTheWholeMenu) {
    // A folder where the database file must be.
    std::filesystem::remove(home.vostrelle() / "projects.db");
    // The remove above has to come first, since create_directories cannot replace an existing file
    // with a folder.
    std::filesystem::create_directories(home.vostrelle() / "projects.db");
    const auto menu = tray::build_tray_menu();
    // Twelve is the full layout, nine entries and three separators. The check is fatal because the
    // next line indexes into the menu.
    ASSERT_EQ(menu.size(), 12u);
    EXPECT_EQ(menu[2].children.at(0).id, "no_projects");
    const auto warnings = log.messages("vostrelle_desktop_lib::tray", "Tray menu: failed to");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with("WARN Tray menu: failed to ")) << warnings[0];
}

namespace {

// Stands in for the web UI: a test sets fail to refuse events, and a refused event is not recorded
// in delivered.
struct ScriptedSink final : vo::foundation::events::EventSink {
    bool fail = false;
    std::vector<std::string> delivered;
    std::expected<void, std::string> deliver(std::string_view name, std::string_view payload) override {
        if (fail) return std::unexpected(std::string("no webview"));
        delivered.push_back(std::string(name) + " " + std::string(payload));
        return {};
    }
};

}  // namespace

TEST_F(TrayMenu, ClicksAskTheUiFirstAndLogWhatTheyCannotDo) {
    auto sink = std::make_shared<ScriptedSink>();
    const vo::foundation::events::AppEvents events(std::make_shared<vo::foundation::events::EventRegistry>(), sink);
    int restarts = 0;
    std::vector<std::string> launched;
    std::string launch_thread;
    tray::MenuActions actions;
    actions.events = &events;
    actions.restart_process = [&] { ++restarts; };
    // Runs on another thread and writes to this test's locals by reference, so the test must not
    // end before it has run. Its error makes the handler log the line that the loop below waits
    // for. Linux limits thread names to 16 bytes with the terminator, hence the buffer size.
    actions.launch = [&](const std::string& id) -> std::expected<void, std::string> {
        launched.push_back(id);
        char name[16] = {};
        ::pthread_getname_np(::pthread_self(), name, sizeof name);
        launch_thread = name;
        return std::unexpected(std::string("Project not found"));
    };

    tray::handle_menu_event(actions, "check_updates");
    tray::handle_menu_event(actions, "restart");
    EXPECT_EQ(sink->delivered,
              (std::vector<std::string>{"check-for-updates-event null", "restart-requested-event null"}));
    EXPECT_EQ(restarts, 0) << "a UI that can be told restarts itself, staged update first";

    sink->fail = true;
    tray::handle_menu_event(actions, "restart");
    EXPECT_EQ(restarts, 1);
    EXPECT_EQ(log.messages("vostrelle_desktop_lib::tray", "Restart event emit failed"),
              (std::vector<std::string>{"WARN Restart event emit failed (no webview); restarting directly"}));

    // The prefix decides, so "launch_proj_" alone launches an empty id.
    tray::handle_menu_event(actions, "launch_proj_");
    tray::handle_menu_event(actions, "no_such_item");
    // Waits at most about two seconds (100 times 20 ms). The error line can only be written after
    // launch has returned, so once it appears launched and launch_thread are both filled.
    for (int i = 0; i < 100 && log.messages("vostrelle_desktop_lib::tray", "Tray launch project").empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(launched, (std::vector<std::string>{""}));
    // A launch blocks (the launch gate, a dev build): never on an async worker.
    EXPECT_EQ(launch_thread, "vo-blocking");
    // The empty id leaves nothing between "project " and the colon, hence the space before it.
    EXPECT_EQ(log.messages("vostrelle_desktop_lib::tray", "Tray launch project"),
              (std::vector<std::string>{"ERROR Tray launch project : Project not found"}));
    EXPECT_EQ(log.messages("vostrelle_desktop_lib::tray", "Unhandled"),
              (std::vector<std::string>{"DEBUG Unhandled tray menu event: no_such_item"}));
}
