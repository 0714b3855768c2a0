// Which version of a package a project uses, through the real application and
// its embedded web UI, signed in against the product's loopback registry: a
// project without a version launches what the sync pins (the first version
// the registry lists, whichever order it lists them in), "@latest" launches
// the highest, and Clean up offers neither a version a project uses nor one a
// running Houdini may hold; a version that is not a semantic version is
// accepted by the form and installed; a range made over the remote API shows
// on its card as not installable before any launch; and with two versions of
// a package in the store, a project's scripts are those of the version it is
// on, run with that version's root. A picture of each step is saved under the
// test's output folder for a reviewer.

#include "support/app_calls.hpp"
#include "support/app_window.hpp"
#include "support/desktop_session.hpp"
#include "support/package_window_fixture.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

using vo::test::embeds_web_ui;

class PackageUseE2E : public vo::test::PackageWindowTest {
protected:
    // The store folder the project's Houdini package file for `file` points Houdini at.
    std::string packaged(const std::string& project_id, const std::string& file) const {
        const auto doc =
            json::parse(vo::test::read_file(home.vostrelle() / "projects" / project_id / ".quarn" / "packages" / file));
        return fs::path(doc["hpath"][0].get<std::string>()).filename().string();
    }
};

class PackageUseByListingE2E : public PackageUseE2E, public ::testing::WithParamInterface<bool> {};

TEST_P(PackageUseByListingE2E, ProjectsLaunchWhatTheSyncPinsAndCleanUpSparesWhatTheyAndTheirSessionsMayUse) {
    if (!embeds_web_ui()) GTEST_SKIP() << "ui/dist is not built; the application embeds the test pages";
    const bool oldest_first = GetParam();
    std::vector<std::string> versions{"1.0.0", "1.5.0", "2.0.0"};
    if (!oldest_first) std::reverse(versions.begin(), versions.end());
    for (const auto& v : versions) publish("acme/pyro-kit", v);
    publish("acme/extra", "0.1.0");
    const std::string first = "pyro-kit@" + versions.front();

    // A launched Houdini runs for a while, then ends.
    ASSERT_NO_FATAL_FAILURE(open_window("package_use_e2e", 15s));
    auto& w = *window;
    // A project that installed 1.5.0 and another package, then went.
    const auto old = vo::test::create_project(w.driver, "Old", "20.5.332", {"acme/pyro-kit@1.5.0", "acme/extra@0.1.0"});
    ASSERT_EQ(invoke("prepare_project", {{"projectId", old}}), json({{"ok", nullptr}}));
    ASSERT_TRUE(invoke("delete_project", {{"id", old}}).contains("ok"));

    const auto plain = vo::test::create_project(w.driver, "Plain", "20.5.332", {"acme/pyro-kit"});
    const auto newest = vo::test::create_project(w.driver, "Newest", "20.5.332", {"acme/pyro-kit@latest"});
    for (const auto& id : {plain, newest}) {
        const auto launched = invoke("launch_project", {{"projectId", id}});
        ASSERT_EQ(launched["ok"]["success"], true) << launched;
    }
    EXPECT_EQ(packaged(plain, "acme.pyro-kit.json"), first);
    EXPECT_EQ(packaged(newest, "acme.pyro-kit.json"), "pyro-kit@2.0.0");

    // Both Houdinis run: no version of their package is offered, whatever the rule says of it.
    ASSERT_TRUE(w.driver.click("#tab-installed"));
    EXPECT_EQ(clean_up_list(w, 1), json({"extra@0.1.0"}));
    w.shot(oldest_first ? "01-oldest-first-while-running" : "01-newest-first-while-running");
    ASSERT_TRUE(w.click_button("[role=alertdialog]", "Remove"));
    ASSERT_TRUE(vo::test::poll_until([&] { return !fs::exists(store_dir() / "extra@0.1.0"); }, 10s));

    // Once they have ended, only the version neither project uses is offered.
    ASSERT_TRUE(vo::test::poll_until(
        [&] {
            const auto sessions = invoke("sessions_list", json::object());
            if (!sessions.contains("ok")) return false;
            for (const auto& s : sessions["ok"])
                if (s["state"] != "exited" && s["state"] != "crashed") return false;
            return true;
        },
        60s));
    ASSERT_TRUE(w.driver.click("#tab-projects"));
    ASSERT_TRUE(w.driver.click("#tab-installed"));
    EXPECT_EQ(clean_up_list(w, 1), json({"acme/pyro-kit@1.5.0"}));
    w.shot(oldest_first ? "02-oldest-first-after-the-sessions" : "02-newest-first-after-the-sessions");
    EXPECT_TRUE(fs::exists(store_dir() / first));
    EXPECT_TRUE(fs::exists(store_dir() / "pyro-kit@2.0.0"));
}

INSTANTIATE_TEST_SUITE_P(RegistryOrders, PackageUseByListingE2E, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& listing) {
                             return listing.param ? "OldestFirst" : "NewestFirst";
                         });

