/*
 * Runs the settings commands through the dispatcher, down to a database in a temporary home, and
 * checks the replies. SetUp creates the database and then registers the tray flag and a fake
 * remote API switch in the state before a command is called. Tests mostly set a value with one
 * command and read it back with another; some also look at the settings store, the log or the
 * fake's record of calls to confirm the effect.
 */
#include "commands/settings/memory_flags.hpp"
#include "commands/settings/remote_api_switch.hpp"
#include "commands/settings/settings_store.hpp"
#include "db/db.hpp"
#include "ipc/catalogue.hpp"
#include "ipc/dispatch.hpp"
#include "support/log_capture.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

using namespace vo::ipc;
using nlohmann::json;
namespace settings = vo::commands::settings;
using settings::RemoteApiSwitch;

namespace {

// Takes the place of the remote API server: start and stop only flip `running` and note their
// name, so no port is opened and the order of calls can be checked afterwards.
struct FakeSwitch : RemoteApiSwitch {
    std::vector<std::string> calls;
    bool running = false;
    void start(const Context&) override {
        calls.push_back("start");
        running = true;
    }
    void stop(const Context&) override {
        calls.push_back("stop");
        running = false;
    }
    bool is_running() const override { return running; }
    // A fixed number, so the test can expect it both as `port` and inside `baseUrl`.
    std::uint16_t port() const override { return 18925; }
};

struct SettingsCommands : ::testing::Test {
    vo::test::TempHome home;
    // Uses home.root(), so `home` has to be declared above it.
    vo::test::LogCapture log{home.root() / "logs"};
    ManagedState state;
    // The fixture keeps its own share of the fake, so a test can read `calls` after the state has
    // been given the same object.
    std::shared_ptr<FakeSwitch> remote = std::make_shared<FakeSwitch>();

    void SetUp() override {
        ASSERT_TRUE(vo::db::initialize_db().has_value());
        state.manage(std::make_shared<settings::MinimizeToTrayFlag>());
        // The explicit type registers the fake as the RemoteApiSwitch interface rather than under
        // its own class.
        state.manage<RemoteApiSwitch>(remote);
    }

