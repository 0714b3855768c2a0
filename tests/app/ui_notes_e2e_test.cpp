// Notes that say what happened go once it is no longer so, through the real
// application and its embedded web UI against the product's loopback
// registry: a preparation refused for a package's required variable leaves
// the card once the project is saved with the value; the status line shows
// "<project> launched" for its whole time after the launch's progress line;
// Clean up's count of the versions a running Houdini kept, and their marks,
// say what the package manager answered until Clean up asks it again; and
// run from a path holding a "%", Settings says beside Launch at login why it
// cannot be turned on. A picture of each state is
// saved under the test's output folder for a reviewer.

#include "support/app_calls.hpp"
#include "support/app_window.hpp"
#include "support/desktop_session.hpp"
#include "support/fake_web_service.hpp"
#include "support/package_window_fixture.hpp"
#include "support/signed_in.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

using vo::test::embeds_web_ui;

class UiNotesE2E : public vo::test::PackageWindowTest {};

TEST_F(UiNotesE2E, CardAndCleanUpNotesGoWithTheirCauseAndLaunchedStaysItsWholeTime) {
    if (!embeds_web_ui()) GTEST_SKIP() << "ui/dist is not built; the application embeds the test pages";
    publish("acme/lic-tool", "1.0.0", "[runtime.LIC_TOOL_LICENSE]\nmethod = \"set\"\nrequired = true\n");
    ASSERT_NO_FATAL_FAILURE(open_window("ui_notes_e2e", 120s));
    auto& w = *window;
    const auto id = vo::test::create_project(w.driver, "Licensed", "20.5.332", {"acme/lic-tool@1.0.0"});
    ASSERT_TRUE(w.present_after_refresh("[aria-label='Prepare Licensed']")) << w.body();

    // Refused for the missing variable: the card says so.
    const std::string note = "article[aria-label='Licensed'] [data-outcome]";
    ASSERT_TRUE(w.driver.click("[aria-label='Prepare Licensed']"));
    ASSERT_TRUE(w.shows(note, "Preparation failed", 30s)) << w.body();
    ASSERT_TRUE(w.shows(note, "missing a required package variable: LIC_TOOL_LICENSE")) << w.body();
    w.shot("01-preparation-refused");

    // Saved with the value, the project is no longer what the note spoke of.
    ASSERT_TRUE(w.menu_item("More actions for Licensed", "Edit")) << w.body();
    const std::string field = "#package-0-variable-LIC_TOOL_LICENSE";
    ASSERT_TRUE(w.present(field, 30s)) << w.body();
    ASSERT_TRUE(w.driver.type(field, "site-42"));
    ASSERT_TRUE(w.driver.click("[role=dialog] button[type=submit]"));
    ASSERT_TRUE(w.gone("[role=dialog]", 20s)) << w.body();
    ASSERT_EQ(invoke("get_projects", json::object())["ok"][0]["envVars"], json({{"LIC_TOOL_LICENSE", "site-42"}}));
    EXPECT_TRUE(w.gone(note, 10s)) << w.body();
    w.shot("02-saved-with-the-value");

    // "Licensed launched" shows on the status line for its four seconds once the launch's progress
    // line has gone: the page stamps when it comes and goes.
    w.driver.execute(
        "const seen = window.__launched = {from: null, to: null};"
        "new MutationObserver(() => {"
        "  const shown = [...document.querySelectorAll('footer [data-notification-type=success]')]"
        "    .some(e => e.textContent === 'Licensed launched');"
        "  if (shown && seen.from === null) seen.from = performance.now();"
        "  if (!shown && seen.from !== null && seen.to === null) seen.to = performance.now();"
        "}).observe(document.body, {subtree: true, childList: true, characterData: true});"
        "return null;");
    ASSERT_TRUE(w.present("[aria-label='Prepare Licensed'], [aria-label='Launch Licensed']")) << w.body();
    ASSERT_TRUE(w.driver.click("[aria-label='Prepare Licensed'], [aria-label='Launch Licensed']"));
    EXPECT_TRUE(w.shows("footer", "Licensed launched", 60s)) << w.body();
    w.shot("03-launched-on-the-status-line");
    if (w.driver.wait_until("return window.__launched.to !== null;", 15s)) {
        const auto seen = w.driver.execute("return window.__launched;");
        EXPECT_GT(seen["to"].get<double>() - seen["from"].get<double>(), 3500.0) << seen;
    } else {
        ADD_FAILURE() << "never shown, or shown on: " << w.driver.execute("return window.__launched;");
    }

    // The project drops the package its running Houdini still reads: Clean up keeps that version and
    // counts it, until the Houdini ends.
    json session;
    ASSERT_TRUE(vo::test::poll_until(
        [&] {
            const auto listed = invoke("sessions_list", json::object());
            for (const auto& s : listed.value("ok", json::array()))
                if (s["projectId"] == id) session = s;
            return !session.is_null();
        },
        20s));
    const auto edited = remote("update_project", {{"request", {{"id", id}, {"packageIds", json::array()}}}});
    ASSERT_EQ(edited["status"], 200) << edited;
    ASSERT_TRUE(w.driver.click("#tab-installed"));
    const auto offered = clean_up_list(w, 1);
    ASSERT_TRUE(offered.is_array() && offered.size() == 1) << offered;
    ASSERT_TRUE(offered[0].get<std::string>().ends_with("lic-tool@1.0.0")) << offered;
    ASSERT_TRUE(w.click_button("[role=alertdialog]", "Remove"));
    const std::string summary = "[data-view=installed] [data-outcome]";
    ASSERT_TRUE(w.shows(summary, "Cleaned up: Kept 1 package that a running Houdini was using.", 20s)) << w.body();
    EXPECT_TRUE(fs::exists(store_dir() / "lic-tool@1.0.0" / "quarn.toml"));
    w.shot("04-clean-up-kept-one");

    // The Houdini ends. The window cannot see what it held: the count and the mark stay as the
    // package manager answered, and Clean up offers the version again; asked again, the package
    // manager removes it.
    ASSERT_EQ(remote("sessions_kill", {{"session_id", session["sessionId"]}})["status"], 200);
    ASSERT_TRUE(vo::test::poll_until(
        [&] {
            for (const auto& s : invoke("sessions_list", json::object()).value("ok", json::array()))
                if (s["sessionId"] == session["sessionId"] && s["state"] != "exited" && s["state"] != "crashed")
                    return false;
            return true;
        },
        20s));
    ASSERT_TRUE(
        w.refresh_until("return [...document.querySelectorAll('[data-view=installed] button')]"
                        ".some(b => b.textContent === 'Clean up 1');"))
        << w.body();
    EXPECT_TRUE(w.shows(summary, "Cleaned up: Kept 1 package that a running Houdini was using.")) << w.body();
    EXPECT_TRUE(
        w.shows("ul[aria-label='Installed packages'] li", "Kept at the last Clean up: A running Houdini was using it."))
        << w.body();
    w.shot("05-clean-up-count-stays-after-its-houdini");
    EXPECT_TRUE(vo::test::poll_until(
        [&] {
            if (!w.click_button("[data-view=installed]", "Clean up 1") || !w.present("[role=alertdialog]", 10s) ||
                !w.click_button("[role=alertdialog]", "Remove"))
                return false;
            return w.shows(summary, "Cleaned up: Removed 1 package kept at the last Clean up.", 5s);
        },
        60s))
        << w.body();
    EXPECT_FALSE(fs::exists(store_dir() / "lic-tool@1.0.0"));
    EXPECT_TRUE(w.gone("ul[aria-label='Installed packages'] [data-outcome]", 10s)) << w.body();
    w.shot("06-clean-up-asked-again-removes-it");
}

