/*
 * Checks the organization and storage records from reply text to the JSON handed to the UI. Most
 * tests are tables that read a reply, convert it and compare the dumped text, so key order and
 * explicit nulls count too. A failed read is rendered as text with an "error: " prefix, which lets
 * good and bad inputs share a table. Listings of organizations also pass through the split that
 * takes out the personal one.
 */
#include "api/records/organizations.hpp"

#include "golden.hpp"

#include <gtest/gtest.h>

namespace vo::api {
namespace {

using test::records::GoldenCase;
using test::records::ui_form;

// The tail of a rendered organization with only its required fields set. It includes the closing
// brace, so a case has to supply the opening brace, name, slug and a comma before it.
constexpr std::string_view kOrgNulls =
    R"("description":null,"avatarUrl":null,"memberCount":null,"isPersonal":false,"role":null,"createdAt":null,"updatedAt":null})";

// Follows the path read, split, render, with the same error prefix that ui_form uses, since the
// split result is not the type that was read.
std::string org_list(std::string_view reply) {
    auto r = foundation::json::read_text<OrganizationsResponse>(reply);
    if (!r) return "error: " + r.error().message;
    return to_json(split_organizations(*r)).dump();
}

// Output keys have a fixed order whatever the reply's order, absent and null optionals both become
// null, and unknown keys vanish. An unfamiliar role passes through as text.
TEST(OrganizationRecords, ReplyToUiForm) {
    struct OrgCase {
        std::string_view input;
        // Owns its text because some cases build it by joining strings; a view would point at a
        // destroyed temporary.
        std::string want;
    };
    // 9007199254740993 is 2^53 + 1, which a double can't hold, so it shows that the count stays an
    // integer throughout. 9223372036854775808 is 2^63, one more than the largest i64, and must
    // fail rather than wrap.
    const OrgCase cases[] = {
        {R"({"slug":"acme","isPersonal":false,"name":"Acme","extra":[1]})",
         std::string(R"({"name":"Acme","slug":"acme",)") + std::string(kOrgNulls)},
        {R"({"name":"A","slug":"a","description":"d","avatarUrl":"p","memberCount":9007199254740993,)"
         R"("isPersonal":true,"role":"mystery","createdAt":"c","updatedAt":"u"})",
         R"({"name":"A","slug":"a","description":"d","avatarUrl":"p","memberCount":9007199254740993,)"
         R"("isPersonal":true,"role":"mystery","createdAt":"c","updatedAt":"u"})"},
        {R"({"name":"A","slug":"a","memberCount":null,"isPersonal":false})",
         std::string(R"({"name":"A","slug":"a",)") + std::string(kOrgNulls)},
        {R"({"name":"A","slug":"a"})", "error: missing field `isPersonal`"},
        {R"({"name":"A","slug":"a","isPersonal":false,"memberCount":1.5})",
         "error: invalid type: floating point `1.5`, expected i64"},
        {R"({"name":"A","slug":"a","isPersonal":false,"memberCount":9223372036854775808})",
         "error: invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"name":"A","slug":"a","isPersonal":false,"slug":"b"})", "error: duplicate field `slug`"},
        {R"({"name":5,"slug":"a","isPersonal":false})", "error: invalid type: integer `5`, expected a string"},
        {R"([])", "error: invalid length 0, expected struct Organization with 9 elements"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(ui_form<Organization>(c.input), c.want);
    }
}

TEST(OrganizationRecords, ListingSplitsOutTheFirstPersonalOrganization) {
    // Builds one organization as the service sends it, with just the three required fields.
    const auto org = [](std::string_view slug, bool personal) {
        return std::string(R"({"name":"N","slug":")") + std::string(slug) + R"(","isPersonal":)" +
               (personal ? "true" : "false") + "}";
    };
    // Builds the UI text expected for the same organization.
    const auto ui = [](std::string_view slug, bool personal) {
        std::string out = std::string(R"({"name":"N","slug":")") + std::string(slug) + R"(",)" + std::string(kOrgNulls);
        // Replaces the first "false", which is the isPersonal value as long as no slug in the
        // table contains that word.
        if (personal) out.replace(out.find("false"), 5, "true");
        return out;
    };
    // Both texts are joined at run time, so the case has to own them.
    struct ListCase {
        std::string input;
        std::string want;
    };
    // The other organizations keep the reply's order: "b" stays ahead of "a". One entry without
    // isPersonal fails the whole listing.
    const ListCase cases[] = {
        {R"({"organizations":[]})", R"({"organizations":[],"personalOrg":null})"},
        {"{\"organizations\":[" + org("b", false) + "," + org("a", false) + "]}",
         "{\"organizations\":[" + ui("b", false) + "," + ui("a", false) + "],\"personalOrg\":null}"},
        // The first personal one is picked; a second one is in neither key.
        {"{\"organizations\":[" + org("me", true) + "," + org("x", false) + "," + org("me2", true) + "," +
             org("y", false) + "]}",
         "{\"organizations\":[" + ui("x", false) + "," + ui("y", false) + "],\"personalOrg\":" + ui("me", true) + "}"},
        {"{\"organizations\":[" + org("x", false) + R"(,{"name":"N","slug":"y"}]})",
         "error: missing field `isPersonal`"},
        {R"({"organizations":null})", "error: invalid type: null, expected a sequence"},
        {R"({})", "error: missing field `organizations`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(org_list(c.input), c.want);
    }
}

// Sorting has to reach nested objects: the keys inside personalOrg come out alphabetically, from
// avatarUrl to updatedAt, instead of starting with name and slug.
TEST(OrganizationRecords, RemoteApiFormSortsEveryObject) {
    auto r = foundation::json::read_text<OrganizationsResponse>(
        R"({"organizations":[{"name":"Me","slug":"me","isPersonal":true,"memberCount":1}]})");
    ASSERT_TRUE(r);
    EXPECT_EQ(to_sorted_json(to_json(split_organizations(*r))).dump(),
              R"({"organizations":[],"personalOrg":{"avatarUrl":null,"createdAt":null,"description":null,)"
              R"("isPersonal":true,"memberCount":1,"name":"Me","role":null,"slug":"me","updatedAt":null}})");
}

// The UI gets a bare array, without the "storage" wrapper of the reply. The type is kept as sent,
// even an unfamiliar one, but it must be present. Absent optionals become null and an extra key
// such as "secret" is not passed on.
TEST(StorageRecords, ReplyToUiForm) {
    const GoldenCase cases[] = {
        {R"({"storage":[{"id":"s1","type":"SIDEFX","name":"SideFX"},)"
         R"({"id":"s2","type":"whatever","name":"B","endpointUrl":"e","bucket":"b","region":"r","pathPrefix":"p",)"
         R"("publicUrlBase":"u","providerUsername":"n","createdAt":"c","updatedAt":"d","secret":"skipped"}]})",
         R"([{"id":"s1","type":"SIDEFX","name":"SideFX","endpointUrl":null,"bucket":null,"region":null,)"
         R"("pathPrefix":null,"publicUrlBase":null,"providerUsername":null,"createdAt":null,"updatedAt":null},)"
         R"({"id":"s2","type":"whatever","name":"B","endpointUrl":"e","bucket":"b","region":"r","pathPrefix":"p",)"
         R"("publicUrlBase":"u","providerUsername":"n","createdAt":"c","updatedAt":"d"}])"},
        {R"({"storage":[]})", "[]"},
        {R"({"storage":[{"id":"s1","name":"x"}]})", "error: missing field `type`"},
        {R"({})", "error: missing field `storage`"},
        {R"({"storage":[7]})", "error: invalid type: integer `7`, expected struct Storage"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto r = foundation::json::read_text<StorageResponse>(c.input);
        EXPECT_EQ(r ? to_json(r->storage).dump() : "error: " + r.error().message, c.want);
    }
}

TEST(StorageRecords, PresignReplyReadsRequiredHeadersStrictly) {
    // Left without its closing brace on purpose: each case appends its own remaining fields and
    // the brace.
    const std::string base =
        R"({"uploadUrl":"https://s3/put","publicUrl":"https://cdn/k","bucket":"b","key":"k","contentType":"application/gzip")";
    auto ok = foundation::json::read_text<StoragePresignResponse>(base + R"(,"expiresInSeconds":900})");
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_TRUE(ok->required_headers.empty());
    EXPECT_EQ(ok->expires_in_seconds, 900u);

    auto headers = foundation::json::read_text<StoragePresignResponse>(
        base +
        R"(,"requiredHeaders":{"x-amz-acl":"public-read","Content-Type":"application/gzip"},"expiresInSeconds":1})");
    ASSERT_TRUE(headers);
    // std::map compares in key order, so Content-Type comes first here although the reply names it
    // second.
    EXPECT_EQ(headers->required_headers,
              (std::map<std::string, std::string>{{"Content-Type", "application/gzip"}, {"x-amz-acl", "public-read"}}));

    // A missing requiredHeaders is fine, but an explicit null is not. Negative numbers fail on
    // their value and fractions on their type, hence the two wordings for expiresInSeconds.
    const GoldenCase failures[] = {
        {R"(,"requiredHeaders":null,"expiresInSeconds":1})", "invalid type: null, expected a map"},
        {R"(,"requiredHeaders":{"a":1},"expiresInSeconds":1})", "invalid type: integer `1`, expected a string"},
        {R"(})", "missing field `expiresInSeconds`"},
        {R"(,"expiresInSeconds":-5})", "invalid value: integer `-5`, expected u64"},
        {R"(,"expiresInSeconds":1.5})", "invalid type: floating point `1.5`, expected u64"},
    };
    for (const auto& c : failures) {
        SCOPED_TRACE(c.input);
        auto r = foundation::json::read_text<StoragePresignResponse>(base + std::string(c.input));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.want);
    }
}

// Unlike the records above, this one omits absent optionals instead of writing null. Each key
// stands on its own: a checksum can appear without a signature or key id.
TEST(StorageRecords, UploadResultLeavesOutAbsentChecksumKeys) {
    EXPECT_EQ(to_json(UploadResult{"https://cdn/k", "b", "k", {}, {}, {}}).dump(),
              R"({"url":"https://cdn/k","bucket":"b","key":"k"})");
    EXPECT_EQ(to_json(UploadResult{"u", "b", "k", "ab12", "sig", "0011223344556677"}).dump(),
              R"({"url":"u","bucket":"b","key":"k","sha256":"ab12","signature":"sig","keyId":"0011223344556677"})");
    EXPECT_EQ(to_json(UploadResult{"u", "b", "k", "ab12", {}, {}}).dump(),
              R"({"url":"u","bucket":"b","key":"k","sha256":"ab12"})");
}

}  // namespace
}  // namespace vo::api
