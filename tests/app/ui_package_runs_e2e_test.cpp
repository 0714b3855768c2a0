// What the main window does around a launch it runs, through the real
// application and its embedded web UI against the product's loopback registry:
// when the launch ends it asks the registry again about that project's
// packages only, once; and while a preparation and launch that go ahead
// without an unreachable package run, the card's stepper and the status line
// never show the registry's raw failure, its address included; and the card's
// note speaks of the latest run: a registry that then answers "not found" is
// said to have answered so, and a run started elsewhere ends the note and,
// once it completes, has the card count what it installed. A picture of each
// step is saved under the test's output folder for a reviewer.

#include "support/app_calls.hpp"
#include "support/app_window.hpp"
#include "support/desktop_session.hpp"
#include "support/package_window_fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <string_view>
#include <thread>

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

using vo::test::embeds_web_ui;

class UiPackageRunsE2E : public vo::test::PackageWindowTest {
protected:
    // Requests the registry has had about one package: its list of builds and any of its builds.
    std::size_t registry_asks(std::string_view name) const {
        const auto base = fmt::format("/v1/registry/packages/{}", name);
        std::size_t n = 0;
        for (const auto& r : web.requests()) {
            if (r.path == base || r.path.starts_with(base + "/")) ++n;
        }
        return n;
    }
};

TEST_F(UiPackageRunsE2E, ALaunchFromTheWindowAsksTheRegistryAboutItsOwnPackageOnceMore) {
    if (!embeds_web_ui()) GTEST_SKIP() << "ui/dist is not built; the application embeds the test pages";
    publish("acme/tool", "1.0.0");
    publish("acme/other", "1.0.0");
    ASSERT_NO_FATAL_FAILURE(open_window("ui_package_runs_e2e", 20s));
    auto& w = *window;
    const auto counted = vo::test::create_project(w.driver, "Counted", "20.5.332", {"acme/tool"});
    const auto bystander = vo::test::create_project(w.driver, "Bystander", "20.5.332", {"acme/other"});
    // The pinned versions are installed, so the launch downloads nothing.
    for (const auto& id : {counted, bystander})
        ASSERT_EQ(invoke("prepare_project", {{"projectId", id}}), json({{"ok", nullptr}}));
    ASSERT_TRUE(w.present_after_refresh("[aria-label='Launch Counted']")) << w.body();
    ASSERT_TRUE(w.present("[aria-label='Launch Bystander']")) << w.body();
    // The cards' first asks have come back.
    ASSERT_TRUE(
        vo::test::poll_until([&] { return registry_asks("acme/tool") > 0 && registry_asks("acme/other") > 0; }, 10s));
    std::this_thread::sleep_for(1s);
    const auto tool_before = registry_asks("acme/tool");
    const auto other_before = registry_asks("acme/other");

    ASSERT_TRUE(w.driver.click("[aria-label='Launch Counted']"));
    ASSERT_TRUE(w.shows("article[aria-label='Counted']", "Launched", 30s)) << w.body();
    ASSERT_TRUE(w.gone("article[aria-label='Counted'] [aria-label='Launch phases']", 10s)) << w.body();
    w.shot("01-launched");
    std::this_thread::sleep_for(3s);
    // Once for the launch's pin, once from the window; never about another card's package.
    EXPECT_LE(registry_asks("acme/tool") - tool_before, 2u);
    EXPECT_GE(registry_asks("acme/tool") - tool_before, 1u);
    EXPECT_EQ(registry_asks("acme/other") - other_before, 0u);
}

