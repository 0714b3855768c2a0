/*
 * Drives ApiClient against a fake web service and checks retries, token renewal, reply parsing,
 * logging and the choice of base URL. A typical test signs in, queues replies or sets a standing
 * route, makes a call, then compares the outcome with the requests the service saw, the waits
 * asked for and the credentials file. Queued replies are used up before the standing route
 * answers. The client's waits go to a recorder, so backoff costs no real time, while reply delays
 * and time-outs do. The renewal tests use threads and hold the refresh answer back to fix the
 * order of events.
 */
#include "api/client.hpp"
#include "api/endpoints.hpp"
#include "foundation/build_info.hpp"
#include "foundation/net/http_text.hpp"
#include "support/desktop_session.hpp"
#include "support/fake_web_service.hpp"
#include "support/files.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace vo::api {
namespace {

using namespace std::chrono_literals;
using test::FakeWebService;
using test::Reply;

// Records every wait instead of sleeping.
struct Waits {
    // Taken by the recording callback and by get, since a client may be called from several
    // threads at once.
    std::mutex mutex;
    std::vector<long long> ms;

    Sleeper sleeper() {
        // The callback keeps a pointer to this object, so the recorder must outlive every client
        // built with it; the fixture's member outlives the clients made inside a test body.
        return [this](std::chrono::milliseconds d) {
            std::lock_guard lock(mutex);
            ms.push_back(d.count());
        };
    }
    std::vector<long long> get() {
        std::lock_guard lock(mutex);
        return ms;
    }
};

using vo::test::read_file;

Credentials sample_credentials(std::string access, std::string refresh) {
    // The expiry is 1, a second after the epoch, yet a call still sends the stored token first.
    // What starts a renewal in these tests is the service's 401, not the stored time.
    return Credentials{std::move(access), std::move(refresh), 1, "Bearer",
                       CredentialsUser{"u1", "u1@example.com", "User One", "https://img.example/u1.png"}};
}

// A reply record read through the strict reader, as the typed calls use them.
struct OrgReply {
    std::string slug;
    bool is_personal = false;
};
// Both fields are required: a reply without isPersonal is an error even though the member has a
// default, as RepliesMustBeExactlyOneJsonValue checks.
foundation::json::Result<void> read_json(const foundation::json::Value& v, OrgReply& out) {
    return foundation::json::read_struct(
        v, "Organization",
        {foundation::json::field("slug", out.slug), foundation::json::field("isPersonal", out.is_personal)});
}

class ApiClientTest : public ::testing::Test {
protected:
    // Declared first, so the temporary home is in place before the other members are built and
    // goes away after them.
    test::TempHome home;
    FakeWebService fake;
    Waits waits;

    // Without base_url the option keeps its default, and calls made that way reach the fake
    // service. A test passes its own address only to aim at a port where nothing listens.
    std::unique_ptr<ApiClient> make_client(std::optional<std::chrono::milliseconds> total_timeout = 60s,
                                           std::optional<std::string> base_url = std::nullopt) {
        ApiClientOptions options;
        if (base_url) options.base_url = *base_url;
        options.http.total_timeout = total_timeout;
        options.sleeper = waits.sleeper();
        return std::make_unique<ApiClient>(std::move(options));
    }

    // Signed in with `access`; the fake accepts the pair (a0, r0).
    void sign_in(std::string access = "a0") {
        // The service knows a0 and r0 whatever access token is stored. Signing in with "expired"
        // therefore makes the first call answer 401 while r0 can still be exchanged for new
        // tokens.
        fake.add_session("a0", "r0");
        ASSERT_TRUE(store_credentials_internal(sample_credentials(std::move(access), "r0")));
    }

    std::filesystem::path credentials_path() const { return home.vostrelle() / "credentials.json"; }
};

TEST_F(ApiClientTest, BusyAnswersAreRetriedWithGrowingWaits) {
    sign_in();
    for (int i = 1; i <= 3; ++i)
        fake.enqueue("GET", "/v1/organizations", Reply::text(503, "busy " + std::to_string(i)));
    auto client = make_client();

    auto got = client->auth_get<nlohmann::json>(paths::kOrganizations);

    ASSERT_FALSE(got);
    // After the third attempt the caller gets the last answer's body and status, hence "busy 3"
    // and not "busy 1".
    EXPECT_EQ(model::to_json(got.error()).dump(), R"({"code":"api_error","message":"busy 3","status":503})");
    // Each busy answer but the last causes two waits: the Retry-After delay, which without a
    // header is 500 and then 1000 ms, and the ordinary backoff of the same 500 and 1000 ms.
    EXPECT_EQ(waits.get(), (std::vector<long long>{500, 500, 1000, 1000}));
    EXPECT_EQ(fake.count("GET", "/v1/organizations"), 3u);
}

TEST_F(ApiClientTest, RetryAfterIsCappedAndABusyLastAttemptIsNotWaitedFor) {
    sign_in();
    fake.enqueue("GET", "/v1/organizations", Reply::text(503, "busy").with_header("Retry-After", "120"));
    fake.enqueue("GET", "/v1/organizations", Reply::text(502, "busy").with_header("Retry-After", "+7"));
    fake.enqueue("GET", "/v1/organizations", Reply::text(429, "slow down"));
    auto client = make_client();

    auto got = client->auth_get<nlohmann::json>(paths::kOrganizations);

    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, model::ErrorCode::RateLimited);
    // The 120 seconds asked for are cut to 60,000 ms and followed by the 500 ms backoff; "+7"
    // gives 7,000 ms and then 1000 ms. The 429 on the third attempt adds nothing, because no
    // attempt follows it.
    EXPECT_EQ(waits.get(), (std::vector<long long>{60'000, 500, 7'000, 1000}));
}