// Run from a path holding a "%", launch at login cannot be turned on: the
// switch goes back and Settings says why beside it, over the dialog's overlay
// that hides the status line.
TEST(UiNotesSettingsE2E, LaunchAtLoginFromAPathHoldingAPercentSaysWhyBesideItsSwitch) {
    if (!embeds_web_ui()) GTEST_SKIP() << "ui/dist is not built; the application embeds the test pages";
    vo::test::TempHome home;
    vo::test::FakeWebService web;
    ASSERT_TRUE(vo::test::sign_in(web, {"u1", "ada@example.com", "ada", std::nullopt}));
    const fs::path program = home.root() / "100% build" / "vostrelle-desktop";
    fs::create_directories(program.parent_path());
    fs::copy_file(VO_APP_EXE, program);
    const fs::path shots = fs::path(VO_BINARY_DIR) / "test-output" / "ui_notes_settings_e2e";
    fs::create_directories(shots);

    vo::test::Xvfb x;
    vo::test::WebDriver driver(program.string(), {"--automation"}, vo::test::app_env(home, x));
    const auto shows = [&](const std::string& css, const std::string& text, std::chrono::milliseconds limit = 20s) {
        return driver.wait_until("return [...document.querySelectorAll(" + json(css).dump() +
                                     ")].some(e => e.textContent.includes(" + json(text).dump() + "));",
                                 limit);
    };
    const auto body = [&] { return driver.execute("return document.body.innerText;").dump(); };
    ASSERT_TRUE(shows("[data-testid=user-name]", "ada", 30s)) << body();
    ASSERT_TRUE(driver.click("[aria-label^='User menu']"));
    ASSERT_TRUE(driver.wait_until("return !!document.querySelector('[role=menu] [role=menuitem]');", 10s)) << body();
    ASSERT_EQ(driver.execute("const i = [...document.querySelectorAll('[role=menu] [role=menuitem]')]"
                             ".find(e => e.textContent.trim() === 'Settings'); if (!i) return false; i.click();"
                             " return true;"),
              json(true));
    // The switch labelled Launch at login, off: the first start could not turn it on.
    const std::string the_switch =
        "const l = [...document.querySelectorAll('[role=dialog] label')]"
        ".find(e => e.textContent.trim() === 'Launch at login');"
        "const s = l && document.getElementById(l.htmlFor);";
    ASSERT_TRUE(driver.wait_until(the_switch + "return !!s && s.getAttribute('aria-checked') === 'false';", 20s))
        << body();
    ASSERT_EQ(driver.execute(the_switch + "s.click(); return true;"), json(true));

    const std::string why =
        "Failed to enable autostart: executable path holds a %, which desktop launchers cannot start";
    ASSERT_TRUE(shows("[role=dialog] [data-testid=setting-refused]", why)) << body();
    EXPECT_EQ(driver.execute(the_switch + "return s.getAttribute('aria-checked');"), json("false"));
    // Beside the switch, in its own setting's block.
    EXPECT_EQ(driver.execute("const p = document.querySelector('[role=dialog] [data-testid=setting-refused]');"
                             "return p.parentElement.querySelector('label').textContent.trim();"),
              json("Launch at login"));
    EXPECT_FALSE(fs::exists(home.home() / ".config" / "autostart" / "vostrelle-desktop.desktop"));
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(driver.screenshot(shots / "01-launch-at-login-refused.png"));
}

}  // namespace
