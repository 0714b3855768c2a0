// Signing in through the browser with the real application under a private X
// server: a loopback web service, and a stand-in `xdg-open` that plays the
// browser (it signs in at the service and launches the application again with
// the callback link, which the running instance receives).

#include "db/db.hpp"
#include "db/team_drafts.hpp"
#include "support/desktop_session.hpp"
#include "support/fake_sign_in.hpp"
#include "support/fake_web_service.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <sys/stat.h>

#include <cstdlib>
#include <thread>

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

using vo::test::read_file;

class SignInE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        home_ = new vo::test::TempHome();
        fake_ = new vo::test::FakeWebService();
        sign_in_ = new vo::test::FakeSignIn(*fake_);
        x_ = new vo::test::Xvfb();
        const auto bin = home_->root() / "bin";
        // The browser: reads the sign-in address, signs in at the service
        // (which hands out a code for the state) and follows the callback.
        vo::test::write_file(bin / "xdg-open",
                             "#!/bin/sh\n"
                             "echo \"$1\" >> \"" +
                                 (home_->root() / "opened.txt").string() +
                                 "\"\n"
                                 "state=\"${1##*state=}\"\n"
                                 "code=$(curl -sf \"$VO_API_BASE_URL/test/authorize?state=$state\") || exit 1\n"
                                 "exec \"" VO_APP_EXE "\" \"vostrelle://callback?code=$code&state=$state\"\n");
        std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
        driver_ = new vo::test::WebDriver(VO_APP_EXE, {"--automation"},
                                          vo::test::app_env(*home_, *x_, {vo::test::path_before(bin)}));
        ASSERT_TRUE(vo::test::page_rendered(*driver_));
        // Every event the page receives, in order.
        driver_->execute(
            "window.__seen = [];"
            "const previous = window.__VO_DISPATCH_EVENT__;"
            "window.__VO_DISPATCH_EVENT__ = (name, payload) => {"
            "  if (previous) previous(name, payload);"
            "  if (name === 'auth-success-event' || name === 'o-auth-error') window.__seen.push({name, payload});"
            "};"
            "return null;");
    }
    static void TearDownTestSuite() {
        delete driver_;
        delete x_;
        delete sign_in_;
        delete fake_;
        delete home_;
    }

    static json invoke(const std::string& cmd, const json& args = json::object()) {
        return json::parse(invoke_text(cmd, args));
    }
    // The reply as the page received it, key order included.
    static std::string invoke_text(const std::string& cmd, const json& args = json::object()) {
        auto text = driver_->execute_async(
            "const done = arguments[arguments.length - 1];"
            "window.webkit.messageHandlers.vo_ipc.postMessage({kind: 'invoke', cmd: arguments[0], args: arguments[1]})"
            "  .then(done, e => done(JSON.stringify({bridgeError: String(e)})));",
            json::array({cmd, args}));
        return text.get<std::string>();
    }

    // The sign-in events the page has received so far, once `count` arrived (or 20 s passed).
    static json events(std::size_t count) {
        driver_->wait_until("return window.__seen.length >= " + std::to_string(count) + ";", 20s);
        return driver_->execute("return window.__seen;");
    }

    // What the UI does: start sign-in and open the address in the browser
    // from the user's click (a page may open a window only from a gesture).
    static void sign_in_through_browser() {
        auto url = invoke("auth_login_initiate");
        ASSERT_TRUE(url.contains("ok")) << url;
        driver_->execute(
            "let b = document.getElementById('test-sign-in');"
            "if (!b) {"
            "  b = document.createElement('button'); b.id = 'test-sign-in'; b.textContent = 'Sign in';"
            "  b.style = 'position:fixed;top:0;left:0;z-index:99999';"
            "  document.body.appendChild(b);"
            "}"
            "b.onclick = () => window.open(arguments[0], '_blank');"
            "return null;",
            json::array({url["ok"]}));
        ASSERT_TRUE(driver_->click("#test-sign-in"));
    }

    // A second launch of the application with one link, as the desktop entry makes it.
    static void launch_with(const std::string& link) {
        auto status = vo::test::run_to_end({VO_APP_EXE, link},
                                           {"HOME=" + home_->home().string(), "DISPLAY=" + x_->display()}, 20s);
        ASSERT_EQ(status, 0);
    }

    static json remote(const std::string& command) {
        auto config = invoke("get_remote_api_config").at("ok");
        httplib::Client c("127.0.0.1", config.at("port").get<int>());
        auto res = c.Post("/v1/invoke", {{"Authorization", "Bearer " + config.at("token").get<std::string>()}},
                          json{{"command", command}}.dump(), "application/json");
        if (!res) return json{{"transport", httplib::to_string(res.error())}};
        return json{{"status", res->status}, {"body", json::parse(res->body, nullptr, false)}};
    }

    static std::filesystem::path credentials() { return home_->vostrelle() / "credentials.json"; }

    static inline vo::test::TempHome* home_ = nullptr;
    static inline vo::test::FakeWebService* fake_ = nullptr;
    static inline vo::test::FakeSignIn* sign_in_ = nullptr;
    static inline vo::test::Xvfb* x_ = nullptr;
    static inline vo::test::WebDriver* driver_ = nullptr;
};

}  // namespace