TEST(RetryAfterDelay, ReadsWholeSecondsOnly) {
    struct Case {
        std::optional<std::string> header;
        std::uint32_t attempt;
        long long want_ms;
    };
    // A header that is not a plain count of seconds falls back to the delay for the attempt, 500
    // ms for attempt 0 and 1000 ms for attempt 1. A leading plus and surrounding blanks are
    // accepted; signs below zero, fractions, units, dates and control characters are not.
    // 18446744073709551615 is the largest unsigned 64-bit value, so it is read and capped at
    // 60,000 ms, while one more no longer fits and falls back.
    const Case cases[] = {
        {std::nullopt, 0, 500},
        {std::nullopt, 1, 1000},
        {"120", 0, 60'000},
        {"0", 0, 0},
        {"+7", 0, 7'000},
        {" \t7 ", 0, 7'000},
        {"-1", 0, 500},
        {"1.5", 1, 1000},
        {"7s", 0, 500},
        {"", 0, 500},
        {"+", 0, 500},
        {"18446744073709551615", 0, 60'000},
        {"18446744073709551616", 0, 500},
        {"Wed, 21 Oct 2015 07:28:00 GMT", 0, 500},
        {"7\x01", 0, 500},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header.value_or("<none>"));
        http::Headers headers;
        // The odd capitals check that the header is found whatever its case.
        if (c.header) headers.push_back({"rEtRy-AfTeR", *c.header});
        EXPECT_EQ(retry_after_delay(headers, c.attempt).count(), c.want_ms);
    }
}

TEST_F(ApiClientTest, TimeoutsAreRetriedWithoutRetryAfterWaits) {
    sign_in();
    fake.route_json("GET", "/v1/organizations", 200, R"({"organizations":[]})");
    // The two queued answers take 1500 ms against a limit of 300 ms, so the first two attempts
    // time out. The third finds the queue empty and gets the standing route's answer.
    fake.enqueue("GET", "/v1/organizations", Reply::json(200, "{}").after(1500ms));
    fake.enqueue("GET", "/v1/organizations", Reply::json(200, "{}").after(1500ms));
    auto client = make_client(300ms);

    auto got = client->auth_get<nlohmann::json>(paths::kOrganizations);

    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->dump(), R"({"organizations":[]})");
    // Only the backoff appears here. A time-out has no answer and so no Retry-After delay, unlike
    // the pairs of waits after a busy answer.
    EXPECT_EQ(waits.get(), (std::vector<long long>{500, 1000}));
}

TEST_F(ApiClientTest, RetriesEndingInTransportGiveStatusZero) {
    sign_in();
    fake.enqueue("GET", "/v1/organizations", Reply::text(503, "busy"));
    fake.enqueue("GET", "/v1/organizations", Reply::json(200, "{}").after(1500ms));
    fake.enqueue("GET", "/v1/organizations", Reply::json(200, "{}").after(1500ms));
    auto client = make_client(300ms);

    auto got = client->auth_get<nlohmann::json>(paths::kOrganizations);

    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, model::ErrorCode::ApiError);
    // Status 0 marks a call that used up its attempts and ended without an answer. The 503 of the
    // first attempt is not reported, because the last failure decides.
    EXPECT_EQ(got.error().status, std::optional<std::uint16_t>(0));
    EXPECT_NE(got.error().message.find("timed out"), std::string::npos) << got.error().message;
}

TEST_F(ApiClientTest, PostIsSentAgainOnlyWhenItNeverReachedTheServer) {
    sign_in();
    const JsonBody body(nlohmann::ordered_json{{"name", "FX"}});
    {
        SCOPED_TRACE("a time-out may have created the team: one attempt only");
        fake.enqueue("POST", "/v1/organizations/{}/teams", Reply::json(201, "{}").after(1500ms));
        auto got = make_client(300ms)->auth_post<nlohmann::json>(paths::organization_teams("acme"), body);
        ASSERT_FALSE(got);
        // A POST that times out is given up after its single attempt and reported as NetworkError,
        // whereas the repeated GET above ends as ApiError with status 0.
        EXPECT_EQ(got.error().code, model::ErrorCode::NetworkError);
        EXPECT_EQ(fake.count("POST", "/v1/organizations/{}/teams"), 1u);
    }
    {
        SCOPED_TRACE("a busy answer is not repeated either");
        fake.enqueue("POST", "/v1/organizations/{}/teams", Reply::text(503, "busy"));
        auto got = make_client()->auth_post<nlohmann::json>(paths::organization_teams("acme"), body);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().status, std::optional<std::uint16_t>(503));
        // Counts run on through the whole test: one request from the block before plus one here.
        EXPECT_EQ(fake.count("POST", "/v1/organizations/{}/teams"), 2u);
    }
    {
        SCOPED_TRACE("a refused connection is tried three times");
        // Starts the record afresh, so the comparison below sees only this block's waits.
        waits.ms.clear();
        // Nothing listens on this port, so the connection is refused before the body is sent.
        // Repeating cannot create a second team, which is why this failure alone is retried for a
        // POST.
        auto client = make_client(60s, "http://127.0.0.1:" + std::to_string(test::unused_loopback_port()));
        auto got = client->auth_post<nlohmann::json>(paths::organization_teams("acme"), body);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().status, std::optional<std::uint16_t>(0));
        EXPECT_EQ(waits.get(), (std::vector<long long>{500, 1000}));
    }
}

