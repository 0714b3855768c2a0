// Renewing the stored tokens in the running application: the window's start-up
// check keeps the sign-in when a proxy answers the renewal after a 401, and
// twenty remote API calls that start while a renewal is under way take its
// outcome, whether it fails or hangs: one refresh at the service, one limit of
// waiting for all of them. The refresh command answers its own renewal's
// reply as the service gave it.

#include "support/app_calls.hpp"
#include "support/desktop_session.hpp"
#include "support/fake_web_service.hpp"
#include "support/files.hpp"
#include "support/signed_in.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// The renewal limit the application runs with here.
constexpr auto kRenewalLimit = 4s;

// Refresh answers that the test holds back until it lets them go.
struct HeldRefreshAnswer {
    std::mutex mutex;
    std::condition_variable released;
    std::optional<vo::test::Reply> reply;

    void release(vo::test::Reply answer) {
        std::lock_guard lock(mutex);
        reply = std::move(answer);
        released.notify_all();
    }
};

class TokenRenewalE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        home_ = new vo::test::TempHome();
        web_ = new vo::test::FakeWebService();
        x_ = new vo::test::Xvfb();
        ASSERT_TRUE(vo::test::sign_in(*web_, {"u1", "ada@example.com", "ada", std::nullopt}));
        // The first profile request is refused, and a proxy then answers the
        // renewal that follows in the service's place.
        web_->route("GET", "/v1/user/profile", [](const vo::test::RecordedRequest&) {
            if (!profile_refused_.exchange(true)) {
                web_->enqueue("POST", "/v1/auth/refresh", vo::test::Reply::text(404, "Not Found"));
                return vo::test::Reply::json(401, R"({"error":{"code":"UNAUTHORIZED"}})");
            }
            return vo::test::Reply::json(200, R"({"id":"u1","email":"ada@example.com","username":"ada"})");
        });
        driver_ = new vo::test::WebDriver(
            VO_APP_EXE, {"--automation"},
            vo::test::app_env(
                *home_, *x_,
                {"VO_API_RENEWAL_TIMEOUT_MS=" + std::to_string(std::chrono::milliseconds(kRenewalLimit).count())}));
        ASSERT_TRUE(vo::test::page_rendered(*driver_));
        auto config = vo::test::ipc_call(*driver_, "get_remote_api_config", json::object()).at("ok");
        port_ = config.at("port").get<int>();
        token_ = config.at("token").get<std::string>();
    }
    static void TearDownTestSuite() {
        delete driver_;
        delete x_;
        delete web_;
        delete home_;
    }

    // One remote API command; its HTTP status and body.
    static json remote(const std::string& command) {
        httplib::Client client("127.0.0.1", port_);
        client.set_read_timeout(120s);
        auto res = client.Post("/v1/invoke", {{"Authorization", "Bearer " + token_}},
                               json{{"command", command}, {"args", json::object()}}.dump(), "application/json");
        if (!res) return json{{"transport", httplib::to_string(res.error())}};
        return json{{"status", res->status}, {"body", json::parse(res->body, nullptr, false)}};
    }

    static std::filesystem::path credentials() { return home_->vostrelle() / "credentials.json"; }

    // The window shows the stored user, and two seconds on still offers no sign-in.
    static void window_stays_signed_in() {
        EXPECT_TRUE(
            driver_->wait_until("const u = document.querySelector('[data-testid=user-name]');"
                                "return !!u && u.textContent.includes('ada');",
                                30s))
            << driver_->execute("return document.body.innerText;").dump();
        std::this_thread::sleep_for(2s);
        EXPECT_EQ(driver_->execute("return document.body.innerText.includes('Sign in with Vostrelle');"), false);
    }

    // The window's check at start has sent both its renewals (so it takes no
    // answer a test queues for its own calls).
    static bool start_up_checked() {
        return vo::test::poll_until([] { return web_->count("POST", "/v1/auth/refresh") >= 2; }, 60s);
    }

    // A sign-in of its own for each case: the stored access token is one the
    // service does not take, the refresh token one it does.
    static void store_stale_access_token() {
        static int sessions = 0;
        const std::string refresh = "renew-" + std::to_string(++sessions);
        web_->add_session("live-" + std::to_string(sessions), refresh);
        vo::api::Credentials stored;
        stored.access_token = "stale";
        stored.refresh_token = refresh;
        stored.expires_at = 4'000'000'000;
        stored.token_type = "Bearer";
        stored.user = {"u1", "ada@example.com", "ada", std::nullopt};
        ASSERT_TRUE(vo::api::store_credentials_internal(stored));
    }

    // Refreshes held until the returned answer is released (at most 60 s).
    static std::shared_ptr<HeldRefreshAnswer> hold_refreshes() {
        auto held = std::make_shared<HeldRefreshAnswer>();
        web_->route(
            "POST", "/v1/auth/refresh",
            [held](const vo::test::RecordedRequest&) {
                std::unique_lock lock(held->mutex);
                held->released.wait_for(lock, 60s, [&] { return held->reply.has_value(); });
                return held->reply.value_or(vo::test::Reply::text(504, "held too long"));
            },
            vo::test::Auth::None);
        return held;
    }

    // One organization listing that meets the stale token and starts a
    // renewal, then twenty more while it is under way; each one's answer,
    // once all have ended, and how long that took.
    struct Burst {
        std::vector<json> answers;
        std::chrono::steady_clock::duration took;
    };
    static Burst calls_behind_a_renewal(const std::function<void()>& while_waiting) {
        const auto refreshes = web_->count("POST", "/v1/auth/refresh");
        Burst burst;
        burst.answers.resize(21);
        const auto started = std::chrono::steady_clock::now();
        std::vector<std::thread> calls;
        calls.emplace_back([&burst] { burst.answers[0] = remote("org_list"); });
        EXPECT_TRUE(vo::test::poll_until([&] { return web_->count("POST", "/v1/auth/refresh") > refreshes; }, 30s));
        for (std::size_t i = 1; i < burst.answers.size(); ++i)
            calls.emplace_back([&burst, i] { burst.answers[i] = remote("org_list"); });
        while_waiting();
        for (auto& call : calls) call.join();
        burst.took = std::chrono::steady_clock::now() - started;
        return burst;
    }

    static inline vo::test::TempHome* home_ = nullptr;
    static inline vo::test::FakeWebService* web_ = nullptr;
    static inline vo::test::Xvfb* x_ = nullptr;
    static inline vo::test::WebDriver* driver_ = nullptr;
    static inline std::atomic<bool> profile_refused_{false};
    static inline int port_ = 0;
    static inline std::string token_;
};

}  // namespace

