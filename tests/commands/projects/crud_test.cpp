// The project commands over a real projects.db: creation and its defaults,
// the package-spec check, listing by owner, three-way updates, reordering and
// deletion with its tombstone, and a failing tray hook after a commit.

#include "commands/projects/crud.hpp"
#include "commands/launch/claude_plugins.hpp"

#include "db/project_tombstones.hpp"
#include "db/projects.hpp"
#include "projects_fixture.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

namespace vo::commands::projects {
namespace {

using model::ErrorCode;
using test::ProjectsFixture;

CreateProjectRequest named(std::string name) {
    CreateProjectRequest r;
    r.name = std::move(name);
    r.houdini_version = "20.5.410";
    return r;
}

std::vector<std::string> names(const std::vector<db::Project>& list) {
    std::vector<std::string> out;
    for (const auto& p : list) out.push_back(p.name);
    return out;
}

using Crud = ProjectsFixture;

TEST_F(Crud, CreateFillsDefaultsAndPlacesNewProjectsFirst) {
    auto first = create_project({}, named("A"));
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(first->platform, db::project::Platform::Linux);  // the host's
    EXPECT_TRUE(first->include_default_package);
    EXPECT_EQ(first->sync_status, db::SyncStatus::Local);
    EXPECT_EQ(first->remote_id, std::nullopt);
    EXPECT_EQ(first->sort_order, -1);
    EXPECT_EQ(first->created_at, first->updated_at);
    EXPECT_EQ(first->last_used, first->created_at);
    EXPECT_EQ(first->id.size(), 36u);
    {
        auto c = conn();
        EXPECT_EQ(db::projects::db_get_project_by_id(c, first->id).value(), *first);
    }
    home_.set_env("VO_HOST_PLATFORM", "macos");
    auto second = create_project({}, named("B"));
    EXPECT_EQ(second->sort_order, -2);
    EXPECT_EQ(second->platform, db::project::Platform::Macos);

    ASSERT_TRUE(reorder_projects({}, {first->id}));  // A at 0, B stays at -2
    exec("UPDATE projects SET sort_order = -2147483648 WHERE name = 'B'");
    // The smallest position cannot go lower: the new project shares it and
    // comes first as the newest.
    EXPECT_EQ(create_project({}, named("C"))->sort_order, -2147483648);
    EXPECT_EQ(names(get_projects().value()), (std::vector<std::string>{"C", "B", "A"}));
}

TEST_F(Crud, PackageSpecsNeedACreatorPrefix) {
    struct Case {
        std::vector<std::string> specs;
        std::optional<std::string> refused;
    };
    const Case cases[] = {
        {{"acme/tools@1.0", "acme/tools"}, std::nullopt},
        {{"@acme/tools", "acme/tools@", "/"}, std::nullopt},
        {{"a@b/c@2"}, std::nullopt},  // the slash lies before the last '@'
        {{"acme/tools@1", "tools@1"}, "tools@1"},
        {{"tools"}, "tools"},
        {{"tools@1/2"}, "tools@1/2"},  // the slash lies after the last '@'
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.specs.back());
        auto checked = validate_package_ids(c.specs);
        ASSERT_EQ(checked.has_value(), !c.refused);
        if (c.refused) {
            EXPECT_EQ(checked.error().code, ErrorCode::ValidationError);
            EXPECT_EQ(checked.error().message, "Package '" + *c.refused +
                                                   "' is missing its creator prefix. Expected format: "
                                                   "creator/package-name[@version].");
        }
    }
    auto request = named("A");
    request.package_ids = {"tools"};
    EXPECT_EQ(create_project({}, request).error().code, ErrorCode::ValidationError);
    EXPECT_EQ(number("SELECT COUNT(*) FROM projects"), 0);
}

TEST_F(Crud, ListingShowsTheOwnersRowsAndClaimsOwnerlessOnes) {
    ASSERT_TRUE(create_project({}, named("Unowned")));
    exec(
        "INSERT INTO projects (id, name, houdini_version, user_id, created_at, updated_at, last_used) VALUES "
        "('other', 'Theirs', '20', 'u2', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00', "
        "'2026-01-01T00:00:00+00:00')");
    EXPECT_EQ(names(get_projects().value()), (std::vector<std::string>{"Unowned"}));
    sign_in("u1");
    ASSERT_TRUE(create_project({}, named("Mine")));
    EXPECT_EQ(names(get_projects().value()), (std::vector<std::string>{"Mine", "Unowned"}));
    EXPECT_EQ(number("SELECT COUNT(*) FROM projects WHERE user_id = 'u1'"), 2);
}

TEST_F(Crud, UpdateAppliesEachKindOfField) {
    auto request = named("A");
    request.description = "d";
    request.hip_path = "/h.hip";
    request.platform = db::project::Platform::Linux;
    request.env_vars = db::EnvVars{{"X", "1"}};
    auto created = create_project({}, request).value();
    exec("UPDATE projects SET sync_status = 'synced'");

    db::UpdateProjectRequest only_id;
    only_id.id = created.id;
    auto touched = update_project({}, only_id).value();
    EXPECT_EQ(touched.sync_status, db::SyncStatus::Modified);
    EXPECT_GT(touched.updated_at, created.updated_at);
    EXPECT_EQ(touched.description, "d");
    EXPECT_EQ(touched.sort_order, created.sort_order);
    EXPECT_EQ(touched.created_at, created.created_at);

    auto edit = foundation::json::read_text<db::UpdateProjectRequest>(
        R"({"id":")" + created.id +
        R"(","name":null,"description":null,"hipPath":"","bannerUrl":"b","platform":null,"envVars":{}})");
    auto edited = update_project({}, *edit).value();
    EXPECT_EQ(edited.name, "A");
    EXPECT_EQ(edited.description, std::nullopt);
    EXPECT_EQ(edited.hip_path, "");
    EXPECT_EQ(edited.banner_url, "b");
    EXPECT_EQ(edited.platform, db::project::Platform::Linux);
    EXPECT_TRUE(edited.env_vars.empty());
    EXPECT_EQ(text("SELECT hip_path FROM projects"), "");
    EXPECT_EQ(text("SELECT description FROM projects"), std::nullopt);

    db::UpdateProjectRequest bad = only_id;
    bad.package_ids = std::vector<std::string>{"nocreator"};
    EXPECT_EQ(update_project({}, bad).error().code, ErrorCode::ValidationError);
    db::UpdateProjectRequest ghost;
    ghost.id = "ghost";
    EXPECT_EQ(update_project({}, ghost).error().message, "Project not found");
}

