/*
 * Checks how a set of package registries, asked in configured order, answers lookups and searches,
 * using fake API services and a git index built on disk. A lookup stops at the first registry that
 * has an answer, moves on when the package or version is absent, and ends on harder failures,
 * while a search gathers from all of them and reports unreachable ones beside the results. Request
 * counts and the presence of a git clone show which registries were contacted. The remaining tests
 * cover construction: which registry receives the auth token and which names are accepted.
 */
#include "quarn/core/registry/registry_set.hpp"

#include "support/fake_registry.hpp"
#include "support/git_index.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_home.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

using namespace quarn::core;
using quarn::package::Platform;
using quarn::package::RegistryType;
using vo::test::FakeBuild;
using vo::test::FakeRegistry;
using vo::test::FakeWebService;
using vo::test::GitIndex;
using vo::test::Reply;
using vo::test::TempHome;
namespace fs = std::filesystem;

namespace {

// Folds a result into one string, so a single comparison covers both success and the exact error
// text, and a failed assertion prints the reason.
template <typename T>
std::string set_outcome(const RegistryResult<T>& r) {
    return r ? "ok" : r.error().message();
}

// A loopback URL where nothing listens.
std::string dead_url() { return "http://127.0.0.1:" + std::to_string(vo::test::unused_loopback_port()); }

// Builds one JSON line of the index; the doubled braces are literal ones for fmt. The version is
// also put into the download URL, so "2.0.0" gives ".../2.0.0.zip" and a test can tell from the
// URL that the git index answered.
std::string git_line(std::string_view name, std::string_view vers, std::string_view platform = "universal") {
    return fmt::format(R"({{"name":"{}","vers":"{}","dl":"https://git.invalid/{}.zip","platform":"{}"}})", name, vers,
                       vers, platform);
}

// An API registry "api" (the product's) in front of a git index "git".
struct ApiThenGit : ::testing::Test {
    // Members are initialised in the order declared: api needs web, and index and cache_root need
    // home, so the order can't be changed freely.
    TempHome home;
    FakeWebService web;
    FakeRegistry api{web};
    GitIndex index{home.root() / "index"};
    fs::path cache_root = home.root() / "registry-cache";

    // The host platform is fixed by default instead of taken from the machine, so platform
    // matching gives the same result wherever the tests run.
    RegistrySet make_set(std::optional<Platform> host = Platform::LinuxX86_64) {
        const std::vector<RegistrySourceConfig> configs = {
            {.name = "api", .url = api.url() + "//", .type = RegistryType::Api},
            {.name = "git", .url = index.url(), .type = RegistryType::Git},
        };
        // The order of configs is the order of precedence: api is asked before git. No auth is
        // passed, so no token takes part in these tests.
        auto set = RegistrySet::from_configs_with_auth(configs, cache_root, std::nullopt, host);
        EXPECT_TRUE(set) << set_outcome(set);
        return std::move(*set);
    }
    // The index is cloned into a cache folder named after the registry, and only once it is
    // needed, so the clone's .git folder tells whether git was ever asked.
    bool git_was_cloned() const { return fs::exists(cache_root / "git" / ".git"); }
};

}  // namespace

