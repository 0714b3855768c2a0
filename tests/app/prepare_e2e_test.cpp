// Preparing a project through the running application's IPC bridge: the
// Houdini build it names is missing, so it is downloaded from the fake file
// host, checked and installed through the disk-image stand-ins (which put a
// Houdini tree where discovery looks); its package is synced from the
// product's registry and its lifecycle hooks write their markers. The page
// sees every "preparation-progress-event" in order, and discovery then lists
// the installed build as the application's own.

#include "../commands/quarn/quarn_fixture.hpp"
#include "support/app_calls.hpp"
#include "support/archive_host.hpp"
#include "support/desktop_session.hpp"
#include "support/fake_registry.hpp"
#include "support/fake_sidefx.hpp"
#include "support/fake_web_service.hpp"
#include "support/files.hpp"
#include "support/installable_houdini.hpp"
#include "support/signed_in.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <filesystem>

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

TEST(PrepareE2E, InstallsTheMissingBuildSyncsAndRunsHooksThroughTheRunningApplication) {
    vo::test::TempHome home;
    home.set_env("VO_HOST_PLATFORM", "macos");  // the macOS layer, through its stand-ins
    vo::test::FakeWebService web;
    ASSERT_TRUE(vo::test::sign_in(web, {"u1", "ada@example.com", "ada", std::nullopt}));
    vo::test::FakeSideFx sidefx(web);
    vo::test::FakeRegistry product(web, "/v1/registry", vo::test::Auth::Bearer);
    vo::test::ArchiveHost host;
    const std::string hooks =
        "[scripts]\n"
        "vo_install = \"sh -c 'echo vo_install >> $PREP_LOG'\"\n"
        "vo_enable = \"sh -c 'echo vo_enable >> $PREP_LOG'\"\n";
    product.publish({.name = "acme/tools",
                     .vers = "1.0.0",
                     .dl = host.put("acme-tools-1.0.0.zip",
                                    vo::test::package_zip(home.root() / "zips", "acme/tools", "1.0.0", hooks))});

    const std::string installer(4000, 'i');
    vo::test::InstallableHoudini houdini(sidefx, home, {.bytes = installer, .chunk = 2000, .pause = 150ms});
    const auto apps = houdini.apps();

    vo::test::Xvfb x;
    auto extra = houdini.env();
    extra.push_back("PREP_LOG=" + (home.root() / "hooks.log").string());
    vo::test::WebDriver driver(VO_APP_EXE, {"--automation"}, vo::test::app_env(home, x, extra));
    ASSERT_TRUE(vo::test::page_rendered(driver));
    ASSERT_TRUE(vo::test::session_checked_at_start(web));
    vo::test::record_events(driver, "__prepare", "preparation-progress-event");
    auto invoke = [&](const std::string& cmd, const json& args) { return vo::test::ipc_call(driver, cmd, args); };

    ASSERT_TRUE(invoke("set_houdini_search_paths", {{"paths", {apps.string()}}}).contains("ok"));
    const std::string id = vo::test::create_project(driver, "Shot", "21.0", {"acme/tools@1.0.0"});
    ASSERT_FALSE(id.empty());

    EXPECT_EQ(invoke("prepare_project", {{"projectId", id}}), json({{"ok", nullptr}}));
    ASSERT_TRUE(driver.wait_until("return window.__prepare.some((e) => e.phase === 'complete');", 60s));
    const auto events = driver.execute("return window.__prepare;");
    const auto size = installer.size();
    auto step = [&](std::string phase, std::string message) {
        return json{{"projectId", id}, {"phase", phase}, {"message", message}};
    };
    auto numbers = [&](json e, double progress, std::optional<std::size_t> bytes = {}) {
        e["progress"] = progress;
        if (bytes) {
            e["bytesDownloaded"] = *bytes;
            e["totalBytes"] = size;
        }
        return e;
    };
    // How many byte counts the download reports depends on when its chunks
    // arrive against the progress throttle: those are checked on their own,
    // in place, and every other step exactly and in order.
    json seen = json::array();
    std::uint64_t last_bytes = 0;
    for (const auto& e : events) {
        if (e.value("message", "") != "Downloading Houdini 21.0...") {
            seen.push_back(e);
            continue;
        }
        EXPECT_EQ(seen.size(), 2u) << "a byte count after the download: " << events;
        const auto bytes = e["bytesDownloaded"].get<std::uint64_t>();
        EXPECT_GT(bytes, last_bytes) << events;
        EXPECT_LE(bytes, size) << events;
        EXPECT_EQ(e["totalBytes"], size) << events;
        EXPECT_DOUBLE_EQ(e["progress"].get<double>(), 100.0 * static_cast<double>(bytes) / static_cast<double>(size));
        last_bytes = bytes;
    }
    EXPECT_EQ(seen, json({
                        step("checking", "Checking Houdini installation..."),
                        step("fetching_builds", "Finding latest Houdini build..."),
                        numbers(step("verifying", "Verifying file integrity..."), 100.0, size),
                        numbers(step("downloading", "Download complete"), 100.0, size),
                        step("installing_houdini", "Mounting disk image..."),
                        step("installing_houdini", "Installing Houdini.pkg..."),
                        step("installing_houdini", "Unmounting disk image..."),
                        numbers(step("installing_houdini", "Installation complete"), 100.0),
                        step("syncing_packages", "Setting up project..."),
                        step("syncing_packages", "Installing 1 package..."),
                        step("syncing_packages", "Running package install/enable hooks..."),
                        step("syncing_packages", "Writing Claude Code marketplace..."),
                        numbers(step("complete", "Project is ready"), 100.0),
                    }));
    EXPECT_EQ(vo::test::read_file(home.root() / "hooks.log"), "vo_install\nvo_enable\n");
    EXPECT_EQ(vo::test::read_file(home.vostrelle() / "projects" / id / ".vo_install_state.json"),
              "{\n  \"installed\": [\n    \"acme/tools\"\n  ],\n  \"enabled\": [\n    \"acme/tools\"\n  ]\n}");

    auto installed = invoke("discover_houdini_installations", json::object());
    ASSERT_EQ(installed["ok"].size(), 1u) << installed;
    EXPECT_EQ(installed["ok"][0]["version"], "21.0.440");
    // The preparation records the series ("21.0"), which does not name the build.
    EXPECT_EQ(installed["ok"][0]["managed"], false);

    // Prepared again, the build is found and nothing is downloaded or installed.
    driver.execute("window.__prepare = []; return null;");
    EXPECT_EQ(invoke("prepare_project", {{"projectId", id}}), json({{"ok", nullptr}}));
    EXPECT_EQ(driver.execute("return window.__prepare;").at(1), step("syncing_packages", "Setting up project..."));
    EXPECT_EQ(sidefx.host().requests("h.dmg"), 1);
    EXPECT_EQ(houdini.image().installer_runs().size(), 1u);
}

}  // namespace
