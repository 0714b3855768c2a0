// The account commands against the loopback web service: the stored session
// (refresh, read, redacted for the remote API) and the user's profile,
// library and organizations.

#include "commands/auth/account.hpp"
#include "api/credentials.hpp"
#include "commands/auth/register.hpp"
#include "commands/sidefx/download.hpp"
#include "support/fake_sidefx.hpp"
#include "support/fake_web_service.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <thread>

namespace vo::commands::auth {
namespace {

using model::ErrorCode;

// An expiresAt of 100 seconds after the epoch is long past, so the tests that use this record work
// with a session whose stored lifetime has run out.
constexpr std::string_view kStored =
    R"({"accessToken":"a0","refreshToken":"r0","expiresAt":100,"tokenType":"Bearer",)"
    R"("user":{"id":"u1","email":"ada@example.com","username":null,"avatarUrl":null}})";

// Gives each test a fresh home directory, a loopback service and a client. home_ is declared
// first, so it exists before the other two are built and outlives them.
class Account : public ::testing::Test {
protected:
    // Both halves are needed: the service has to know the token pair, and the credentials file has
    // to hold the same pair for the commands to send.
    void sign_in() {
        fake_.add_session("a0", "r0");
        home_.write(".vostrelle/credentials.json", kStored);
    }
    // Returns the raw text, so a comparison also catches a rewrite that changes only the layout or
    // the key order.
    std::string stored() const { return test::read_file(home_.vostrelle() / "credentials.json"); }

