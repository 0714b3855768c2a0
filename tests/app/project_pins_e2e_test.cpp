// Which version a project's spec uses, through the running application: a
// registry lists 1.0.0, 1.10.0 and a yanked 2.0.0 (the only build that asks
// for TOOL_LICENSE), oldest first for one package and newest first for
// another. Versionless and "@latest" projects prepare and launch with the
// version their manifest pins, the required-variable check reads that
// version, and nothing else is downloaded. With the registry answering 503, a
// launch loads the installed version, and one with nothing installed says
// which package it left out and why.

#include "../commands/quarn/quarn_fixture.hpp"
#include "support/app_calls.hpp"
#include "support/archive_host.hpp"
#include "support/desktop_session.hpp"
#include "support/fake_houdini_tree.hpp"
#include "support/fake_registry.hpp"
#include "support/fake_web_service.hpp"
#include "support/files.hpp"
#include "support/signed_in.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

TEST(ProjectPinsE2E, ProjectsPrepareAndLaunchThePinnedVersionInBothRegistryOrders) {
    vo::test::TempHome home;
    home.set_env("VO_HOST_PLATFORM", "macos");  // the macOS layer, through its stand-ins
    vo::test::FakeWebService web;
    web.route_json("POST", "/v1/activity/launch", 200, "{}");
    vo::test::FakeRegistry product(web, "/v1/registry", vo::test::Auth::Bearer);
    vo::test::ArchiveHost host;
    const auto publish = [&](std::string_view slug, std::string_view version) {
        const std::string path = fmt::format("acme/{}", slug);
        std::string runtime = fmt::format("[runtime.TOOL_VERSION]\nmethod = \"set\"\nvalue = \"{}\"\n", version);
        if (version == "2.0.0") runtime += "[runtime.TOOL_LICENSE]\nmethod = \"set\"\nrequired = true\n";
        const auto zip = vo::test::package_zip(home.root() / "zips", path, version, runtime);
        product.publish({.name = path,
                         .vers = std::string(version),
                         .dl = host.put(fmt::format("{}-{}.zip", slug, version), zip),
                         .yanked = version == "2.0.0"});
    };
    for (const auto* v : {"1.0.0", "1.10.0", "2.0.0"}) publish("up", v);
    for (const auto* v : {"2.0.0", "1.10.0", "1.0.0"}) publish("down", v);
    ASSERT_TRUE(vo::test::sign_in(web, {"u1", "ada@example.com", "ada", std::nullopt}));

    vo::test::FakeHoudiniTree tree(home.root() / "apps");
    tree.add_checking_in_houdini_fx("20.5.332");
    vo::test::Xvfb x;
    vo::test::WebDriver driver(VO_APP_EXE, {"--automation"}, vo::test::app_env(home, x));
    ASSERT_TRUE(vo::test::page_rendered(driver));
    ASSERT_TRUE(vo::test::session_checked_at_start(web));
    vo::test::record_events(driver, "__launch", "launch-progress-event", "payload.phase + ': ' + payload.message");
    vo::test::record_events(driver, "__missing", "project-packages-missing-event", "payload.packageCount");
    auto invoke = [&](const std::string& cmd, const json& args) { return vo::test::ipc_call(driver, cmd, args); };
    auto remote = [&](const std::string& cmd, const json& args) { return vo::test::remote_call(driver, cmd, args); };
    ASSERT_TRUE(invoke("set_houdini_search_paths", {{"paths", {tree.root().string()}}}).contains("ok"));

    const auto store = home.home() / ".quarn" / "packages";
    const auto stored = [&] {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(store)) {
            const auto name = entry.path().filename().string();
            if (entry.is_directory() && name.find('@') != std::string::npos) names.insert(name);
        }
        return names;
    };
    // The launch's last progress line.
    const auto launch = [&](const std::string& id) {
        auto launched = remote("launch_project", {{"project_id", id}});
        EXPECT_EQ(launched["status"], 200) << launched;
        EXPECT_EQ(launched["body"]["success"], true) << launched;
        const auto events = vo::test::take_recorded(driver, "__launch", 5);
        return events.empty() ? json() : events.back();
    };

    struct Case {
        std::string spec;
        std::string pinned;
    };
    const Case cases[] = {
        {"acme/up", "1.0.0"}, {"acme/up@latest", "1.10.0"}, {"acme/down", "1.10.0"}, {"acme/down@latest", "1.10.0"}};
    std::string down_project;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spec);
        const std::string id = vo::test::create_project(driver, "P " + c.spec, "20.5.332", {c.spec});
        ASSERT_FALSE(id.empty());
        if (c.spec == "acme/down") down_project = id;
        const auto name = c.spec.substr(0, c.spec.find('@'));
        const auto slug = name.substr(name.find('/') + 1);

        // The required-variable check reads the pinned version, which asks for no licence.
        EXPECT_EQ(invoke("prepare_project", {{"projectId", id}}), json({{"ok", nullptr}}));
        EXPECT_EQ(launch(id), "complete: Houdini launched successfully");
        const auto dir = home.vostrelle() / "projects" / id;
        EXPECT_TRUE(vo::test::read_file(dir / "quarn.toml")
                        .ends_with(fmt::format("\n[dependencies]\n\"{}\" = \"{}\"\n", name, c.pinned)));
        const auto package_file = vo::test::read_file(dir / ".quarn" / "packages" / ("acme." + slug + ".json"));
        EXPECT_NE(package_file.find(fmt::format("{}@{}", slug, c.pinned)), std::string::npos) << package_file;
    }
    // Only the pinned versions were ever downloaded.
    EXPECT_EQ(stored(), (std::set<std::string>{"up@1.0.0", "up@1.10.0", "down@1.10.0"}));
    EXPECT_EQ(host.requests(), 3);

    // The registry answers 503: the project that used down 1.10.0 launches with it, and says
    // nothing is missing.
    web.route_json("GET", "/v1/registry/packages/{}/{}", 503, R"({"error":"unavailable"})", vo::test::Auth::None);
    EXPECT_EQ(launch(down_project), "complete: Houdini launched successfully");
    EXPECT_TRUE(vo::test::read_file(home.vostrelle() / "projects" / down_project / "quarn.toml")
                    .ends_with("\n[dependencies]\n\"acme/down\" = \"1.10.0\"\n"));
    // A package with no version on this machine is left out, and the launch names it and why.
    const std::string offline = vo::test::create_project(driver, "Offline", "20.5.332", {"acme/side", "acme/down"});
    const auto last = launch(offline);
    ASSERT_TRUE(last.is_string()) << last;
    EXPECT_TRUE(last.get<std::string>().starts_with(
        "complete: Houdini launched without acme/side (the package registries could not be asked ("))
        << last;
    EXPECT_TRUE(last.get<std::string>().ends_with(") and no version is installed)")) << last;
    EXPECT_EQ(vo::test::take_recorded(driver, "__missing", 1), json::array({1}));
    EXPECT_EQ(host.requests(), 3);
}

}  // namespace
