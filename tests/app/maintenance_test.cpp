// Start-up maintenance against a real database and package store in a temp home.

#include "app/maintenance.hpp"
#include "db/db.hpp"
#include "session/hub.hpp"
#include "session/launch_holds.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <filesystem>

namespace maintenance = vo::app::maintenance;
namespace db = vo::db;
namespace fs = std::filesystem;

namespace {

// Fixture giving each test its own temporary home, log capture and initialised database. The
// maintenance calls that take no arguments are checked through what they leave in that home, in
// the database's meta table and in the log. The home is declared before the log because the log's
// folder is built from the home's root, so the two members must keep this order.
struct Maintenance : ::testing::Test {
    vo::test::TempHome home;
    vo::test::LogCapture log{home.root() / "logs"};

    // A fatal failure here makes GoogleTest skip the test body, so no test runs against a database
    // that was not set up.
    void SetUp() override { ASSERT_TRUE(db::initialize_db().has_value()); }

    // Opens a new connection on each call, so it reads what is stored rather than the state of a
    // connection the test holds. A failed open, a failed read and an absent key all give nullopt,
    // so comparing with "true" fails in each of those cases.
    static std::optional<std::string> meta(std::string_view key) {
        auto conn = db::open_connection();
        return conn ? db::get_meta(*conn, key).value_or(std::nullopt) : std::nullopt;
    }
};

}  // namespace

TEST_F(Maintenance, LegacyLibraryIsRemovedOnceAndTheFlagSet) {
    const fs::path kept = home.write("outside/keep.txt", "kept");
    home.write(".vostrelle/library/pkg/file.txt", "old");
    // The link targets the folder holding keep.txt, so a removal that descended through it would
    // delete that file.
    fs::create_symlink(kept.parent_path(), home.vostrelle() / "library" / "link-out");

    maintenance::clean_up_legacy_library();
    EXPECT_FALSE(fs::exists(home.vostrelle() / "library"));
    EXPECT_TRUE(fs::exists(kept)) << "a link inside the library must not be followed";
    EXPECT_EQ(meta("library_dir_cleaned"), "true");
    EXPECT_EQ(log.messages("vostrelle_desktop_lib::setup", "legacy").size(), 1u);

    // Done is done: a library folder that appears later stays.
    home.write(".vostrelle/library/new.txt", "new");
    maintenance::clean_up_legacy_library();
    EXPECT_TRUE(fs::exists(home.vostrelle() / "library" / "new.txt"));
}

TEST_F(Maintenance, LegacyMarketplaceIsUnregisteredAndOthersKept) {
    const auto registry = home.write(".claude/plugins/known_marketplaces.json",
                                     R"({"vostrelle-library":{"source":{"source":"directory","path":"/old"}},)"
                                     R"("vostrelle-acme-shot":{"source":{"source":"directory","path":"/p"}}})");
    // No library folder is written in this test, so it also shows that the flag is set when there
    // is only a registry entry to clean up.
    maintenance::clean_up_legacy_library();
    const auto left = nlohmann::json::parse(vo::test::read_file(registry));
    EXPECT_FALSE(left.contains("vostrelle-library"));
    EXPECT_TRUE(left.contains("vostrelle-acme-shot"));
    EXPECT_EQ(meta("library_dir_cleaned"), "true");
}

TEST_F(Maintenance, AnyStoredFlagValueCountsAsDone) {
    auto conn = db::open_connection();
    // "false" is the telling value: a check of the content would run the cleanup, while a check
    // for presence skips it. The flag must also still read "false" afterwards, so a skipped run
    // does not rewrite it.
    ASSERT_TRUE(db::set_meta(*conn, "library_dir_cleaned", "false").has_value());
    home.write(".vostrelle/library/file.txt", "old");
    maintenance::clean_up_legacy_library();
    EXPECT_TRUE(fs::exists(home.vostrelle() / "library" / "file.txt"));
    EXPECT_EQ(meta("library_dir_cleaned"), "false");
}

TEST_F(Maintenance, FreshInstallEnablesLaunchAtLoginAndRecordsIt) {
    maintenance::enable_autostart_on_fresh_install();
    EXPECT_TRUE(fs::exists(home.home() / ".config" / "autostart" / "vostrelle-desktop.desktop"));
    EXPECT_EQ(meta("autostart_initialized"), "true");

    // The flag is recorded even when the entry cannot be written.
    fs::remove_all(home.home() / ".config");
    // A regular file at this path stops the entry being created beneath it even when the tests run
    // as root, which a permission change would not.
    home.write(".config/autostart", "a file where the folder goes");
    auto conn = db::open_connection();
    ASSERT_TRUE(db::delete_meta(*conn, "autostart_initialized").has_value());
    maintenance::enable_autostart_on_fresh_install();
    EXPECT_EQ(meta("autostart_initialized"), "true");
    // The count covers both calls, so exactly one message also means the first, successful call
    // logged no failure.
    EXPECT_EQ(log.messages("vostrelle_desktop_lib::setup", "Failed to enable autostart on fresh install").size(), 1u);
}

// The staged packages of a Houdini that runs on are kept, whether its session
// was found again or only its launch's record holds (it had not checked in
// before the last Quit); a staging nothing holds goes.
TEST_F(Maintenance, StagingOfARunningHoudiniIsKeptThroughAStart) {
    const auto staging = home.vostrelle() / "session-staging";
    for (const char* id : {"s-listed", "s-held", "s-gone"}) fs::create_directories(staging / id / "packages");
    vo::session::Session listed;
    listed.session_id = "s-listed";
    listed.launch_nonce = "n";
    // An unresponsive session still counts as running, so its staging must survive.
    listed.state = vo::session::SessionState::Unresponsive;
    listed.source = vo::session::SessionSource::Adopted;
    listed.started_at = "2024-05-01T10:00:00+00:00";
    vo::session::SessionHub hub{std::make_shared<vo::session::SessionRegistry>(), nullptr,
                                std::make_shared<vo::session::LaunchHolds>(std::nullopt)};
    hub.registry->restore({listed});
    // This test's own process stands in for the Houdini.
    const auto self = vo::session::process_key(static_cast<std::uint32_t>(::getpid()));
    ASSERT_TRUE(self);
    // s-held is left out of the registry, so only this record can keep its folder.
    hub.holds->record({"s-held", *self, {(staging / "s-held" / "packages" / "tool").string()}});

    maintenance::prune_stale_session_staging(hub);
    EXPECT_TRUE(fs::exists(staging / "s-listed"));
    EXPECT_TRUE(fs::exists(staging / "s-held"));
    EXPECT_FALSE(fs::exists(staging / "s-gone"));
}