    test::TempHome home_;
    test::FakeWebService fake_;
    api::ApiClient client_;
};

TEST_F(Account, SignedOutNothingIsSent) {
    auto refreshed = auth_refresh_token(client_);
    ASSERT_FALSE(refreshed);
    EXPECT_EQ(refreshed.error().code, ErrorCode::Unauthorized);
    EXPECT_EQ(refreshed.error().message, "Not authenticated");
    EXPECT_EQ(refreshed.error().status, 401);
    // For the reading command a missing file is a success without a value, while the commands that
    // need a token fail.
    EXPECT_EQ(get_credentials().value(), std::nullopt);
    for (auto failed :
         {user_get_profile(client_).error(), user_get_library(client_).error(), org_list(client_).error()})
        EXPECT_EQ(failed.message, "Not authenticated");
    // No recorded request shows that the sign-in check comes before any network traffic.
    EXPECT_TRUE(fake_.requests().empty());
}

// The window's start-up refresh of a session stored before start-up, and a
// SideFX command (through another client) started meanwhile with the old
// access token: the rotating refresh token is spent once, and the command
// waits for the renewal and is sent once, with the renewed token.
TEST_F(Account, ACommandRefusedDuringTheStartUpRefreshGetsTheRenewedToken) {
    using namespace std::chrono_literals;
    // The service accepts "a0" while the file will hold "old", so the stored access token is out
    // of date but the refresh token r0 is still good.
    fake_.add_session("a0", "r0");
    std::string stale(kStored);
    // The quotes are part of the four characters searched for, so only a complete value "a0" can
    // match.
    stale.replace(stale.find("\"a0\""), 4, "\"old\"");
    home_.write(".vostrelle/credentials.json", stale);
    test::FakeSideFx sidefx(fake_);
    sidefx.set_builds(R"({"versions":{},"platform":"macosx","cachedAt":"now"})");
    // The delay keeps the renewal open long enough for the second command to start while it is
    // still running.
    fake_.set_refresh_delay(300ms);

    std::optional<std::expected<api::Credentials, AppError>> refreshed;
    std::thread start_up([&] { refreshed = auth_refresh_token(client_); });
    // The refresh has reached the service, which holds its answer back.
    for (int i = 0; i < 200 && fake_.count("POST", "/v1/auth/refresh") == 0; ++i) std::this_thread::sleep_for(5ms);
    // A separate client object shows that the renewal is shared between clients and not kept
    // inside one of them.
    const api::ApiClient other;
    auto builds = sidefx::sidefx_list_builds(other, std::nullopt, std::nullopt, std::nullopt);
    // The thread writes the result, so it may be read only after the join.
    start_up.join();

    ASSERT_TRUE(refreshed && *refreshed) << refreshed->error().message;
    ASSERT_TRUE(builds) << builds.error().message;
    EXPECT_EQ(fake_.count("POST", "/v1/auth/refresh"), 1u);
    EXPECT_EQ(api::read_credentials_internal().value()->refresh_token, "refresh-1");
    // A single request means the command was not first sent with "old", refused and then repeated.
    EXPECT_EQ(fake_.requests("GET", "/v1/houdini/builds").size(), 1u);
    EXPECT_EQ(fake_.requests("GET", "/v1/houdini/builds").back().header("Authorization"), "Bearer access-1");
}

// The refresh command and a web service call meet one renewal, sent once.
// The command that sent it answers the reply as the service gave it, with its
// status (the window judges that status); the call that waited takes the
// status's verdict: a refusal of the refresh token (any 4xx but a proxy's, a
// gateway's or a rate limit's, whatever its body) is "unauthorized". A
// command that waited for the call's renewal answers that verdict.
TEST_F(Account, TheCommandAnswersItsOwnReplyAndACallWaitingForItsRenewalTakesTheVerdict) {
    using namespace std::chrono_literals;
    fake_.add_session("a0", "r0");
    std::string stale(kStored);
    stale.replace(stale.find("\"a0\""), 4, "\"old\"");
    const std::string not_authenticated = R"({"code":"unauthorized","message":"Not authenticated","status":401})";
    struct Case {
        // Decides which side sends the refresh; the other side starts later and waits for it.
        bool command_renews;
        test::Reply reply;
        std::string command_answer;
        std::string call_answer;
    };
    // The body breaks off but the status 401 has arrived. The command that sent the refresh
    // reports that it could not read the body, while a side that judges by the status still gets
    // "unauthorized".
    test::Reply unreadable = test::Reply::json(401, R"({"error":{"code":"INVALID_REFRESH_TOKEN"}})");
    unreadable.cut_after = 5;
    // The same plain 404 reads differently by role: the command that sent the refresh answers
    // api_error with the status, a command that waited answers network_error without one, and the
    // call answers api_error in either role. The 400 whose body says NOT_FOUND is still
    // "unauthorized", which shows that the body plays no part in the verdict.
    const Case cases[] = {
        {true, test::Reply::text(404, "Not Found"),
         R"({"code":"api_error","message":"Token refresh failed: Not Found","status":404})",
         R"({"code":"api_error","message":"Token refresh failed: server returned 404 Not Found"})"},
        {true, test::Reply::text(407, ""), R"({"code":"api_error","message":"Token refresh failed: ","status":407})",
         R"({"code":"api_error","message":"Token refresh failed: server returned 407 Proxy Authentication Required"})"},
        {true, test::Reply::json(400, R"({"error":"invalid_grant"})"),
         R"({"code":"api_error","message":"Token refresh failed: {\"error\":\"invalid_grant\"}","status":400})",
         not_authenticated},
        {true, test::Reply::json(401, R"({"error":{"code":"INVALID_REFRESH_TOKEN"}})"),
         R"({"code":"api_error","message":"Token refresh failed: {\"error\":{\"code\":\"INVALID_REFRESH_TOKEN\"}}",)"
         R"("status":401})",
         not_authenticated},
        {true, unreadable, R"({"code":"network_error","message":"Failed to read error response: )", not_authenticated},
        {false, test::Reply::text(404, "Not Found"),
         R"({"code":"network_error","message":"Token refresh failed: server returned 404 Not Found"})",
         R"({"code":"api_error","message":"Token refresh failed: server returned 404 Not Found"})"},
        {false, test::Reply::json(400, R"({"error":{"code":"NOT_FOUND"}})"), not_authenticated, not_authenticated},
        {false, unreadable, not_authenticated, not_authenticated},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.reply.status) + (c.command_renews ? " to the command" : " to the call"));
        home_.write(".vostrelle/credentials.json", stale);
        // The service goes on counting through the whole loop, so each case measures from its own
        // starting count.
        const auto refreshes = fake_.count("POST", "/v1/auth/refresh");
        // The refresh answer is held until the other side waits for it.
        auto held = std::make_shared<std::promise<void>>();
        // A shared_future can be copied along with the handler, which a plain future cannot.
        fake_.route(
            "POST", "/v1/auth/refresh",
            [reply = c.reply, opened = held->get_future().share()](const test::RecordedRequest&) {
                // The limit frees the service's handler even if the promise is never fulfilled. It
                // is longer than the wait for the second side below, at most about 2000 x 5 ms =
                // 10 s, so the reply is not let go early.
                opened.wait_for(30s);
                return reply;
            },
            test::Auth::None);