TEST_F(ApiThenGit, EarlierRegistriesWinAndLaterOnesAreAskedOnlyWhenNeeded) {
    // The same package has a different version in each registry, so the version that comes back
    // shows who answered.
    api.publish({.name = "acme/both", .vers = "1.0.0", .platform = "universal"});
    index.add_line("acme/both", git_line("acme/both", "2.0.0"));
    index.add_line("acme/gitonly", git_line("acme/gitonly", "3.0.0"));
    index.add_line("acme/empty", git_line("acme/empty", "4.0.0"));
    // A clone only carries committed content, so the lines have to be committed before the first
    // lookup that reaches git.
    index.commit("packages");
    const RegistrySet set = make_set();

    auto both = set.get_versions("acme/both");
    ASSERT_TRUE(both) << set_outcome(both);
    EXPECT_EQ(both->front().vers, "1.0.0");
    // Has to come before the "gitonly" lookup, which makes the clone and would leave this check
    // without meaning.
    EXPECT_FALSE(git_was_cloned());
    // The trailing "/" of the configured URL never reaches the request.
    EXPECT_EQ(web.requests().back().target, "/v1/registry/packages/acme/both");

    // Not found, or an empty list, sends the lookup on to the git index.
    EXPECT_EQ(set.get_versions("acme/gitonly")->front().vers, "3.0.0");
    // The API doesn't have this package and would answer "not found" by itself. The queued reply
    // replaces that with a successful but empty list, the second way to fall through.
    web.enqueue("GET", "/v1/registry/packages/{}/{}", Reply::json(200, R"({"versions":[]})"));
    EXPECT_EQ(set.get_versions("acme/empty")->front().vers, "4.0.0");
    EXPECT_EQ(set.get_version_in("acme/gitonly", "3.0.0", std::nullopt)->dl, "https://git.invalid/3.0.0.zip");
    // The API has "acme/both" but not this version, and that too sends the lookup on. get_versions
    // above stopped at the API for the same package, so 2.0.0 did not show up there.
    EXPECT_EQ(set.get_version_in("acme/both", "2.0.0", std::nullopt)->dl, "https://git.invalid/2.0.0.zip");

    // Pinned lookups ask only the registries of that name.
    const auto api_requests = web.requests().size();
    EXPECT_EQ(set.get_version_in("acme/both", "2.0.0", "git")->vers, "2.0.0");
    EXPECT_EQ(set_outcome(set.get_version_in("acme/gitonly", "3.0.0", "api")),
              "Version '3.0.0' of package 'acme/gitonly' not found in registry");
    EXPECT_EQ(set_outcome(set.get_versions_in("acme/nothing", std::nullopt)),
              "Package 'acme/nothing' not found in registry");
    // The lookup pinned to git adds no API request, the one pinned to api adds one, and the
    // unpinned one adds one: two in all.
    EXPECT_EQ(web.requests().size(), api_requests + 2);

    const std::string unknown =
        "Dependency pins registry 'elsewhere', which is not configured. Add it with `quarn registry add <url> "
        "--name elsewhere`, or drop the `registry` key to resolve across all configured registries.";
    EXPECT_EQ(set_outcome(set.get_version_in("acme/both", "1.0.0", "elsewhere")), unknown);
    EXPECT_EQ(set_outcome(set.get_versions_in("acme/both", "elsewhere")), unknown);
    EXPECT_EQ(web.requests().size(), api_requests + 2);  // refused before any request
}

// The git index has a universal build of the same version that would suit this host. The lookup
// still ends at the API, because a version that exists without a fitting build is a different
// outcome from a version that isn't there.
TEST_F(ApiThenGit, ABuildForAnotherHostStopsTheLookup) {
    api.publish({.name = "acme/tools", .vers = "1.0.0", .platform = "linux-x86_64"});
    index.add_line("acme/tools", git_line("acme/tools", "1.0.0", "universal"));
    index.commit("tools");
    const RegistrySet set = make_set(Platform::MacosX86_64);

    EXPECT_EQ(set_outcome(set.get_version_in("acme/tools", "1.0.0", std::nullopt)),
              "Version '1.0.0' of package 'acme/tools' has no build compatible with host platform 'macos-x86_64'");
    EXPECT_FALSE(git_was_cloned());
}

