// Which version a project's spec uses, through the running application: a
// registry lists 1.0.0, 1.10.0 and a yanked 2.0.0 (the only build that asks
// for TOOL_LICENSE), oldest first for one package and newest first for
// another. Versionless and "@latest" projects prepare and launch with the
// version their manifest pins, the required-variable check reads that
// version, and nothing else is downloaded. With the registry answering 503, a
// launch loads the installed version, and one with nothing installed says
// which package it left out and what the registry answered; an error status
// about one package leaves the next one asked and installed. Exact versions
// are pinned as written: a run that cannot fetch one fails and starts nothing.

#include "../commands/quarn/quarn_fixture.hpp"
#include "support/app_calls.hpp"
#include "support/desktop_session.hpp"
#include "support/fake_houdini_tree.hpp"
#include "support/fake_teams.hpp"
#include "support/fake_web_service.hpp"
#include "support/files.hpp"
#include "support/mac_launch_fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

class ProjectPinsE2E : public vo::test::MacLaunchTest {
protected:
    void launch_against_a_registry_that_never_completes(vo::test::Reply reply);
};

TEST_F(ProjectPinsE2E, ProjectsPrepareAndLaunchThePinnedVersionInBothRegistryOrders) {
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

    ASSERT_NO_FATAL_FAILURE(start_app());
    vo::test::record_events(*driver, "__launch", "launch-progress-event", "payload.phase + ': ' + payload.message");
    vo::test::record_events(*driver, "__missing", "project-packages-missing-event", "payload.packageCount");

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
        const auto events = vo::test::take_recorded(*driver, "__launch", 5);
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
        const std::string id = vo::test::create_project(*driver, "P " + c.spec, "20.5.332", {c.spec});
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
    const std::string offline = vo::test::create_project(*driver, "Offline", "20.5.332", {"acme/side", "acme/down"});
    const auto last = launch(offline);
    ASSERT_TRUE(last.is_string()) << last;
    EXPECT_TRUE(last.get<std::string>().starts_with(
        "complete: Houdini launched without acme/side (the package registry answered HTTP 503 ("))
        << last;
    EXPECT_TRUE(last.get<std::string>().ends_with(") and no version is installed)")) << last;
    EXPECT_EQ(vo::test::take_recorded(*driver, "__missing", 1), json::array({1}));
    EXPECT_EQ(host.requests(), 3);
}

// The variables a checking-in Houdini was started with, from its launch log (once it has written them).
std::map<std::string, std::string> launched_env(const json& launched) {
    const auto log = launched["body"]["logPath"].get<std::string>();
    std::string text;
    for (int i = 0; i < 200 && text.find("env: VO_PROJECT_NAME=") == std::string::npos; ++i) {
        if (i > 0) std::this_thread::sleep_for(50ms);
        text = vo::test::read_file(log);
    }
    return vo::test::logged_env(text);
}

// The folders of the package store, "slug@version".
std::set<std::string> stored_packages(const vo::test::TempHome& home) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(home.home() / ".quarn" / "packages", ec)) {
        const auto name = entry.path().filename().string();
        if (entry.is_directory() && name.find('@') != std::string::npos) names.insert(name);
    }
    return names;
}

// An installed package with its Houdini range, as a sync leaves it in the store.
void install_package(const vo::test::TempHome& home, std::string_view path, std::string_view version,
                     std::string_view range) {
    const auto slug = path.substr(path.find('/') + 1);
    vo::test::write_file(
        home.home() / ".quarn/packages" / fmt::format("{}@{}", slug, version) / "quarn.toml",
        vo::test::package_manifest(path, version,
                                   fmt::format("[compat]\nhoudini = \"{}\"\n[runtime.TOOL_VERSION]\nmethod = \"set\"\n"
                                               "value = \"{}\"\n",
                                               range, version)));
}

