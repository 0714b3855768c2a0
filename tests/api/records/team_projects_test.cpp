/*
 * Checks how team project records are read from API replies and written out again, by comparing
 * whole strings. Reply text is parsed into a record and printed in the form the UI gets, or as
 * "error: " plus a message when parsing fails, so one table can hold good and bad input side by
 * side. Listings, request bodies and the filling in of team fields have tests of their own.
 * Because text is compared, key order and the choice between a null and a missing key are part of
 * what is pinned down.
 */
#include "api/records/team_projects.hpp"

#include "golden.hpp"

#include <gtest/gtest.h>

namespace vo::api {
namespace {

using test::records::body_form;
using test::records::GoldenCase;
using test::records::ui_form;

// The UI form of a team project holding only "id", "name" and "version".
constexpr std::string_view kBare =
    R"({"id":"p1","name":"Shot","description":null,"teamName":null,"teamSlug":null,"organizationSlug":null,)"
    R"("organizationName":null,"houdiniVersion":null,"platform":null,"houdiniPath":null,"scenePath":null,)"
    R"("hipPath":null,"envVars":null,"envVarMethods":null,"packageIds":null,"disabledPackageIds":[],)"
    R"("disabledEnvVars":[],"bannerUrl":null,"splashUrl":null,"includeDefaultPackage":null,"version":0,)"
    R"("sortOrder":null,"createdAt":null,"updatedAt":null})";

// An optional key that is absent and one sent as null print the same way, which is why three rows
// with different input share kBare. The two disabled lists differ: absent gives an empty list,
// null is an error.
TEST(TeamProjectRecords, ReplyToUiForm) {
    // The second row changes on its way through: platform "WINDOWS" comes out as "windows", and
    // envVars sent as B, A come out as A, B, while packageIds keep the order sent. Method names do
    // not get the platform's leniency about case, so "Prepend" is refused. The two out-of-range
    // versions lie one step past the 32-bit limits, 2147483647 and -2147483648.
    const GoldenCase cases[] = {
        {R"({"name":"Shot","id":"p1","version":0,"unlisted":{"deep":[null]}})", kBare},
        {R"({"id":"p1","name":"Shot","description":"d","teamName":"FX","teamSlug":"fx","organizationSlug":"acme",)"
         R"("organizationName":"Acme","houdiniVersion":"20.5.410","platform":"WINDOWS","houdiniPath":"/h",)"
         R"("scenePath":"/s","hipPath":"/s/a.hip","envVars":{"B":"2","A":"1"},"envVarMethods":{"A":"prepend"},)"
         R"("packageIds":["a/b@1.0.0","c/d"],"disabledPackageIds":["c/d"],"disabledEnvVars":["B"],"bannerUrl":"b",)"
         R"("splashUrl":"s","includeDefaultPackage":false,"version":7,"sortOrder":0,"createdAt":"c","updatedAt":"u"})",
         R"({"id":"p1","name":"Shot","description":"d","teamName":"FX","teamSlug":"fx","organizationSlug":"acme",)"
         R"("organizationName":"Acme","houdiniVersion":"20.5.410","platform":"windows","houdiniPath":"/h",)"
         R"("scenePath":"/s","hipPath":"/s/a.hip","envVars":{"A":"1","B":"2"},"envVarMethods":{"A":"prepend"},)"
         R"("packageIds":["a/b@1.0.0","c/d"],"disabledPackageIds":["c/d"],"disabledEnvVars":["B"],"bannerUrl":"b",)"
         R"("splashUrl":"s","includeDefaultPackage":false,"version":7,"sortOrder":0,"createdAt":"c","updatedAt":"u"})"},
        {R"({"id":"p1","name":"Shot","sortOrder":null,"packageIds":null,"version":0})", kBare},
        // A reply without a version reads as version 0.
        {R"({"id":"p1","name":"Shot"})", kBare},
        // Defaulted lists and the version refuse null; the version stays a 32-bit number.
        {R"({"id":"p1","name":"Shot","disabledPackageIds":null})", "error: invalid type: null, expected a sequence"},
        {R"({"id":"p1","name":"Shot","disabledEnvVars":null})", "error: invalid type: null, expected a sequence"},
        {R"({"id":"p1","name":"Shot","version":null})", "error: invalid type: null, expected i32"},
        {R"({"id":"p1","name":"Shot","version":2147483648})",
         "error: invalid value: integer `2147483648`, expected i32"},
        {R"({"id":"p1","name":"Shot","version":-2147483649})",
         "error: invalid value: integer `-2147483649`, expected i32"},
        {R"({"id":"p1","name":"Shot","version":"7"})", R"(error: invalid type: string "7", expected i32)"},
        {R"({"id":"p1","name":"Shot","version":1.5})", "error: invalid type: floating point `1.5`, expected i32"},
        {R"({"id":"p1","name":"Shot","platform":"darwin"})",
         "error: Invalid platform 'darwin' (expected macos | windows | linux)"},
        {R"({"id":"p1","name":"Shot","envVarMethods":{"PATH":"Prepend"}})",
         "error: unknown variant `Prepend`, expected one of `set`, `prepend`, `append`"},
        {R"({"id":"p1"})", "error: missing field `name`"},
        {R"({"id":"p1","name":"Shot","id":"p2"})", "error: duplicate field `id`"},
        {R"(["p1"])", "error: invalid length 1, expected struct TeamProject with 24 elements"},
    };
    for (const auto& c : cases) {
        // The rows share one EXPECT line, so the traced input is what tells a reader of a failure
        // which row it came from.
        SCOPED_TRACE(c.input);
        // The text must match byte for byte: a new field in the record, or a changed key order,
        // has to be carried over into kBare and the full row above.
        EXPECT_EQ(ui_form<TeamProject>(c.input), c.want);
    }
}

// A listing is read in one go, so a single faulty project yields an error and no partial list. The
// fourth row shows it: p1 is valid, p2 has platform "darwin", and the result is just the platform
// message.
TEST(TeamProjectRecords, ListingFailsAsAWhole) {
    // The expected text is an owning string because some rows join it from kBare at run time; a
    // string_view would be left pointing into a destroyed temporary.
    struct ListCase {
        std::string_view input;
        std::string want;
    };
    // The third row sends the id p1 twice, once without a version. Both entries are kept and print
    // as kBare, so the listing neither merges nor rejects repeated ids.
    const ListCase cases[] = {
        {R"({"projects":[]})", "[]"},
        {R"({"projects":[{"id":"p1","name":"Shot","version":0}]})", "[" + std::string(kBare) + "]"},
        {R"({"projects":[{"id":"p1","name":"Shot"},{"id":"p1","name":"Shot","version":0}]})",
         "[" + std::string(kBare) + "," + std::string(kBare) + "]"},
        {R"({"projects":[{"id":"p1","name":"Shot","version":0},{"id":"p2","name":"B","platform":"darwin"}]})",
         "error: Invalid platform 'darwin' (expected macos | windows | linux)"},
        {R"({})", "error: missing field `projects`"},
        {R"({"projects":null})", "error: invalid type: null, expected a sequence"},
        {R"("projects")", R"(error: invalid type: string "projects", expected struct TeamProjectsResponse)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto r = foundation::json::read_text<TeamProjectsResponse>(c.input);
        // The result is dereferenced only when the read succeeded. The "error: " prefix is added
        // here by hand so that both outcomes fit in the one expected string.
        EXPECT_EQ(r ? to_json(r->projects).dump() : "error: " + r.error().message, c.want);
    }
}

// Request bodies follow the opposite rule to the UI form: a key without a value is left out
// instead of being printed as null. Empty strings, empty lists, empty maps and false count as
// values and are sent.
TEST(TeamProjectRecords, RequestBodiesLeaveOutAbsentKeys) {
    struct BodyCase {
        // A plain function pointer lets rows for different request types share one table, since
        // each body_form instantiation has the same signature.
        std::string (*render)(std::string_view);
        std::string_view input;
        std::string_view want;
    };
    // Output keys follow the record's order, not the input's: the second row sends name near the
    // end and gets it back first, loses the unknown key "other", and has "Linux" lowered to
    // "linux". A null disabledPackageIds is accepted here and dropped, though a reply refuses it.
    // A null name is an error when creating but means "not given" when updating, so an update made
    // up of nulls shrinks to {}.
    const BodyCase cases[] = {
        {body_form<CreateTeamProjectRequest>, R"({"name":"Shot"})", R"({"name":"Shot"})"},
        {body_form<CreateTeamProjectRequest>,
         R"({"includeDefaultPackage":false,"splashUrl":"s","bannerUrl":"b","disabledEnvVars":[],"disabledPackageIds":["x"],)"
         R"("packageIds":["x","y"],"envVarMethods":{"P":"append"},"envVars":{"P":"/x"},"hipPath":"h","scenePath":"s",)"
         R"("houdiniPath":"p","platform":"Linux","houdiniVersion":"20.5","description":"","name":"Shot","other":1})",
         R"({"name":"Shot","description":"","houdiniVersion":"20.5","platform":"linux","houdiniPath":"p","scenePath":"s",)"
         R"("hipPath":"h","envVars":{"P":"/x"},"envVarMethods":{"P":"append"},"packageIds":["x","y"],)"
         R"("disabledPackageIds":["x"],"disabledEnvVars":[],"bannerUrl":"b","splashUrl":"s","includeDefaultPackage":false})"},
        {body_form<CreateTeamProjectRequest>, R"({"name":"Shot","disabledPackageIds":null,"platform":null})",
         R"({"name":"Shot"})"},
        {body_form<CreateTeamProjectRequest>, R"({"description":"d"})", "error: missing field `name`"},
        {body_form<CreateTeamProjectRequest>, R"({"name":null})", "error: invalid type: null, expected a string"},
        {body_form<CreateTeamProjectRequest>, R"({"name":"S","platform":"darwin"})",
         "error: Invalid platform 'darwin' (expected macos | windows | linux)"},
        {body_form<CreateTeamProjectRequest>, R"(["Shot"])",
         "error: invalid length 1, expected struct CreateTeamProjectRequest with 15 elements"},
        {body_form<UpdateTeamProjectRequest>, R"({})", R"({})"},
        {body_form<UpdateTeamProjectRequest>,
         R"({"name":null,"description":null,"houdiniVersion":null,"platform":null,"houdiniPath":null,"scenePath":null,)"
         R"("hipPath":null,"envVars":null,"envVarMethods":null,"packageIds":null,"disabledPackageIds":null,)"
         R"("disabledEnvVars":null,"bannerUrl":null,"splashUrl":null,"includeDefaultPackage":null})",
         R"({})"},
        {body_form<UpdateTeamProjectRequest>, R"({"packageIds":[],"envVars":{},"description":""})",
         R"({"description":"","envVars":{},"packageIds":[]})"},
        {body_form<UpdateTeamProjectRequest>, R"({"envVarMethods":{"A":"set","B":"Set"}})",
         "error: unknown variant `Set`, expected one of `set`, `prepend`, `append`"},
        {body_form<UpdateTeamProjectRequest>, R"({"packageIds":"a/b"})",
         R"(error: invalid type: string "a/b", expected a sequence)"},
        {body_form<UpdateTeamProjectRequest>, R"(null)",
         "error: invalid type: null, expected struct UpdateTeamProjectRequest"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        // Each row brings its own renderer, so the request type under test is the one named in
        // that row.
        EXPECT_EQ(c.render(c.input), c.want);
    }
    // The reorder request is built directly instead of being parsed. The outer braces are the
    // struct and the inner ones its list of ids; p2 before p1 shows that the body keeps the given
    // order, which is the whole content of this request.
    EXPECT_EQ(to_body(ReorderTeamProjectsRequest{{"p2", "p1"}}).dump(), R"({"projectIds":["p2","p1"]})");
}

// Backfilling writes a team field only when the reply left it out. The slug comes before the name
// in the call, and both are text, so the distinct values "fx" and "FX Team" are what would reveal
// a swap.
TEST(TeamProjectRecords, BackfillKeepsWhatTheReplySent) {
    auto bare = foundation::json::read_text<TeamProject>(R"({"id":"p1","name":"Shot","version":1})");
    // A failed read holds no record, so the test has to stop here before the dereference below.
    ASSERT_TRUE(bare);
    backfill_team_fields(*bare, "fx", "FX Team");
    EXPECT_EQ(bare->team_slug, "fx");
    EXPECT_EQ(bare->team_name, "FX Team");

    // The teamName is sent as an empty string on purpose: it counts as present, so the backfill
    // must leave it empty and not put "FX Team" in its place.
    auto full = foundation::json::read_text<TeamProject>(
        R"({"id":"p1","name":"Shot","teamSlug":"lighting","teamName":"","version":1})");
    ASSERT_TRUE(full);
    backfill_team_fields(*full, "fx", "FX Team");
    EXPECT_EQ(full->team_slug, "lighting");
    EXPECT_EQ(full->team_name, "");
    // The reply sent no organization slug and the call supplies none, so the field has to stay
    // unset.
    EXPECT_EQ(full->organization_slug, std::nullopt);
}

}  // namespace
}  // namespace vo::api