TEST_F(ApiThenGit, ANetworkFailureEndsALookupButNotASearch) {
    api.publish({.name = "acme/wave", .vers = "1.0.0"});
    index.add_line("acme/waves", git_line("acme/waves", "2.0.0"));
    index.commit("waves");
    // The unreachable registry comes first, so everything after it shows whether its failure was
    // tolerated.
    const std::vector<RegistrySourceConfig> configs = {
        {.name = "dead", .url = dead_url(), .type = RegistryType::Api},
        {.name = "api", .url = api.url(), .type = RegistryType::Api},
        {.name = "git", .url = index.url(), .type = RegistryType::Git},
    };
    auto set = RegistrySet::from_configs_with_auth(configs, cache_root, std::nullopt);
    ASSERT_TRUE(set) << set_outcome(set);

    auto lookup = set->get_versions("acme/wave");
    ASSERT_FALSE(lookup);
    EXPECT_TRUE(lookup.error().is<RegistryError::NetworkError>()) << lookup.error().debug();
    // The API behind the dead registry has the package but isn't asked. Falling through here would
    // let an outage silently change which registry supplies a package.
    EXPECT_TRUE(web.requests().empty());

    auto found = set->search("wave");
    ASSERT_TRUE(found) << set_outcome(found);
    // One hit from the API and one from git, since "wave" also matches "acme/waves". The sizes are
    // asserted first because the elements are indexed right after.
    ASSERT_EQ(found->packages.size(), 2u);
    EXPECT_EQ(found->packages[0].name, "acme/wave");
    EXPECT_EQ(found->packages[1].name, "acme/waves");
    ASSERT_EQ(found->errors.size(), 1u);
    // Each error is paired with the name of its registry, so a caller can say which one is missing
    // from the results.
    EXPECT_EQ(found->errors[0].first, "dead");
    EXPECT_TRUE(found->errors[0].second.is<RegistryError::NetworkError>());

    // Any other failure ends the search.
    web.enqueue("GET", "/v1/registry/packages", Reply::json(200, R"({"packages":[]})"));
    // The queued reply is valid JSON with status 200 but not a search result the client can read.
    // That fails the whole search, even though the dead registry before it was again passed over.
    auto broken = set->search("wave");
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().is<RegistryError::ParseError>()) << broken.error().debug();
}

TEST(RegistrySet, EmptyAndDuplicateNames) {
    // With no registries a lookup gives the ordinary "not found" and a search succeeds with
    // nothing in it; neither is treated as a configuration error.
    const RegistrySet none;
    EXPECT_EQ(set_outcome(none.get_versions("a/b")), "Package 'a/b' not found in registry");
    EXPECT_EQ(set_outcome(none.get_version_in("a/b", "1", std::nullopt)),
              "Version '1' of package 'a/b' not found in registry");
    auto nothing = none.search("x");
    ASSERT_TRUE(nothing);
    EXPECT_TRUE(nothing->packages.empty() && nothing->errors.empty());

    FakeWebService first_web, second_web;
    FakeRegistry first(first_web, "/r"), second(second_web, "/r");
    // Only the second twin has the package, so a pin to the shared name must try both in turn.
    second.publish({.name = "a/b", .vers = "1", .platform = "universal"});
    const std::vector<RegistrySourceConfig> twins = {
        {.name = "twin", .url = first.url(), .type = RegistryType::Api},
        {.name = "twin", .url = second.url(), .type = RegistryType::Api},
    };
    // No git registry is configured, so the cache path isn't needed and need not exist.
    auto set = RegistrySet::from_configs_with_auth(twins, "/unused", std::nullopt);
    ASSERT_TRUE(set);
    EXPECT_EQ(set->selected("twin")->size(), 2u);
    EXPECT_EQ(set->get_version_in("a/b", "1", "twin")->vers, "1");
    // The first twin was really asked, once, before the second one answered.
    EXPECT_EQ(first_web.requests().size(), 1u);
}

TEST(RegistrySet, TheTokenGoesOnlyToTheProductRegistry) {
    FakeWebService product_web, third_web;
    FakeRegistry product(product_web), third(third_web, "/index");
    product.publish({.name = "acme/tools", .vers = "1", .platform = "universal"});
    third.publish({.name = "acme/tools", .vers = "1", .platform = "universal"});
    const std::vector<RegistrySourceConfig> configs = {
        {.name = "vostrelle", .url = product.url(), .type = RegistryType::Api},
        // A project file may name any server, on the same host name or not.
        {.name = "project", .url = third.url(), .type = RegistryType::Api},
    };
    // The auth pairs the token with the product's URL. The extra "/" makes the two spellings
    // differ, so a plain string comparison would withhold the token.
    auto set =
        RegistrySet::from_configs_with_auth(configs, "/unused", RegistryAuth{"secret-token", product.url() + "/"});
    ASSERT_TRUE(set) << set_outcome(set);
    ASSERT_TRUE(set->get_versions_in("acme/tools", "vostrelle"));
    ASSERT_TRUE(set->get_versions_in("acme/tools", "project"));
    ASSERT_TRUE(set->search("tools"));

    // One pinned lookup and one search make two requests for each registry. Both kinds are
    // covered, since either could attach the token by a path of its own.
    ASSERT_EQ(product_web.requests().size(), 2u);
    for (const auto& r : product_web.requests()) {
        // The exact value is compared, so this text has to change along with the version sent by
        // the client.
        EXPECT_EQ(r.header("User-Agent"), "quarn/0.31.1");
        EXPECT_EQ(r.bearer(), "secret-token");
    }
    ASSERT_EQ(third_web.requests().size(), 2u);
    for (const auto& r : third_web.requests()) {
        EXPECT_EQ(r.header("User-Agent"), "quarn/0.31.1");
        // The header must be absent altogether, not merely empty.
        EXPECT_FALSE(r.header("Authorization"));
    }

    // A token that cannot be a header value stops construction.
    auto bad = RegistrySet::from_configs_with_auth(configs, "/unused", RegistryAuth{"a\nb", product.url()});
    // The inner error is wrapped in one that names the registry, which is why the opening phrase
    // appears twice. It names the first registry, the one that would have received the token.
    EXPECT_EQ(set_outcome(bad),
              "Failed to parse registry data: Registry 'vostrelle' could not be constructed: Failed to parse registry "
              "data: invalid auth token for registry: failed to parse header value");
}

