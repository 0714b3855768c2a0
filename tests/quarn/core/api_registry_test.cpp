/*
 * Runs the API registry client against a fake web service and checks what it sends and how it
 * reads the answers. FakeRegistry serves published packages, while replies queued with web.enqueue
 * stand in for a registry that fails, sends the wrong record, or stops midway. The results fall
 * into a few groups: a missing package or version, no build for the host, a network error, or a
 * parse error. Later tests pin where the lines between these run.
 */
#include "quarn/core/registry/api_registry.hpp"
#include "quarn/core/registry/http_client.hpp"

#include "support/fake_registry.hpp"

#include <gtest/gtest.h>

using namespace quarn::core;
using vo::test::FakeBuild;
using vo::test::FakeRegistry;
using vo::test::FakeWebService;
using vo::test::Reply;

namespace {

// Uses the ordinary registry time limit; the test of stalled answers builds its own client with a
// much shorter one.
std::shared_ptr<const http::Client> registry_client() {
    auto client = http::client_builder(http::kRegistryTimeLimit).build();
    EXPECT_TRUE(client);
    return *client;
}

// Folds a result into one string, so that a single comparison covers the kind of error and its
// fields, and a failed assertion shows what came back.
template <typename T>
std::string api_outcome(const RegistryResult<T>& r) {
    return r ? "ok" : r.error().debug();
}

}  // namespace