// The application log's lines saying the registries could not be asked about `name`, answered
// an error status about it, or answered what could not be read.
std::vector<std::string> registry_warnings(const vo::test::TempHome& home, std::string_view name) {
    std::vector<std::string> lines;
    std::istringstream log(vo::test::read_file(home.vostrelle() / "logs" / "vostrelle.log"));
    const auto marker = fmt::format(" about '{}'", name);
    for (std::string line; std::getline(log, line);) {
        const bool said = line.find("Package registries could not be asked") != std::string::npos ||
                          line.find("Package registry answered HTTP ") != std::string::npos ||
                          line.find("Package registry's answer about ") != std::string::npos;
        if (said && line.find(marker) != std::string::npos) lines.push_back(line);
    }
    return lines;
}

// A draft moves a team project from Houdini 20.5 to 21.0: the launch downloads and reads only
// the build its manifest pins for 21.0, and the project form's reading of its packages agrees.
TEST_F(ProjectPinsE2E, ATeamDraftsHoudiniVersionDecidesWhatIsDownloadedAndRead) {
    vo::test::FakeTeams teams(web);
    // Newest first; only 2.0.0, for Houdini 21, declares TOOL_MODE.
    const std::pair<std::string_view, std::string_view> builds[] = {{"2.0.0", ">=21.0"}, {"1.0.0", ">=20.0, <21"}};
    for (const auto& [version, range] : builds) {
        std::string extra = fmt::format("[runtime.TOOL_VERSION]\nmethod = \"set\"\nvalue = \"{}\"\n", version);
        if (version == "2.0.0") extra += "[runtime.TOOL_MODE]\nmethod = \"set\"\nvalue = \"package\"\n";
        const auto zip = vo::test::package_zip(home.root() / "zips", "acme/tool", version, extra);
        product.publish({.name = "acme/tool",
                         .vers = std::string(version),
                         .dl = host.put(fmt::format("tool-{}.zip", version), zip),
                         .houdini_compat = std::string(range)});
    }
    teams.add_team("acme", "fx", "FX");
    const auto id = teams.add_project("acme", "fx",
                                      {{"name", "Team Shot"},
                                       {"houdiniVersion", "20.5.332"},
                                       {"includeDefaultPackage", false},
                                       {"packageIds", {"acme/tool"}},
                                       {"envVars", {{"TOOL_MODE", "project"}}}});

    tree.add_checking_in_houdini_fx("21.0.440");
    ASSERT_NO_FATAL_FAILURE(start_app());
    ASSERT_TRUE(invoke("sync_shared_projects", {{"orgSlug", "acme"}}).contains("ok"));
    ASSERT_TRUE(
        invoke("team_project_draft_save",
               {{"projectId", id}, {"orgSlug", "acme"}, {"teamSlug", "fx"}, {"data", {{"houdiniVersion", "21.0.440"}}}})
            .contains("ok"));

    auto launched = remote("launch_project", {{"project_id", id}});
    ASSERT_EQ(launched["status"], 200) << launched;
    const auto manifest = vo::test::read_file(home.vostrelle() / "projects" / id / "quarn.toml");
    EXPECT_NE(manifest.find("\n[dependencies]\n\"acme/tool\" = \"2.0.0\"\n\n[runtime]\n"), std::string::npos)
        << manifest;
    // 2.0.0 declares TOOL_MODE itself: its package file applies it, not the launch environment.
    const auto env = launched_env(launched);
    EXPECT_EQ(env.at("VO_HOUDINI_VERSION"), "21.0.440");
    EXPECT_FALSE(env.contains("TOOL_MODE")) << env.at("TOOL_MODE");
    // The project form reads the same build, and nothing else was ever downloaded.
    const auto found = invoke("quarn_discover_packages", {{"packageSpecs", {"acme/tool"}}, {"targetId", id}});
    ASSERT_TRUE(found.contains("ok")) << found;
    ASSERT_EQ(found["ok"]["envVars"].size(), 2u) << found;
    for (const auto& var : found["ok"]["envVars"]) {
        if (var["key"] == "TOOL_VERSION") {
            EXPECT_EQ(var["value"], "2.0.0");
        }
    }
    EXPECT_EQ(stored_packages(home), std::set<std::string>{"tool@2.0.0"});
    EXPECT_EQ(host.requests(), 1);
}