TEST_F(PackageUseE2E, AVersionAsWrittenIsInstalledAndARangeShowsAsNotInstallableBeforeAnyLaunch) {
    if (!embeds_web_ui()) GTEST_SKIP() << "ui/dist is not built; the application embeds the test pages";
    publish("studio/kit", "2024.1");
    publish("studio/kit", "2024.10");
    // A launched Houdini runs for a while, then ends.
    ASSERT_NO_FATAL_FAILURE(open_window("package_use_e2e", 15s));
    auto& w = *window;

    ASSERT_TRUE(w.click_button("[data-view=projects]", "New")) << w.body();
    ASSERT_TRUE(w.present("#project-name", 10s));
    ASSERT_TRUE(w.driver.type("#project-name", "Kit"));
    ASSERT_TRUE(w.driver.type("#project-houdini", "20.5.332"));
    ASSERT_TRUE(w.click_button("[role=dialog]", "+ Type a spec"));
    ASSERT_TRUE(w.present("[aria-label='Package 1']", 10s));
    ASSERT_TRUE(w.driver.type("[aria-label='Package 1']", "studio/kit@2024.1"));
    ASSERT_TRUE(w.driver.click("[role=dialog] button[type=submit]"));
    ASSERT_TRUE(w.shows("[data-view=projects] article", "Kit")) << w.body();
    const auto saved = invoke("get_projects", json::object());
    ASSERT_EQ(saved["ok"].size(), 1u) << saved;
    EXPECT_EQ(saved["ok"][0]["packageIds"], json({"studio/kit@2024.1"}));
    ASSERT_TRUE(w.present("[aria-label='Prepare Kit']", 20s)) << w.body();
    ASSERT_EQ(invoke("prepare_project", {{"projectId", saved["ok"][0]["id"]}}), json({{"ok", nullptr}}));
    EXPECT_TRUE(w.present_after_refresh("[aria-label='Launch Kit']")) << w.body();
    EXPECT_TRUE(fs::exists(store_dir() / "kit@2024.1" / "quarn.toml"));
    EXPECT_FALSE(fs::exists(store_dir() / "kit@2024.10"));

    // The remote API takes a range; the card says at once that it cannot be installed as written.
    const auto ranged = vo::test::create_project(w.driver, "Ranged", "20.5.332", {"acme/wave-tools@^1.0"});
    ASSERT_FALSE(ranged.empty());
    EXPECT_TRUE(w.present_after_refresh("article[aria-label='Ranged']")) << w.body();
    const std::string note = "article[aria-label='Ranged'] [data-testid=not-installable]";
    ASSERT_TRUE(w.shows(note, "acme/wave-tools@^1.0 cannot be installed as written: “^1.0” is a version range.", 20s))
        << w.body();
    // A range can only fail to prepare: the card offers Edit alone.
    EXPECT_FALSE(w.present("[aria-label='Prepare Ranged']", 1s)) << w.body();
    EXPECT_TRUE(w.click_button(note, "Edit"));
    EXPECT_TRUE(w.present("[role=dialog] #project-name", 10s)) << w.body();
    w.shot("03-range-not-installable");
    EXPECT_FALSE(w.present("[aria-label='Launch Ranged']", 1s));
    EXPECT_TRUE(invoke("sessions_list", json::object())["ok"].empty());
}

TEST_F(PackageUseE2E, AProjectListsAndRunsTheScriptsOfTheVersionItIsOn) {
    publish("acme/pyro-kit", "1.2.0", "[scripts]\nwhere = \"sh -c 'echo 1.2.0 > where.txt'\"\n");
    publish("acme/pyro-kit", "1.2.1",
            "[scripts]\nwhere = { cmd = \"sh -c 'echo \\\"$QUARN_PACKAGE_ROOT\\\" > where.txt'\", label = \"Where\" "
            "}\n");
    vo::test::Xvfb x;
    vo::test::WebDriver driver(VO_APP_EXE, {"--automation"}, vo::test::app_env(home, x));
    ASSERT_TRUE(vo::test::page_rendered(driver));
    auto invoke = [&](const std::string& cmd, const json& args) { return vo::test::ipc_call(driver, cmd, args); };
    ASSERT_TRUE(invoke("set_houdini_search_paths", {{"paths", {houdini.root().string()}}}).contains("ok"));

    const auto older = vo::test::create_project(driver, "Older", "20.5.332", {"acme/pyro-kit@1.2.0"});
    const auto newer = vo::test::create_project(driver, "Newer", "20.5.332", {"acme/pyro-kit@1.2.1"});
    for (const auto& id : {older, newer})
        ASSERT_EQ(invoke("prepare_project", {{"projectId", id}}), json({{"ok", nullptr}}));
    // A lock file another tool left behind, naming the other version, changes nothing.
    vo::test::write_file(home.vostrelle() / "projects" / newer / "quarn.lock",
                         "[package]\nname = \"ada/newer\"\nversion = \"0.1.0\"\n\n"
                         "[dependencies.\"acme/pyro-kit\"]\nversion = \"1.2.0\"\n"
                         "source = { type = \"url\", url = \"https://x.invalid/a.zip\", version = \"1.2.0\" }\n");

    const auto listed = invoke("get_project_scripts", {{"projectId", newer}});
    ASSERT_TRUE(listed.contains("ok")) << listed;
    ASSERT_EQ(listed["ok"].size(), 1u) << listed;
    EXPECT_EQ(listed["ok"][0]["packageVersion"], "1.2.1") << listed;
    EXPECT_EQ(listed["ok"][0]["scripts"][0]["name"], "where") << listed;
    EXPECT_EQ(invoke("get_project_scripts", {{"projectId", older}}), json({{"ok", json::array()}}));

    EXPECT_EQ(
        invoke("run_project_script", {{"projectId", newer}, {"packageName", "pyro-kit"}, {"scriptName", "where"}}),
        json({{"ok", {{"success", true}}}}));
    const auto written = home.vostrelle() / "projects" / newer / "where.txt";
    ASSERT_TRUE(vo::test::poll_until([&] { return fs::exists(written) && fs::file_size(written) > 0; }, 20s));
    EXPECT_EQ(vo::test::read_file(written), (store_dir() / "pyro-kit@1.2.1").string() + "\n");
}

}  // namespace
