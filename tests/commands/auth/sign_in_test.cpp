// The browser sign-in against the loopback web service: initiation, the
// callback links, the token exchange and what it leaves on disk.

#include "api/client.hpp"
#include "commands/auth/deep_link.hpp"
#include "commands/auth/oauth.hpp"
#include "db/db.hpp"
#include "db/team_drafts.hpp"
#include "foundation/events.hpp"
#include "support/event_recorder.hpp"
#include "support/fake_sign_in.hpp"
#include "support/fake_web_service.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <thread>

namespace vo::commands::auth {
namespace {

using namespace std::chrono_literals;
using model::ErrorCode;

// Members are built in declaration order and destroyed in reverse. The temporary home therefore
// exists before the fake service, and the fake service before sign_in_, which is constructed from
// it. Keep that order when adding members.
class SignIn : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp makes the framework skip the test body, so no test runs without
        // its database.
        ASSERT_TRUE(db::initialize_db());
        client_ = std::make_shared<api::ApiClient>();
        // dispatch_deep_link gets nothing but a context and a link, so the client, the sign-in
        // state and the event sink have to be reachable through state_. Tests that call
        // auth_login_initiate directly pass the same client_ and oauth_, which is why a link
        // dispatched later finds the pending state.
        state_.manage(client_);
        state_.manage(oauth_);
        state_.manage(std::make_shared<foundation::events::AppEvents>(
            std::make_shared<foundation::events::EventRegistry>(), events_));
    }

    // Carries the address of the fixture's own state_, so a context is valid no longer than the
    // test that made it.
    table::Context ctx() { return table::Context{nullptr, &state_}; }

    // Waits until `count` events arrived (or 5 s passed) and returns them.
    std::vector<test::EventRecorder::Delivery> events_after(std::size_t count) {
        const auto end = std::chrono::steady_clock::now() + 5s;
        // The loop stops at count or more events, and at the deadline it returns whatever has
        // arrived. Callers must compare the size themselves, which catches a missing event as well
        // as an extra one. A count of 0 returns at once.
        while (events_->deliveries().size() < count && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(10ms);
        return events_->deliveries();
    }

    // Starts a sign-in and returns the callback link the browser would open.
    // The last dispatched link lives as long as the process, so every link of
    // this file is made unique by a key the dispatch ignores.
    std::string callback_for_new_sign_in() {
        static int links = 0;
        auto url = auth_login_initiate(*client_, *oauth_);
        // An ASSERT would not compile here, because it returns void from a function that returns a
        // string. The test goes on after a failure, with the value_or calls below filling in empty
        // strings.
        EXPECT_TRUE(url) << url.error().message;
        const auto state = oauth_->pending().value_or("");
        // The code is issued for the pending state, so the link fits this one sign-in. The fake
        // numbers what it hands out with one running counter: a first sign-in gets state-1, then
        // code-2, then access-token-3 and refresh-token-3.
        return "vostrelle://callback?code=" + sign_in_.issue_code(state).value_or("") + "&state=" + state +
               "&link=" + std::to_string(++links);
    }

    std::filesystem::path credentials_file() const { return home_.vostrelle() / "credentials.json"; }

    test::TempHome home_;
    test::FakeWebService fake_;
    test::FakeSignIn sign_in_{fake_};
    std::shared_ptr<api::ApiClient> client_;
    std::shared_ptr<OAuthState> oauth_ = std::make_shared<OAuthState>();
    std::shared_ptr<test::EventRecorder> events_ = std::make_shared<test::EventRecorder>();
    table::ManagedState state_;
};

TEST_F(SignIn, InitiationReturnsOnlyTheAddressAndKeepsTheLatestStatePending) {
    auto first = auth_login_initiate(*client_, *oauth_);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, "https://sign-in.invalid/authorize?state=state-1");
    // The second start replaces state-1. One state is pending at a time, so a callback for the
    // first attempt would no longer match.
    auto second = auth_login_initiate(*client_, *oauth_);
    ASSERT_TRUE(second);
    EXPECT_EQ(oauth_->pending(), "state-2");
    auto sent = fake_.requests("POST", "/v1/auth/login/initiate");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].body, R"({"redirectUri":"vostrelle://callback"})");
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
    // Initiation happens before there is a session, so the request must carry no token.
    EXPECT_EQ(sent[0].header("Authorization"), std::nullopt);
}

