// The main window as a user meets it: the real application under a private X
// server with its embedded web UI, the loopback web service and a stand-in
// browser (`xdg-open`). The user signs in from the sign-in card and walks
// through every tab and the settings dialog. A picture of each screen is
// saved under the test's output folder for a reviewer.

#include "support/desktop_session.hpp"
#include "support/fake_sign_in.hpp"
#include "support/fake_web_service.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

const std::filesystem::path kUiShots = std::filesystem::path(VO_BINARY_DIR) / "test-output" / "ui_e2e";

// The page embeds the UI only when it was built; the test pages have no views.
using vo::test::embeds_web_ui;

class MainWindowE2E : public ::testing::Test {
protected:
    void SetUp() override {
        if (!embeds_web_ui()) GTEST_SKIP() << "ui/dist is not built; the application embeds the test pages";
        home_.emplace();
        fake_.emplace();
        sign_in_.emplace(*fake_);
        x_.emplace();
        const auto bin = home_->root() / "bin";
        // The browser: signs in at the service for the state in the address
        // and follows the callback link, as the real sign-in page does.
        vo::test::write_file(bin / "xdg-open",
                             "#!/bin/sh\n"
                             "state=\"${1##*state=}\"\n"
                             "code=$(curl -sf \"$VO_API_BASE_URL/test/authorize?state=$state\") || exit 1\n"
                             "exec \"" VO_APP_EXE "\" \"vostrelle://callback?code=$code&state=$state\"\n");
        std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
        driver_.emplace(VO_APP_EXE, std::vector<std::string>{"--automation"},
                        vo::test::app_env(*home_, *x_, {vo::test::path_before(bin)}));
        std::filesystem::create_directories(kUiShots);
    }

    // Waits for an element whose text contains `text` (inside `css`).
    bool wait_for_text(const std::string& css, const std::string& text, std::chrono::milliseconds limit = 20s) {
        return driver_->wait_until("return [...document.querySelectorAll(" + json(css).dump() +
                                       ")].some(e => e.textContent.includes(" + json(text).dump() + "));",
                                   limit);
    }

    void shot(const std::string& name) {
        std::this_thread::sleep_for(300ms);  // let transitions settle
        EXPECT_TRUE(driver_->screenshot(kUiShots / (name + ".png"))) << name;
    }

    std::optional<vo::test::TempHome> home_;
    std::optional<vo::test::FakeWebService> fake_;
    std::optional<vo::test::FakeSignIn> sign_in_;
    std::optional<vo::test::Xvfb> x_;
    std::optional<vo::test::WebDriver> driver_;
};

TEST_F(MainWindowE2E, SignInFromTheCardThenEveryTabAndTheSettings) {
    sign_in_->sign_in_as({"u1", "ada@example.com", "ada", std::nullopt});
    ASSERT_TRUE(wait_for_text("button", "Sign in with Vostrelle", 30s));
    shot("01-sign-in");

    // The user's click starts the browser round trip; the callback signs in
    // and the header shows the user's name.
    ASSERT_TRUE(driver_->click("[data-testid=sign-in]"));
    ASSERT_TRUE(wait_for_text("[data-testid=user-name]", "ada", 30s))
        << driver_->execute("return document.body.innerText;").dump();
    EXPECT_EQ(fake_->count("POST", "/v1/auth/token"), 1u);
    shot("02-signed-in");

    const std::pair<const char*, const char*> tabs[] = {
        {"Projects", "projects"}, {"Packages", "packages"}, {"Installed", "installed"}, {"Sessions", "sessions"}};
    int n = 3;
    for (const auto& [label, view] : tabs) {
        ASSERT_TRUE(driver_->click(std::string("#tab-") + view)) << label;
        ASSERT_TRUE(driver_->wait_until(std::string("return !!document.querySelector('[data-view=") + view +
                                            "] [data-state]:not([data-state=loading])');",
                                        20s))
            << view << ": " << driver_->execute("return document.body.innerText;").dump();
        shot("0" + std::to_string(n) + "-" + view);
        ++n;
    }
    // The status line reads the application's version from the window.
    EXPECT_TRUE(wait_for_text("footer", "v0.49.3"));
    // The opener never hands over a local file.
    auto refused = driver_->execute_async(
        "const done = arguments[arguments.length - 1];"
        "window.webkit.messageHandlers.vo_ipc.postMessage({kind: 'invoke', cmd: 'plugin:opener|open_url',"
        "  args: {url: 'file:///etc/passwd', with: null}}).then(done, e => done(String(e)));");
    EXPECT_EQ(json::parse(refused.get<std::string>()),
              json::parse(R"({"err":"Only mailto:, tel:, http and https addresses can be opened"})"));

    ASSERT_TRUE(driver_->click("[aria-label^='User menu']"));
    ASSERT_TRUE(wait_for_text("[role=menuitem]", "Settings"));
    ASSERT_TRUE(driver_->click("[role=menuitem]"));
    ASSERT_TRUE(wait_for_text("[role=dialog]", "General"));
    shot("08-settings");
}

}  // namespace
