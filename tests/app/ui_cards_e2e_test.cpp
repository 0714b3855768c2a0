// What a project card says, through the real application and its embedded web
// UI on Linux, signed in against the loopback web service: a Houdini whose
// bin/houdini cannot find a licence and exits 3 at once leaves a sentence with
// its exit code and the last line of its launch log on the card that launched
// it, after its session is long gone,
// and a signal in the first seconds reads as a failed start only before
// Houdini checked in; the project form refuses a package range before anything
// is saved; and the preparation stepper goes forward through a real
// preparation's events, which download, check and install a Linux build, and
// counts on into the launch. A picture of each step is saved under the test's
// output folder for a reviewer.

#include "support/app_calls.hpp"
#include "support/app_window.hpp"
#include "support/desktop_session.hpp"
#include "support/fake_houdini_tree.hpp"
#include "support/fake_linux_installer.hpp"
#include "support/fake_projects.hpp"
#include "support/fake_sidefx.hpp"
#include "support/fake_web_service.hpp"
#include "support/files.hpp"
#include "support/signed_in.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <csignal>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

using vo::test::embeds_web_ui;

// The main window of a signed-in user on Linux, with what these tests read of its cards.
struct CardsWindow : vo::test::AppWindow {
    CardsWindow(const vo::test::TempHome& home, const std::vector<std::string>& extra)
        : AppWindow(home, "ui_cards_e2e", extra) {}

    std::string text_of(const std::string& css) {
        const auto text = driver.execute("const e = document.querySelector(" + json(css).dump() +
                                         "); return e ? e.textContent : null;");
        return text.is_string() ? text.get<std::string>() : std::string();
    }
    // Refreshes every list, as the status line's button does, until the card offers `action`.
    bool card_offers(const std::string& action) { return present_after_refresh("[aria-label='" + action + "']"); }
};

TEST(UiCardsE2E, AHoudiniThatCannotFindALicenceIsToldOnItsCardWithItsExitCode) {
    if (!embeds_web_ui()) GTEST_SKIP() << "ui/dist is not built; the application embeds the test pages";
    vo::test::TempHome home;
    vo::test::FakeWebService web;
    web.route_json("POST", "/v1/activity/launch", 200, "{}");
    // The account takes the new project, so no failed push takes the status line from the launch.
    vo::test::FakeProjects account(web);
    ASSERT_TRUE(vo::test::sign_in(web, {"u1", "ada@example.com", "ada", std::nullopt}));

    // An install whose bin/houdini stops at once, as Houdini does without a licence.
    vo::test::FakeHoudiniTree studio(home.root() / "sidefx");
    const auto hfs = studio.add_linux_install("hfs20.5.332", {.header_version = "20.5.332"});
    vo::test::write_file(hfs / "bin" / "houdini",
                         "#!/bin/sh\n"
                         "echo 'No licenses could be found to run this application.' >&2\n"
                         "echo 'Please check for a valid license server host.' >&2\n"
                         "exit 3\n");
    fs::permissions(hfs / "bin" / "houdini", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                 fs::perms::others_read | fs::perms::others_exec);

    CardsWindow w(home, {});
    ASSERT_TRUE(w.shows("[data-testid=user-name]", "ada", 30s)) << w.body();
    ASSERT_TRUE(
        vo::test::ipc_call(w.driver, "set_houdini_search_paths", {{"paths", {studio.root().string()}}}).contains("ok"));
    const std::string id = vo::test::create_project(w.driver, "Shot", "20.5.332");
    ASSERT_TRUE(w.card_offers("Launch Shot")) << w.body();
    ASSERT_TRUE(w.shows("article[aria-label='Shot'] [data-testid=project-when]", "Never launched here")) << w.body();

    // The window hears of the end by the sessions list it asks for on the exit's event, and the
    // reaper removes an ended session at its next sweep, at most 5 seconds later: a window whose
    // list came after that sweep (a busy machine) knows only that Houdini stopped, not how, and
    // says so. Then Shot is launched again: the test is about what the card says of an end it saw.
    const std::string note = "article[aria-label='Shot'] [data-outcome]";
    std::string said;
    for (int launch = 1; launch <= 3 && said.find("with exit code 3") == std::string::npos; ++launch) {
        if (launch > 1) {
            EXPECT_NE(said.find("Houdini stopped right after it started."), std::string::npos) << said;
            ASSERT_TRUE(w.driver.click(note + " button[aria-label^='Dismiss']"));
            ASSERT_TRUE(w.gone(note)) << w.body();
        }
        ASSERT_TRUE(w.driver.click("[aria-label='Launch Shot']"));
        ASSERT_TRUE(w.shows(note, "Did not start: Houdini stopped")) << w.body();
        said = w.text_of(note);
    }
    EXPECT_NE(said.find("Did not start: Houdini stopped"), std::string::npos) << said;
    EXPECT_NE(said.find("after it started, with exit code 3."), std::string::npos) << said;
    // What Houdini said last, quoted from its launch log.
    ASSERT_TRUE(w.shows(note, "Its launch log ends: \u201cPlease check for a valid license server host.\u201d"))
        << w.body();
    EXPECT_NE(said.find("Open launch log"), std::string::npos) << said;
    EXPECT_TRUE(w.shows("footer", "Shot: Houdini did not start")) << w.body();
    // The status line quotes it as the card does.
    EXPECT_TRUE(w.shows("footer", "Its launch log ends: \u201cPlease check for a valid license server host.\u201d"))
        << w.body();
    // The launch log it offers holds what Houdini said.
    const auto log = vo::test::read_file(home.vostrelle() / "logs" / "houdini" / ("houdini-" + id + ".log"));
    EXPECT_NE(log.find("No licenses could be found"), std::string::npos) << log;
    w.shot("01-licence-failure");

    // The reaper sweeps the ended session within seconds; the card keeps its word, and
    // the launch moved the project's last use.
    ASSERT_TRUE(vo::test::poll_until(
        [&] { return vo::test::ipc_call(w.driver, "sessions_list", json::object())["ok"].empty(); }, 20s));
    std::this_thread::sleep_for(1s);
    EXPECT_NE(w.text_of(note).find("with exit code 3"), std::string::npos) << w.body();
    EXPECT_TRUE(w.shows("article[aria-label='Shot'] [data-testid=project-when]", "Last used")) << w.body();
    w.shot("02-still-said-after-the-sweep");
}