TEST_F(SignIn, InitiationFailures) {
    struct Case {
        test::Reply reply;
        ErrorCode code;
        std::string message;  // a prefix
        std::optional<std::uint16_t> status;
        std::optional<std::string> pending_after;
    };
    const Case cases[] = {
        // A refused address still leaves its state pending.
        {test::Reply::json(200, R"({"authUrl":"http://x/a","state":"s1"})"), ErrorCode::ApiError,
         "Login initiate returned a non-HTTPS auth URL", std::nullopt, "s1"},
        {test::Reply::json(200, R"({"authUrl":"HTTPS://x/a","state":"s2"})"), ErrorCode::ApiError,
         "Login initiate returned a non-HTTPS auth URL", std::nullopt, "s2"},
        {test::Reply::text(500, "boom"), ErrorCode::ApiError, "Login initiate failed: boom", 500, "s2"},
        {test::Reply::json(200, R"({"authUrl":"https://x/a"})"), ErrorCode::InternalError,
         "Failed to parse initiate response: missing field `state`", std::nullopt, "s2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // A queued reply is served ahead of the fake's normal answer, and each row queues one for
        // its single request.
        fake_.enqueue("POST", "/v1/auth/login/initiate", c.reply);
        auto got = auth_login_initiate(*client_, *oauth_);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().code, c.code);
        EXPECT_TRUE(got.error().message.starts_with(c.message)) << got.error().message;
        // The error carries a status for the HTTP 500 reply; where a 200 reply is refused for its
        // content, the status stays empty.
        EXPECT_EQ(got.error().status, c.status);
        EXPECT_EQ(oauth_->pending(), c.pending_after);
    }
}

TEST_F(SignIn, ACallbackSignsInOnceAndAReplayChangesNothing) {
    // Capture starts before the sign-in so that the check at the end covers the initiation, the
    // exchange and the replay.
    test::LogCapture log(home_.root() / "logs");
    sign_in_.sign_in_as({"u1", "ada@example.com", "ada", std::nullopt});
    const std::string url = callback_for_new_sign_in();
    // The expiry is computed on a worker at an unknown moment, so the clock is read on both sides
    // of it. With before = 1000 and after = 1001, a lifetime of 3600 s allows 4600 or 4601.
    const auto before = api::unix_now_seconds();
    dispatch_deep_link(ctx(), url);
    auto got = events_after(1);
    const auto after = api::unix_now_seconds();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], (test::EventRecorder::Delivery{"auth-success-event", "null"}));
    // Nothing below waits again. The pending state must be cleared and the credentials file and
    // last_user_id written before auth-success-event is sent, or these checks would race with the
    // worker.
    EXPECT_EQ(oauth_->pending(), std::nullopt);

    const std::string stored = test::read_file(credentials_file());
    const auto expires = nlohmann::json::parse(stored).at("expiresAt").get<std::int64_t>();
    EXPECT_GE(expires, before + 3600);
    EXPECT_LE(expires, after + 3600);
    // Comparing the whole text fixes the key order and shows that an absent avatar is written as
    // null, not left out. The expiry is copied from the file itself, since its range was checked
    // above.
    EXPECT_EQ(stored, R"({"accessToken":"access-token-3","refreshToken":"refresh-token-3","expiresAt":)" +
                          std::to_string(expires) +
                          R"(,"tokenType":"Bearer","user":{"id":"u1","email":"ada@example.com","username":"ada",)"
                          R"("avatarUrl":null}})");
    // The struct keyword is needed because the function stat hides the type of the same name.
    struct stat st {};
    ASSERT_EQ(::stat(credentials_file().c_str(), &st), 0);
    // The mask drops the file type bits: a regular file with mode 0600 reports 0100600. The owner
    // alone may read or write the tokens.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto conn = db::open_connection();
    ASSERT_TRUE(conn);
    EXPECT_EQ(db::get_meta(*conn, "last_user_id").value(), "u1");
    auto exchange = fake_.requests("POST", "/v1/auth/token");
    ASSERT_EQ(exchange.size(), 1u);
    EXPECT_EQ(exchange[0].body, R"({"code":"code-2","state":"state-1"})");

    // The same link again (a launch replay and a forward of one click).
    dispatch_deep_link(ctx(), url);
    // An event that must not come cannot be waited for, so the test gives a possible worker a
    // fixed time to show itself.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(events_->deliveries().size(), 1u);
    EXPECT_EQ(fake_.count("POST", "/v1/auth/token"), 1u);
    EXPECT_EQ(test::read_file(credentials_file()), stored);

    // Neither tokens nor the code reach the log.
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.find("access-token"), std::string::npos) << line;
        EXPECT_EQ(line.find("refresh-token"), std::string::npos) << line;
        EXPECT_EQ(line.find("code-2"), std::string::npos) << line;
    }
}