// The window's check at start: the renewal succeeds, the profile is refused,
// and a proxy answers the renewal after it with 404. That is no word of the
// service on the sign-in: the window stays signed in and the file stays.
TEST_F(TokenRenewalE2E, AProxysAnswerToTheRenewalAfterARefusalKeepsTheSignIn) {
    ASSERT_TRUE(start_up_checked());
    if (vo::test::embeds_web_ui()) {
        // Signed in as stored (the window's next profile request then finds the service).
        window_stays_signed_in();
    }
    ASSERT_TRUE(std::filesystem::exists(credentials()));
    EXPECT_NE(vo::test::read_file(credentials()).find(R"("refreshToken":"refresh-1")"), std::string::npos);
    EXPECT_EQ(web_->count("POST", "/v1/auth/refresh"), 2u);

    // The same through the remote API: the call's answer is a passing failure, not "unauthorized".
    store_stale_access_token();
    const std::string before = vo::test::read_file(credentials());
    web_->enqueue("POST", "/v1/auth/refresh", vo::test::Reply::text(404, "Not Found"));
    auto profile = remote("user_get_profile");
    EXPECT_EQ(profile.at("body").at("error").at("code"), "api_error") << profile;
    EXPECT_EQ(profile.at("body").at("error").at("message"), "Token refresh failed: server returned 404 Not Found")
        << profile;
    EXPECT_EQ(vo::test::read_file(credentials()), before);
}