// A Houdini ended by a signal in its first seconds: before it checked in on the
// session socket it did not start; after its check-in it had started, and the
// card tells its end as an end.
TEST(UiCardsE2E, AnEarlySignalIsAFailedStartOnlyBeforeHoudiniCheckedIn) {
    if (!embeds_web_ui()) GTEST_SKIP() << "ui/dist is not built; the application embeds the test pages";
    vo::test::TempHome home;
    vo::test::FakeWebService web;
    web.route_json("POST", "/v1/activity/launch", 200, "{}");
    vo::test::FakeProjects account(web);
    ASSERT_TRUE(vo::test::sign_in(web, {"u1", "ada@example.com", "ada", std::nullopt}));

    vo::test::FakeHoudiniTree studio(home.root() / "sidefx");
    // Killed before it could check in.
    const auto unlucky = studio.add_linux_install("hfs20.5.332", {.header_version = "20.5.332"});
    vo::test::write_file(unlucky / "bin" / "houdini", "#!/bin/sh\nkill -KILL $$\n");
    fs::permissions(unlucky / "bin" / "houdini", fs::perms(0755), fs::perm_options::replace);
    // Checks in, then stays until something ends it.
    studio.add_checking_in_linux_houdini("20.5.410");

    CardsWindow w(home, {"FAKE_HOUDINI_LINGER_MS=120000"});
    ASSERT_TRUE(w.shows("[data-testid=user-name]", "ada", 30s)) << w.body();
    ASSERT_TRUE(
        vo::test::ipc_call(w.driver, "set_houdini_search_paths", {{"paths", {studio.root().string()}}}).contains("ok"));

    struct Case {
        std::string project;
        std::string houdini;
        bool checks_in;
        std::string tone;
        std::string said;   // how the card's sentence starts
        std::string until;  // and how it ends
        std::string footer;
    };
    const std::vector<Case> cases = {
        {"Early", "20.5.332", false, "error", "Did not start: Houdini was ended by a signal ", " after it started.",
         "Early: Houdini did not start"},
        {"Checked", "20.5.410", true, "warning", "Ended by a signal: Houdini was ended by a signal after ", " seconds.",
         "Checked: Houdini stopped"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.project);
        const std::string id = vo::test::create_project(w.driver, c.project, c.houdini);
        ASSERT_TRUE(w.card_offers("Launch " + c.project)) << w.body();
        ASSERT_TRUE(w.driver.click("[aria-label='Launch " + c.project + "']"));
        if (c.checks_in) {
            // Once the session has checked in, something outside the application ends it
            // a few seconds into its life, well inside the window of a failed start.
            json session;
            json listed;
            ASSERT_TRUE(vo::test::poll_until(
                [&] {
                    listed = vo::test::ipc_call(w.driver, "sessions_list", json::object());
                    for (const auto& s : listed.value("ok", json::array()))
                        if (s["projectId"] == id && s["state"] == "running" && !s["lastHeartbeat"].is_null() &&
                            s["pid"].is_number())
                            session = s;
                    return !session.is_null();
                },
                30s))
                << listed;
            std::this_thread::sleep_for(3s);
            ASSERT_EQ(::kill(session["pid"].get<pid_t>(), SIGKILL), 0);
        }
        const std::string note = "article[aria-label='" + c.project + "'] [data-outcome]";
        ASSERT_TRUE(w.shows(note, "ended by a signal", 30s)) << w.body();
        const auto said = w.text_of(note);
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
        EXPECT_NE(said.find(c.until), std::string::npos) << said;
        EXPECT_TRUE(w.present("article[aria-label='" + c.project + "'] [data-outcome=" + c.tone + "]")) << w.body();
        EXPECT_TRUE(w.shows("footer", c.footer)) << w.body();
        w.shot("02b-signal-" + c.project);
    }
}