TEST_F(Crud, ReorderWritesPositionsLaterRepeatsWin) {
    auto a = create_project({}, named("a")).value();
    auto b = create_project({}, named("b")).value();
    auto c = create_project({}, named("c")).value();
    ASSERT_TRUE(reorder_projects({}, {c.id, a.id, "nobody", b.id}));
    EXPECT_EQ(names(get_projects().value()), (std::vector<std::string>{"c", "a", "b"}));
    ASSERT_TRUE(reorder_projects({}, {b.id, c.id, b.id}));  // b ends at 2
    EXPECT_EQ(number("SELECT sort_order FROM projects WHERE name = 'b'"), 2);
    ASSERT_TRUE(reorder_projects({}, {}));
}

TEST_F(Crud, AFailingTrayAfterACommitIsLoggedNotReturned) {
    vo::test::LogCapture log(home_.root() / "logs");
    int calls = 0;
    TrayRebuild failing = [&]() -> std::expected<void, AppError> {
        ++calls;
        return std::unexpected(AppError(ErrorCode::InternalError, "Tray lock: poisoned"));
    };
    // An error here would make the caller retry and store the project twice.
    auto created = create_project(failing, named("A"));
    ASSERT_TRUE(created) << created.error().message;
    db::UpdateProjectRequest touch;
    touch.id = created->id;
    EXPECT_TRUE(update_project(failing, touch));
    EXPECT_TRUE(reorder_projects(failing, {created->id}));
    EXPECT_TRUE(delete_project(failing, client_, created->id));
    EXPECT_EQ(calls, 4);
    EXPECT_EQ(log.messages(kCrudTarget, "Tray rebuild").size(), 4u);
    EXPECT_EQ(number("SELECT COUNT(*) FROM projects"), 0);
}