TEST_F(TokenRenewalE2E, TwentyCallsBehindAFailingRenewalFailWithItAndRenewNoMore) {
    store_stale_access_token();
    const std::string before = vo::test::read_file(credentials());
    const auto refreshes = web_->count("POST", "/v1/auth/refresh");
    const auto listings = web_->count("GET", "/v1/organizations");
    auto held = hold_refreshes();

    // The service fails the renewal once every call has had time to come in behind it.
    auto burst = calls_behind_a_renewal([&] {
        std::this_thread::sleep_for(2s);
        held->release(vo::test::Reply::text(500, "down"));
    });

    for (const auto& answer : burst.answers) {
        ASSERT_TRUE(answer.contains("body")) << answer;
        EXPECT_EQ(answer.at("body").at("error").at("code"), "api_error") << answer;
        EXPECT_EQ(answer.at("body").at("error").at("message"),
                  "Token refresh failed: server returned 500 Internal Server Error")
            << answer;
    }
    EXPECT_EQ(web_->count("POST", "/v1/auth/refresh"), refreshes + 1);
    EXPECT_EQ(web_->count("GET", "/v1/organizations"), listings + 1);
    EXPECT_LT(burst.took, 2s + kRenewalLimit);
    EXPECT_EQ(vo::test::read_file(credentials()), before);
}

TEST_F(TokenRenewalE2E, TwentyCallsBehindAHungRenewalEndWithinItsOneLimit) {
    store_stale_access_token();
    const auto refreshes = web_->count("POST", "/v1/auth/refresh");
    auto held = hold_refreshes();

    auto burst = calls_behind_a_renewal([] {});
    held->release(vo::test::Reply::text(500, "too late"));

    for (const auto& answer : burst.answers) {
        ASSERT_TRUE(answer.contains("body")) << answer;
        const std::string message = answer.at("body").at("error").value("message", "");
        EXPECT_TRUE(message.starts_with("Token refresh failed: request failed: ")) << answer;
    }
    EXPECT_EQ(web_->count("POST", "/v1/auth/refresh"), refreshes + 1);
    EXPECT_GE(burst.took, kRenewalLimit);
    EXPECT_LT(burst.took, 2 * kRenewalLimit);
    EXPECT_TRUE(std::filesystem::exists(credentials()));
}

// The refresh command's own renewal refused with 401 and the service's JSON
// error document: the command answers that document with the status as it
// came; a call that waited for the renewal meanwhile is signed out by it. One
// refresh at the service, and the stored file left byte for byte as it was.
TEST_F(TokenRenewalE2E, TheRefreshCommandAnswersTheServicesRefusalAsItCame) {
    ASSERT_TRUE(start_up_checked());
    store_stale_access_token();
    const std::string before = vo::test::read_file(credentials());
    const auto refreshes = web_->count("POST", "/v1/auth/refresh");
    const auto profiles = web_->count("GET", "/v1/user/profile");
    auto held = hold_refreshes();
    const std::string refusal = R"({"error":{"code":"INVALID_REFRESH_TOKEN","message":"Refresh token revoked"}})";

    // The command through the window's bridge (the remote API does not offer it).
    json command, call;
    std::thread refreshing([&] { command = vo::test::ipc_call(*driver_, "auth_refresh_token", json::object()); });
    const bool sent = vo::test::poll_until([&] { return web_->count("POST", "/v1/auth/refresh") > refreshes; }, 30s);
    std::thread waiting;
    if (sent) {
        waiting = std::thread([&] { call = remote("user_get_profile"); });
        // The call meets the renewal under way (it sends nothing of its own).
        std::this_thread::sleep_for(1s);
    }
    held->release(vo::test::Reply::json(401, refusal));
    refreshing.join();
    if (waiting.joinable()) waiting.join();
    ASSERT_TRUE(sent);

    ASSERT_TRUE(command.contains("err")) << command;
    EXPECT_EQ(command.at("err"),
              json({{"code", "api_error"}, {"message", "Token refresh failed: " + refusal}, {"status", 401}}))
        << command;
    ASSERT_TRUE(call.contains("body")) << call;
    EXPECT_EQ(call.at("body").at("error"),
              json({{"code", "unauthorized"}, {"message", "Not authenticated"}, {"status", 401}}))
        << call;
    EXPECT_EQ(web_->count("POST", "/v1/auth/refresh"), refreshes + 1);
    EXPECT_EQ(web_->count("GET", "/v1/user/profile"), profiles);
    EXPECT_EQ(vo::test::read_file(credentials()), before);
}