TEST_F(ApiClientTest, FailingAnswersAreNotRepeated) {
    sign_in();
    // A plain 500 belongs here and is final at once, unlike the 502, 503 and 429 answers that are
    // retried above. Three statuses with one request each make the total of 3 checked at the end.
    for (const std::uint16_t status : {std::uint16_t{403}, std::uint16_t{404}, std::uint16_t{500}}) {
        SCOPED_TRACE(status);
        fake.enqueue("GET", "/v1/user/profile", Reply::text(status, "no"));
        auto got = make_client()->auth_get<nlohmann::json>(paths::kUserProfile);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().status, std::optional<std::uint16_t>(status));
        EXPECT_EQ(got.error().message, "no");
    }
    EXPECT_EQ(fake.count("GET", "/v1/user/profile"), 3u);
    EXPECT_TRUE(waits.get().empty());
}

TEST_F(ApiClientTest, SendsTheBearerTokenAndCompactBodiesOnly) {
    sign_in();
    fake.route_json("GET", "/v1/user/profile", 200, R"({"id":"u1"})");
    fake.route_json("PUT", "/v1/organizations/{}/teams/{}", 200, R"({"id":"t1"})");
    auto client = make_client();

    ASSERT_TRUE(client->auth_get<nlohmann::json>(paths::kUserProfile));
    // The ordered form keeps the fields as inserted, so the body sent can be compared as exact
    // text with name before isPrivate.
    nlohmann::ordered_json update{{"name", "FX Team"}, {"isPrivate", false}};
    ASSERT_TRUE(client->auth_put<nlohmann::json>(paths::organization_team("acme", "fx"), update));

    auto get = fake.requests("GET", "/v1/user/profile").at(0);
    EXPECT_EQ(get.bearer(), "a0");
    EXPECT_FALSE(get.header("Content-Type"));
    EXPECT_EQ(get.body, "");
    EXPECT_FALSE(get.header("User-Agent"));
    auto put = fake.requests("PUT", "/v1/organizations/{}/teams/{}").at(0);
    EXPECT_EQ(put.bearer(), "a0");
    EXPECT_EQ(put.header("Content-Type"), "application/json");
    EXPECT_EQ(put.body, R"({"name":"FX Team","isPrivate":false})");
}

TEST_F(ApiClientTest, SignedOutSendsNothing) {
    // Nobody has signed in, so the temporary home holds no credentials. The 401 in the error comes
    // from the client itself, as the empty request list shows.
    auto got = make_client()->auth_get<nlohmann::json>(paths::kUserProfile);
    ASSERT_FALSE(got);
    EXPECT_EQ(model::to_json(got.error()).dump(),
              R"({"code":"unauthorized","message":"Not authenticated","status":401})");
    EXPECT_TRUE(fake.requests().empty());
}

TEST_F(ApiClientTest, ExpiredTokenIsRefreshedStoredAndTheRequestRepeated) {
    sign_in("expired");
    fake.route_json("GET", "/v1/organizations", 200, R"({"organizations":[]})");
    auto client = make_client();

    // The renewal reads the clock somewhere between these two samples. The stored expiry must
    // therefore lie between before + 3600 and after + 3600, which avoids guessing the exact
    // second.
    const auto before = unix_now_seconds();
    auto got = client->auth_get<nlohmann::json>(paths::kOrganizations);
    const auto after = unix_now_seconds();

    ASSERT_TRUE(got) << got.error().message;
    auto refresh = fake.requests("POST", "/v1/auth/refresh");
    ASSERT_EQ(refresh.size(), 1u);
    EXPECT_EQ(refresh[0].body, R"({"refresh_token":"r0"})");
    EXPECT_EQ(refresh[0].header("Content-Type"), "application/json");
    // The refresh carries its token in the body alone; the expired access token must not travel
    // with it.
    EXPECT_FALSE(refresh[0].header("Authorization"));
    auto gets = fake.requests("GET", "/v1/organizations");
    ASSERT_EQ(gets.size(), 2u);
    EXPECT_EQ(gets[0].bearer(), "expired");
    EXPECT_EQ(gets[1].bearer(), "access-1");

    struct stat st {};
    ASSERT_EQ(::stat(credentials_path().c_str(), &st), 0);
    // The mask drops the file type bits. 0600 lets only the owner read or write the stored tokens,
    // and the rewrite after a renewal has to keep it so.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto stored = read_credentials_internal();
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->access_token, "access-1");
    EXPECT_EQ((*stored)->refresh_token, "refresh-1");
    EXPECT_EQ((*stored)->token_type, "Bearer");
    // The user comes from the earlier sign-in, since a renewal replaces only the tokens and their
    // expiry. The two empty arguments do not matter, as only the user part is compared.
    EXPECT_EQ((*stored)->user, sample_credentials("", "").user);
    EXPECT_GE((*stored)->expires_at, before + 3600);
    EXPECT_LE((*stored)->expires_at, after + 3600);
}