// One launch asks the registry about a versionless package once for its pins and once for the
// sync's fetch, whatever else reads the project's packages on the way (the required-variable
// check, the manifest, the variable filter); and a spec ending in "@" is read as the manifest
// writes it, a name no registry knows, so nothing is downloaded for it.
TEST_F(ProjectPinsE2E, OneLaunchAsksTheRegistryAboutAPackageAtMostTwice) {
    for (const auto* slug : {"tool", "other"}) {
        const auto path = fmt::format("acme/{}", slug);
        const auto zip = vo::test::package_zip(home.root() / "zips", path, "1.0.0",
                                               "[runtime.TOOL_VERSION]\nmethod = \"set\"\nvalue = \"1.0.0\"\n");
        product.publish({.name = path, .vers = "1.0.0", .dl = host.put(fmt::format("{}-1.0.0.zip", slug), zip)});
    }
    ASSERT_NO_FATAL_FAILURE(start_app());
    auto created = remote("create_project", {{"request",
                                              {{"name", "Counted"},
                                               {"houdiniVersion", "20.5.332"},
                                               {"includeDefaultPackage", false},
                                               {"packageIds", {"acme/tool", "acme/other@"}},
                                               {"envVars", {{"TOOL_VERSION", "mine"}, {"MINE", "1"}}}}}});
    ASSERT_EQ(created["status"], 200) << created;
    const std::string id = created["body"]["id"];

    auto launched = remote("launch_project", {{"project_id", id}});
    ASSERT_EQ(launched["status"], 200) << launched;
    const auto manifest = vo::test::read_file(home.vostrelle() / "projects" / id / "quarn.toml");
    EXPECT_NE(manifest.find("\n[dependencies]\n\"acme/tool\" = \"1.0.0\"\n# acme/other@ (not found in registry)\n\n"),
              std::string::npos)
        << manifest;
    // Requests about one package: its list of builds and any of its builds.
    const auto asked = [&](std::string_view name) {
        const auto base = fmt::format("/v1/registry/packages/{}", name);
        std::size_t n = 0;
        for (const auto& r : web.requests()) {
            if (r.path == base || r.path.starts_with(base + "/")) ++n;
        }
        return n;
    };
    EXPECT_LE(asked("acme/tool"), 2u);
    EXPECT_EQ(asked("acme/other"), 0u);
    EXPECT_EQ(stored_packages(home), std::set<std::string>{"tool@1.0.0"});
    // The package owns TOOL_VERSION; the project's own variable stays.
    const auto env = launched_env(launched);
    EXPECT_FALSE(env.contains("TOOL_VERSION"));
    EXPECT_EQ(env.at("MINE"), "1");
}

// With the registry answering 503, a new 20.5 project with a bare spec launches with the
// installed build whose range admits 20.5, never the higher one made for 21.0.
TEST_F(ProjectPinsE2E, WithoutTheRegistryAnInstalledBuildTheProjectsHoudiniAdmitsIsLaunched) {
    web.route_json("GET", "/v1/registry/packages/{}/{}", 503, R"({"error":"unavailable"})", vo::test::Auth::None);
    install_package(home, "acme/pyro-kit", "1.2.1", ">=20.5");
    install_package(home, "acme/pyro-kit", "2.0.0", ">=21.0");
    ASSERT_NO_FATAL_FAILURE(start_app());
    const std::string id = vo::test::create_project(*driver, "Pyro", "20.5.332", {"acme/pyro-kit"});
    ASSERT_FALSE(id.empty());

    auto launched = remote("launch_project", {{"project_id", id}});
    ASSERT_EQ(launched["status"], 200) << launched;
    const auto dir = home.vostrelle() / "projects" / id;
    EXPECT_TRUE(vo::test::read_file(dir / "quarn.toml").ends_with("\n[dependencies]\n\"acme/pyro-kit\" = \"1.2.1\"\n"));
    const auto package_file = vo::test::read_file(dir / ".quarn" / "packages" / "acme.pyro-kit.json");
    EXPECT_NE(package_file.find("pyro-kit@1.2.1"), std::string::npos) << package_file;
    EXPECT_EQ(package_file.find("pyro-kit@2.0.0"), std::string::npos) << package_file;
}