TEST_F(SignInE2E, SignInRefreshAndSignOutThroughTheRunningApplication) {
    // 1. The browser round trip signs the user in.
    sign_in_->sign_in_as({"u1", "ada@example.com", "ada", std::nullopt});
    sign_in_through_browser();
    auto seen = events(1);
    ASSERT_EQ(seen, json::parse(R"([{"name":"auth-success-event","payload":null}])"));
    EXPECT_EQ(read_file(home_->root() / "opened.txt"), "https://sign-in.invalid/authorize?state=state-1\n");
    const std::string stored = read_file(credentials());
    const auto expires = json::parse(stored).at("expiresAt").get<std::int64_t>();
    EXPECT_EQ(stored, R"({"accessToken":"access-token-3","refreshToken":"refresh-token-3","expiresAt":)" +
                          std::to_string(expires) +
                          R"(,"tokenType":"Bearer","user":{"id":"u1","email":"ada@example.com","username":"ada",)"
                          R"("avatarUrl":null}})");
    struct stat st {};
    ASSERT_EQ(::stat(credentials().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    {
        auto conn = vo::db::open_connection();
        ASSERT_TRUE(conn);
        EXPECT_EQ(vo::db::get_meta(*conn, "last_user_id").value(), "u1");
    }
    EXPECT_EQ(invoke("user_get_profile").at("ok").at("id"), "u1");

    // 2. The same link again (a replayed URL) changes nothing.
    launch_with("vostrelle://callback?code=code-2&state=state-1");
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(events(1).size(), 1u);
    EXPECT_EQ(fake_->count("POST", "/v1/auth/token"), 1u);
    EXPECT_EQ(read_file(credentials()), stored);

    // 3. A forged state is refused with the UI's error and sends nothing.
    ASSERT_TRUE(invoke("auth_login_initiate").contains("ok"));
    launch_with("vostrelle://callback?code=stolen&state=forged");
    seen = events(2);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1], json::parse(R"({"name":"o-auth-error","payload":{"code":"INVALID_STATE",)"
                                   R"("description":"Desktop CSRF state did not match the callback"}})"));
    EXPECT_EQ(fake_->count("POST", "/v1/auth/token"), 1u);

    // 4. Another user's sign-in clears the team drafts.
    {
        auto conn = vo::db::open_connection();
        ASSERT_TRUE(conn);
        ASSERT_TRUE(vo::db::team_drafts::db_upsert_team_project_draft(*conn, "p1", "acme", "fx", json{{"a", 1}}));
    }
    sign_in_->sign_in_as({"u2", "grace@example.com", std::nullopt, std::nullopt});
    sign_in_through_browser();
    seen = events(3);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[2].at("name"), "auth-success-event");
    {
        auto conn = vo::db::open_connection();
        ASSERT_TRUE(conn);
        EXPECT_EQ(vo::db::team_drafts::db_list_team_project_drafts(*conn).value().size(), 0u);
        EXPECT_EQ(vo::db::get_meta(*conn, "last_user_id").value(), "u2");
    }

    // 5. Refresh and read through IPC; the remote API shows no token.
    const auto before = json::parse(read_file(credentials()));
    auto refreshed = invoke("auth_refresh_token").at("ok");
    EXPECT_EQ(refreshed.at("user").at("id"), "u2");
    EXPECT_NE(refreshed.at("accessToken"), before.at("accessToken"));
    EXPECT_EQ(refreshed, json::parse(read_file(credentials())));
    EXPECT_EQ(invoke("get_credentials").at("ok"), refreshed);
    auto redacted = remote("get_credentials");
    EXPECT_EQ(redacted.at("status"), 200) << redacted;
    EXPECT_EQ(redacted.at("body").at("user").at("id"), "u2") << redacted;
    EXPECT_FALSE(redacted.at("body").contains("accessToken")) << redacted;
    EXPECT_EQ(redacted.dump().find(refreshed.at("accessToken").get<std::string>()), std::string::npos);

    // An error with details lists every object's keys in ascending order,
    // through IPC and through the remote API alike.
    fake_->enqueue("GET", "/v1/organizations/{}/teams",
                   vo::test::Reply::json(422, R"({"error":{"code":"PACKAGE_NOT_PUBLISHABLE","message":"not for all",)"
                                              R"("details":{"blockers":[{"slug":"wave","reason":"ARCHIVED",)"
                                              R"("path":"acme/wave"}]}}})"));
    EXPECT_EQ(invoke_text("team_list", {{"orgSlug", "zeta"}}),
              R"({"err":{"code":"api_error","details":{"blockers":[{"path":"acme/wave","reason":"ARCHIVED",)"
              R"("slug":"wave"}],"kind":"package_not_publishable"},"message":"not for all","status":422}})");
    fake_->enqueue("GET", "/v1/user/library", vo::test::Reply::json(413, ""));
    {
        auto config = invoke("get_remote_api_config").at("ok");
        httplib::Client c("127.0.0.1", config.at("port").get<int>());
        auto res = c.Post("/v1/invoke", {{"Authorization", "Bearer " + config.at("token").get<std::string>()}},
                          json{{"command", "user_get_library"}}.dump(), "application/json");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->body, R"({"error":{"code":"payload_too_large","details":{"kind":"payload_too_large",)"
                             R"("maxBytes":null,"sizeBytes":null},"message":"Upload rejected: payload too large",)"
                             R"("status":413}})");
    }

    // 6. Signing out through the remote API; the UI then reads null.
    EXPECT_EQ(remote("clear_credentials").at("status"), 200);
    EXPECT_FALSE(std::filesystem::exists(credentials()));
    EXPECT_EQ(invoke("get_credentials"), json({{"ok", nullptr}}));
    EXPECT_EQ(remote("get_credentials").at("body"), nullptr);

    // Tokens never reach the log.
    const std::string log = read_file(home_->vostrelle() / "logs" / "vostrelle.log");
    EXPECT_EQ(log.find("access-token-"), std::string::npos);
    EXPECT_EQ(log.find("refresh-token-"), std::string::npos);
}