TEST_F(ApiClientTest, ASecondUnauthorizedAnswerEndsWithoutAnotherRefresh) {
    sign_in("expired");
    // This route answers 401 whatever token it is given, so the renewed token is turned down as
    // well. The call must stop after two requests and one refresh instead of going round again.
    fake.route_json("GET", "/v1/organizations", 401, R"({"error":{"code":"UNAUTHORIZED"}})", test::Auth::None);

    auto got = make_client()->auth_get<nlohmann::json>(paths::kOrganizations);

    ASSERT_FALSE(got);
    EXPECT_EQ(model::to_json(got.error()).dump(),
              R"({"code":"unauthorized","message":"Not authenticated","status":401})");
    EXPECT_EQ(fake.count("POST", "/v1/auth/refresh"), 1u);
    EXPECT_EQ(fake.count("GET", "/v1/organizations"), 2u);
}

// The refresh is refused by its status alone: a plain 400 whatever its body,
// while a proxy's, a gateway's or a rate limit's answer keeps the sign-in as a
// passing failure. Either way the stored sign-in is left as it was.
TEST_F(ApiClientTest, RefusedOrFailedRefreshKeepsTheStoredSession) {
    struct Case {
        Reply refresh_reply;
        std::string want;
    };
    const std::string refused = R"({"code":"unauthorized","message":"Not authenticated","status":401})";
    const auto transient = [](std::string_view status) {
        return R"({"code":"api_error","message":"Token refresh failed: server returned )" + std::string(status) +
               R"("})";
    };
    // 400, 401, 403 and 410 count as a refusal and end as unauthorized. The other failing statuses
    // give an api_error without a status, naming the answer. A 200 that cannot be read is a
    // failure of that second kind; its column 58 is the closing brace of the 58-character body,
    // where token_type is found missing.
    const Case cases[] = {
        {Reply::json(401, "{}"), refused},
        {Reply::json(403, ""), refused},
        {Reply::json(400, R"({"error":"invalid_grant"})"), refused},
        {Reply::json(400, R"({"error":{"code":"BAD_REQUEST"}})"), refused},
        {Reply::text(400, ""), refused},
        {Reply::text(410, "<html><body>Gone</body></html>"), refused},
        {Reply::text(404, "Not Found"), transient("404 Not Found")},
        {Reply::json(404, R"({"error":"invalid_grant"})"), transient("404 Not Found")},
        {Reply::text(407, ""), transient("407 Proxy Authentication Required")},
        {Reply::text(408, ""), transient("408 Request Timeout")},
        {Reply::text(429, "slow down"), transient("429 Too Many Requests")},
        {Reply::text(500, "oops"), transient("500 Internal Server Error")},
        {Reply::text(502, "<html>bad gateway</html>"), transient("502 Bad Gateway")},
        {Reply::json(200, R"({"access_token":"n","refresh_token":"m","expires_in":3600})"),
         R"({"code":"api_error","message":"Token refresh failed: parse failed: missing field `token_type` at line 1 column 58"})"},
    };
    // One sign-in serves the whole loop. This works because the file stays unchanged after each
    // case, so the next one starts with the same expired token.
    sign_in("expired");
    fake.route_json("GET", "/v1/organizations", 200, R"({"organizations":[]})");
    const std::string before = read_file(credentials_path());
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.refresh_reply.status) + " " + c.refresh_reply.body);
        fake.enqueue("POST", "/v1/auth/refresh", c.refresh_reply);
        auto got = make_client()->auth_get<nlohmann::json>(paths::kOrganizations);
        ASSERT_FALSE(got);
        EXPECT_EQ(model::to_json(got.error()).dump(), c.want);
        EXPECT_EQ(read_file(credentials_path()), before);
    }
    // One request per case: after a renewal that did not succeed, the original call is not sent
    // again.
    EXPECT_EQ(fake.count("GET", "/v1/organizations"), std::size(cases));
}