TEST(UiCardsE2E, TheProjectFormRefusesAPackageRangeBeforeSaving) {
    if (!embeds_web_ui()) GTEST_SKIP() << "ui/dist is not built; the application embeds the test pages";
    vo::test::TempHome home;
    vo::test::FakeWebService web;
    ASSERT_TRUE(vo::test::sign_in(web, {"u1", "ada@example.com", "ada", std::nullopt}));

    CardsWindow w(home, {});
    ASSERT_TRUE(w.shows("[data-testid=user-name]", "ada", 30s)) << w.body();
    ASSERT_TRUE(w.click_button("[data-view=projects]", "New")) << w.body();
    ASSERT_TRUE(w.driver.wait_until("return !!document.querySelector('#project-name');", 10s));
    ASSERT_TRUE(w.driver.type("#project-name", "Pyro"));
    ASSERT_TRUE(w.driver.type("#project-houdini", "20.5.332"));
    ASSERT_TRUE(w.click_button("[role=dialog]", "+ Type a spec"));
    ASSERT_TRUE(w.driver.wait_until("return !!document.querySelector(\"[aria-label='Package 1']\");", 10s));
    EXPECT_EQ(w.driver.execute("return document.querySelector(\"[aria-label='Package 1']\").placeholder;"),
              "creator/package or creator/package@1.2.3");
    ASSERT_TRUE(w.driver.type("[aria-label='Package 1']", "acme/pyro-kit@^2"));
    ASSERT_TRUE(w.driver.click("[role=dialog] button[type=submit]"));
    ASSERT_TRUE(w.shows("[data-testid=package-problem]", "“^2” is a version range.")) << w.body();
    EXPECT_EQ(w.text_of("[data-testid=package-problem]"),
              "“^2” is a version range. A project pins one exact version, such as acme/pyro-kit@1.2.3, or "
              "acme/pyro-kit@latest.");
    w.shot("03-range-refused");
    EXPECT_EQ(vo::test::ipc_call(w.driver, "get_projects", json::object()), json({{"ok", json::array()}}));

    ASSERT_TRUE(w.driver.type("[aria-label='Package 1']", "acme/pyro-kit@2.0.1"));
    ASSERT_TRUE(w.driver.click("[role=dialog] button[type=submit]"));
    ASSERT_TRUE(w.shows("[data-view=projects] article", "Pyro")) << w.body();
    const auto saved = vo::test::ipc_call(w.driver, "get_projects", json::object());
    ASSERT_EQ(saved["ok"].size(), 1u) << saved;
    EXPECT_EQ(saved["ok"][0]["packageIds"], json({"acme/pyro-kit@2.0.1"}));
}