// The registry answers every question about the project's four installed packages with `reply`,
// which never completes: one launch asks it once, and the packages then start as installed.
void ProjectPinsE2E::launch_against_a_registry_that_never_completes(vo::test::Reply reply) {
    home.set_env("VO_REGISTRY_TIMEOUT_MS", "1500");
    web.route(
        "GET", "/v1/registry/packages/{}/{}", [reply](const vo::test::RecordedRequest&) { return reply; },
        vo::test::Auth::None);
    for (const auto* slug : {"a", "b", "c", "d"})
        install_package(home, fmt::format("acme/{}", slug), "1.0.0", ">=20.0");
    ASSERT_NO_FATAL_FAILURE(start_app());
    // The projects view asks the registries for its cards' lists too; on
    // another tab, every request the fake sees is the launch's own.
    ASSERT_TRUE(vo::test::poll_until([&] { return driver->click("#tab-sessions"); }, 30s));
    ASSERT_TRUE(vo::test::poll_until(
        [&] { return driver->execute("return !!document.querySelector('#panel-sessions');") == true; }, 10s));
    auto created = remote("create_project", {{"request",
                                              {{"name", "Slow"},
                                               {"houdiniVersion", "20.5.332"},
                                               {"includeDefaultPackage", false},
                                               {"packageIds", {"acme/a", "acme/b", "acme/c", "acme/d"}},
                                               {"envVars", {{"MINE", "1"}}}}}});
    ASSERT_EQ(created["status"], 200) << created;
    const std::string id = created["body"]["id"];

    const auto start = std::chrono::steady_clock::now();
    auto launched = remote("launch_project", {{"project_id", id}});
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(launched["status"], 200) << launched;
    const auto manifest = vo::test::read_file(home.vostrelle() / "projects" / id / "quarn.toml");
    EXPECT_NE(manifest.find("\n[dependencies]\n\"acme/a\" = \"1.0.0\"\n\"acme/b\" = \"1.0.0\"\n\"acme/c\" = "
                            "\"1.0.0\"\n\"acme/d\" = \"1.0.0\"\n"),
              std::string::npos)
        << manifest;
    EXPECT_EQ(web.count("GET", "/v1/registry/packages/{}/{}"), 1u);
    // One time-out of 1.5 s, where one per package and reader would be many.
    EXPECT_LT(took, std::chrono::milliseconds(4500));
    // The packages that were not asked are not reported with the request of the one that was.
    for (const auto* name : {"acme/b", "acme/c", "acme/d"}) {
        SCOPED_TRACE(name);
        const auto lines = registry_warnings(home, name);
        EXPECT_FALSE(lines.empty());
        for (const auto& line : lines) EXPECT_EQ(line.find("acme/a"), std::string::npos) << line;
    }
}

// A registry that accepts connections and never answers costs one launch one time-out, not one
// per package and reader.
TEST_F(ProjectPinsE2E, ARegistryThatNeverAnswersCostsALaunchOneTimeOut) {
    launch_against_a_registry_that_never_completes(vo::test::Reply::json(200, "{}").after(std::chrono::seconds(8)));
}