// urlencoded escapes a whole value as form data: a space becomes + and a slash %2F.
// encode_package_path differs in leaving the first slash as a separator, so a/b/c becomes a/b%2Fc.
TEST(ApiRegistryEncoding, FormEncodesPathsVersionsAndQueries) {
    struct Case {
        std::string_view input, urlencoded, package_path;
    };
    // A literal + must become %2B, or it would read back as a space. Of the punctuation, * - . and
    // _ stay as they are while ~ and ! are escaped, and é is escaped as its two UTF-8 bytes.
    const Case cases[] = {
        {"acme/wave tools", "acme%2Fwave+tools", "acme/wave+tools"},
        {"solo", "solo", "solo"},
        {"a/b/c", "a%2Fb%2Fc", "a/b%2Fc"},
        {"1.0.0+build.5", "1.0.0%2Bbuild.5", "1.0.0%2Bbuild.5"},
        {"*-._~!", "*-._%7E%21", "*-._%7E%21"},
        {"é?&=#", "%C3%A9%3F%26%3D%23", "%C3%A9%3F%26%3D%23"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(urlencoded(c.input), c.urlencoded);
        EXPECT_EQ(encode_package_path(c.input), c.package_path);
    }
}

TEST(ApiRegistry, SendsEncodedRequestsWithTheUserAgent) {
    FakeWebService web;
    FakeRegistry fake(web);
    // The name holds a space and the version a plus, the two characters whose encodings are easily
    // confused. The registry below is given no platform, so the build is a universal one.
    fake.publish({.name = "acme/wave tools", .vers = "1.0.0+b1", .platform = "universal"});
    ApiRegistry registry("prod", fake.url(), registry_client());

    auto versions = registry.get_versions("acme/wave tools");
    ASSERT_TRUE(versions) << api_outcome(versions);
    EXPECT_EQ(versions->size(), 1u);
    auto build = registry.get_version("acme/wave tools", "1.0.0+b1");
    ASSERT_TRUE(build) << api_outcome(build);
    EXPECT_EQ(build->vers, "1.0.0+b1");
    auto found = registry.search("wave tools");
    ASSERT_TRUE(found) << api_outcome(found);
    EXPECT_EQ(found->total, 1u);
    ASSERT_TRUE(registry.refresh());

    const auto requests = web.requests();
    // Asserted rather than expected, because the lines below index the list.
    ASSERT_EQ(requests.size(), 3u);  // refresh sends nothing
    EXPECT_EQ(requests[0].target, "/v1/registry/packages/acme/wave+tools");
    EXPECT_EQ(requests[1].target, "/v1/registry/packages/acme/wave+tools/1.0.0%2Bb1");
    EXPECT_EQ(requests[2].target, "/v1/registry/packages?q=wave+tools");
    // The headers must be the same on each request: the client names itself and sends no
    // credentials.
    for (const auto& r : requests) {
        EXPECT_EQ(r.header("User-Agent"), "quarn/0.31.1");
        EXPECT_FALSE(r.header("Authorization"));
    }
}

TEST(ApiRegistry, MapsStatusesAndBodies) {
    FakeWebService web;
    FakeRegistry fake(web);
    // The host is fixed here, so the check for an incompatible build gives the same answer on
    // whatever machine runs the tests.
    ApiRegistry registry("prod", fake.url(), registry_client(), quarn::package::Platform::MacosX86_64);
    // Each {} stands for one segment of the path: owner and name for the list of versions, and the
    // version as a third for its builds.
    const std::string versions = "/v1/registry/packages/{}/{}";
    const std::string builds = "/v1/registry/packages/{}/{}/{}";

    // 404 means "not here" for lookups and "nothing found" for a search.
    EXPECT_EQ(api_outcome(registry.get_versions("acme/none")), R"(PackageNotFound { name: "acme/none" })");
    EXPECT_EQ(api_outcome(registry.get_version("acme/none", "1")),
              R"(VersionNotFound { name: "acme/none", version: "1" })");
    // The body is not JSON on purpose: the status alone decides, and reading the body would turn
    // this into a parse error.
    web.enqueue("GET", "/v1/registry/packages", Reply::json(404, "not json at all"));
    auto none = registry.search("x");
    ASSERT_TRUE(none) << api_outcome(none);
    EXPECT_EQ(*none, SearchResults{});

    // Any other error status is a network error, whatever the body says.
    web.enqueue("GET", versions, Reply::json(500, R"({"versions":[]})"));
    auto failed = registry.get_versions("acme/tools");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(),
              "Failed to connect to registry: HTTP status 500 Internal Server Error for url (" + fake.url() +
                  "/packages/acme/tools)");
    web.enqueue("GET", builds, Reply::json(401, "{}"));
    EXPECT_TRUE(registry.get_version("acme/tools", "1").error().is<RegistryError::NetworkError>());

    // A 2xx body that is not the record is a parse error naming the URL.
    web.enqueue("GET", builds, Reply::json(200, R"({"versions":[]})"));
    auto missing = registry.get_version("acme/tools", "1");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is<RegistryError::ParseError>());
    EXPECT_NE(missing.error().message().find("missing field `builds`"), std::string::npos);
    EXPECT_NE(missing.error().message().find(fake.url() + "/packages/acme/tools/1"), std::string::npos);
    // This reply arrives in full but its JSON is unfinished. The next one is the reverse: valid
    // JSON of which only the first five bytes arrive. Both count as parse errors.
    web.enqueue("GET", versions, Reply::json(200, R"({"versions":[)").with_header("X", "1"));
    EXPECT_TRUE(registry.get_versions("acme/tools").error().is<RegistryError::ParseError>());
    Reply cut = Reply::json(200, R"({"versions":[]})");
    cut.cut_after = 5;
    web.enqueue("GET", versions, cut);
    EXPECT_TRUE(registry.get_versions("acme/tools").error().is<RegistryError::ParseError>());

    // Empty builds are "no such version"; builds only for other hosts are not.
    web.enqueue("GET", builds, Reply::json(200, R"({"builds":[]})"));
    EXPECT_EQ(api_outcome(registry.get_version("acme/tools", "1")),
              R"(VersionNotFound { name: "acme/tools", version: "1" })");
    // The version exists, but its one build is for Linux while the host was fixed as macOS, so the
    // error names the host instead of calling the version missing.
    web.enqueue(
        "GET", builds,
        Reply::json(200,
                    R"({"builds":[{"name":"acme/tools","vers":"1","dl":"https://x","platform":"linux-x86_64"}]})"));
    EXPECT_EQ(api_outcome(registry.get_version("acme/tools", "1")),
              R"(NoCompatibleBuild { name: "acme/tools", version: "1", host: "macos-x86_64" })");

    // An empty list of versions is an answer, not an error.
    web.enqueue("GET", versions, Reply::json(200, R"({"versions":[]})"));
    auto empty = registry.get_versions("acme/tools");
    ASSERT_TRUE(empty) << api_outcome(empty);
    EXPECT_TRUE(empty->empty());
}

TEST(ApiRegistry, UnusableBaseUrlsAreNetworkErrors) {
    // No text at all, no scheme, a scheme other than HTTP, and no host. Constructing the registry
    // reports nothing; the error appears with the first request.
    for (std::string base : {"", "/relative", "ftp://127.0.0.1/x", "http://"}) {
        SCOPED_TRACE(base);
        ApiRegistry registry("bad", base, registry_client());
        auto r = registry.get_versions("acme/tools");
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is<RegistryError::NetworkError>()) << r.error().debug();
    }
}