class Delete : public ProjectsFixture {
protected:
    // A pushed project of `owner` (NULL when none) linked to server copy `remote`.
    std::string pushed(std::string_view remote, std::optional<std::string_view> owner, bool on_server = true) {
        auto p = create_project({}, named("P")).value();
        exec("UPDATE projects SET remote_id = '" + std::string(remote) + "', user_id = " +
             (owner ? "'" + std::string(*owner) + "'" : std::string("NULL")) + " WHERE id = '" + p.id + "'");
        if (on_server) server_.add({{"id", remote}, {"name", "P"}});
        return p.id;
    }
    std::vector<std::string> tombstones(std::string_view account) {
        auto c = conn();
        return db::project_tombstones::db_list_project_tombstones(c, account).value();
    }
};

TEST_F(Delete, NeverPushedOrUnknownTouchesNoService) {
    auto p = create_project({}, named("Local")).value();
    int rebuilt = 0;
    TrayRebuild count = [&]() -> std::expected<void, AppError> {
        ++rebuilt;
        return {};
    };
    EXPECT_TRUE(delete_project(count, client_, p.id));
    EXPECT_TRUE(delete_project(count, client_, "no-such-id"));
    EXPECT_EQ(rebuilt, 2);
    EXPECT_TRUE(fake_.requests().empty());
    EXPECT_EQ(number("SELECT COUNT(*) FROM projects"), 0);
}

TEST_F(Delete, TheProjectsClaudeMarketplaceGoesWithIt) {
    auto p = create_project({}, named("My Shot")).value();
    const auto root = home_.vostrelle() / "claude-projects" / "vostrelle-personal-my-shot";
    home_.write(".vostrelle/claude-projects/vostrelle-personal-my-shot/.claude-plugin/marketplace.json", "{}");
    ASSERT_TRUE(claude_plugins::register_with_claude("vostrelle-personal-my-shot", root));
    ASSERT_TRUE(delete_project({}, client_, p.id));
    EXPECT_FALSE(std::filesystem::exists(root));
    EXPECT_EQ(vo::test::read_file(home_.home() / ".claude/plugins/known_marketplaces.json"), "{}");
}

TEST_F(Delete, ServerCopyGoesAndAGoneCopyCountsAsDone) {
    sign_in();
    const auto id = pushed("srv/1?x", "u1");
    ASSERT_TRUE(delete_project({}, client_, id));
    // The id is one encoded path segment.
    EXPECT_EQ(fake_.requests("DELETE", "/v1/user/projects/{}").at(0).path, "/v1/user/projects/srv%2F1%3Fx");
    EXPECT_EQ(server_.deleted(), (std::vector<std::string>{"srv/1?x"}));

    const auto gone = pushed("srv-gone", "u1", false);
    ASSERT_TRUE(delete_project({}, client_, gone));  // answered 404
    EXPECT_EQ(fake_.requests("DELETE", "/v1/user/projects/{}").size(), 2u);
    EXPECT_TRUE(tombstones("u1").empty());
}

TEST_F(Delete, AFailingServerLeavesATombstoneForTheOwner) {
    vo::test::LogCapture log(home_.root() / "logs");
    sign_in("u1");
    const auto id = pushed("srv-9", "u7");
    server_.set_delete_status(503);
    ASSERT_TRUE(delete_project({}, client_, id));
    EXPECT_EQ(tombstones("u7"), (std::vector<std::string>{"srv-9"}));
    EXPECT_EQ(log.messages(kCrudTarget, "queued for retry").size(), 1u);
    EXPECT_EQ(number("SELECT COUNT(*) FROM projects"), 0);
}

TEST_F(Delete, AnOwnerlessRowUsesTheSignedInUserOrNoTombstone) {
    server_.set_delete_status(500);
    sign_in("u1");
    ASSERT_TRUE(delete_project({}, client_, pushed("srv-a", std::nullopt)));
    EXPECT_EQ(tombstones("u1"), (std::vector<std::string>{"srv-a"}));

    std::filesystem::remove(home_.vostrelle() / "credentials.json");
    vo::test::LogCapture log(home_.root() / "logs");
    const auto id = pushed("srv-b", std::nullopt);
    ASSERT_TRUE(delete_project({}, client_, id));
    EXPECT_EQ(log.messages(kCrudTarget, "has no owner").size(), 1u);
    EXPECT_EQ(number("SELECT COUNT(*) FROM meta WHERE key LIKE 'deleted_remote_project:%'"), 1);
}

}  // namespace
}  // namespace vo::commands::projects