TEST_F(SignIn, AWrongStateConsumesThePendingSignIn) {
    const std::string good = callback_for_new_sign_in();
    const auto code_at = good.find("code=") + 5;
    const std::string code = good.substr(code_at, good.find('&') - code_at);
    // The code is genuine and only the state is forged, so the state alone must cause the refusal.
    dispatch_deep_link(ctx(), "vostrelle://callback?code=" + code + "&state=state-forged");
    // Each link is exchanged on a worker: let the forged one finish first, as a
    // second launch of the program would.
    ASSERT_EQ(events_after(1).size(), 1u);
    dispatch_deep_link(ctx(), good);  // the right state, but nothing is pending any more
    auto got = events_after(2);
    ASSERT_EQ(got.size(), 2u);
    for (const auto& d : got) {
        EXPECT_EQ(d.name, "o-auth-error");
        EXPECT_EQ(d.payload,
                  R"({"code":"INVALID_STATE","description":"Desktop CSRF state did not match the callback"})");
    }
    // Both links are turned down by the local comparison, before a token request is made, so the
    // code is not spent.
    EXPECT_EQ(fake_.count("POST", "/v1/auth/token"), 0u);
    EXPECT_FALSE(std::filesystem::exists(credentials_file()));
}

TEST_F(SignIn, AnotherUserClearsTheTeamDraftsAndTheSameUserDoesNot) {
    auto conn = db::open_connection();
    ASSERT_TRUE(conn);
    auto drafts = [&] { return db::team_drafts::db_list_team_project_drafts(*conn).value().size(); };
    // The events argument is the running total, because the recorder keeps earlier deliveries. A
    // failed ASSERT inside the lambda leaves only the lambda, and the test body carries on.
    auto sign_in_as = [&](const char* id, std::size_t events) {
        sign_in_.sign_in_as({id, std::string(id) + "@example.com", std::nullopt, std::nullopt});
        dispatch_deep_link(ctx(), callback_for_new_sign_in());
        ASSERT_EQ(events_after(events).size(), events);
    };
    sign_in_as("u1", 1);
    // The draft is added after the first sign-in, when last_user_id is already "u1". The next
    // sign-in as u1 finds the same id and keeps the draft; the one as u2 finds a different id and
    // removes it.
    ASSERT_TRUE(db::team_drafts::db_upsert_team_project_draft(*conn, "p1", "acme", "fx", nlohmann::json{{"a", 1}}));
    sign_in_as("u1", 2);
    EXPECT_EQ(drafts(), 1u);
    sign_in_as("u2", 3);
    EXPECT_EQ(drafts(), 0u);
    EXPECT_EQ(db::get_meta(*conn, "last_user_id").value(), "u2");
}

TEST_F(SignIn, ExchangeFailuresReachTheUiAndLeaveTheStoredSessionAlone) {
    // The content need not be valid credentials: it is compared as plain text to show that a
    // failed exchange neither rewrites nor deletes the file.
    home_.write(".vostrelle/credentials.json", "earlier");
    struct Case {
        test::Reply reply;
        std::string code;
        std::string description;  // a prefix
    };
    // An error object from the service keeps its own code, while a 200 reply that cannot be read
    // becomes INTERNAL. A lifetime sent as the string "1" is refused, not converted to a number.
    const Case cases[] = {
        {test::Reply::json(400, R"({"error":{"code":"INVALID_GRANT","message":"expired"}})"), "INVALID_GRANT",
         "expired"},
        {test::Reply::json(200,
                           R"({"access_token":"a","refresh_token":"r","expires_in":1,"user":{"id":"u","email":"e"}})"),
         "INTERNAL", "Failed to parse token response: missing field `token_type`"},
        {test::Reply::json(200, R"({"access_token":"a","refresh_token":"r","expires_in":"1","token_type":"B",)"
                                R"("user":{"id":"u","email":"e"}})"),
         "INTERNAL", "Failed to parse token response: invalid type"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code + " " + c.description);
        // Every exchange uses up the pending state, so each row needs a fresh initiation.
        ASSERT_TRUE(auth_login_initiate(*client_, *oauth_));
        fake_.enqueue("POST", "/v1/auth/token", c.reply);
        auto got = auth_exchange_token("any", oauth_->pending().value(), *client_, *oauth_);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().code, c.code);
        EXPECT_TRUE(got.error().description.value_or("").starts_with(c.description)) << *got.error().description;
        // The state is gone even though the exchange failed, so a retry has to start from
        // initiation again.
        EXPECT_EQ(oauth_->pending(), std::nullopt);
        EXPECT_EQ(test::read_file(credentials_file()), "earlier");
    }
}