        std::string command_answer, call_answer;
        // Each side stores its outcome as text. A success becomes a word that matches no expected
        // answer, so an unexpected renewal or a sent call fails the comparison.
        auto command = [&] {
            auto got = auth_refresh_token(client_);
            command_answer = got ? "renewed" : model::to_json(got.error()).dump();
        };
        auto call = [&] {
            auto got = user_get_profile(client_);
            call_answer = got ? "sent" : model::to_json(got.error()).dump();
        };
        // The two lambdas have different types, so both are wrapped in std::function to let the
        // conditional pick one.
        std::thread first(c.command_renews ? std::function<void()>(command) : std::function<void()>(call));
        // The second side may start only once the first one's refresh has reached the service;
        // otherwise either of them could become the sender.
        for (int i = 0; i < 2000 && fake_.count("POST", "/v1/auth/refresh") == refreshes; ++i)
            std::this_thread::sleep_for(5ms);
        std::thread second(c.command_renews ? std::function<void()>(call) : std::function<void()>(command));
        // The reply is released only when the second side is known to be waiting. Released
        // earlier, the first refresh could be over before the second side began, and that side
        // would then send its own.
        for (int i = 0; i < 2000 && client_.calls_waiting_for_renewal() == 0; ++i) std::this_thread::sleep_for(5ms);
        held->set_value();
        // Both threads must be joined before their answer strings are read.
        first.join();
        second.join();

        EXPECT_TRUE(command_answer.starts_with(c.command_answer)) << command_answer;  // the transport's words vary
        EXPECT_EQ(call_answer, c.call_answer);
        EXPECT_EQ(fake_.count("POST", "/v1/auth/refresh"), refreshes + 1);
        // Not even a refusal of the refresh token removes or changes the file.
        EXPECT_EQ(stored(), stale);
    }
}

TEST_F(Account, ARefreshRenewsTheTokensAndKeepsTheUser) {
    sign_in();
    // Taken before the refresh, so the lower bound on the expiry holds however long the request
    // takes.
    const auto before = api::unix_now_seconds();
    auto renewed = auth_refresh_token(client_);
    ASSERT_TRUE(renewed) << renewed.error().message;
    EXPECT_EQ(renewed->access_token, "access-1");
    EXPECT_EQ(renewed->refresh_token, "refresh-1");
    EXPECT_GE(renewed->expires_at, before + 3600);
    EXPECT_EQ(renewed->user.id, "u1");
    // The credentials handed back are the same ones that were written to the file.
    EXPECT_EQ(api::read_credentials_internal().value(), *renewed);
    auto sent = fake_.requests("POST", "/v1/auth/refresh");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, R"({"refresh_token":"r0"})");
    // The refresh token in the body is the only credential sent; the old access token stays out of
    // the request.
    EXPECT_EQ(sent[0].header("Authorization"), std::nullopt);
}

