/*
 * Checks the settings kept as text in the application's database, and the switch for launching at
 * login, which lives in a desktop entry file instead. The fixture creates a real database in a
 * temporary home; tests plant raw values with put(), call the settings functions, and look at the
 * result through stored() and the captured log. Log lines are compared as closely as return
 * values, since a fallback to a default shows only there. One test does without the fixture
 * because it needs a database that cannot be opened.
 */
#include "commands/settings/settings_store.hpp"
#include "commands/settings/autostart.hpp"
#include "db/db.hpp"
#include "support/log_capture.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace settings = vo::commands::settings;
namespace db = vo::db;

namespace {

// The log target the assertions filter by, so lines from other parts, such as the database setup,
// do not disturb the exact comparisons.
constexpr std::string_view kSettingsTarget = "vostrelle_desktop_lib::commands::settings";

// The home comes before the log capture, which writes below it, and both exist before SetUp
// creates the database.
struct SettingsStore : ::testing::Test {
    vo::test::TempHome home;
    vo::test::LogCapture log{home.root() / "logs"};

    // A fatal failure in SetUp makes gtest skip the test body, so no test runs without a database.
    void SetUp() override { ASSERT_TRUE(db::initialize_db().has_value()); }

    // Writes the row directly, past the setters, so a test can plant text that no setter would
    // store.
    void put(std::string_view key, std::string_view value) {
        auto conn = db::open_connection();
        ASSERT_TRUE(conn.has_value());
        ASSERT_TRUE(db::set_meta(*conn, key, value).has_value());
    }
    // Opens its own connection, so it sees what has been committed and not what a settings
    // function returned. The outer result says whether the read worked; the inner optional is the
    // value itself.
    std::optional<std::string> stored(std::string_view key) {
        auto conn = db::open_connection();
        EXPECT_TRUE(conn.has_value());
        auto v = db::get_meta(*conn, key);
        EXPECT_TRUE(v.has_value());
        return *v;
    }
};

// Matches 64 lower-case hex digits, the length of two UUIDs of 32 digits written without dashes.
bool is_token(const std::string& t) {
    return t.size() == 64 &&
           std::all_of(t.begin(), t.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

TEST_F(SettingsStore, BooleanSettingsReadOnlyTheExactTextTrue) {
    // Nothing is stored yet, so both calls return the default they were given.
    EXPECT_TRUE(settings::read_bool_setting("remote_api_enabled", true));
    EXPECT_FALSE(settings::read_bool_setting("claude_plugins_discovery", false));
    struct Case {
        const char* stored;
        bool expected;
    };
    // The default passed below is true, so every false comes from the stored text and not from a
    // fallback.
    for (auto [text, expected] : {Case{"true", true}, Case{"false", false}, Case{"TRUE", false}, Case{"1", false},
                                  Case{"yes", false}, Case{"", false}}) {
        put("remote_api_enabled", text);
        EXPECT_EQ(settings::read_bool_setting("remote_api_enabled", true), expected) << text;
    }
    EXPECT_TRUE(log.messages(kSettingsTarget).empty());
}

TEST(SettingsStoreNoDb, UnopenableDatabaseGivesTheDefaultWithOneWarning) {
    vo::test::TempHome home;
    vo::test::LogCapture log{home.root() / "logs"};
    // A plain file takes the name of the application folder, so the database cannot be created
    // beneath it.
    home.write(".vostrelle", "a file where the folder belongs");
    EXPECT_TRUE(settings::read_bool_setting("remote_api_enabled", true));
    auto lines = log.messages(kSettingsTarget);
    // Counted before the token call below, so whatever that call logs does not matter here.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("WARN Could not open DB to read setting 'remote_api_enabled': ")) << lines[0];
    EXPECT_FALSE(settings::remote_api_token().has_value());
}

TEST_F(SettingsStore, TokenIsCreatedOnceAndNeverLogged) {
    auto first = settings::remote_api_token();
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(is_token(*first)) << *first;
    // Two version 4 UUIDs: version digit at the 13th character, variant at the 17th, of each half.
    for (std::size_t half : {0u, 32u}) {
        // With halves starting at 0 and 32, the version digits sit at indexes 12 and 44 and the
        // variant digits at 16 and 48.
        EXPECT_EQ((*first)[half + 12], '4');
        EXPECT_NE(std::string("89ab").find((*first)[half + 16]), std::string::npos);
    }
    auto second = settings::remote_api_token();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(stored("remote_api_token"), *first);
    EXPECT_EQ(log.messages(kSettingsTarget), std::vector<std::string>{"INFO Generated initial remote API token"});
    // Searches the lines of every target, not just the settings one.
    for (const auto& line : log.lines()) EXPECT_EQ(line.find(*first), std::string::npos);
}

TEST_F(SettingsStore, EmptyTokenIsReplacedAndAnyOtherFormIsKept) {
    put("remote_api_token", "");
    auto made = settings::remote_api_token();
    ASSERT_TRUE(made.has_value());
    EXPECT_TRUE(is_token(*made));
    // "abc" is far from 64 hex digits, yet it comes back unchanged: reading does not check the
    // form of a stored token.
    put("remote_api_token", "abc");
    EXPECT_EQ(settings::remote_api_token().value_or(""), "abc");
}

TEST_F(SettingsStore, ConcurrentFirstReadsAgreeOnOneToken) {
    constexpr int kCallers = 8;
    std::vector<std::future<std::string>> calls;
    std::promise<void> go;
    std::shared_future<void> ready = go.get_future().share();
    // Each caller gets its own thread, forced by std::launch::async, and waits on a shared future.
    // Releasing them together makes the first reads overlap; deferred calls would run one after
    // another inside get() and prove nothing.
    for (int i = 0; i < kCallers; ++i)
        calls.push_back(std::async(std::launch::async, [ready] {
            ready.wait();
            // A failed call puts "error" in the set, which then has a second member or differs
            // from the stored token.
            return settings::remote_api_token().value_or("error");
        }));
    go.set_value();
    std::set<std::string> seen;
    for (auto& c : calls) seen.insert(c.get());
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(stored("remote_api_token"), *seen.begin());
    // One generation in the log means the other seven callers read the token and did not overwrite
    // each other's.
    EXPECT_EQ(log.messages(kSettingsTarget, "Generated").size(), 1u);
}

TEST_F(SettingsStore, RegeneratedTokenReplacesTheStoredOne) {
    auto first = settings::remote_api_token().value_or("");
    auto fresh = settings::regenerate_remote_api_token();
    ASSERT_TRUE(fresh.has_value());
    EXPECT_TRUE(is_token(*fresh));
    EXPECT_NE(*fresh, first);
    EXPECT_EQ(settings::remote_api_token().value_or(""), *fresh);
}

TEST_F(SettingsStore, SearchPathsComeBackAsStoredOrEmptyWhenMalformed) {
    EXPECT_TRUE(settings::houdini_search_paths().empty());
    // The repeated "/opt/a" must survive in its place: the list is neither sorted nor stripped of
    // duplicates.
    put("houdini_search_paths", R"(["/opt/a","/opt/b","/opt/a"])");
    EXPECT_EQ(settings::houdini_search_paths(), (std::vector<std::string>{"/opt/a", "/opt/b", "/opt/a"}));
    put("houdini_search_paths", "[]");
    EXPECT_TRUE(settings::houdini_search_paths().empty());
    EXPECT_TRUE(log.messages(kSettingsTarget).empty());

    // Only the last is invalid JSON. The others parse but are not arrays of strings, and are
    // treated the same way.
    for (const char* bad : {"null", R"({"a":"b"})", "[1,2]", "not json"}) {
        put("houdini_search_paths", bad);
        EXPECT_TRUE(settings::houdini_search_paths().empty()) << bad;
        // The bad text stays in the database; reading falls back to an empty list without
        // repairing or deleting the row.
        EXPECT_EQ(stored("houdini_search_paths"), bad);
    }
    auto warnings = log.messages(kSettingsTarget);
    ASSERT_EQ(warnings.size(), 4u);
    for (const auto& w : warnings) EXPECT_TRUE(w.starts_with("WARN Ignoring malformed houdini_search_paths: ")) << w;
}

TEST_F(SettingsStore, SwitchSettersStoreAndLog) {
    ASSERT_TRUE(settings::set_remote_session_compat(false).has_value());
    EXPECT_EQ(stored("remote_session_compat"), "false");
    // The default is the opposite of the value just set, so only the stored row can give this
    // answer. The other switch is read the same way.
    EXPECT_FALSE(settings::read_bool_setting("remote_session_compat", true));
    ASSERT_TRUE(settings::set_claude_plugins_discovery(true).has_value());
    EXPECT_TRUE(settings::read_bool_setting("claude_plugins_discovery", false));
    EXPECT_EQ(log.messages(kSettingsTarget),
              (std::vector<std::string>{"INFO Remote session compatibility set to false",
                                        "INFO Claude Code plugin discovery set to true"}));
}

TEST_F(SettingsStore, AutostartWritesAndRemovesTheXdgEntry) {
    auto entry = home.home() / ".config" / "autostart" / "vostrelle-desktop.desktop";
    // The fallback is again the wrong answer, so a failed query fails the check as well.
    EXPECT_EQ(settings::get_autostart().value_or(true), false);
    ASSERT_TRUE(settings::set_autostart(true).has_value());
    EXPECT_EQ(settings::get_autostart().value_or(false), true);
    std::ifstream in(entry);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("[Desktop Entry]\nType=Application\n"), std::string::npos);
    // The slash straight after the equals sign means an absolute path written without quotes.
    EXPECT_NE(text.str().find("\nExec=/"), std::string::npos) << text.str();
    ASSERT_TRUE(settings::set_autostart(false).has_value());
    EXPECT_FALSE(std::filesystem::exists(entry));
    EXPECT_EQ(settings::get_autostart().value_or(true), false);
    // Disabling twice is not an error.
    EXPECT_TRUE(settings::set_autostart(false).has_value());
}

TEST_F(SettingsStore, AutostartFailureIsAnInternalError) {
    // A folder where the entry's folder must go.
    home.write(".config/autostart", "not a folder");
    // The name of the autostart folder is taken by a plain file, so the entry has nowhere to go.
    auto failed = settings::set_autostart(true);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().code, vo::model::ErrorCode::InternalError);
    // Only the prefix is compared, as the cause after it is the underlying error's own text.
    EXPECT_TRUE(failed.error().message.starts_with("Failed to enable autostart: ")) << failed.error().message;
}

}  // namespace