TEST(TokenErrorReply, BecomesTheUisError) {
    const std::string page(2000, 'x');
    struct Case {
        std::string body;
        OAuthError want;
    };
    // A body counts as a structured error only if "error" is an object with a code; otherwise its
    // text is quoted, cut at 500 characters. A missing or null message gives no description, but
    // "" is kept. In the last row the two-byte character and 499 letters make 500 characters in
    // 501 bytes, so a cut by bytes would lose one letter.
    const Case cases[] = {
        {R"({"error":{"code":"ACCESS_DENIED","message":"no"},"extra":1})", {"ACCESS_DENIED", "no"}},
        {R"({"error":{"code":"ACCESS_DENIED"}})", {"ACCESS_DENIED", std::nullopt}},
        {R"({"error":{"code":"ACCESS_DENIED","message":null}})", {"ACCESS_DENIED", std::nullopt}},
        {R"({"error":{"code":"X","message":""}})", {"X", ""}},
        {"", {"INTERNAL", "Token exchange failed with an empty response"}},
        {"   ", {"INTERNAL", "Token exchange failed:    "}},
        {page, {"INTERNAL", "Token exchange failed: " + page.substr(0, 500)}},
        {R"({"error":"denied"})", {"INTERNAL", R"(Token exchange failed: {"error":"denied"})"}},
        {R"({"error":{"message":"m"}})", {"INTERNAL", R"(Token exchange failed: {"error":{"message":"m"}})"}},
        // Characters, not bytes: 500 two-byte characters stay whole.
        {std::string(600, 'a').replace(0, 2, "\xc3\xa9"),
         {"INTERNAL", "Token exchange failed: \xc3\xa9" + std::string(499, 'a')}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.substr(0, 60));
        EXPECT_EQ(parse_token_error(c.body), c.want);
    }
}

TEST_F(SignIn, CallbackLinksWithoutACodeAndState) {
    struct Case {
        std::string url;
        std::optional<std::string> payload;  // the o-auth-error sent, if any
    };
    // Both '+' and "%20" decode to a space, the first of two error values wins, and an empty
    // description is sent as null. A code without a state, or a state without a code, produces no
    // event.
    const Case cases[] = {
        {"vostrelle://callback?error=access_denied&error_description=User+said%20no",
         R"({"code":"access_denied","description":"User said no"})"},
        {"vostrelle://callback?error=access_denied&error_description=",
         R"({"code":"access_denied","description":null})"},
        {"vostrelle://callback?error=a&error=b", R"({"code":"a","description":null})"},
        {"vostrelle://callback?code=only-a-code", std::nullopt},
        {"vostrelle://callback?state=only-a-state", std::nullopt},
        {"vostrelle://callback", std::nullopt},
        {"vostrelle://call back?error=x", std::nullopt},  // not a URL
    };
    std::size_t sent = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        dispatch_deep_link(ctx(), c.url);
        if (c.payload) ++sent;
        // The expected count runs over the whole table because earlier events stay recorded. For a
        // row without a payload that count is already reached, so this call returns at once.
        auto got = events_after(sent);
        ASSERT_EQ(got.size(), sent);
        if (c.payload) {
            EXPECT_EQ(got.back().payload, *c.payload);
        }
    }
    EXPECT_EQ(fake_.count("POST", "/v1/auth/token"), 0u);
}

TEST(CallbackUrl, FirstValuesWinAndEscapesAreDecoded) {
    // "%2B" must end up as '+' and the bare '+' as a space. Turning '+' into a space after
    // percent-decoding would give "a b c" instead of "a+b c".
    auto q = read_callback_url("vostrelle://callback?code=a%2Bb+c&state=s1&code=second&state=s2&error=e");
    ASSERT_TRUE(q.parsed);
    EXPECT_EQ(q.code, "a+b c");
    EXPECT_EQ(q.state, "s1");
    EXPECT_EQ(q.error, "e");
    auto empty = read_callback_url("vostrelle://callback?code=&state=");
    EXPECT_EQ(empty.code, "");
    EXPECT_EQ(empty.state, "");
}

TEST(DeepLinkPayload, TakesTheFirstLinkOfTheScheme) {
    struct Case {
        std::string payload;
        std::optional<std::string> want;
    };
    // The payload must be JSON holding a string or an array; an object is not searched. Spaces
    // around the JSON text are accepted, but a space inside the string, before the scheme, makes
    // the link fail to match. In an array, links of other schemes are skipped.
    const Case cases[] = {
        {R"(["https://example.com","vostrelle://callback?a=1","vostrelle://callback?b=2"])",
         "vostrelle://callback?a=1"},
        {R"( "vostrelle://callback?x=1" )", "vostrelle://callback?x=1"},
        {"vostrelle://callback?x=1", std::nullopt},  // not JSON
        {R"(" vostrelle://callback")", std::nullopt},
        {R"(["https://example.com"])", std::nullopt},
        {R"({"url":"vostrelle://callback"})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        EXPECT_EQ(url_from_event_payload(c.payload), c.want);
    }
}

}  // namespace
}  // namespace vo::commands::auth
