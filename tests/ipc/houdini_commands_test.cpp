/*
 * Runs the Houdini edition and installation commands from the program's own command table against
 * a database in a temporary home. The edition tests write with one command and read back with
 * another; one also inserts rows by SQL to get past the argument check. The last test leaves the
 * dispatcher out and calls a remote row's handler directly, because remote rows take snake_case
 * arguments and report errors in another form.
 */
#include "db/db.hpp"
#include "ipc/catalogue.hpp"
#include "ipc/dispatch.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <algorithm>

using namespace vo::ipc;
using nlohmann::json;

namespace {

struct HoudiniCommands : ::testing::Test {
    vo::test::TempHome home;
    ManagedState state;

    // `home` is a member and so exists before SetUp, which means the database is created after the
    // temporary home is in place. A failed assertion here keeps the test body from running.
    void SetUp() override { ASSERT_TRUE(vo::db::initialize_db().has_value()); }

    Reply call(std::string_view name, json args = json::object()) {
        // Tasks run at once on the calling thread, so `reply` is filled before invoke_handler
        // returns and the captured reference cannot outlive this call.
        Dispatcher d(commands(), Context{nullptr, &state}, [](std::function<void()> f) { f(); });
        std::optional<Reply> reply;
        EXPECT_TRUE(d.invoke_handler(name, Payload(std::move(args)), [&](Reply r) { reply = std::move(r); }));
        // If nothing replied, a failed Reply is returned so the optional is not read while empty.
        // Its text is not JSON, so a caller that parses it fails as well.
        return reply.value_or(Reply{false, "no reply"});
    }
};

TEST_F(HoudiniCommands, EditionPreferencesAreSetClearedAndListed) {
    EXPECT_EQ(json::parse(call("list_project_houdini_editions").json), json::object());
    // Writes the same edition twice and then another one. All three must succeed and leave a
    // single entry for p1, with the last value: \"fx\".
    for (const char* edition : {"indie", "indie", "fx"})
        ASSERT_TRUE(call("set_project_houdini_edition", {{"projectId", "p1"}, {"edition", edition}}).ok);
    ASSERT_TRUE(call("set_project_houdini_edition", {{"projectId", "team-7"}, {"edition", "apprentice"}}).ok);
    // Automatic choice for a project without a row changes nothing.
    ASSERT_TRUE(call("set_project_houdini_edition", {{"projectId", "p2"}, {"edition", "auto"}}).ok);
    EXPECT_EQ(json::parse(call("list_project_houdini_editions").json), json({{"p1", "fx"}, {"team-7", "apprentice"}}));
    // Choosing \"auto\" takes the preference away: p1 leaves the list instead of appearing with
    // the value \"auto\".
    ASSERT_TRUE(call("set_project_houdini_edition", {{"projectId", "p1"}, {"edition", "auto"}}).ok);
    EXPECT_EQ(json::parse(call("list_project_houdini_editions").json), json({{"team-7", "apprentice"}}));

    // Stored texts that only resemble an edition read as automatic choice.
    auto conn = vo::db::open_connection();
    ASSERT_TRUE(conn.has_value());
    // The command would refuse these texts, so they are inserted directly. 'FX' differs in case
    // and ' fx' in a leading space; neither is trimmed or folded into \"fx\" when read.
    ASSERT_TRUE(conn->execute_batch("INSERT INTO project_launch_editions (target_id, edition, updated_at) VALUES "
                                    "('odd', 'FX', '2026-01-01T00:00:00Z'), ('spaced', ' fx', '2026-01-01T00:00:00Z')")
                    .has_value());
    EXPECT_EQ(json::parse(call("list_project_houdini_editions").json),
              json({{"odd", "auto"}, {"spaced", "auto"}, {"team-7", "apprentice"}}));
}

TEST_F(HoudiniCommands, AnUnknownEditionIsRefusedBeforeTheDatabase) {
    auto r = call("set_project_houdini_edition", {{"projectId", "p1"}, {"edition", "FX"}});
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.json.find("unknown variant `FX`, expected one of `auto`, `core`, `fx`, `indie`, `apprentice`"),
              std::string::npos)
        << r.json;
    // The list is still empty, so the refused call wrote nothing.
    EXPECT_EQ(json::parse(call("list_project_houdini_editions").json), json::object());
}

TEST_F(HoudiniCommands, RemoteRowsBindSnakeCaseArgumentsStrictly) {
    const auto& rows = command_table().remote_commands();
    auto row = [&](std::string_view name) {
        // Returns an iterator, and ASSERT macros work only in functions returning void, so a
        // missing name is merely noted here. A caller that goes on to use the row must compare it
        // with end() first.
        auto it = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.name == name; });
        EXPECT_NE(it, rows.end()) << name;
        return it;
    };
    for (auto name : {"discover_houdini_installations", "validate_houdini_installation", "uninstall_houdini"})
        row(name);
    auto batch = row("uninstall_houdini_batch");
    ASSERT_NE(batch, rows.end());
    const vo::commands::table::Context ctx{nullptr, &state};
    // Missing, null, not a list, and a list with a wrong element: each is a validation error that
    // names `paths`, with no fallback to an empty list.
    for (const char* args : {"{}", R"({"paths": null})", R"({"paths": "x"})", R"({"paths": [1]})"}) {
        SCOPED_TRACE(args);
        auto r = batch->handler(ctx, vo::foundation::json::parse(args).value());
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().code, vo::model::ErrorCode::ValidationError);
        EXPECT_TRUE(r.error().message.starts_with("invalid argument 'paths': ")) << r.error().message;
    }
    // An empty list is a valid argument: the handler succeeds with null, so the refusals above
    // come from binding alone.
    auto empty = batch->handler(ctx, vo::foundation::json::parse(R"({"paths": []})").value());
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->is_null());
}

}  // namespace