// The service turns a refresh down with a plain 400 whose body names nothing:
// the call answers signed out and the stored file is left byte for byte as it
// was. A proxy's 404 or 407 in the service's place fails the call and keeps
// the sign-in.
TEST_F(TokenRenewalE2E, APlain400RefusesTheRenewalAndAProxysAnswerKeepsTheSignIn) {
    struct Case {
        vo::test::Reply refresh;
        std::string code;
        std::string message;
    };
    const Case cases[] = {
        {vo::test::Reply::json(400, R"({"message":"The request could not be processed"})"), "unauthorized",
         "Not authenticated"},
        {vo::test::Reply::text(404, "Not Found"), "api_error", "Token refresh failed: server returned 404 Not Found"},
        {vo::test::Reply::text(407, "<html>Proxy sign-in</html>"), "api_error",
         "Token refresh failed: server returned 407 Proxy Authentication Required"},
    };
    ASSERT_TRUE(start_up_checked());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.refresh.status);
        store_stale_access_token();
        const std::string before = vo::test::read_file(credentials());
        const auto refreshes = web_->count("POST", "/v1/auth/refresh");
        web_->enqueue("POST", "/v1/auth/refresh", c.refresh);
        auto profile = remote("user_get_profile");
        ASSERT_TRUE(profile.contains("body")) << profile;
        EXPECT_EQ(profile.at("body").at("error").at("code"), c.code) << profile;
        EXPECT_EQ(profile.at("body").at("error").at("message"), c.message) << profile;
        EXPECT_EQ(web_->count("POST", "/v1/auth/refresh"), refreshes + 1);
        EXPECT_EQ(vo::test::read_file(credentials()), before);
    }
}

// The window's start-up check (run again by reloading the page) on a stored
// sign-in: a proxy's 407 keeps it, unconfirmed; a plain 400 drops it.
TEST_F(TokenRenewalE2E, TheWindowsStartUpCheckSignsOutOnAPlain400Only) {
    if (!vo::test::embeds_web_ui()) GTEST_SKIP() << "the build embeds the test pages, not the web UI";
    ASSERT_TRUE(start_up_checked());
    const auto reload_with_refresh_answered = [](vo::test::Reply reply) {
        store_stale_access_token();
        // A valid access token: only the start-up check's own refresh meets the answer.
        auto stored = vo::api::read_credentials_internal().value().value();
        stored.access_token = "live-" + stored.refresh_token.substr(std::string("renew-").size());
        EXPECT_TRUE(vo::api::store_credentials_internal(stored));
        const auto refreshes = web_->count("POST", "/v1/auth/refresh");
        web_->enqueue("POST", "/v1/auth/refresh", std::move(reply));
        driver_->execute("location.reload(); return null;");
        EXPECT_TRUE(vo::test::poll_until([&] { return web_->count("POST", "/v1/auth/refresh") > refreshes; }, 60s));
        return vo::test::read_file(credentials());
    };
    const auto shows_sign_in = [] {
        return driver_->execute("return document.body.innerText.includes('Sign in with Vostrelle');") == true;
    };

    const std::string kept = reload_with_refresh_answered(vo::test::Reply::text(407, ""));
    window_stays_signed_in();
    ASSERT_TRUE(std::filesystem::exists(credentials()));
    EXPECT_EQ(vo::test::read_file(credentials()), kept);

    reload_with_refresh_answered(vo::test::Reply::json(400, R"({"message":"The request could not be processed"})"));
    EXPECT_TRUE(vo::test::poll_until(shows_sign_in, 30s)) << driver_->execute("return document.body.innerText;").dump();
    EXPECT_TRUE(vo::test::poll_until([] { return !std::filesystem::exists(credentials()); }, 10s));
}
