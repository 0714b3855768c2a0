/*
 * Pins down how teams, team listings and team members are read from API replies and how team
 * requests are written as bodies. Input text goes through the JSON reader into a record and is
 * then printed, and the result or the error message is compared with a literal. Members take one
 * more step: the nested reply is flattened into plain rows before printing. The tests are
 * table-driven and independent of one another, so a row can be added without touching the rest.
 */
#include "api/records/teams.hpp"

#include "golden.hpp"

#include <gtest/gtest.h>

namespace vo::api {
namespace {

using test::records::body_form;
using test::records::GoldenCase;
using test::records::ui_form;

// Compares the complete printed form of single teams, so a field added to the record changes the
// expected text of the successful rows.
TEST(TeamRecords, ReplyToUiForm) {
    // The member count is read as a signed 64-bit integer with no check on its range, so -1 passes
    // while 2.5 is refused. An empty sampleMembers prints as [] and a null one as null, and the
    // two must stay distinct. Errors inside a sample member surface with the inner field's name: a
    // sample without userId fails the team around it.
    const GoldenCase cases[] = {
        // Only the required keys: all ten keys, the seven others null.
        {R"({"id":"t1","name":"FX","slug":"fx"})",
         R"({"id":"t1","name":"FX","slug":"fx","description":null,"isPrivate":null,"memberCount":null,)"
         R"("role":null,"sampleMembers":null,"createdAt":null,"updatedAt":null})"},
        // Keys in any order, unknown keys (nested objects too) skipped, an unseen role carried.
        {R"({"updatedAt":"u","extra":{"a":[1,{"b":null}]},"slug":"fx","role":"wizard","memberCount":-1,)"
         R"("isPrivate":false,"description":"d","createdAt":"c","name":"FX","id":"t1","sampleMembers":[]})",
         R"({"id":"t1","name":"FX","slug":"fx","description":"d","isPrivate":false,"memberCount":-1,)"
         R"("role":"wizard","sampleMembers":[],"createdAt":"c","updatedAt":"u"})"},
        // A null sample list stays null; members keep their order and their nulls.
        {R"({"id":"t","name":"n","slug":"s","sampleMembers":null})",
         R"({"id":"t","name":"n","slug":"s","description":null,"isPrivate":null,"memberCount":null,)"
         R"("role":null,"sampleMembers":null,"createdAt":null,"updatedAt":null})"},
        {R"({"id":"t","name":"n","slug":"s","sampleMembers":[{"userId":"b","name":"B"},{"userId":"a","avatarUrl":"x"}]})",
         R"({"id":"t","name":"n","slug":"s","description":null,"isPrivate":null,"memberCount":null,"role":null,)"
         R"("sampleMembers":[{"userId":"b","name":"B","avatarUrl":null},{"userId":"a","name":null,"avatarUrl":"x"}],)"
         R"("createdAt":null,"updatedAt":null})"},
        // Strictness.
        {R"({"id":"t","name":"n"})", "error: missing field `slug`"},
        {R"({"id":"t","name":"n","slug":"s","name":"m"})", "error: duplicate field `name`"},
        {R"({"id":"t","name":null,"slug":"s"})", "error: invalid type: null, expected a string"},
        {R"({"id":"t","name":"n","slug":"s","memberCount":2.5})",
         "error: invalid type: floating point `2.5`, expected i64"},
        {R"({"id":"t","name":"n","slug":"s","sampleMembers":[{"name":"x"}]})", "error: missing field `userId`"},
        {R"("team")", R"(error: invalid type: string "team", expected struct Team)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(ui_form<Team>(c.input), c.want);
    }
}

// The good case comes first, so that the failures below can be put down to their faulty input and
// not to a reader that refuses everything.
TEST(TeamRecords, ListingFailsAsAWholeOnOneBadTeam) {
    auto ok = foundation::json::read_text<TeamsResponse>(R"({"teams":[{"id":"a","name":"A","slug":"a"}]})");
    ASSERT_TRUE(ok);
    // What is printed is the list inside the reply, so the expected text starts with a bracket and
    // the "teams" wrapper is gone.
    EXPECT_EQ(to_json(ok->teams).dump(),
              R"([{"id":"a","name":"A","slug":"a","description":null,"isPrivate":null,"memberCount":null,)"
              R"("role":null,"sampleMembers":null,"createdAt":null,"updatedAt":null}])");

    // The expected messages carry no "error: " prefix here, because they are compared with the
    // error itself and not with a rendered string. In the first row team a is complete and team b
    // lacks its slug; the whole read fails with b's message.
    const GoldenCase failures[] = {
        {R"({"teams":[{"id":"a","name":"A","slug":"a"},{"id":"b","name":"B"}]})", "missing field `slug`"},
        {R"({})", "missing field `teams`"},
        {R"({"teams":null})", "invalid type: null, expected a sequence"},
        {R"(null)", "invalid type: null, expected struct TeamsResponse"},
    };
    for (const auto& c : failures) {
        SCOPED_TRACE(c.input);
        auto r = foundation::json::read_text<TeamsResponse>(c.input);
        // The error may be looked at only if the read failed. An unexpected success ends the test
        // at this row, so later rows do not run.
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.want);
    }
}

// In the reply a member's identity sits in a nested user object beside the role; flattening lifts
// it to one level and turns the user's id into userId. Members and available people stay in
// separate lists, each in reply order.
TEST(TeamRecords, MemberListingFlattensBothListsInOrder) {
    // A missing email becomes an empty string while a missing name or avatar becomes null: u2
    // sends a null email, u3 sends none, and both print "email":"". People in the available list
    // carry organizationRole in place of role. Both lists are required, so a reply with members
    // alone is an error even when that list is empty.
    const GoldenCase cases[] = {
        {R"({"members":[
              {"role":"admin","joinedAt":"j1","user":{"id":"u1","email":"a@x","name":"A","avatarUrl":"p","extra":1}},
              {"user":{"id":"u2","email":null},"role":"guest"},
              {"role":"member","user":{"id":"u3"}}],
            "available":[{"organizationRole":"owner","user":{"id":"u4","name":"D"},"joinedAt":"j4"}]})",
         R"({"members":[)"
         R"({"userId":"u1","email":"a@x","name":"A","avatarUrl":"p","role":"admin","joinedAt":"j1"},)"
         R"({"userId":"u2","email":"","name":null,"avatarUrl":null,"role":"guest","joinedAt":null},)"
         R"({"userId":"u3","email":"","name":null,"avatarUrl":null,"role":"member","joinedAt":null}],)"
         R"("available":[{"userId":"u4","email":"","name":"D","avatarUrl":null,"organizationRole":"owner","joinedAt":"j4"}]})"},
        {R"({"members":[],"available":[]})", R"({"members":[],"available":[]})"},
        // One faulty member fails the whole listing.
        {R"({"members":[{"role":"a","user":{"id":"u1"}},{"user":{"id":"u2"}}],"available":[]})",
         "error: missing field `role`"},
        {R"({"members":[{"role":"a","user":{"email":"e"}}],"available":[]})", "error: missing field `id`"},
        {R"({"members":[]})", "error: missing field `available`"},
        {R"({"members":[{"role":"a","user":"u1"}],"available":[]})",
         R"(error: invalid type: string "u1", expected struct ApiMemberUser)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto r = foundation::json::read_text<TeamMembersWithAvailableResponse>(c.input);
        // Flattening happens only after the entire reply has been read, so a faulty member stops
        // the listing before any row is produced.
        EXPECT_EQ(r ? to_json(flatten(*r)).dump() : "error: " + r.error().message, c.want);
    }
}