// The command never changes the stored sign-in when the refresh does not
// succeed. Every answer outside 2xx, a refusal of the token included, is the
// service's body with its status; the window signs out by that status.
TEST_F(Account, RefreshFailuresKeepTheStoredSession) {
    // One sign-in serves the whole table, because each case has to leave the file exactly as it
    // found it.
    sign_in();
    struct Case {
        test::Reply reply;
        ErrorCode code;
        std::string message;  // a prefix
        // Empty when the failure does not come from the answer's status, as with the 200 whose
        // body lacks token_type.
        std::optional<std::uint16_t> status;
    };
    // The last case is a success by status but an incomplete body: it counts as an internal error,
    // and the new tokens it does contain are not stored.
    const Case cases[] = {
        {test::Reply::json(401, R"({"error":{"code":"INVALID_REFRESH_TOKEN"}})"), ErrorCode::ApiError,
         R"(Token refresh failed: {"error":{"code":"INVALID_REFRESH_TOKEN"}})", 401},
        {test::Reply::text(400, "<html>Bad Request</html>"), ErrorCode::ApiError,
         "Token refresh failed: <html>Bad Request</html>", 400},
        {test::Reply::text(429, "slow down"), ErrorCode::ApiError, "Token refresh failed: slow down", 429},
        {test::Reply::text(500, ""), ErrorCode::ApiError, "Token refresh failed: ", 500},
        {test::Reply::json(200, R"({"access_token":"a","refresh_token":"r","expires_in":1})"), ErrorCode::InternalError,
         "Failed to parse refresh response: missing field `token_type`", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        fake_.enqueue("POST", "/v1/auth/refresh", c.reply);
        auto got = auth_refresh_token(client_);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().code, c.code);
        EXPECT_TRUE(got.error().message.starts_with(c.message)) << got.error().message;
        EXPECT_EQ(got.error().status, c.status);
        EXPECT_EQ(stored(), kStored);
    }
}

// The window tells the two failures apart by their code: a damaged file holds
// no sign-in, one that could not be read may hold a good one.
TEST_F(Account, ADamagedFileIsAnErrorNotASignedOutSession) {
    home_.write(".vostrelle/credentials.json", "{not json");
    auto got = get_credentials();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, ErrorCode::InternalError);
    EXPECT_TRUE(got.error().message.starts_with("Failed to parse credentials: ")) << got.error().message;

    // A directory under the file's name exists but cannot be read as a file. Unlike removed
    // permissions, this also fails for root. The damaged file has to go first, since the name is
    // still taken.
    std::filesystem::remove(home_.vostrelle() / "credentials.json");
    std::filesystem::create_directory(home_.vostrelle() / "credentials.json");
    auto unreadable = get_credentials();
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(model::to_json(unreadable.error()).dump(),
              R"({"code":"internal_error","message":"Failed to read credentials file: Is a directory"})");
}

TEST_F(Account, OrganizationsSetThePersonalOneApart) {
    sign_in();
    auto org = [](const char* slug, bool personal) {
        return nlohmann::json{{"name", slug}, {"slug", slug}, {"isPersonal", personal}};
    };
    struct Case {
        nlohmann::json orgs;
        std::vector<std::string> listed;
        std::optional<std::string> personal;
    };
    // With two personal organizations the first becomes the personal one and the second, "me2",
    // appears in neither place. The others keep the order the service sent.
    const Case cases[] = {
        {nlohmann::json::array(), {}, std::nullopt},
        {{org("a", false), org("b", false)}, {"a", "b"}, std::nullopt},
        {{org("me", true)}, {}, "me"},
        {{org("a", false), org("me", true), org("me2", true), org("b", false)}, {"a", "b"}, "me"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.orgs.dump());
        fake_.enqueue("GET", "/v1/organizations",
                      test::Reply::json(200, nlohmann::json{{"organizations", c.orgs}}.dump()));
        auto got = org_list(client_);
        ASSERT_TRUE(got) << got.error().message;
        std::vector<std::string> listed;
        for (const auto& o : got->organizations) listed.push_back(o.slug);
        EXPECT_EQ(listed, c.listed);
        EXPECT_EQ(got->personal_org ? std::optional(got->personal_org->slug) : std::nullopt, c.personal);
    }
    // An entry without isPersonal fails the whole answer; it is not taken for a shared
    // organization.
    fake_.enqueue("GET", "/v1/organizations", test::Reply::json(200, R"({"organizations":[{"name":"a","slug":"a"}]})"));
    auto missing = org_list(client_);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message.starts_with("Failed to parse response: ")) << missing.error().message;
}