TEST_F(UiPackageRunsE2E, TheStepperAndTheStatusLineNeverShowTheRegistrysRawFailure) {
    if (!embeds_web_ui()) GTEST_SKIP() << "ui/dist is not built; the application embeds the test pages";
    web.route_json("GET", "/v1/registry/packages/{}/{}", 503, R"({"error":"unavailable"})", vo::test::Auth::None);
    ASSERT_NO_FATAL_FAILURE(open_window("ui_package_runs_raw_text_e2e", 20s));
    auto& w = *window;
    vo::test::create_project(w.driver, "Side", "20.5.332", {"acme/side"});
    ASSERT_TRUE(w.present_after_refresh("[aria-label='Prepare Side']")) << w.body();
    // Every text the stepper and the status line hold, from their first frame on.
    ASSERT_EQ(w.driver.execute(R"(
        window.__progressTexts = [];
        const read = () => {
            for (const e of document.querySelectorAll('[data-testid=phase-step], [data-testid=progress-line]'))
                window.__progressTexts.push(e.textContent);
        };
        new MutationObserver(read).observe(document.body, {subtree: true, childList: true, characterData: true});
        return true;)"),
              json(true));

    ASSERT_TRUE(w.driver.click("[aria-label='Prepare Side']"));
    ASSERT_TRUE(w.shows("article[aria-label='Side']", "Launched without packages", 60s)) << w.body();
    w.shot("01-launched-without-the-package");
    const auto texts = w.driver.execute("return window.__progressTexts;");
    ASSERT_TRUE(texts.is_array()) << texts;
    std::set<std::string> raw;
    bool said_why = false;
    for (const auto& text : texts) {
        const auto shown = text.get<std::string>();
        if (shown.find("127.0.0.1") != std::string::npos || shown.find("Failed to connect") != std::string::npos) {
            raw.insert(shown);
        }
        if (shown.find("the package registry answered HTTP 503") != std::string::npos) said_why = true;
    }
    EXPECT_EQ(raw, std::set<std::string>{});
    EXPECT_TRUE(said_why) << texts;
}

// A preparation from the card goes ahead without a package its registry
// answered 503 about. Once the registry answers that it has no such package,
// the note says so rather than to try again; a launch started through the
// remote API then ends the note, since it spoke of the run before.
TEST_F(UiPackageRunsE2E, TheCardsNoteSpeaksOfTheLatestRunWhereverItStarted) {
    if (!embeds_web_ui()) GTEST_SKIP() << "ui/dist is not built; the application embeds the test pages";
    web.route_json("GET", "/v1/registry/packages/{}/{}", 503, R"({"error":"unavailable"})", vo::test::Auth::None);
    ASSERT_NO_FATAL_FAILURE(open_window("ui_package_runs_latest_note_e2e", 20s));
    auto& w = *window;
    const auto id = vo::test::create_project(w.driver, "Side", "20.5.332", {"acme/side"});
    ASSERT_TRUE(w.present_after_refresh("[aria-label='Prepare Side']")) << w.body();
    const std::string note = "article[aria-label='Side'] [data-outcome]";

    ASSERT_TRUE(w.driver.click("[aria-label='Prepare Side']"));
    ASSERT_TRUE(w.shows(note, "acme/side: the package registry answered HTTP 503", 60s)) << w.body();
    w.shot("01-left-out-while-the-registry-answers-503");

    web.route_json("GET", "/v1/registry/packages/{}/{}", 404, R"({"error":"not found"})", vo::test::Auth::None);
    ASSERT_TRUE(w.refresh_until("return [...document.querySelectorAll(\"" + note +
                                "\")].some(e => e.textContent.includes('acme/side: not found in registry.'));"))
        << w.body();
    w.shot("02-the-registry-has-no-such-package");

    const auto launched = remote("launch_project", {{"project_id", id}});
    ASSERT_EQ(launched["status"], 200) << launched;
    EXPECT_TRUE(w.gone(note, 30s)) << w.body();
    w.shot("03-a-launch-started-elsewhere-ended-the-note");
}

// A launch through the remote API installs the package the card counts as
// missing: once it completes, the card counts it installed and offers
// Launch, with no refresh in between.
TEST_F(UiPackageRunsE2E, ARunElsewhereThatInstallsAMissingPackageRenewsTheCardsCount) {
    if (!embeds_web_ui()) GTEST_SKIP() << "ui/dist is not built; the application embeds the test pages";
    publish("acme/late", "1.0.0");
    ASSERT_NO_FATAL_FAILURE(open_window("ui_package_runs_installed_elsewhere_e2e", 20s));
    auto& w = *window;
    const auto id = vo::test::create_project(w.driver, "Late", "20.5.332", {"acme/late@1.0.0"});
    ASSERT_TRUE(w.present_after_refresh("[aria-label='Prepare Late']")) << w.body();
    const std::string card = "article[aria-label='Late']";
    ASSERT_TRUE(w.shows(card, "1 package · 1 missing")) << w.body();
    w.shot("01-missing-before-the-run");

    const auto launched = remote("launch_project", {{"project_id", id}});
    ASSERT_EQ(launched["status"], 200) << launched;
    ASSERT_TRUE(w.present("[aria-label='Launch Late']")) << w.body();
    const auto text = w.driver.execute("return document.querySelector(\"" + card + "\").textContent;");
    EXPECT_EQ(text.get<std::string>().find("missing"), std::string::npos) << text;
    w.shot("02-installed-by-a-launch-elsewhere");
}

}  // namespace
