// The main window as a user meets it: the real application under a private X
// server with its embedded web UI, the loopback web service and a stand-in
// browser (`xdg-open`). The user signs in from the sign-in card and walks
// through every tab and the settings dialog. A picture of each screen is
// saved under the test's output folder for a reviewer.

#include "support/app_window.hpp"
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

// The page embeds the UI only when it was built; the test pages have no views.
using vo::test::embeds_web_ui;

class MainWindowE2E : public ::testing::Test {
protected:
    void SetUp() override {
        if (!embeds_web_ui()) GTEST_SKIP() << "ui/dist is not built; the application embeds the test pages";
        home_.emplace();
        fake_.emplace();
        sign_in_.emplace(*fake_);
        const auto bin = home_->root() / "bin";
        // The browser: signs in at the service for the state in the address
        // and follows the callback link, as the real sign-in page does.
        vo::test::write_file(bin / "xdg-open",
                             "#!/bin/sh\n"
                             "state=\"${1##*state=}\"\n"
                             "code=$(curl -sf \"$VO_API_BASE_URL/test/authorize?state=$state\") || exit 1\n"
                             "exec \"" VO_APP_EXE "\" \"vostrelle://callback?code=$code&state=$state\"\n");
        std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
        w_.emplace(*home_, "ui_e2e", std::vector<std::string>{vo::test::path_before(bin)});
    }

    std::optional<vo::test::TempHome> home_;
    std::optional<vo::test::FakeWebService> fake_;
    std::optional<vo::test::FakeSignIn> sign_in_;
    std::optional<vo::test::AppWindow> w_;
};

TEST_F(MainWindowE2E, SignInFromTheCardThenEveryTabAndTheSettings) {
    sign_in_->sign_in_as({"u1", "ada@example.com", "ada", std::nullopt});
    ASSERT_TRUE(w_->shows("button", "Sign in with Vostrelle", 30s));
    w_->shot("01-sign-in");

    // The user's click starts the browser round trip; the callback signs in
    // and the header shows the user's name.
    ASSERT_TRUE(w_->driver.click("[data-testid=sign-in]"));
    ASSERT_TRUE(w_->shows("[data-testid=user-name]", "ada", 30s)) << w_->body();
    EXPECT_EQ(fake_->count("POST", "/v1/auth/token"), 1u);
    w_->shot("02-signed-in");

    const std::pair<const char*, const char*> tabs[] = {
        {"Projects", "projects"}, {"Packages", "packages"}, {"Installed", "installed"}, {"Sessions", "sessions"}};
    int n = 3;
    for (const auto& [label, view] : tabs) {
        ASSERT_TRUE(w_->driver.click(std::string("#tab-") + view)) << label;
        ASSERT_TRUE(w_->driver.wait_until(std::string("return !!document.querySelector('[data-view=") + view +
                                              "] [data-state]:not([data-state=loading])');",
                                          20s))
            << view << ": " << w_->body();
        w_->shot("0" + std::to_string(n) + "-" + view);
        ++n;
    }
    // The status line reads the application's version from the window.
    EXPECT_TRUE(w_->shows("footer", "v0.49.3"));
    // The opener never hands over a local file.
    auto refused = w_->driver.execute_async(
        "const done = arguments[arguments.length - 1];"
        "window.webkit.messageHandlers.vo_ipc.postMessage({kind: 'invoke', cmd: 'plugin:opener|open_url',"
        "  args: {url: 'file:///etc/passwd', with: null}}).then(done, e => done(String(e)));");
    EXPECT_EQ(json::parse(refused.get<std::string>()),
              json::parse(R"({"err":"Only mailto:, tel:, http and https addresses can be opened"})"));

    ASSERT_TRUE(w_->driver.click("[aria-label^='User menu']"));
    ASSERT_TRUE(w_->shows("[role=menuitem]", "Settings"));
    ASSERT_TRUE(w_->driver.click("[role=menuitem]"));
    ASSERT_TRUE(w_->shows("[role=dialog]", "General"));
    w_->shot("08-settings");
}

}  // namespace