TEST_F(Account, LibraryAndProfile) {
    sign_in();
    fake_.enqueue("GET", "/v1/user/library", test::Reply::json(200, R"({"licenses":[]})"));
    EXPECT_EQ(user_get_library(client_).value().size(), 0u);
    // A missing list is an error, so it cannot be mistaken for a library with no licenses.
    fake_.enqueue("GET", "/v1/user/library", test::Reply::json(200, R"({})"));
    EXPECT_TRUE(user_get_library(client_).error().message.starts_with("Failed to parse response: "));
    // Keys the profile does not know are ignored, and an empty avatarUrl stays an empty string.
    fake_.enqueue("GET", "/v1/user/profile",
                  test::Reply::json(200, R"({"id":"u1","email":"ada@example.com","avatarUrl":"","unknown":1})"));
    auto profile = user_get_profile(client_);
    ASSERT_TRUE(profile);
    EXPECT_EQ(profile->avatar_url, "");
    // The first request carries "a0" although the stored expiry is long past: the call does not
    // renew ahead of time because of expiresAt.
    EXPECT_EQ(fake_.requests("GET", "/v1/user/profile").at(0).bearer(), "a0");
}

// The rows as the surfaces see them: the UI gets the whole record, the remote
// API never the tokens.
TEST_F(Account, TheRemoteApiNeverShowsTheTokens) {
    table::CommandTable t;
    register_auth_commands(t);
    // Runs a command the way the remote API does. A name missing from the remote rows is recorded
    // as a failure, and a null result is returned so that the test can go on.
    auto remote = [&](std::string_view name) {
        for (const auto& c : t.remote_commands())
            if (c.name == name) return c.handler(table::Context{}, foundation::json::Value());
        ADD_FAILURE() << name;
        return table::Result<nlohmann::json>(nlohmann::json());
    };
    // Runs a command the way the window does, with a JSON payload, and returns the reply as text.
    auto ipc = [&](std::string_view name) {
        for (const auto& c : t.commands()) {
            table::Context ctx;
            if (c.name == name) return c.run(ctx, table::Payload(nlohmann::json::object())).json;
        }
        ADD_FAILURE() << name;
        return std::string();
    };
    EXPECT_EQ(remote("get_credentials").value(), nullptr);
    EXPECT_EQ(ipc("get_credentials"), "null");

    sign_in();
    // The object's keys come out in alphabetical order, so the whole text can be compared; that
    // also rules out a token under any other key.
    const auto redacted = remote("get_credentials").value();
    EXPECT_EQ(redacted.dump(), R"({"expiresAt":100,"tokenType":"Bearer","user":{"avatarUrl":null,)"
                               R"("email":"ada@example.com","id":"u1","username":null}})");
    // Parsed before comparing, so the order of the keys does not matter here.
    EXPECT_EQ(nlohmann::json::parse(ipc("get_credentials")), nlohmann::json::parse(kStored));

    // Clearing works through the remote API as well, and the next read finds no session.
    EXPECT_EQ(remote("clear_credentials").value(), nullptr);
    EXPECT_EQ(remote("get_credentials").value(), nullptr);

    // An unfinished array stands for a damaged file: the remote API must pass the error on and not
    // answer null, which would look like being signed out.
    home_.write(".vostrelle/credentials.json", "[");
    auto damaged = remote("get_credentials");
    ASSERT_FALSE(damaged);
    EXPECT_TRUE(damaged.error().message.starts_with("Failed to parse credentials: "));
}

}  // namespace
}  // namespace vo::commands::auth
