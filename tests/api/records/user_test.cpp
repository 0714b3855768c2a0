/*
 * Verifies the UI form of a user's profile and of the two license libraries, a user's own and an
 * organization's. The profile goes through the shared ui_form helper, while both libraries go
 * through a local template that reads the reply and prints its list of licenses. Results and
 * failures end up as strings, so each table compares text with text.
 */
#include "api/records/user.hpp"

#include "golden.hpp"

#include <gtest/gtest.h>

namespace vo::api {
namespace {

using test::records::GoldenCase;
using test::records::ui_form;

// Reads a library reply and prints just its licenses, or the error text if the read fails. It
// works for a response type that has a licenses member to_json can print, which lets the user and
// organization tables share it.
template <typename Response>
std::string library(std::string_view reply) {
    auto r = foundation::json::read_text<Response>(reply);
    // Leaving early keeps the line below from touching a result that holds no reply.
    if (!r) return "error: " + r.error().message;
    return to_json(r->licenses).dump();
}

TEST(UserRecords, ProfileReplyToUiForm) {
    // Only id and email are required; the nine other keys print as null when absent. A repeated id
    // is an error even though both values are valid strings, so neither the first nor the last one
    // wins.
    const GoldenCase cases[] = {
        {R"({"email":"a@x","id":"u1","roles":["skipped"]})",
         R"({"id":"u1","email":"a@x","username":null,"name":null,"avatarUrl":null,"bio":null,)"
         R"("portfolioUrl":null,"isCreator":null,"creatorId":null,"createdAt":null,"updatedAt":null})"},
        {R"({"id":"u1","email":"a@x","username":"al","name":"Al","avatarUrl":"p","bio":"b","portfolioUrl":"w",)"
         R"("isCreator":true,"creatorId":"c1","createdAt":"t0","updatedAt":"t1"})",
         R"({"id":"u1","email":"a@x","username":"al","name":"Al","avatarUrl":"p","bio":"b","portfolioUrl":"w",)"
         R"("isCreator":true,"creatorId":"c1","createdAt":"t0","updatedAt":"t1"})"},
        {R"({"id":"u1"})", "error: missing field `email`"},
        {R"({"id":"u1","email":"a","id":"u2"})", "error: duplicate field `id`"},
        {R"({"id":"u1","email":"a","isCreator":"yes"})", R"(error: invalid type: string "yes", expected a boolean)"},
        {R"("u1")", R"(error: invalid type: string "u1", expected struct FullUserProfile)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(ui_form<FullUserProfile>(c.input), c.want);
    }
}

// The two libraries differ in one key: organization items end with assignedFrom, and user items do
// not have it.
TEST(UserRecords, LibrariesToUiForm) {
    // The fifth row holds a complete item followed by one without a path, and the expected result
    // is the error alone, with no trace of the valid item.
    const GoldenCase user_cases[] = {
        {R"({"licenses":[]})", "[]"},
        // An "assignedFrom" on a user item is skipped.
        {R"({"licenses":[{"path":"acme/wave","packageTitle":"Wave","assignedFrom":"default","isCreatorOwned":false}]})",
         R"([{"path":"acme/wave","packageTitle":"Wave","creatorName":null,"licenseType":null,"purchasedAt":null,)"
         R"("isCreatorOwned":false,"thumbnailUrl":null}])"},
        {R"({})", "error: missing field `licenses`"},
        {R"({"licenses":null})", "error: invalid type: null, expected a sequence"},
        {R"({"licenses":[{"path":"a/b","packageTitle":"B"},{"packageTitle":"C"}]})", "error: missing field `path`"},
        {R"({"licenses":["a/b"]})", R"(error: invalid type: string "a/b", expected struct UserLibraryItem)"},
    };
    for (const auto& c : user_cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(library<UserLibraryResponse>(c.input), c.want);
    }

    // The value "from_mars" is carried through unchanged, so assignedFrom is free text and an
    // unfamiliar value does not fail the listing. It still has to be a string, as the row with 3
    // shows. An item that leaves it out prints it as null.
    const GoldenCase org_cases[] = {
        {R"({"licenses":[{"path":"a/b","packageTitle":"B","licenseType":"seat","assignedFrom":"from_mars"},)"
         R"({"path":"c/d","packageTitle":"D","creatorName":"C","purchasedAt":"t","thumbnailUrl":"i"}]})",
         R"([{"path":"a/b","packageTitle":"B","creatorName":null,"licenseType":"seat","purchasedAt":null,)"
         R"("isCreatorOwned":null,"thumbnailUrl":null,"assignedFrom":"from_mars"},)"
         R"({"path":"c/d","packageTitle":"D","creatorName":"C","licenseType":null,"purchasedAt":"t",)"
         R"("isCreatorOwned":null,"thumbnailUrl":"i","assignedFrom":null}])"},
        {R"({"licenses":[{"path":"a/b"}]})", "error: missing field `packageTitle`"},
        {R"({"licenses":[{"path":"a/b","packageTitle":"B","assignedFrom":3}]})",
         "error: invalid type: integer `3`, expected a string"},
        {R"(true)", "error: invalid type: boolean `true`, expected struct OrgLibraryResponse"},
    };
    for (const auto& c : org_cases) {
        SCOPED_TRACE(c.input);
        // The template argument picks the item type; with the user response here, assignedFrom
        // would disappear from the output.
        EXPECT_EQ(library<OrgLibraryResponse>(c.input), c.want);
    }
}

}  // namespace
}  // namespace vo::api
