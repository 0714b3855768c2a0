// Drafts of team projects on a real projects.db, and the overlay rule that
// lays a draft over a project.

#include "commands/teams/drafts.hpp"
#include "db/db.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

namespace vo::commands::teams {
namespace {

using nlohmann::json;
using Ids = std::vector<std::string>;

TEST(TeamDrafts, SaveListAndDelete) {
    vo::test::TempHome home;
    ASSERT_TRUE(db::initialize_db().has_value());
    EXPECT_TRUE(team_project_draft_list()->empty());

    // p1 is saved, then p2, then p1 again under another organization and team. The list must end
    // with two rows, which shows that a save replaces the whole earlier draft of the same project.
    auto first = team_project_draft_save("p1", "acme", "fx", json::parse(R"({"b":1,"a":2})"));
    ASSERT_TRUE(first) << first.error().message;
    ASSERT_TRUE(team_project_draft_save("p2", "acme", "fx", nullptr).has_value());
    auto second = team_project_draft_save("p1", "beta", "ops", json::parse(R"({"name":"x"})"));
    ASSERT_TRUE(second);
    // Not strictly greater, since both saves can fall within one tick of the clock.
    EXPECT_GE(second->updated_at, first->updated_at);

    auto list = team_project_draft_list();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    // p1 was also the very first save, so finding it in front shows that saving again moves a
    // draft up.
    EXPECT_EQ(list->front().project_id, "p1");  // the latest save first
    EXPECT_EQ(list->front().org_slug, "beta");
    EXPECT_EQ(list->front().data, json::parse(R"({"name":"x"})"));
    // A draft saved with null data is kept as a row holding JSON null; it does not count as a
    // deletion.
    EXPECT_TRUE(list->back().data.is_null());

    EXPECT_TRUE(team_project_draft_delete("p1").has_value());
    // Deleting an id without a draft succeeds and removes nothing, so the two rows become one.
    EXPECT_TRUE(team_project_draft_delete("never-saved").has_value());
    EXPECT_EQ(team_project_draft_list()->size(), 1u);
}

// Gives the overlaid fields values that differ from those in the drafts, so a field left alone can
// be told from one that was replaced.
db::Project server_copy() {
    db::Project p;
    p.name = "Server";
    p.description = "kept";
    p.houdini_version = "20.5";
    p.package_ids = {"a/b@1", "c/d@2"};
    p.env_vars = {{"A", "1"}, {"B", "2"}};
    p.include_default_package = true;
    return p;
}

TEST(TeamDraftOverlay, ReplacesOnlyWhatTheDraftCarries) {
    struct Case {
        const char* data;
        void (*expect)(const db::Project&);
    };
    // The lambdas capture nothing, which is what lets them convert to the plain function pointer
    // in Case.
    const Case cases[] = {
        {R"({"name":"Draft","unknownKey":1})",
         [](const db::Project& p) {
             EXPECT_EQ(p.name, "Draft");
             EXPECT_EQ(p.package_ids.size(), 2u);
         }},
        {R"({"description":null,"bannerUrl":""})",
         [](const db::Project& p) {
             // Null means the draft does not carry the field, so "kept" stays; an empty string is
             // a value and replaces.
             EXPECT_EQ(p.description, "kept");
             EXPECT_EQ(p.banner_url, "");
         }},
        {R"({"packageIds":[],"envVars":{}})",
         [](const db::Project& p) {
             // Empty collections are values too: they clear the two packages and two variables
             // instead of leaving them.
             EXPECT_TRUE(p.package_ids.empty());
             EXPECT_TRUE(p.env_vars.empty());
         }},
        {R"({"includeDefaultPackage":false,"envVarMethods":{"A":"prepend"}})",
         [](const db::Project& p) {
             EXPECT_FALSE(p.include_default_package);
             EXPECT_EQ(p.env_var_methods.at("A"), db::EnvVarMethod::Prepend);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data);
        auto overlay = read_draft_overlay(json::parse(c.data));
        ASSERT_TRUE(overlay) << overlay.error();
        // A new copy for each case, so one overlay cannot affect the next.
        db::Project p = server_copy();
        apply_draft_overlay(p, std::move(*overlay));
        c.expect(p);
    }
}

TEST(TeamDraftOverlay, AWrongTypeAnywhereRefusesTheWholeDraft) {
    // A valid neighbour does not rescue a draft: the "name":"x" beside the bad flag is refused
    // with it. The method name is matched by case, so "Append" fails. A null root is refused here,
    // although a null field inside an object is accepted.
    for (const char* data : {R"({"name":1})", R"({"packageIds":["a",2]})", R"({"envVarMethods":{"A":"Append"}})",
                             R"({"includeDefaultPackage":"no","name":"x"})", "null", R"("text")", "3", "true"}) {
        SCOPED_TRACE(data);
        EXPECT_FALSE(read_draft_overlay(json::parse(data)).has_value());
    }
}

}  // namespace
}  // namespace vo::commands::teams
