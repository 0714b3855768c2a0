// The organization library and the storage listing against the loopback
// service: which path each asks for and what the UI gets back.

#include "commands/authoring/library.hpp"
#include "publish_fixture.hpp"

namespace vo::commands::authoring::test {
namespace {

using vo::test::Reply;

// Calls the storage and library listings through a real client against the loopback service. The
// tests seed data through creator_, make a call, then compare the request target that fake_
// recorded and the JSON the result turns into. Where a malformed body is needed, a raw reply is
// queued on fake_ ahead of the call instead.
class Library : public PublishFixture {};

TEST_F(Library, StorageIsScopedByAnEncodedOrganization) {
    // Two storages under different organizations: the single hit further down then shows that the
    // encoded name was decoded back to "studio one/b" and selected one list.
    creator_.add_storage("", {{"id", "s3-main"}, {"type", "S3"}, {"name", "Main"}});
    creator_.add_storage("studio one/b", {{"id", "sfx"}, {"type", "SIDEFX"}, {"name", "Store"}});
    // No organization leaves the query out, while an empty one still sends the parameter without a
    // value. A space becomes %20 and a slash %2F; the characters - . _ ~ pass through as they are.
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {std::nullopt, "/v1/storage"},
        {"", "/v1/storage?organization="},
        {"studio one/b", "/v1/storage?organization=studio%20one%2Fb"},
        {"a-b_c.d~e", "/v1/storage?organization=a-b_c.d~e"},
    };
    for (const auto& [organization, target] : cases) {
        SCOPED_TRACE(target);
        auto listed = list_storage(client_, organization);
        ASSERT_TRUE(listed) << listed.error().message;
        // Requests are looked up by path without the query; the recorded target holds the query
        // too, and back() is the call just made.
        EXPECT_EQ(fake_.requests("GET", "/v1/storage").back().target, target);
    }
    auto org = list_storage(client_, "studio one/b");
    ASSERT_EQ(org->size(), 1u);
    // Compared as text, so key order counts as well, and fields the service left out must appear
    // as null.
    EXPECT_EQ(api::to_json(org->front()).dump(),
              R"({"id":"sfx","type":"SIDEFX","name":"Store","endpointUrl":null,"bucket":null,"region":null,)"
              R"("pathPrefix":null,"publicUrlBase":null,"providerUsername":null,"createdAt":null,"updatedAt":null})");
    EXPECT_TRUE(list_storage(client_, "nobody")->empty());
}

TEST_F(Library, TheLibraryComesBackItemByItemWithEveryKey) {
    // The title is seeded before the path and one key is foreign; the expected text has the path
    // first and drops the foreign key, so the output follows the type and not the reply.
    creator_.add_library_item("acme", {{"packageTitle", "Wave"},
                                       {"path", "acme/wave"},
                                       {"assignedFrom", "org_purchase"},
                                       {"isCreatorOwned", nullptr},
                                       {"unknown", 1}});
    auto items = org_get_library(client_, "acme");
    ASSERT_TRUE(items) << items.error().message;
    EXPECT_EQ(fake_.requests("GET", "/v1/organizations/{}/library").back().target, "/v1/organizations/acme/library");
    ASSERT_EQ(items->size(), 1u);
    EXPECT_EQ(api::to_json(items->front()).dump(),
              R"({"path":"acme/wave","packageTitle":"Wave","creatorName":null,"licenseType":null,"purchasedAt":null,)"
              R"("isCreatorOwned":null,"thumbnailUrl":null,"assignedFrom":"org_purchase"})");
    EXPECT_TRUE(org_get_library(client_, "empty")->empty());

    // The slug is one path segment: a slash or question mark cannot reach another resource.
    ASSERT_TRUE(org_get_library(client_, "a/b?x"));
    // The lookup uses the route pattern with {}, whereas the target shows the slug as sent:
    // "a/b?x" arrives as a%2Fb%3Fx.
    EXPECT_EQ(fake_.requests("GET", "/v1/organizations/{}/library").back().target,
              "/v1/organizations/a%2Fb%3Fx/library");
}

TEST_F(Library, AReplyThatIsNotAValidListingFails) {
    // Each body breaks one thing: the wrong top-level key, an item without its title, an item
    // without its path, and no body at all.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"items":[]})", "missing field `licenses`"},
        {R"({"licenses":[{"path":"a/b"}]})", "missing field `packageTitle`"},
        {R"({"licenses":[{"packageTitle":"T"}]})", "missing field `path`"},
        {"", "EOF while parsing a value"},
    };
    for (const auto& [body, cause] : cases) {
        SCOPED_TRACE(body);
        // The queued reply answers the next matching request, so one is queued per case.
        fake_.enqueue("GET", "/v1/organizations/{}/library", Reply::json(200, body));
        auto items = org_get_library(client_, "acme");
        ASSERT_FALSE(items);
        EXPECT_EQ(items.error().code, model::ErrorCode::ApiError);
        // Just the start is compared, which leaves out whatever position follows the cause.
        EXPECT_TRUE(items.error().message.starts_with("Failed to parse response: " + cause)) << items.error().message;
        // The service answered 200, so the error carries no HTTP status that could suggest a
        // refusal.
        EXPECT_FALSE(items.error().status.has_value());
    }
}

}  // namespace
}  // namespace vo::commands::authoring::test