// Scheme, host and port must agree, while the path is ignored. Host case doesn't matter, and a
// missing https port equals 443. The host is compared whole, so a longer name that starts with the
// right one fails. Plain http is refused even when both sides are identical, except on loopback,
// where the port still counts: 8081 against 8080 is false. Text that isn't a URL is refused even
// when both sides match.
TEST(RegistrySet, TokenOrigins) {
    struct Case {
        std::string_view registry, product;
        bool allowed;
    };
    const Case cases[] = {
        {"https://api.vostrelle.com/v1/registry", "https://api.vostrelle.com/v1/registry", true},
        {"https://API.Vostrelle.com:443/v1/registry", "https://api.vostrelle.com/v1/registry", true},
        {"https://api.vostrelle.com/other", "https://api.vostrelle.com/v1/registry", true},
        {"https://api.vostrelle.com:8443/v1/registry", "https://api.vostrelle.com/v1/registry", false},
        {"https://api.vostrelle.com.evil.example/v1/registry", "https://api.vostrelle.com/v1/registry", false},
        {"http://api.vostrelle.com/v1/registry", "https://api.vostrelle.com/v1/registry", false},
        {"http://api.vostrelle.com/v1/registry", "http://api.vostrelle.com/v1/registry", false},
        {"http://127.0.0.1:8080/v1/registry", "http://127.0.0.1:8080/v1/registry", true},
        {"http://127.0.0.1:8081/v1/registry", "http://127.0.0.1:8080/v1/registry", false},
        {"not a url", "not a url", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.registry) + " / " + std::string(c.product));
        EXPECT_EQ(token_allowed_for(c.registry, c.product), c.allowed);
    }
}

TEST(RegistrySet, GitNamesMustBeOneCacheFolder) {
    // A git registry's name becomes a folder under the cache root, so a name that is empty, points
    // upwards or contains a separator would land elsewhere. The backslash is refused on every
    // platform, not only where it separates paths.
    for (std::string name : {"..", ".", "", "a/b", "../work", "a\\b"}) {
        SCOPED_TRACE(name);
        const std::vector<RegistrySourceConfig> configs = {
            {.name = name, .url = "file:///x", .type = RegistryType::Git}};
        auto set = RegistrySet::from_configs_with_auth(configs, "/cache", std::nullopt);
        ASSERT_FALSE(set);
        EXPECT_EQ(set.error().message(),
                  "Failed to parse registry data: Registry '" + name +
                      "' could not be constructed: Failed to parse registry data: registry name '" + name +
                      "' cannot name a cache folder: it must be one path component");
    }
    const std::vector<RegistrySourceConfig> fine = {
        {.name = "team-index.v2", .url = "file:///x", .type = RegistryType::Git}};
    // Dots and dashes within a name are fine. Construction succeeds though nothing has been
    // fetched from the URL, because cloning waits until a lookup needs it.
    EXPECT_TRUE(RegistrySet::from_configs_with_auth(fine, "/cache", std::nullopt));
}