// An answer whose head came and whose body then stopped reached the request's time limit: still
// the parse error of a body that did not read, marked so that a caller can tell a registry that
// stalls from one that sent something else. An error status never waits for its body.
TEST(ApiRegistry, AnAnswerThatStallsAfterItsHeadReachesTheTimeLimit) {
    FakeWebService web;
    FakeRegistry fake(web);
    // 300 ms is far below the 5 s stall, so the limit ends the request long before the rest of the
    // body could come.
    auto client = http::client_builder(std::chrono::milliseconds(300)).build();
    ASSERT_TRUE(client);
    ApiRegistry registry("prod", fake.url(), *client);
    const std::string versions = "/v1/registry/packages/{}/{}";

    // The head and five bytes of the body arrive, then nothing.
    web.enqueue("GET", versions, Reply::json(200, R"({"versions":[]})").stall_after(5, std::chrono::seconds(5)));
    auto stalled = registry.get_versions("acme/tools");
    ASSERT_FALSE(stalled);
    const auto* parse = std::get_if<RegistryError::ParseError>(&stalled.error().error);
    ASSERT_NE(parse, nullptr) << stalled.error().debug();
    EXPECT_TRUE(parse->time_limit_reached);
    // Only the start is compared; what follows the URL is the underlying reason, whose wording is
    // not pinned here.
    EXPECT_TRUE(
        stalled.error().message().starts_with("Failed to parse registry data: error reading response body "
                                              "for url (" +
                                              fake.url() + "/packages/acme/tools): "))
        << stalled.error().message();

    // Cut short is a body that did not read, not a time limit.
    Reply cut = Reply::json(200, R"({"versions":[]})");
    cut.cut_after = 5;
    web.enqueue("GET", versions, cut);
    auto dropped = registry.get_versions("acme/tools");
    ASSERT_FALSE(dropped);
    ASSERT_TRUE(dropped.error().is<RegistryError::ParseError>()) << dropped.error().debug();
    // Same kind of error as the stall, so this flag is what tells the two apart.
    EXPECT_FALSE(std::get<RegistryError::ParseError>(dropped.error().error).time_limit_reached);

    // A 404 or 500 head is the answer: the client stops there and never waits for the body.
    for (const int status : {404, 500}) {
        SCOPED_TRACE(status);
        // No byte of the body is sent before the stall. A client that waited for it would run into
        // the 300 ms limit and set body_error or time_limit_reached, so finding both unset shows
        // that it stopped at the head.
        web.enqueue("GET", versions, Reply::json(status, R"({"error":"no"})").stall_after(0, std::chrono::seconds(5)));
        // Calls the HTTP client directly, because the registry would turn the status into its own
        // result and hide these fields.
        auto reply = (*client)->get(fake.url() + "/packages/acme/tools", http::BodyPolicy::SkipOnError);
        ASSERT_TRUE(reply) << reply.error().message;
        EXPECT_EQ(reply->status, status);
        EXPECT_FALSE(reply->body_error) << *reply->body_error;
        EXPECT_FALSE(reply->time_limit_reached);
    }
}