// A registry that sends the head of its answer and then stalls costs as much: the first package
// reports the body that did not read, and no other package is asked.
TEST_F(ProjectPinsE2E, ARegistryThatStallsAfterTheHeadCostsALaunchOneTimeOut) {
    ASSERT_NO_FATAL_FAILURE(launch_against_a_registry_that_never_completes(
        vo::test::Reply::json(200, R"({"versions":[]})").stall_after(1, std::chrono::seconds(8))));
    const auto first = registry_warnings(home, "acme/a");
    ASSERT_FALSE(first.empty());
    EXPECT_NE(first.front().find("Package registry's answer about 'acme/a' could not be read: Failed to parse "
                                 "registry data: error reading response body for url ("),
              std::string::npos)
        << first.front();
}

// Four exact versions that are not installed, behind a registry that gives no answer, answers 503,
// or sends a head and stalls. The manifest pins each as written, asking nothing; the required-
// variable check's fetch and the sync's ask the same question through the run's one record, so a
// preparation, a launch and a hython run each ask it once per package at most (a registry without
// an answer once in all) and fail as a sync that cannot get a package does, naming what the
// registry did, after at most one time limit, having started nothing. With the registry up, the
// same project launches with all four.
TEST_F(ProjectPinsE2E, ExactVersionsThatCannotBeFetchedFailTheRunAfterOneRequestAndStartNothing) {
    home.set_env("VO_REGISTRY_TIMEOUT_MS", "1500");
    const auto hython =
        tree.root() / "Houdini20.5.332" / "Frameworks/Houdini.framework/Versions/Current/Resources/bin/hython";
    fs::remove(hython);
    fs::copy_file(fs::path(VO_TOOLS_DIR) / "fake_hython", hython);
    // What the registry answers: `failing` while it is set, else the build asked for.
    std::map<std::string, std::string> builds;
    for (const auto* slug : {"a", "b", "c", "d"}) {
        const auto name = fmt::format("acme/{}", slug);
        const auto zip = vo::test::package_zip(home.root() / "zips", name, "1.0.0",
                                               "[runtime.TOOL_VERSION]\nmethod = \"set\"\nvalue = \"1.0.0\"\n");
        builds[name] =
            vo::test::FakeBuild{.name = name, .vers = "1.0.0", .dl = host.put(fmt::format("{}.zip", slug), zip)}
                .to_json();
    }
    struct Registry {
        std::mutex mutex;
        std::optional<vo::test::Reply> failing;
    };
    const auto registry = std::make_shared<Registry>();
    const auto fail_with = [&](std::optional<vo::test::Reply> reply) {
        std::lock_guard lock(registry->mutex);
        registry->failing = std::move(reply);
    };
    web.route(
        "GET", "/v1/registry/packages/{}/{}/{}",
        [registry, builds](const vo::test::RecordedRequest& r) {
            std::lock_guard lock(registry->mutex);
            if (registry->failing) return *registry->failing;
            const auto build = builds.find(r.captures[0] + "/" + r.captures[1]);
            if (build == builds.end()) return vo::test::Reply::json(404, R"({"error":"not found"})");
            return vo::test::Reply::json(200, R"({"builds":[)" + build->second + "]}");
        },
        vo::test::Auth::None);

    ASSERT_NO_FATAL_FAILURE(start_app());
    // On another tab than the projects view, whose cards ask the registries too.
    ASSERT_TRUE(vo::test::poll_until([&] { return driver->click("#tab-sessions"); }, 30s));
    ASSERT_TRUE(vo::test::poll_until(
        [&] { return driver->execute("return !!document.querySelector('#panel-sessions');") == true; }, 10s));
    vo::test::record_events(*driver, "__launch", "launch-progress-event", "payload.phase + ': ' + payload.message");
    auto created =
        remote("create_project", {{"request",
                                   {{"name", "Exact"},
                                    {"houdiniVersion", "20.5.332"},
                                    {"includeDefaultPackage", false},
                                    {"packageIds", {"acme/a@1.0.0", "acme/b@1.0.0", "acme/c@1.0.0", "acme/d@1.0.0"}},
                                    {"envVars", {{"MINE", "1"}}}}}});
    ASSERT_EQ(created["status"], 200) << created;
    const std::string id = created["body"]["id"];
    const auto dir = home.vostrelle() / "projects" / id;
    const auto app_log = home.vostrelle() / "logs" / "vostrelle.log";
    const auto ran = home.root() / "hython-ran";

    // `call` on the project (a preparation over IPC, a launch and a hython run over the remote API),
    // timed, with its error (null when it has none) and the requests for a package version the
    // registry saw meanwhile.
    struct Run {
        json answer;
        json error;
        std::chrono::milliseconds took;
        std::size_t asks;
    };
    const auto run = [&](const std::string& call) {
        const auto before = web.count("GET", "/v1/registry/packages/{}/{}/{}");
        const auto start = std::chrono::steady_clock::now();
        json answer;
        if (call == "prepare_project") {
            answer = invoke(call, {{"projectId", id}});
        } else if (call == "launch_project") {
            answer = remote(call, {{"project_id", id}});
        } else {
            answer = remote(call, {{"project_id", id}, {"code", "record " + ran.string()}});
        }
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        auto error = call == "prepare_project" ? answer.value("err", json()) : answer["body"].value("error", json());
        return Run{std::move(answer), std::move(error), took,
                   web.count("GET", "/v1/registry/packages/{}/{}/{}") - before};
    };

    struct Case {
        std::string_view what;
        vo::test::Reply reply;
        std::string_view said;
        std::size_t asks;
    };
    const Case cases[] = {
        {"no answer", vo::test::Reply::json(200, "{}").after(std::chrono::seconds(8)), "Operation timed out after ", 1},
        // An error status is the answer about that package alone: each of the four is asked, once.
        {"503", vo::test::Reply::json(503, R"({"error":"unavailable"})"),
         "HTTP status 503 Service Unavailable for url (", 4},
        {"a head, then a stall", vo::test::Reply::json(200, R"({"builds":[]})").stall_after(1, std::chrono::seconds(8)),
         "Operation timed out after ", 1},
    };
    for (const auto& c : cases) {
        fail_with(c.reply);
        for (const std::string call : {"prepare_project", "launch_project", "run_hython"}) {
            SCOPED_TRACE(fmt::format("{}, {}", c.what, call));
            const auto done = run(call);
            // For the record only: what one run cost against the 1.5 s limit.
            std::printf("[ measure  ] four exact pins, registry %s, %s: %lld ms, %zu requests\n",
                        std::string(c.what).c_str(), call.c_str(), static_cast<long long>(done.took.count()),
                        done.asks);
            const auto& error = done.error;
            ASSERT_TRUE(error.is_object()) << done.answer;
            EXPECT_EQ(error["code"], "package_error") << done.answer;
            const auto message = error["message"].get<std::string>();
            EXPECT_TRUE(message.starts_with("Failed to install packages for project 'Exact': Failed to resolve acme/"))
                << message;
            EXPECT_NE(message.find(c.said), std::string::npos) << message;
            EXPECT_EQ(done.asks, c.asks);
            // One time limit of 1.5 s, where one per package and step would be many.
            EXPECT_LT(done.took, std::chrono::milliseconds(4500));
            // Nothing started: no Houdini, no hython.
            EXPECT_FALSE(fs::exists(ran));
            EXPECT_EQ(vo::test::read_file(app_log).find("Spawned Houdini"), std::string::npos);
            EXPECT_EQ(invoke("sessions_list", json::object()), json({{"ok", json::array()}}));
        }
        // Each exact version is pinned as written, installed or not.
        EXPECT_NE(vo::test::read_file(dir / "quarn.toml")
                      .find("\n[dependencies]\n\"acme/a\" = \"1.0.0\"\n\"acme/b\" = \"1.0.0\"\n\"acme/c\" = "
                            "\"1.0.0\"\n\"acme/d\" = \"1.0.0\"\n"),
                  std::string::npos);
        EXPECT_TRUE(stored_packages(home).empty());
    }

    fail_with(std::nullopt);
    const auto up = run("launch_project");
    EXPECT_EQ(up.answer["body"]["success"], true) << up.answer;
    EXPECT_EQ(up.asks, 4u);
    const auto events = vo::test::take_recorded(*driver, "__launch", 5);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), "complete: Houdini launched successfully");
    EXPECT_EQ(stored_packages(home), (std::set<std::string>{"a@1.0.0", "b@1.0.0", "c@1.0.0", "d@1.0.0"}));
    // The marks of a start that the failed runs lacked: the launch's log line, the hython's record.
    EXPECT_NE(vo::test::read_file(app_log).find("Spawned Houdini"), std::string::npos);
    const auto hython_up = run("run_hython");
    EXPECT_EQ(hython_up.answer["body"]["exit_code"], 0) << hython_up.answer;
    EXPECT_EQ(hython_up.asks, 0u);
    EXPECT_TRUE(fs::exists(ran));
    for (const auto* slug : {"a", "b", "c", "d"})
        EXPECT_TRUE(fs::exists(dir / ".quarn" / "packages" / fmt::format("acme.{}.json", slug))) << slug;
}

