/*
 * Checks how resolve_launch_target turns a project id into a project and its scope. Ids with a
 * local row give a personal or organization project without any event, while a team project is
 * synced with the service first, announced by a progress event, and then has its local draft laid
 * over it. The fixture adds an event recorder to the team fixture so that both behaviours can be
 * seen. The last test pins the JSON of a launch result and the wording of the install message.
 */
#include "commands/launch/target.hpp"

#include "../teams/team_fixture.hpp"
#include "commands/launch/records.hpp"
#include "commands/teams/drafts.hpp"
#include "commands/teams/sync.hpp"
#include "db/projects.hpp"
#include "support/event_recorder.hpp"

#include <nlohmann/json.hpp>

namespace vo::commands::launch {
namespace {

class LaunchTargetTest : public teams::test::TeamFixture {
protected:
    static std::shared_ptr<foundation::events::EventRegistry> launch_events() {
        auto registry = std::make_shared<foundation::events::EventRegistry>();
        registry->add<LaunchProgressEvent>();
        return registry;
    }
    void insert(const db::Project& project) {
        auto c = conn();
        ASSERT_TRUE(db::projects::db_insert_project(c, project, std::nullopt).has_value());
    }

    std::shared_ptr<test::EventRecorder> recorder_ = std::make_shared<test::EventRecorder>();
    // Built from recorder_, which therefore has to be declared first.
    foundation::events::AppEvents events_{launch_events(), recorder_};
};

TEST_F(LaunchTargetTest, PersonalProjectsTakeTheirScopeFromTheOrganization) {
    db::Project solo;
    solo.id = "solo";
    solo.name = "Solo";
    insert(solo);
    // A copy with the same name, so the slug is what sets its scope apart from the first
    // project's.
    db::Project org = solo;
    org.id = "org";
    org.organization_slug = "acme";
    insert(org);

    auto a = resolve_launch_target(events_, client_, "solo");
    ASSERT_TRUE(a.has_value()) << a.error().message;
    EXPECT_EQ(a->scope, ProjectScope::Personal);
    auto b = resolve_launch_target(events_, client_, "org");
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->scope, ProjectScope::Organization);
    EXPECT_TRUE(recorder_->deliveries().empty());

    auto unknown = resolve_launch_target(events_, client_, "nobody");
    ASSERT_FALSE(unknown.has_value());
    // An id found nowhere comes back as a database error, and without a syncing event.
    EXPECT_EQ(unknown.error().code, model::ErrorCode::DatabaseError);
    EXPECT_TRUE(recorder_->deliveries().empty());
}

TEST_F(LaunchTargetTest, ATeamProjectSyncsFirstAndCarriesItsDraft) {
    const auto id = teams_.add_project("acme", "fx", {{"name", "Shot"}, {"houdiniVersion", "20.5.332"}});
    ASSERT_TRUE(teams::resolve_shared_project_with_draft(client_, id, "acme").has_value());  // fills the cache
    ASSERT_TRUE(teams::team_project_draft_save(id, "acme", "fx", {{"houdiniVersion", "21.0.1"}}).has_value());

    auto target = resolve_launch_target(events_, client_, id);
    ASSERT_TRUE(target.has_value()) << target.error().message;
    EXPECT_EQ(target->scope, ProjectScope::Team);
    // The service holds 20.5.332, so 21.0.1 shows that the draft is applied after the sync and
    // wins.
    EXPECT_EQ(target->project.houdini_version, "21.0.1");
    // ordered_json keeps the keys as written here, so the comparison of texts pins their order
    // too.
    const auto want =
        nlohmann::ordered_json{{"projectId", id}, {"phase", "syncing"}, {"message", "Checking for updates..."}}.dump();
    EXPECT_EQ(recorder_->payloads("launch-progress-event"), std::vector<std::string>{want});
}

TEST(LaunchRecords, ResultAndInstallMessage) {
    // Unset fields are written as null, not left out.
    EXPECT_EQ(to_json(LaunchResult{.success = true, .process_id = 42, .log_path = "/l"}).dump(),
              R"({"success":true,"processId":42,"error":null,"logPath":"/l","reportPath":null})");
    EXPECT_EQ(install_progress_message(0), "Installing 0 packages...");
    EXPECT_EQ(install_progress_message(1), "Installing 1 package...");
    EXPECT_EQ(install_progress_message(2), "Installing 2 packages...");
}

}  // namespace
}  // namespace vo::commands::launch