TEST(UiCardsE2E, ThePreparationStepperGoesForwardThroughARealPreparation) {
    if (!embeds_web_ui()) GTEST_SKIP() << "ui/dist is not built; the application embeds the test pages";
    vo::test::TempHome home;
    vo::test::FakeWebService web;
    web.route_json("POST", "/v1/activity/launch", 200, "{}");
    vo::test::FakeSideFx sidefx(web);
    ASSERT_TRUE(vo::test::sign_in(web, {"u1", "ada@example.com", "ada", std::nullopt}));

    // 21.0.440 as the builds service offers it for Linux, installed into the sandboxed /opt.
    const auto bin = home.root() / "bin";
    vo::test::FakeLinuxInstaller installer(home.root() / "linux", bin);
    vo::test::FakeHoudiniTree payload(home.root() / "payload");
    payload.add_linux_install("hfs21.0.440", {.header_version = "21.0.440"});
    const std::string archive = installer.archive("21.0.440", payload.root() / "hfs21.0.440");
    sidefx.set_builds(R"({"versions":{"21.0":{"pythonVersion":"3.11","builds":[{"build":"440","date":"2026-01-02",)"
                      R"("release":"gold","status":"ok"}]}},"platform":"linux","cachedAt":"2026-01-02T00:00:00Z"})");
    sidefx.add_download(
        "houdini", "21.0", "440",
        {vo::test::FakeLinuxInstaller::archive_name("21.0.440"),
         sidefx.host().put("h.tar.gz", {.bytes = archive, .chunk = archive.size() / 3 + 1, .pause = 200ms}), archive});
    fs::create_directories(home.root() / "opt");
    std::vector<std::string> extra{vo::test::path_before(bin), "VO_PLATFORM_ROOT=" + home.root().string()};
    for (const auto& [name, value] : installer.env()) extra.push_back(name + "=" + value);

    CardsWindow w(home, extra);
    ASSERT_TRUE(w.shows("[data-testid=user-name]", "ada", 30s)) << w.body();
    vo::test::record_events(w.driver, "__prepare", "preparation-progress-event", "payload.phase");
    vo::test::create_project(w.driver, "Next", "21.0");
    ASSERT_TRUE(w.card_offers("Prepare Next")) << w.body();

    // Every step the card and the status line show, as "<card>/<status line>" positions. One
    // click prepares and launches: the preparation's six steps and the launch's five count as one run.
    w.driver.execute(
        "const seen = window.__steps = [];"
        "new MutationObserver(() => {"
        "  const step = document.querySelector(\"article[aria-label='Next'] [data-testid=phase-step]\");"
        "  const line = document.querySelector('[data-testid=progress-line]');"
        "  const card = /step (\\d+) of 11/.exec(step ? step.textContent : '');"
        "  const status = /\\((\\d+)\\/11\\)$/.exec(line ? line.textContent : '');"
        "  const entry = (card ? card[1] : '-') + '/' + (status ? status[1] : '-');"
        "  if (card && seen[seen.length - 1] !== entry) seen.push(entry);"
        "}).observe(document.body, {subtree: true, childList: true, characterData: true});"
        "return null;");
    ASSERT_TRUE(w.driver.click("[aria-label='Prepare Next']"));
    ASSERT_TRUE(w.shows("article[aria-label='Next'] [data-testid=phase-step]", "step 3 of 11", 30s)) << w.body();
    w.shot("04-downloading");
    ASSERT_TRUE(w.driver.wait_until("return window.__prepare.includes('complete');", 60s))
        << w.driver.execute("return window.__prepare;");
    // The card shows the last step a moment, then launches the prepared build, counting on.
    ASSERT_TRUE(w.driver.wait_until("return window.__steps.includes('7/7');", 20s))
        << w.driver.execute("return window.__steps;");

    // The preparation sent a step back (its download's "Download complete" after the
    // check); the stepper went forward through all six, then on into the launch.
    const auto sent = w.driver.execute("return window.__prepare;");
    std::vector<std::string> phases;
    for (const auto& p : sent)
        if (phases.empty() || phases.back() != p.get<std::string>()) phases.push_back(p.get<std::string>());
    EXPECT_EQ(phases, (std::vector<std::string>{"checking", "fetching_builds", "downloading", "verifying",
                                                "downloading", "installing_houdini", "syncing_packages", "complete"}))
        << sent;
    const auto steps = w.driver.execute("return window.__steps.slice(0, 7);");
    EXPECT_EQ(steps, json({"1/1", "2/2", "3/3", "4/4", "5/5", "6/6", "7/7"}));
    EXPECT_TRUE(fs::exists(home.root() / "opt" / "hfs21.0.440" / "bin" / "houdini"));
}

}  // namespace
