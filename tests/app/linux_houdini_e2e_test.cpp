// Houdini on a Linux workstation through the running application, with no
// platform named (the build target's own): an install root under a search
// path, linked as its series, discovered and validated once; a project on it
// launching the fake Houdini, which checks in; Prepare of a missing build
// asking the builds service for Linux builds only and installing the fake
// Linux archive into the sandboxed /opt with every progress step; and the
// uninstall of that build under one prompt, removing it alone.

#include "support/app_calls.hpp"
#include "support/desktop_session.hpp"
#include "support/fake_houdini_tree.hpp"
#include "support/fake_linux_installer.hpp"
#include "support/fake_sidefx.hpp"
#include "support/fake_web_service.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <thread>

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

TEST(LinuxHoudiniE2E, DiscoversLaunchesInstallsAndUninstallsLinuxBuilds) {
    vo::test::TempHome home;
    vo::test::FakeWebService web;
    web.add_session("a0", "r0");
    web.route_json("POST", "/v1/activity/launch", 200, "{}");
    vo::test::FakeSideFx sidefx(web);
    home.write(".vostrelle/credentials.json",
               R"({"accessToken":"a0","refreshToken":"r0","expiresAt":4102444800,"tokenType":"Bearer",)"
               R"("user":{"id":"u1","email":"ada@example.com","username":"ada","avatarUrl":null}})");
    fs::permissions(home.vostrelle() / "credentials.json", fs::perms::owner_read | fs::perms::owner_write);

    // 20.5.332 under the user's search path, with its series link.
    vo::test::FakeHoudiniTree studio(home.root() / "sidefx");
    const auto houdini = studio.add_checking_in_linux_houdini("20.5.332");
    const auto hfs = houdini.parent_path().parent_path();
    const auto link = studio.add_link("hfs20.5", "hfs20.5.332");
    // /opt (sandboxed) is where builds are installed; handed to another user,
    // as a system folder is, so that installing there takes the prompt.
    const auto opt = home.root() / "opt";
    fs::create_directories(opt);
    const bool as_root = ::geteuid() == 0;
    if (as_root) {
        ASSERT_EQ(::chown(opt.c_str(), 65534, 65534), 0);
    }

    // 21.0.440 as the builds service offers it for Linux.
    const auto bin = home.root() / "bin";
    vo::test::FakeLinuxInstaller installer(home.root() / "linux", bin);
    vo::test::FakeHoudiniTree payload(home.root() / "payload");
    payload.add_linux_install("hfs21.0.440", {.header_version = "21.0.440"});
    const std::string archive = installer.archive("21.0.440", payload.root() / "hfs21.0.440");
    const std::string archive_name = vo::test::FakeLinuxInstaller::archive_name("21.0.440");
    sidefx.set_builds(R"({"versions":{"21.0":{"pythonVersion":"3.11","builds":[{"build":"440","date":"2026-01-02",)"
                      R"("release":"gold","status":"ok"}]}},"platform":"linux","cachedAt":"2026-01-02T00:00:00Z"})");
    sidefx.add_download(
        "houdini", "21.0", "440",
        {archive_name,
         sidefx.host().put("h.tar.gz", {.bytes = archive, .chunk = archive.size() / 2 + 1, .pause = 150ms}), archive});

    vo::test::Xvfb x;
    std::vector<std::string> extra{vo::test::path_before(bin), "VO_PLATFORM_ROOT=" + home.root().string()};
    for (const auto& [name, value] : installer.env()) extra.push_back(name + "=" + value);
    vo::test::WebDriver driver(VO_APP_EXE, {"--automation"}, vo::test::app_env(home, x, extra));
    ASSERT_TRUE(vo::test::page_rendered(driver));
    vo::test::record_events(driver, "__prepare", "preparation-progress-event",
                            "[payload.phase, payload.message, payload.progress ?? null]");
    auto invoke = [&](const std::string& cmd, const json& args) { return vo::test::ipc_call(driver, cmd, args); };
    auto remote = [&](const std::string& cmd, const json& args) { return vo::test::remote_call(driver, cmd, args); };

    // Discovered once (the link is the same install), validated through the link.
    ASSERT_TRUE(invoke("set_houdini_search_paths", {{"paths", {studio.root().string()}}}).contains("ok"));
    const json listed = {{"version", "20.5.332"},    {"path", hfs.string()}, {"buildNumber", "332"},
                         {"platform", "linux"},      {"isValid", true},      {"managed", false},
                         {"symbolsPresent", nullptr}};
    auto found = remote("discover_houdini_installations", json::object());
    ASSERT_EQ(found["status"], 200) << found;
    EXPECT_EQ(found["body"], json::array({listed})) << found;
    auto valid = remote("validate_houdini_installation", {{"path", link.string()}});
    EXPECT_EQ(valid["body"], listed) << valid;
    EXPECT_EQ(invoke("sidefx_get_platform_id", json::object()), json({{"ok", "linux"}}));

    // A project on it launches the fake Houdini, which checks in.
    auto created =
        remote("create_project",
               {{"request", {{"name", "Shot"}, {"houdiniVersion", "20.5.332"}, {"includeDefaultPackage", false}}}});
    ASSERT_EQ(created["status"], 200) << created;
    EXPECT_EQ(created["body"]["platform"], "linux");
    const std::string shot = created["body"]["id"];
    auto launched = remote("launch_project", {{"project_id", shot}});
    ASSERT_EQ(launched["status"], 200) << launched;
    EXPECT_EQ(launched["body"]["success"], true) << launched;
    const auto log_path = home.vostrelle() / "logs/houdini" / ("houdini-" + shot + ".log");
    std::string log;
    for (int i = 0; i < 200 && log.find("checkin: 0\n") == std::string::npos; ++i) {
        std::this_thread::sleep_for(50ms);
        log = vo::test::read_file(log_path);
    }
    EXPECT_NE(log.find("checkin: 0\n"), std::string::npos) << "the fake Houdini did not check in:\n" << log;
    EXPECT_EQ(web.requests("POST", "/v1/activity/launch").back().body,
              R"({"projectName":"Shot","houdiniVersion":"20.5.332","platform":"linux"})");

    // Prepare of a project on a missing build installs the Linux archive.
    auto missing =
        remote("create_project",
               {{"request", {{"name", "Next"}, {"houdiniVersion", "21.0"}, {"includeDefaultPackage", false}}}});
    ASSERT_EQ(missing["status"], 200) << missing;
    const std::string next = missing["body"]["id"];
    EXPECT_EQ(invoke("prepare_project", {{"projectId", next}}), json({{"ok", nullptr}}));
    auto seen = vo::test::take_recorded(driver, "__prepare", 12);
    ASSERT_GE(seen.size(), 12u) << seen;
    // The transfer may report its bytes in several steps; the rest is exact.
    json steps = json::array();
    for (const auto& e : seen)
        if (e[1] != "Downloading Houdini 21.0...") steps.push_back(e);
    EXPECT_EQ(steps, json::parse(R"([
        ["checking", "Checking Houdini installation...", null],
        ["fetching_builds", "Finding latest Houdini build...", null],
        ["verifying", "Verifying file integrity...", 100.0],
        ["downloading", "Download complete", 100.0],
        ["installing_houdini", "Unpacking )" +
                                 archive_name + R"(...", null],
        ["installing_houdini", "Installing Houdini 21.0.440...", null],
        ["installing_houdini", "Removing installer files...", null],
        ["installing_houdini", "Installation complete", 100.0],
        ["syncing_packages", "Setting up project...", null],
        ["syncing_packages", "Writing Claude Code marketplace...", null],
        ["complete", "Project is ready", 100.0]
    ])"))
        << seen;
    EXPECT_EQ(seen[2][1], "Downloading Houdini 21.0...") << seen;
    for (const auto& r : web.requests()) EXPECT_EQ(r.query.find("macosx"), std::string::npos) << r.target;
    EXPECT_EQ(web.requests("GET", "/v1/houdini/builds").back().query,
              "platform=linux&version=21.0&only_production=false");
    EXPECT_EQ(web.requests("GET", "/v1/houdini/download-url").back().query,
              "product=houdini&version=21.0&build=440&platform=linux");
    const auto installed_dir = opt / "hfs21.0.440";
    EXPECT_TRUE(fs::exists(installed_dir / "bin" / "houdini"));
    EXPECT_EQ(installer.installer_runs().size(), 1u);
    EXPECT_EQ(installer.pkexec_runs().size(), as_root ? 1u : 0u);
    auto after_install = remote("discover_houdini_installations", json::object());
    ASSERT_EQ(after_install["body"].size(), 2u) << after_install;
    EXPECT_EQ(after_install["body"][0]["path"], installed_dir.string());
    // The application installed it: the Linux route records the build itself, so it lists
    // as managed (the preparation's series row "21.0" names no build on its own).
    EXPECT_EQ(after_install["body"][0]["managed"], true);

    // Uninstall asks once and removes that build alone.
    auto removed = remote("uninstall_houdini", {{"path", installed_dir.string()}});
    ASSERT_EQ(removed["status"], 200) << removed;
    EXPECT_FALSE(fs::exists(installed_dir));
    EXPECT_TRUE(fs::exists(opt));
    EXPECT_TRUE(fs::exists(houdini));
    EXPECT_TRUE(fs::is_symlink(link));
    if (as_root) {
        ASSERT_EQ(installer.pkexec_runs().size(), 2u);
        const std::string aside = (opt / ".hfs21.0.440.removing-<RANDOM>").string();
        EXPECT_EQ(vo::test::with_random_names_masked(installer.pkexec_runs()[1]),
                  "/bin/sh -c if mountpoint -q -- '" + installed_dir.string() +
                      "'; then printf \"cannot remove '%s': it is a mount point\\n\" '" + installed_dir.string() +
                      "' >&2; false; else mv -- '" + installed_dir.string() + "' '" + aside +
                      "'; fi && { rm -rf --one-file-system --preserve-root=all -- '" + aside + "'; }");
    }
    auto left = remote("discover_houdini_installations", json::object());
    EXPECT_EQ(left["body"], json::array({listed})) << left;
}

}  // namespace