// The registry answers an error status (500, 403, 429) about the project's first package: that
// package alone is left out (nothing of it is installed) and the launch says so, while the next
// package is asked, installed and launched.
TEST_F(ProjectPinsE2E, AnErrorStatusAboutOnePackageLeavesTheNextOneAskedAndInstalled) {
    const int statuses[] = {500, 403, 429};
    for (const int status : statuses) {
        const auto path = fmt::format("acme/good-{}", status);
        const auto zip = vo::test::package_zip(home.root() / "zips", path, "1.0.0",
                                               "[runtime.TOOL_VERSION]\nmethod = \"set\"\nvalue = \"1.0.0\"\n");
        product.publish({.name = path, .vers = "1.0.0", .dl = host.put(fmt::format("good-{}.zip", status), zip)});
    }
    ASSERT_NO_FATAL_FAILURE(start_app());
    vo::test::record_events(*driver, "__launch", "launch-progress-event", "payload.phase + ': ' + payload.message");
    for (const int status : statuses) {
        SCOPED_TRACE(status);
        web.route_json("GET", "/v1/registry/packages/acme/bad", status, R"({"error":"refused"})", vo::test::Auth::None);
        const auto good = fmt::format("acme/good-{}", status);
        const std::string id =
            vo::test::create_project(*driver, fmt::format("Status {}", status), "20.5.332", {"acme/bad", good});
        ASSERT_FALSE(id.empty());

        auto launched = remote("launch_project", {{"project_id", id}});
        EXPECT_EQ(launched["status"], 200) << launched;
        EXPECT_EQ(launched["body"]["success"], true) << launched;
        const auto events = vo::test::take_recorded(*driver, "__launch", 5);
        ASSERT_FALSE(events.empty());
        const auto last = events.back().dump();
        EXPECT_TRUE(last.starts_with(fmt::format(
            "\"complete: Houdini launched without acme/bad (the package registry answered HTTP {} (", status)))
            << last;
        EXPECT_NE(last.find(fmt::format("HTTP status {} ", status)), std::string::npos) << last;
        EXPECT_EQ(last.find("good"), std::string::npos) << last;
        EXPECT_TRUE(vo::test::read_file(home.vostrelle() / "projects" / id / "quarn.toml")
                        .ends_with(fmt::format(
                            "\n[dependencies]\n# acme/bad (not found in registry)\n\"{}\" = \"1.0.0\"\n", good)));
        EXPECT_TRUE(stored_packages(home).contains(fmt::format("good-{}@1.0.0", status)));
        EXPECT_TRUE(registry_warnings(home, good).empty());
    }
    // Each warning about the refused package names its own request.
    const auto lines = registry_warnings(home, "acme/bad");
    EXPECT_FALSE(lines.empty());
    for (const auto& line : lines) EXPECT_NE(line.find("/packages/acme/bad)"), std::string::npos) << line;
}

}  // namespace