// Absent and null optional keys both vanish from the body, while false and "" are kept, so
// switching isPrivate off or emptying a description still reaches the body.
TEST(TeamRecords, RequestBodiesLeaveOutAbsentKeys) {
    struct BodyCase {
        // Holding the renderer in the row lets four request types share one loop; rows of
        // different types differ only in the template argument.
        std::string (*render)(std::string_view);
        std::string_view input;
        std::string_view want;
    };
    // Required keys depend on the request: creating needs a name, adding a member needs userId and
    // role, changing a member needs the role, and updating a team needs nothing. Roles are not
    // checked against a list, so "wizard" passes. A userId given to the member update is an
    // unknown key there and is dropped from the body.
    const BodyCase cases[] = {
        {body_form<CreateTeamRequest>, R"({"name":"FX"})", R"({"name":"FX"})"},
        {body_form<CreateTeamRequest>, R"({"isPrivate":false,"name":"FX","description":null,"x":1})",
         R"({"name":"FX","isPrivate":false})"},
        {body_form<CreateTeamRequest>, R"({"name":"FX","isPrivate":null,"description":""})",
         R"({"name":"FX","description":""})"},
        {body_form<CreateTeamRequest>, R"({"description":"d"})", "error: missing field `name`"},
        {body_form<CreateTeamRequest>, R"({"name":null})", "error: invalid type: null, expected a string"},
        {body_form<CreateTeamRequest>, R"("FX")",
         R"(error: invalid type: string "FX", expected struct CreateTeamRequest)"},
        {body_form<UpdateTeamRequest>, R"({})", R"({})"},
        {body_form<UpdateTeamRequest>, R"({"name":null,"description":null,"isPrivate":null})", R"({})"},
        {body_form<UpdateTeamRequest>, R"({"isPrivate":false})", R"({"isPrivate":false})"},
        {body_form<UpdateTeamRequest>, R"({"isPrivate":true,"description":"d","name":"n"})",
         R"({"name":"n","description":"d","isPrivate":true})"},
        {body_form<UpdateTeamRequest>, R"({"isPrivate":"yes"})",
         R"(error: invalid type: string "yes", expected a boolean)"},
        {body_form<UpdateTeamRequest>, R"(5)", "error: invalid type: integer `5`, expected struct UpdateTeamRequest"},
        {body_form<AddTeamMemberRequest>, R"({"role":"wizard","userId":"u1"})", R"({"userId":"u1","role":"wizard"})"},
        {body_form<AddTeamMemberRequest>, R"({"role":"member"})", "error: missing field `userId`"},
        {body_form<AddTeamMemberRequest>, R"({"userId":"u1"})", "error: missing field `role`"},
        {body_form<UpdateTeamMemberRequest>, R"({"role":"admin","userId":"ignored"})", R"({"role":"admin"})"},
        {body_form<UpdateTeamMemberRequest>, R"({})", "error: missing field `role`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        // Key order is checked as well: isPrivate, description, name as input must come out as
        // name, description, isPrivate.
        EXPECT_EQ(c.render(c.input), c.want);
    }
}

}  // namespace
}  // namespace vo::api