// Every status of the table the window's start-up check is tested with too
// (ui/src/stores/account.test.ts): the status alone decides, so a body that
// names nothing, and one cut short, give the same outcome.
TEST_F(ApiClientTest, TheRefreshAnswersStatusDecidesAsTheSharedTableSays) {
    std::ifstream in(std::filesystem::path(VO_SOURCE_DIR) / "tests/fixtures/refresh_statuses.json");
    ASSERT_TRUE(in);
    // The table maps a status, written as a text key, to "refused" or "failure". Another word
    // fails the test below, so a typing error in the table cannot pass as a failure.
    const auto table = nlohmann::json::parse(in).at("statuses");
    ASSERT_FALSE(table.empty());
    sign_in();
    const std::string before = read_file(credentials_path());
    auto client = make_client();
    for (const auto& [key, meaning] : table.items()) {
        const auto status = static_cast<std::uint16_t>(std::stoi(key));
        const bool refused = meaning.get<std::string>() == "refused";
        ASSERT_TRUE(refused || meaning == "failure") << key;
        SCOPED_TRACE(key);
        EXPECT_EQ(refuses_refresh_token(status), refused);
        Reply cut = Reply::text(status, "a body that never arrives whole");
        // Only the first four bytes of the body are sent, so reading it whole fails. The outcome
        // must still be the one the status calls for.
        cut.cut_after = 4;
        for (const Reply& reply : {Reply::json(status, R"({"error":{"code":"SOMETHING"}})"), cut}) {
            fake.enqueue("POST", "/v1/auth/refresh", reply);
            // Called directly, without a 401 before it, so the outcome is seen before it is turned
            // into a caller's error. The refresh leaves the stored file alone, as the comparison
            // after the loop confirms.
            const RefreshOutcome outcome = client->try_refresh_token("r0");
            if (refused) {
                EXPECT_TRUE(std::holds_alternative<RefreshRefused>(outcome));
            } else {
                const auto* failed = std::get_if<RefreshFailed>(&outcome);
                ASSERT_NE(failed, nullptr);
                EXPECT_EQ(failed->message, "server returned " + foundation::http::status_text(status));
            }
        }
    }
    EXPECT_EQ(read_file(credentials_path()), before);
    // Samples on both sides of the 4xx range, including its neighbours 399 and 500: none of them
    // may count as a refusal.
    for (int outside : {100, 199, 200, 299, 399, 500, 600})
        EXPECT_FALSE(refuses_refresh_token(static_cast<std::uint16_t>(outside))) << outside;
}

TEST_F(ApiClientTest, SideFxLinkErrorsAreNeverRefreshed) {
    sign_in();
    // This 401 concerns the SideFX link and not the access token, so the error code in the body
    // has to be looked at before a renewal is started. The queue order matches the loop below:
    // first the case with reauth true, then the one with false.
    fake.enqueue("GET", "/v1/houdini/builds", Reply::json(401, R"({"error":{"code":"SIDEFX_REAUTH_REQUIRED"}})"));
    fake.enqueue("GET", "/v1/houdini/builds", Reply::json(403, R"({"error":{"code":"SIDEFX_NOT_LINKED"}})"));
    auto client = make_client();

    for (bool reauth : {true, false}) {
        auto got = client->auth_get<nlohmann::json>(paths::houdini_builds({}));
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().code, model::ErrorCode::SidefxNotLinked);
        EXPECT_EQ(got.error().status, std::optional<std::uint16_t>(reauth ? 401 : 403));
        ASSERT_TRUE(got.error().details);
        EXPECT_EQ(std::get<model::SidefxNotLinked>(*got.error().details).reauth, reauth);
    }
    EXPECT_EQ(fake.count("POST", "/v1/auth/refresh"), 0u);
}

TEST_F(ApiClientTest, RefusedTeamProjectSaveCarriesItsBlockers) {
    sign_in();
    fake.route_json("POST", "/v1/organizations/{}/teams/{}/projects", 422,
                    R"({"error":{"code":"PACKAGE_NOT_PUBLISHABLE","message":"Packages are not installable",)"
                    R"("details":{"blockers":[{"path":"acme/wave","slug":"wave","reason":"NOT_PUBLISHED"}]}}})");

    auto got = make_client()->auth_post<nlohmann::json>(paths::team_projects("acme", "fx"),
                                                        nlohmann::ordered_json{{"name", "Shot"}});

    ASSERT_FALSE(got);
    // The blockers move under details beside a kind that names the case. Keys are dumped in
    // alphabetical order, so slug comes after reason although the service sent it before.
    EXPECT_EQ(
        model::to_json(got.error()).dump(),
        R"({"code":"api_error","details":{"blockers":[{"path":"acme/wave","reason":"NOT_PUBLISHED",)"
        R"("slug":"wave"}],"kind":"package_not_publishable"},"message":"Packages are not installable","status":422})");
}