    Reply call(std::string_view name, json args = json::object()) {
        Dispatcher d(commands(), Context{nullptr, &state}, [](std::function<void()> f) { f(); });
        std::optional<Reply> reply;
        EXPECT_TRUE(d.invoke_handler(name, Payload(std::move(args)), [&](Reply r) { reply = std::move(r); }));
        return reply.value_or(Reply{false, "no reply"});
    }
};

TEST_F(SettingsCommands, SearchPathsAreCleanedStoredAndReadBack) {
    // Six entries become three. The first loses its outer spaces, the empty one and the one made
    // of a no-break space and a tab vanish, and the second \"/opt/hfs\" is a duplicate.
    // \"/Opt/hfs\" stays because case counts, and the last entry loses its trailing ideographic
    // space but keeps the inner one.
    auto set = call("set_houdini_search_paths",
                    {{"paths", {"  /opt/hfs ", "", "\xC2\xA0\t", "/opt/hfs", "/Opt/hfs", "/a b\xE3\x80\x80"}}});
    ASSERT_TRUE(set.ok) << set.json;
    const json kept = {"/opt/hfs", "/Opt/hfs", "/a b"};
    EXPECT_EQ(json::parse(set.json), kept);
    EXPECT_EQ(json::parse(call("get_houdini_search_paths").json), kept);
    // The logged number is that of the paths kept, 3 and not 6, and the call that reads them back
    // adds no matching message.
    EXPECT_EQ(log.messages("vostrelle_desktop_lib::commands::settings", "search paths"),
              std::vector<std::string>{"INFO Houdini search paths set to 3 entr(ies)"});
    // One wrong element refuses the whole call; the valid \"/a\" beside it does not make it
    // succeed.
    auto bad = call("set_houdini_search_paths", {{"paths", {"/a", 7}}});
    EXPECT_FALSE(bad.ok);
    EXPECT_NE(bad.json.find("invalid type: integer `7`, expected a string"), std::string::npos) << bad.json;
}

TEST_F(SettingsCommands, RecoveryNoticeIsHandedOutOnce) {
    EXPECT_EQ(call("take_recovery_notice").json, "null");
    {
        // The inner block destroys this connection before the command under test runs.
        auto conn = vo::db::open_connection();
        ASSERT_TRUE(vo::db::set_meta(*conn, "pending_recovery_notice", "not json").has_value());
    }
    auto broken = call("take_recovery_notice");
    EXPECT_FALSE(broken.ok);
    EXPECT_NE(broken.json.find("Stored recovery notice is not valid JSON: "), std::string::npos) << broken.json;
    const json notice = {{"at", "2026-01-02T03:04:05Z"}, {"quarantineDir", "/q"}, {"reason", "database_reset"}};
    {
        auto conn = vo::db::open_connection();
        ASSERT_TRUE(vo::db::set_meta(*conn, "pending_recovery_notice", notice.dump()).has_value());
    }
    auto first = call("take_recovery_notice");
    ASSERT_TRUE(first.ok) << first.json;
    // Compared as parsed JSON, so the order of keys in the reply does not matter.
    EXPECT_EQ(json::parse(first.json), notice);
    // The same call now gives null, as it did before a notice was stored: a successful take uses
    // the notice up.
    EXPECT_EQ(call("take_recovery_notice").json, "null");
}

TEST_F(SettingsCommands, RemoteApiSwitchAndConfig) {
    auto config = call("get_remote_api_config");
    ASSERT_TRUE(config.ok) << config.json;
    auto c = json::parse(config.json);
    // In a fresh database the setting is on while the switch has not been started, so `enabled`
    // and `running` come from different places and may differ.
    EXPECT_EQ(c["enabled"], true);
    EXPECT_EQ(c["running"], false);
    EXPECT_EQ(c["port"], 18925);
    EXPECT_EQ(c["baseUrl"], "http://127.0.0.1:18925");
    EXPECT_EQ(c["token"], settings::remote_api_token().value());

    EXPECT_TRUE(call("set_remote_api_enabled", {{"enabled", true}}).ok);
    EXPECT_EQ(json::parse(call("get_remote_api_config").json)["running"], true);
    EXPECT_TRUE(call("set_remote_api_enabled", {{"enabled", false}}).ok);
    EXPECT_EQ(remote->calls, (std::vector<std::string>{"start", "stop"}));
    // The second argument is true, so a false result cannot be a mere echo of it; the command must
    // have stored false.
    EXPECT_FALSE(settings::read_bool_setting(settings::kRemoteApiEnabled, true));

    auto fresh = call("regenerate_remote_api_token");
    ASSERT_TRUE(fresh.ok);
    // `c` still holds the config read at the start, so this compares with the token before the
    // change. The next check shows that the store now gives out the new one.
    EXPECT_NE(json::parse(fresh.json), c["token"]);
    EXPECT_EQ(json::parse(fresh.json), settings::remote_api_token().value());
}

TEST_F(SettingsCommands, SwitchesRoundTrip) {
    // The first read of each switch shows its value in a fresh database: tray on, plugin discovery
    // off, session compatibility on. Each later read follows a write of the opposite value, so it
    // cannot pass on the default.
    EXPECT_EQ(call("get_minimize_to_tray").json, "true");
    EXPECT_TRUE(call("set_minimize_to_tray", {{"enabled", false}}).ok);
    EXPECT_EQ(call("get_minimize_to_tray").json, "false");
    EXPECT_EQ(call("get_claude_plugins_discovery").json, "false");
    EXPECT_EQ(call("get_remote_session_compat").json, "true");
    EXPECT_TRUE(call("set_remote_session_compat", {{"enabled", false}}).ok);
    EXPECT_EQ(call("get_remote_session_compat").json, "false");
    // The text \"true\" is not converted to a boolean; the call is refused with the key and the
    // command named.
    auto refused = call("set_claude_plugins_discovery", {{"enabled", "true"}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(json::parse(refused.json),
              "invalid args `enabled` for command `set_claude_plugins_discovery`: invalid type: string \"true\", "
              "expected a boolean");
}

}  // namespace
