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
#include "support/fake_disk_image.hpp"
#include "support/fake_houdini_tree.hpp"
#include "support/fake_registry.hpp"
#include "support/fake_sidefx.hpp"
#include "support/fake_web_service.hpp"
#include "support/files.hpp"
#include "support/signed_in.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

TEST(PrepareE2E, InstallsTheMissingBuildSyncsAndRunsHooksThroughTheRunningApplication) {
    vo::test::TempHome home;
    home.set_env("VO_HOST_PLATFORM", "macos");  // the macOS layer, through its stand-ins
    vo::test::FakeWebService web;
    web.add_session("a0", "r0");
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
    home.write(".vostrelle/credentials.json",
               R"({"accessToken":"a0","refreshToken":"r0","expiresAt":4102444800,"tokenType":"Bearer",)"
               R"("user":{"id":"u1","email":"ada@example.com","username":"ada","avatarUrl":null}})");
    fs::permissions(home.vostrelle() / "credentials.json", fs::perms::owner_read | fs::perms::owner_write);

    const std::string installer(4000, 'i');
    sidefx.set_builds(R"({"versions":{"21.0":{"pythonVersion":"3.11","builds":[{"build":"440","date":"2026-01-02",)"
                      R"("release":"gold","status":"ok"}]}},"platform":"macosx","cachedAt":"2026-01-02T00:00:00Z"})");
    sidefx.add_download("houdini", "21.0", "440",
                        {"houdini-21.0.440-macosx.dmg",
                         sidefx.host().put("h.dmg", {.bytes = installer, .chunk = 2000, .pause = 150ms}), installer});

    // What the installer puts in place: a Houdini 21.0.440 where discovery looks.
    vo::test::FakeHoudiniTree payload(home.root() / "payload");
    const auto built = payload.add_version("Houdini21.0.440", "21.0.440");
    const auto apps = home.root() / "apps";
    fs::create_directories(apps);
    const auto bin = home.root() / "bin";
    vo::test::FakeDiskImage image(home.root() / "dmg", bin, home.home());
    image.install_payload(built, apps / "Houdini21.0.440");

    vo::test::Xvfb x;
    const char* path = std::getenv("PATH");
    std::vector<std::string> env{"HOME=" + home.home().string(),
                                 "DISPLAY=" + x.display(),
                                 "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1",
                                 "GDK_BACKEND=x11",
                                 "NO_AT_BRIDGE=1",
                                 "VO_REMOTE_API_PORT=0",
                                 "VO_PLATFORM_ROOT=" + home.root().string(),
                                 "PREP_LOG=" + (home.root() / "hooks.log").string(),
                                 "PATH=" + bin.string() + ":" + (path ? path : "/usr/bin:/bin")};
    for (const auto& [name, value] : image.env()) env.push_back(name + "=" + value);
    vo::test::WebDriver driver(VO_APP_EXE, {"--automation"}, env);
    ASSERT_TRUE(vo::test::page_rendered(driver));
    ASSERT_TRUE(vo::test::session_checked_at_start(web));
    driver.execute(
        "window.__prepare = [];"
        "const previous = window.__VO_DISPATCH_EVENT__;"
        "window.__VO_DISPATCH_EVENT__ = (name, payload) => {"
        "  if (previous) previous(name, payload);"
        "  if (name === 'preparation-progress-event') window.__prepare.push(payload);"
        "};"
        "return null;");
    auto invoke = [&](const std::string& cmd, const json& args) { return vo::test::ipc_call(driver, cmd, args); };

    ASSERT_TRUE(invoke("set_houdini_search_paths", {{"paths", {apps.string()}}}).contains("ok"));
    auto created = vo::test::remote_call(driver, "create_project",
                                         {{"request",
                                           {{"name", "Shot"},
                                            {"houdiniVersion", "21.0"},
                                            {"includeDefaultPackage", false},
                                            {"packageIds", {"acme/tools@1.0.0"}}}}});
    ASSERT_EQ(created["status"], 200) << created;
    const std::string id = created["body"]["id"];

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
    EXPECT_EQ(image.installer_runs().size(), 1u);
}

}  // namespace