TEST_F(ApiClientTest, RepliesMustBeExactlyOneJsonValue) {
    sign_in();
    auto client = make_client();
    const std::string path = paths::creator_package_version("alice/tools", "v1");
    const auto pattern = "/v1/creator/packages/{}/{}/versions/{}";

    fake.enqueue("GET", "/v1/organizations", Reply::json(200, ""));
    auto empty = client->auth_get<nlohmann::json>(paths::kOrganizations);
    ASSERT_FALSE(empty);
    EXPECT_TRUE(empty.error().message.starts_with("Failed to parse response: ")) << empty.error().message;
    // A reply that arrived with a success status but could not be parsed carries no status in its
    // error.
    EXPECT_FALSE(empty.error().status);

    fake.enqueue("GET", "/v1/organizations", Reply::json(200, R"({"slug":"acme"})"));
    auto missing = client->auth_get<OrgReply>(paths::kOrganizations);
    ASSERT_FALSE(missing);
    // The column is where the object ends: {"slug":"acme"} has 15 characters, and only at its
    // closing brace is it known that isPersonal is missing.
    EXPECT_EQ(missing.error().message, "Failed to parse response: missing field `isPersonal` at line 1 column 15");
    // The unknown member x is skipped and does not fail the strict reader.
    fake.enqueue("GET", "/v1/organizations", Reply::json(200, R"({"slug":"acme","isPersonal":true,"x":[1]})"));
    auto typed = client->auth_get<OrgReply>(paths::kOrganizations);
    ASSERT_TRUE(typed) << typed.error().message;
    EXPECT_EQ(typed->slug, "acme");

    // A second value after the first makes the reply invalid, while the blank and line break after
    // the object in the next reply are allowed.
    fake.enqueue("GET", "/v1/organizations", Reply::json(200, "{} {}"));
    EXPECT_FALSE(client->auth_get<nlohmann::json>(paths::kOrganizations));
    fake.enqueue("GET", "/v1/organizations", Reply::json(200, "{\"a\":1} \n"));
    EXPECT_TRUE(client->auth_get<nlohmann::json>(paths::kOrganizations));

    // The body is 4000 bytes long but stops after 100, so this fails while reading, before any
    // parsing, and the message has to say so.
    fake.enqueue("GET", "/v1/organizations", Reply{.status = 200, .body = std::string(4000, ' '), .cut_after = 100});
    auto cut = client->auth_get<nlohmann::json>(paths::kOrganizations);
    ASSERT_FALSE(cut);
    EXPECT_TRUE(cut.error().message.starts_with("Failed to read response: ")) << cut.error().message;

    fake.enqueue("DELETE", pattern, Reply::json(200, ""));
    EXPECT_TRUE(client->auth_delete(path));
    // auth_delete goes by the status alone: with 200, neither an empty body nor one that looks
    // like an error makes it fail. auth_delete_json promises a value, so the bodiless 204 is a
    // parse failure there.
    fake.enqueue("DELETE", pattern, Reply::json(200, R"({"error":{"code":"X"}})"));
    EXPECT_TRUE(client->auth_delete(path));
    fake.enqueue("DELETE", pattern, Reply::json(204, ""));
    auto no_content = client->auth_delete_json<nlohmann::json>(path);
    ASSERT_FALSE(no_content);
    EXPECT_TRUE(no_content.error().message.starts_with("Failed to parse response: "));
    // The slash in "alice/tools" is kept as a separator, so the name fills two placeholders of the
    // pattern.
    EXPECT_EQ(fake.requests("DELETE", pattern).at(0).path, "/v1/creator/packages/alice/tools/versions/v1");
}

TEST_F(ApiClientTest, ConcurrentUnauthorizedCallsShareOneRefresh) {
    sign_in("expired");
    fake.route_json("GET", "/v1/organizations", 200, R"({"organizations":[]})");
    // Keeps the one refresh open long enough for the other threads' calls to meet it while it is
    // still running.
    fake.set_refresh_delay(300ms);
    auto client = make_client();

    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < 10; ++i)
        threads.emplace_back([&] {
            if (client->auth_get<nlohmann::json>(paths::kOrganizations)) ++ok;
        });
    for (auto& t : threads) t.join();

    EXPECT_EQ(ok.load(), 10);
    // Ten calls may each be answered 401, but the service must see a single refresh, and the
    // tokens from that refresh are the ones stored.
    EXPECT_EQ(fake.count("POST", "/v1/auth/refresh"), 1u);
    auto stored = read_credentials_internal();
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->refresh_token, "refresh-1");
}

// A refresh answer the test holds back until it opens the gate.
struct HeldRefresh {
    std::mutex mutex;
    std::condition_variable opened;
    std::optional<Reply> reply;

    // Holds every refresh until `open`, or `limit` at most (so the service can always stop).
    static std::shared_ptr<HeldRefresh> install(FakeWebService& fake, std::chrono::milliseconds limit = 30s) {
        // The route's handler holds a share of this state, so a late refresh request still finds
        // it valid after the test has dropped its own pointer.
        auto held = std::make_shared<HeldRefresh>();
        fake.route(
            "POST", "/v1/auth/refresh",
            [held, limit](const test::RecordedRequest&) {
                std::unique_lock lock(held->mutex);
                // The condition is checked before waiting, so an answer set early is not missed.
                // The wait releases the lock, which lets open get in. The reply stays set, so any
                // later refresh is answered at once.
                held->opened.wait_for(lock, limit, [&] { return held->reply.has_value(); });
                return held->reply.value_or(Reply::text(504, "held too long"));
            },
            test::Auth::None);
        return held;
    }
    void open(Reply answer) {
        std::lock_guard lock(mutex);
        reply = std::move(answer);
        opened.notify_all();
    }
};

