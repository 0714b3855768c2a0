// The creator catalogue against the loopback service: how the paged listing
// walks its pages, what reaches the wire, and what the UI gets back.

#include "commands/authoring/catalogue.hpp"
#include "foundation/json/json_reader.hpp"
#include "publish_fixture.hpp"

namespace vo::commands::authoring::test {
namespace {

using nlohmann::json;
using vo::test::Reply;

// Collects path and query together, in the order the requests arrived. The filter passed to
// requests is the path alone, so every page matches whatever its query.
std::vector<std::string> targets(const vo::test::FakeWebService& fake) {
    std::vector<std::string> out;
    for (const auto& r : fake.requests("GET", "/v1/creator/packages")) out.push_back(r.target);
    return out;
}

// The fake service, creator, client, store and log capture used by the tests below come from
// PublishFixture.
class Catalogue : public PublishFixture {};

TEST_F(Catalogue, PagesUntilTotalPagesOrAShortPage) {
    struct Case {
        bool total_pages;
        int packages;
        std::vector<std::string> pages;
    };
    // The walk has two ways to end. With a total, 250 packages at 100 a page stop after page 3.
    // Without one, 37 packages stop after page 1 because that page is short, while 200 cost a
    // third request that comes back empty.
    const Case cases[] = {
        // Without "totalPages", a full page always asks for the next one: 100, 100, then 0.
        {false, 200, {"page=1", "page=2", "page=3"}},
        {false, 37, {"page=1"}},
        {true, 250, {"page=1", "page=2", "page=3"}},
        {true, 0, {"page=1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.packages << " packages, totalPages " << c.total_pages);
        // Each row gets its own service, so that targets(fake) holds only the requests of that row
        // and no packages are left over from the one before.
        vo::test::FakeWebService fake;
        fake.add_session("a0", "r0");
        vo::test::FakeCreator creator(fake, store_);
        creator.set_total_pages(c.total_pages);
        creator.add_packages("", c.packages);
        auto listed = creator_list_packages(api::ApiClient());
        ASSERT_TRUE(listed) << listed.error().message;
        ASSERT_EQ(listed->size(), static_cast<std::size_t>(c.packages));
        if (c.packages > 0) {
            // The path of the last package shows that pages are joined in order. The guard is
            // needed because back() on an empty vector is undefined.
            EXPECT_EQ(listed->back().path, "ada/pkg-" + std::to_string(c.packages));
        }
        std::vector<std::string> want;
        for (const auto& page : c.pages) want.push_back("/v1/creator/packages?" + page + "&limit=100");
        EXPECT_EQ(targets(fake), want);
    }
}

TEST_F(Catalogue, TotalPagesWinsOverAShortPageAndTheReplysLimit) {
    // This queued reply serves page 1 only. Its single package is far below 100, yet
    // "totalPages":2 makes the listing go on, and the "limit":50 it reports does not change the
    // limit=100 of the next request.
    fake_.enqueue("GET", "/v1/creator/packages",
                  Reply::json(200, R"({"packages":[{"path":"a/1","title":"One","status":"x"}],"limit":50,)"
                                   R"("totalPages":2})"));
    // Page 2 is answered by the creator fake, with no packages and no total, so the empty page
    // ends the walk.
    creator_.set_total_pages(false);
    creator_.add_packages("", 0);
    auto listed = creator_list_packages(client_);
    ASSERT_TRUE(listed) << listed.error().message;
    EXPECT_EQ(listed->size(), 1u);
    EXPECT_EQ(targets(fake_), (std::vector<std::string>{"/v1/creator/packages?page=1&limit=100",
                                                        "/v1/creator/packages?page=2&limit=100"}));
}

TEST_F(Catalogue, OrganizationSlugsArePercentEncodedIntoTheQuery) {
    // Encoding works on UTF-8 bytes, so one accented letter becomes two escapes. Letters, digits
    // and "-", "_", "." and "~" pass unchanged. An empty slug still sends the parameter, with no
    // value.
    const std::pair<std::string, std::string> cases[] = {
        {"Acme Studio", "organization=Acme%20Studio"},
        {"a/b", "organization=a%2Fb"},
        {"\xC3\xA9", "organization=%C3%A9"},
        {"my-org_1.x~", "organization=my-org_1.x~"},
        {"", "organization="},
    };
    for (const auto& [slug, query] : cases) {
        SCOPED_TRACE(slug);
        // The package is stored under the raw slug, so finding exactly one also shows that the
        // service decodes the query back to the same text.
        creator_.add_package(slug, {{"path", "org/p"}, {"title", "P"}, {"status", "draft"}});
        auto listed = creator_list_org_packages(client_, slug);
        ASSERT_TRUE(listed) << listed.error().message;
        EXPECT_EQ(listed->size(), 1u);
        // Requests from earlier rows remain recorded, so only the last one belongs to this slug.
        EXPECT_EQ(targets(fake_).back(), "/v1/creator/packages?" + query + "&page=1&limit=100");
    }
}

TEST_F(Catalogue, AFailureOnAnyPageFailsTheWholeListing) {
    struct Case {
        Reply page2;
        std::string error;
    };
    // Only a failed HTTP status puts a "status" key in the UI error. A reply that arrives with 200
    // but cannot be read has none, even though it shares the code api_error.
    const Case cases[] = {
        {Reply::text(404, "organization gone"), R"({"code":"api_error","message":"organization gone","status":404})"},
        {Reply::json(200, R"({"packages":[{"path":"a/b","title":"T"}]})"),
         R"({"code":"api_error","message":"Failed to parse response: missing field `status` at line 1 column 40"})"},
        {Reply::json(200, R"({"packages":[],"totalPages":1.5})"),
         R"({"code":"api_error","message":"Failed to parse response: invalid type: floating point `1.5`, expected )"
         R"(i64 at line 1 column 32"})"},
    };
    // Exactly 100 entries and no total make page 1 count as full, which forces the request for
    // page 2 where each row fails.
    json full_page = {{"packages", json::array()}};
    for (int n = 0; n < 100; ++n)
        full_page["packages"].push_back({{"path", "acme/p"}, {"title", "P"}, {"status", "x"}});
    for (const auto& c : cases) {
        fake_.enqueue("GET", "/v1/creator/packages", Reply::json(200, full_page.dump()));
        fake_.enqueue("GET", "/v1/creator/packages", c.page2);
        auto listed = creator_list_org_packages(client_, "acme");
        // The 100 packages already read from page 1 are dropped: the caller gets the error and no
        // partial list.
        ASSERT_FALSE(listed);
        EXPECT_EQ(ui_error(listed.error()), c.error);
    }
}

TEST_F(Catalogue, PackagesReachTheUiWithEveryKeyInOrder) {
    fake_.enqueue("GET", "/v1/creator/packages",
                  Reply::json(200, R"({"packages":[{"extra":1,"status":"published","title":"Tools","path":"ada/tools",)"
                                   R"("shortDescription":null,"thumbnailUrl":"https://img/t.png"}],"totalPages":1})"));
    auto listed = creator_list_packages(client_);
    ASSERT_TRUE(listed) << listed.error().message;
    ASSERT_EQ(listed->size(), 1u);
    // The output order is fixed and does not follow the reply. Keys that were absent come out as
    // null just like those sent as null, and the unknown "extra" is dropped.
    EXPECT_EQ(api::to_json(listed->front()).dump(),
              R"({"path":"ada/tools","title":"Tools","status":"published","shortDescription":null,)"
              R"("richDescription":null,"createdAt":null,"updatedAt":null,"thumbnailUrl":"https://img/t.png"})");
}

TEST_F(Catalogue, CreateSendsPresentFieldsInAlphabeticalOrder) {
    // Null and absent fields are both left out of the body, but an empty string is a present value
    // and is sent.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"title":"Wave Tools"})", R"({"title":"Wave Tools"})"},
        {R"({"title":"Wave Tools","shortDescription":null,"organization":null})", R"({"title":"Wave Tools"})"},
        {R"({"title":"Wave Tools","shortDescription":"","richDescription":"<p>x</p>","organization":"acme"})",
         R"({"organization":"acme","richDescription":"<p>x</p>","shortDescription":"","title":"Wave Tools"})"},
    };
    for (const auto& [request, body] : cases) {
        SCOPED_TRACE(request);
        auto read = foundation::json::read_text<api::CreatePackageRequest>(request);
        ASSERT_TRUE(read) << read.error().to_string();
        auto created = creator_create_package(client_, *read);
        ASSERT_TRUE(created) << created.error().message;
        EXPECT_EQ(created->title, "Wave Tools");
        EXPECT_EQ(fake_.requests("POST", "/v1/creator/packages").back().body, body);
    }
    // Filtering by "acme" leaves the lines of the third request. The descriptions are logged by
    // length only: "" gives 0 and "<p>x</p>" gives 3 + 1 + 4 = 8.
    EXPECT_EQ(log_.messages(kPackagesLogTarget, "acme"),
              (std::vector<std::string>{
                  R"(INFO Creating package: title=Wave Tools, organization=Some("acme"), short_len=0, rich_len=8)",
                  "INFO Created package: Wave Tools (acme/wave-tools)"}));
}

TEST_F(Catalogue, ACreateReplyWithoutStatusFailsAndIsLogged) {
    // The 201 status does not make the call a success, because the body must also contain every
    // required field.
    fake_.enqueue("POST", "/v1/creator/packages", Reply::json(201, R"({"path":"ada/x","title":"X"})"));
    auto created = creator_create_package(client_, api::CreatePackageRequest{"X", {}, {}, {}});
    ASSERT_FALSE(created);
    // Column 28 is the closing brace of the reply, the point where the object ends with status
    // still missing.
    EXPECT_EQ(created.error().message, "Failed to parse response: missing field `status` at line 1 column 28");
    const auto lines = log_.messages(kPackagesLogTarget, "Failed to create package 'X'");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("missing field `status`"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace vo::commands::authoring::test