// Twenty calls that start while the stored tokens are being renewed, and the
// renewal then fails: each fails with that renewal's error, none is sent with
// the tokens being retired, and the service sees no second refresh.
TEST_F(ApiClientTest, CallsThatWaitedForAFailedRenewalTakeItsErrorAndRenewNoMore) {
    sign_in("expired");
    fake.route_json("GET", "/v1/organizations", 200, R"({"organizations":[]})");
    auto held = HeldRefresh::install(fake);
    auto client = make_client();

    std::expected<nlohmann::json, model::AppError> first = nlohmann::json();
    std::thread renewing([&] { first = client->auth_get<nlohmann::json>(paths::kOrganizations); });
    // The twenty calls start only after the refresh has reached the service, so each begins while
    // the renewal is under way.
    ASSERT_TRUE(test::poll_until([&] { return fake.count("POST", "/v1/auth/refresh") == 1; }, 10s));
    // Sized before the threads start, so the elements never move and each thread writes only its
    // own; no lock is needed.
    std::vector<std::string> errors(20);
    std::vector<std::thread> waiting;
    for (auto& error : errors)
        waiting.emplace_back([&client, &error] {
            auto got = client->auth_get<nlohmann::json>(paths::kOrganizations);
            error = got ? "sent" : model::to_json(got.error()).dump();
        });
    // The result is kept and asserted only after the joins. An assertion here would leave the test
    // with threads still joinable, and destroying those ends the process.
    const bool all_waiting = test::poll_until([&] { return client->calls_waiting_for_renewal() == 20; }, 10s);
    held->open(Reply::text(500, "down"));
    renewing.join();
    for (auto& t : waiting) t.join();

    ASSERT_TRUE(all_waiting);
    const std::string want =
        R"({"code":"api_error","message":"Token refresh failed: server returned 500 Internal Server Error"})";
    ASSERT_FALSE(first);
    EXPECT_EQ(model::to_json(first.error()).dump(), want);
    for (const auto& error : errors) EXPECT_EQ(error, want);
    EXPECT_EQ(fake.count("POST", "/v1/auth/refresh"), 1u);
    // The only GET is the one that started the renewal; the twenty that waited never sent theirs.
    EXPECT_EQ(fake.count("GET", "/v1/organizations"), 1u);
    EXPECT_EQ(client->calls_waiting_for_renewal(), 0u);
    EXPECT_EQ(read_credentials_internal().value()->access_token, "expired");
}

// A refresh endpoint that never answers holds the call that renews and every
// call waiting for it once, for the renewal's limit, not once each.
TEST_F(ApiClientTest, AHungRenewalEndsEveryWaitingCallWithinItsOneLimit) {
    constexpr auto kLimit = 3s;
    sign_in("expired");
    fake.route_json("GET", "/v1/organizations", 200, R"({"organizations":[]})");
    auto held = HeldRefresh::install(fake);
    ApiClientOptions options;
    // Sets the renewal's own limit, apart from the limit on ordinary requests. The held answer
    // would come after 30 seconds at the latest, so it is this 3-second limit that ends the
    // renewal.
    options.renewal_timeout = kLimit;
    options.sleeper = waits.sleeper();
    const ApiClient client(std::move(options));

    const auto started = std::chrono::steady_clock::now();
    std::vector<std::string> errors(21);
    std::vector<std::thread> calls;
    calls.emplace_back([&] {
        auto got = client.auth_get<nlohmann::json>(paths::kOrganizations);
        errors[0] = got ? "sent" : got.error().message;
    });
    ASSERT_TRUE(test::poll_until([&] { return fake.count("POST", "/v1/auth/refresh") == 1; }, 10s));
    for (std::size_t i = 1; i < errors.size(); ++i)
        calls.emplace_back([&, i] {
            auto got = client.auth_get<nlohmann::json>(paths::kOrganizations);
            errors[i] = got ? "sent" : got.error().message;
        });
    // Looking for longer than the renewal lasts is pointless, as the waiting calls are released
    // when it ends.
    const bool all_waiting = test::poll_until([&] { return client.calls_waiting_for_renewal() == 20; }, kLimit);
    for (auto& t : calls) t.join();
    const auto took = std::chrono::steady_clock::now() - started;
    // Lets the handler that is still holding the request return now, so the service can stop
    // without sitting out the 30 seconds. The calls have finished by then, so this answer changes
    // nothing.
    held->open(Reply::text(500, "too late"));

    ASSERT_TRUE(all_waiting);
    EXPECT_GE(took, kLimit);
    // With 21 calls each waiting out a limit of their own in turn, the test would take about 63
    // seconds. Staying below 6 shows that they shared one.
    EXPECT_LT(took, 2 * kLimit);
    for (const auto& error : errors) {
        EXPECT_TRUE(error.starts_with("Token refresh failed: request failed: ")) << error;
        EXPECT_EQ(error, errors[0]);
    }
    EXPECT_EQ(fake.count("POST", "/v1/auth/refresh"), 1u);
    EXPECT_EQ(fake.count("GET", "/v1/organizations"), 1u);
}

// A refresh that throws still ends its renewal: the calls that waited for it
// fail as after a passing failure, and the next call renews afresh instead of
// joining a renewal that will never answer.
TEST_F(ApiClientTest, ARenewalThatThrowsStillEndsForItsWaitersAndTheNextCall) {
    fake.route_json("GET", "/v1/organizations", 200, R"({"organizations":[]})");
    auto client = make_client();
    struct Case {
        std::function<void()> fault;
        std::string thrown;
        std::string waiter_answer;
    };
    // The text of a standard exception is added to the waiters' message. The thrown integer has no
    // text, so the message ends at "renewal stopped".
    const Case cases[] = {
        {[] { throw std::runtime_error("disk gone"); }, "disk gone",
         R"({"code":"api_error","message":"Token refresh failed: renewal stopped: disk gone"})"},
        {[] { throw 7; }, "something else",
         R"({"code":"api_error","message":"Token refresh failed: renewal stopped"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.thrown);
        // Repeated for each case, because the previous case ended with a successful renewal and
        // left fresh tokens in the file.
        sign_in("expired");
        const Credentials used = read_credentials_internal().value().value();
        // The service's count runs on from case to case, so the check at the end is made against
        // this starting value.
        const auto refreshes = fake.count("POST", "/v1/auth/refresh");

        std::atomic<bool> under_way = false;
        std::string thrown;
        std::thread renewing([&] {
            try {
                (void)client->renew_once(used, [&]() -> RefreshOutcome {
                    under_way = true;
                    test::poll_until([&] { return client->calls_waiting_for_renewal() == 3; }, 10s);
                    c.fault();
                    // Not reached, since both faults throw; the lambda still needs a value of its
                    // declared return type.
                    return RefreshRefused{};
                });
            } catch (const std::exception& e) {
                // The exception itself reaches only the caller that ran the renewal; the calls
                // that joined it get an ordinary error value instead.
                thrown = e.what();
            } catch (...) {
                thrown = "something else";
            }
        });
        ASSERT_TRUE(test::poll_until([&] { return under_way.load(); }, 10s));
        std::vector<std::string> answers(3);
        std::vector<std::thread> waiting;
        for (auto& answer : answers)
            waiting.emplace_back([&client, &answer] {
                try {
                    auto got = client->auth_get<nlohmann::json>(paths::kOrganizations);
                    answer = got ? "sent" : model::to_json(got.error()).dump();
                } catch (const std::exception& e) {
                    answer = std::string("threw ") + e.what();
                }
            });
        renewing.join();
        for (auto& t : waiting) t.join();

        EXPECT_EQ(thrown, c.thrown);
        for (const auto& answer : answers) EXPECT_EQ(answer, c.waiter_answer);
        EXPECT_EQ(client->calls_waiting_for_renewal(), 0u);
        std::string next;
        try {
            auto got = client->auth_get<nlohmann::json>(paths::kOrganizations);
            next = got ? "sent" : got.error().message;
        } catch (const std::exception& e) {
            next = std::string("threw ") + e.what();
        }
        EXPECT_EQ(next, "sent");
        // The injected step never contacts the service, so the one refresh added here belongs to
        // the call made afterwards, which renewed on its own.
        EXPECT_EQ(fake.count("POST", "/v1/auth/refresh"), refreshes + 1);
    }
}

TEST_F(ApiClientTest, SignOutDuringARefreshIsNotUndone) {
    sign_in("expired");
    fake.route_json("GET", "/v1/organizations", 200, R"({"organizations":[]})");
    // The refresh takes 400 ms and the sign-out comes after 150 ms, so the credentials file
    // disappears while the new tokens are still on their way.
    fake.set_refresh_delay(400ms);
    auto client = make_client();

    std::thread sign_out([&] {
        std::this_thread::sleep_for(150ms);
        ASSERT_TRUE(remove_credentials_file());
    });
    auto got = client->auth_get<nlohmann::json>(paths::kOrganizations);
    sign_out.join();

    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "Token refresh failed: no stored credentials");
    // The renewal finds nothing stored when its answer arrives and must not write the new tokens,
    // or the user would be signed in again.
    EXPECT_FALSE(std::filesystem::exists(credentials_path()));
}

TEST_F(ApiClientTest, FailureBodiesInTheLogAreCappedAndCarryNoToken) {
    // The service has to accept this token, so that the call reaches the queued 500 instead of
    // ending in a 401 and a renewal.
    fake.add_session("secret-access-token", "r0");
    ASSERT_TRUE(store_credentials_internal(sample_credentials("secret-access-token", "r0")));
    fake.enqueue("GET", "/v1/user/library", Reply::text(500, std::string(100'000, 'e')));

    testing::internal::CaptureStderr();
    auto got = make_client()->auth_get<nlohmann::json>(paths::kUserLibrary);
    const std::string logged = testing::internal::GetCapturedStderr();

    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message.size(), 100'000u);  // the caller still gets the whole body
    EXPECT_NE(logged.find("GET /v1/user/library -> 500: eeee"), std::string::npos) << logged.substr(0, 300);
    EXPECT_NE(logged.find("… (100000 bytes)"), std::string::npos);
    // The body of 100,000 bytes is cut in the log and its full size noted, which keeps the
    // captured text below 3,000 bytes. Neither the token nor the service's address may appear in
    // it.
    EXPECT_LT(logged.size(), 3000u);
    EXPECT_EQ(logged.find("secret-access-token"), std::string::npos);
    EXPECT_EQ(logged.find(fake.base_url()), std::string::npos);
}

TEST(ApiBaseUrl, OverrideMustKeepTheTokenOffPlainHttp) {
    test::TempHome home;
    struct Case {
        std::string value;
        std::string want;
    };
    const std::string fallback(foundation::build_info::default_api_base_url());
    const Case cases[] = {
        {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
        {"http://localhost:9", "http://localhost:9"},
        {"https://api.example.test/", "https://api.example.test"},
        {"http://api.example.test", fallback},
        {"http://127.0.0.1.evil.test", fallback},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        home.set_env("VO_API_BASE_URL", c.value);
        EXPECT_EQ(default_base_url(), c.want);
    }
}

}  // namespace
}  // namespace vo::api
