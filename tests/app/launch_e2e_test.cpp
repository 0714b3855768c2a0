// Launching Houdini through the running application's remote control API:
// a personal project (its result, progress events in order, the redacted log
// header, the child's environment as the fake Houdini dumps it, the check-in
// on the session socket and the recorded exit), a project whose package the
// launch installs from the product's registry, the same under the stand-in
// profiler, two dev launches in turn, and a team project with its draft.

#include "../commands/quarn/quarn_fixture.hpp"
#include "support/app_calls.hpp"
#include "support/desktop_session.hpp"
#include "support/fake_houdini_tree.hpp"
#include "support/fake_teams.hpp"
#include "support/files.hpp"
#include "support/mac_launch_fixture.hpp"
#include "support/process_table.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

class LaunchE2E : public vo::test::MacLaunchTest {
protected:
    // Publishes acme/alpha and acme/beta, each with a vo_prepare hook running
    // the script `hook` writes for its name; starts the application, makes the
    // project "Hooked" with both (hooked_id) and starts its launch through the
    // remote API on a thread of its own (hooked_launch, the API's answer).
    void launch_hooked_project(const std::function<std::string(const std::string&)>& hook) {
        for (const std::string name : {"alpha", "beta"}) {
            const auto script = home.write("hooks/" + name + ".sh", hook(name));
            const std::string path = "acme/" + name;
            product.publish({.name = path,
                             .vers = "1.0.0",
                             .dl = host.put(name + ".zip", vo::test::package_zip(home.root() / "zips", path, "1.0.0",
                                                                                 "[scripts]\nvo_prepare = \"sh " +
                                                                                     script.string() + "\"\n"))});
        }
        ASSERT_NO_FATAL_FAILURE(start_app({.await_sign_in_check = false}));
        hooked_id = vo::test::create_project(*driver, "Hooked", "20.5.332", {"acme/alpha", "acme/beta"});
        ASSERT_FALSE(hooked_id.empty());
        const auto config = invoke("get_remote_api_config", json::object())["ok"];
        hooked_launch = std::async(std::launch::async, [config, id = hooked_id] {
            httplib::Client client("127.0.0.1", config["port"].get<int>());
            client.set_read_timeout(60s);
            auto res = client.Post("/v1/invoke", {{"Authorization", "Bearer " + config["token"].get<std::string>()}},
                                   json{{"command", "launch_project"}, {"args", {{"project_id", id}}}}.dump(),
                                   "application/json");
            return res ? json::parse(res->body, nullptr, false) : json();
        });
    }

    std::string hooked_id;
    std::future<json> hooked_launch;
};

TEST_F(LaunchE2E, LaunchesPersonalAndTeamProjectsThroughTheRemoteApi) {
    vo::test::FakeTeams teams(web);
    product.publish(
        {.name = "acme/tools",
         .vers = "1.0.0",
         .dl = host.put("acme-tools-1.0.0.zip", vo::test::package_zip(home.root() / "zips", "acme/tools", "1.0.0"))});
    teams.add_team("acme", "fx", "FX");
    const auto team_project = teams.add_project("acme", "fx", {{"name", "Team Shot"}, {"houdiniVersion", "20.5.332"}});
    const auto bin = home.root() / "bin";
    fs::create_directories(bin);
    fs::copy_file(fs::path(VO_TOOLS_DIR) / "stand_in_profiler", bin / "nsys");

    ASSERT_NO_FATAL_FAILURE(start_app({.env = {vo::test::path_before(bin)}}));
    vo::test::record_events(*driver, "__launch", "launch-progress-event", "payload.phase + ': ' + payload.message");
    auto take_events = [&](std::size_t count) { return vo::test::take_recorded(*driver, "__launch", count); };
    // Waits until the session service has recorded how the process `pid` ended
    // (the reaper may drop the session soon after); returns that log line.
    auto ended_session = [&](std::uint32_t pid) {
        const auto needle = "process " + std::to_string(pid) + " ended (";
        for (int i = 0; i < 200; ++i) {
            const auto text = vo::test::read_file(home.vostrelle() / "logs" / "vostrelle.log");
            if (const auto at = text.find(needle); at != std::string::npos)
                return text.substr(at, text.find('\n', at) - at);
            std::this_thread::sleep_for(50ms);
        }
        return std::string();
    };

    auto created = remote("create_project", {{"request",
                                              {{"name", "Shot"},
                                               {"houdiniVersion", "20.5.332"},
                                               {"includeDefaultPackage", false},
                                               {"envVars", {{"API_KEY", "s3cret-value"}, {"VO_DEBUG", "7"}}}}}});
    ASSERT_EQ(created["status"], 200) << created;
    const std::string shot = created["body"]["id"];

    // A production launch.
    auto launched = remote("launch_project", {{"project_id", shot}});
    ASSERT_EQ(launched["status"], 200) << launched;
    const auto result = launched["body"];
    EXPECT_EQ(result["success"], true);
    EXPECT_TRUE(result["error"].is_null());
    EXPECT_TRUE(result["reportPath"].is_null());
    const auto log_path = (home.vostrelle() / "logs/houdini" / ("houdini-" + shot + ".log")).string();
    EXPECT_EQ(result["logPath"], log_path);
    EXPECT_EQ(take_events(4),
              json({"preparing: Setting up project directory...", "launching: Locating Houdini installation...",
                    "launching: Starting Houdini...", "complete: Houdini launched successfully"}));
    EXPECT_EQ(ended_session(result["processId"]),
              "process " + std::to_string(result["processId"].get<int>()) + " ended (Exited)");

    const auto log = vo::test::read_file(log_path);
    const auto header = log.substr(0, log.find("=== Houdini stdout/stderr below ==="));
    EXPECT_EQ(header.find("s3cret-value"), std::string::npos) << header;
    EXPECT_EQ(header.find(home.home().string()), std::string::npos) << header;
    EXPECT_NE(header.find("  VO_PROJECT_SCOPE=personal\n"), std::string::npos) << header;
    EXPECT_NE(log.find("checkin: 0\n"), std::string::npos) << "the fake Houdini did not check in:\n" << log;
    auto env = vo::test::logged_env(log);
    // The layers in order: the project's variables over the context's, the session's last.
    EXPECT_EQ(env["API_KEY"], "s3cret-value");
    EXPECT_EQ(env["VO_DEBUG"], "7");
    EXPECT_EQ(env["HOUDINI_USER"], "Shot");
    EXPECT_EQ(env["HOUDINI_SPLASH_MESSAGE"], "Shot");
    EXPECT_EQ(env["HOUDINI_OCL_DEVICETYPE"], "GPU");
    EXPECT_EQ(env["VO_USER_NAME"], "ada");
    EXPECT_EQ(env["VO_PROJECT_DIR"], (home.vostrelle() / "projects" / shot).string());
    EXPECT_EQ(env["VO_SESSION_ID"].size(), 36u);
    EXPECT_EQ(env["VO_SESSION_ENDPOINT"], (home.vostrelle() / "daemon.sock").string());
    EXPECT_TRUE(vo::test::read_file(home.vostrelle() / "projects" / shot / "quarn.toml")
                    .starts_with("[package]\npath = \"ada/shot\"\nname = \"Shot\"\nversion = \"0.1.0\"\n"));
    EXPECT_EQ(web.requests("POST", "/v1/activity/launch").back().body,
              R"({"projectName":"Shot","houdiniVersion":"20.5.332","platform":"macos"})");

    // A project with one package: the launch's sync installs it from the
    // product's registry, and Houdini is pointed at the project's packages.
    auto tooled = remote("create_project", {{"request",
                                             {{"name", "Tooled"},
                                              {"houdiniVersion", "20.5.332"},
                                              {"includeDefaultPackage", false},
                                              {"packageIds", {"acme/tools"}}}}});
    ASSERT_EQ(tooled["status"], 200) << tooled;
    const std::string tooled_id = tooled["body"]["id"];
    auto tooled_launch = remote("launch_project", {{"project_id", tooled_id}});
    ASSERT_EQ(tooled_launch["status"], 200) << tooled_launch;
    ASSERT_EQ(tooled_launch["body"]["success"], true) << tooled_launch;
    take_events(4);
    ASSERT_FALSE(ended_session(tooled_launch["body"]["processId"]).empty());
    EXPECT_EQ(host.requests(), 1);
    EXPECT_TRUE(fs::exists(home.home() / ".quarn" / "packages" / "tools@1.0.0" / "quarn.toml"));
    const auto packages = home.vostrelle() / "projects" / tooled_id / ".quarn" / "packages";
    EXPECT_FALSE(fs::is_empty(packages));
    EXPECT_EQ(vo::test::logged_env(
                  vo::test::read_file(tooled_launch["body"]["logPath"].get<std::string>()))["HOUDINI_PACKAGE_DIR"],
              packages.string());

    // Under the stand-in profiler found as "nsys" on the search path.
    auto profiled = remote("launch_project", {{"project_id", shot}, {"profiler", " NSYS "}, {"profiler_args", {"-x"}}});
    ASSERT_EQ(profiled["status"], 200) << profiled;
    const std::string report = profiled["body"]["reportPath"];
    EXPECT_TRUE(report.starts_with((home.vostrelle() / "logs/profiles" / (shot + "-")).string())) << report;
    EXPECT_TRUE(report.ends_with(".nsys-rep")) << report;
    ASSERT_FALSE(ended_session(profiled["body"]["processId"]).empty());
    ASSERT_TRUE(fs::exists(report));
    EXPECT_EQ(json::parse(vo::test::read_file(report))["program"], houdini.string());
    take_events(4);
    EXPECT_NE(vo::test::read_file(home.vostrelle() / "logs/houdini" / ("houdini-" + shot + ".previous.log"))
                  .find("checkin: 0"),
              std::string::npos);

    // Two dev launches at once: the second waits until the first (held up by
    // a slow activity report) has finished.
    web.enqueue("POST", "/v1/activity/launch", vo::test::Reply::json(200, "{}").after(1500ms));
    auto config = invoke("get_remote_api_config", json::object())["ok"];
    auto dev_launch = [&] {
        httplib::Client client("127.0.0.1", config["port"].get<int>());
        client.set_read_timeout(30s);
        auto res = client.Post(
            "/v1/invoke", {{"Authorization", "Bearer " + config["token"].get<std::string>()}},
            json{{"command", "launch_project"}, {"args", {{"project_id", shot}, {"use_dev_overrides", true}}}}.dump(),
            "application/json");
        return res ? res->status : 0;
    };
    auto first = std::async(std::launch::async, dev_launch);
    std::this_thread::sleep_for(500ms);
    auto second = std::async(std::launch::async, dev_launch);
    EXPECT_EQ(first.get(), 200);
    EXPECT_EQ(second.get(), 200);
    const auto dev_events = take_events(9);
    EXPECT_EQ(
        std::count(dev_events.begin(), dev_events.end(), json("resolving: Waiting for another dev build to finish...")),
        1)
        << dev_events;

    // A team project: checked for updates first, launched with the member's draft.
    ASSERT_TRUE(invoke("sync_shared_projects", {{"orgSlug", "acme"}}).contains("ok"));
    ASSERT_TRUE(
        invoke(
            "team_project_draft_save",
            {{"projectId", team_project}, {"orgSlug", "acme"}, {"teamSlug", "fx"}, {"data", {{"name", "Team Draft"}}}})
            .contains("ok"));
    auto team = remote("launch_project", {{"project_id", team_project}});
    ASSERT_EQ(team["status"], 200) << team;
    EXPECT_EQ(take_events(5).front(), "syncing: Checking for updates...");
    ASSERT_FALSE(ended_session(team["body"]["processId"]).empty());
    const auto team_env = vo::test::logged_env(vo::test::read_file(team["body"]["logPath"].get<std::string>()));
    EXPECT_EQ(team_env.at("HOUDINI_USER"), "Team Draft");
    EXPECT_EQ(team_env.at("VO_PROJECT_SCOPE"), "team");
    EXPECT_EQ(team_env.at("VO_ORGANIZATION_SLUG"), "acme");
}

// A package spec whose version climbs out of the package store names no
// folder, though the install it starts from is there: the launch neither
// reads the manifest it would reach nor repairs the modes of that folder.
// create_project takes the spec (it has its creator).
TEST_F(LaunchE2E, ASpecWhoseVersionLeavesTheStoreReachesNothingOutsideIt) {
    vo::test::write_file(home.home() / ".quarn/packages/tarpkg@1.0.0/quarn.toml",
                         vo::test::package_manifest("acme/tarpkg", "1.0.0"));
    const auto evil = home.home() / "evil";
    vo::test::write_file(evil / "quarn.toml", vo::test::package_manifest("acme/evil", "6.6.6"));
    vo::test::write_file(evil / "run.sh", "#!/bin/sh\necho hi\n");
    fs::permissions(evil / "run.sh", fs::perms(0644));
    const std::string hostile = "acme/tarpkg@1.0.0/../../../evil";
    ASSERT_TRUE(fs::exists(home.home() / ".quarn/packages/tarpkg@1.0.0/../../../evil/run.sh"));

    ASSERT_NO_FATAL_FAILURE(start_app());
    const std::string id = vo::test::create_project(*driver, "Climb", "20.5.332", {hostile});
    ASSERT_FALSE(id.empty());
    // The registry has no such version either, so the launch stops at the
    // sync; the check of required variables before it resolved every spec.
    auto launched = remote("launch_project", {{"project_id", id}});
    EXPECT_EQ(launched["body"]["error"]["message"],
              "Failed to install packages for project 'Climb': Failed to resolve acme/tarpkg 1.0.0/../../../evil "
              "from registry: Version '1.0.0/../../../evil' of package 'acme/tarpkg' not found in registry")
        << launched;

    EXPECT_EQ(vo::test::mode_of(evil / "run.sh"), 0644u);
    const auto log = vo::test::read_file(home.vostrelle() / "logs" / "vostrelle.log");
    EXPECT_NE(log.find("Package spec " + hostile + " names no folder of the store"), std::string::npos) << log;
    EXPECT_EQ(log.find("evil/run.sh"), std::string::npos) << log;
}

// A FIFO or a link to a file outside, put where the store keeps a package's
// executable-mode stamp: every launch answers, the file outside is unchanged
// and the stamp is written again in its place.
TEST_F(LaunchE2E, WhatStandsAtAPackagesStampNameNeitherStallsALaunchNorLeadsOutside) {
    product.publish(
        {.name = "acme/tools",
         .vers = "1.0.0",
         .dl = host.put("acme-tools-1.0.0.zip", vo::test::package_zip(home.root() / "zips", "acme/tools", "1.0.0"))});
    ASSERT_NO_FATAL_FAILURE(start_app());
    const std::string id = vo::test::create_project(*driver, "Stamped", "20.5.332", {"acme/tools@1.0.0"});
    ASSERT_FALSE(id.empty());
    const auto stamp = home.home() / ".quarn" / "packages" / "tools@1.0.0.exec-modes";
    // A file saying what a stamp says: read through the link, it would skip the sweep.
    const auto outside = home.root() / "outside";
    vo::test::write_file(outside, "1\n");

    auto first = remote("launch_project", {{"project_id", id}});
    ASSERT_EQ(first["body"]["success"], true) << first;
    ASSERT_EQ(vo::test::read_file(stamp), "1");
    for (const auto kind : {vo::test::Planted::Fifo, vo::test::Planted::LinkOutside}) {
        SCOPED_TRACE(vo::test::describe(kind));
        vo::test::plant(stamp, kind, outside);
        auto launched = remote("launch_project", {{"project_id", id}});
        EXPECT_EQ(launched["status"], 200) << launched;
        EXPECT_EQ(launched["body"]["success"], true) << launched;
        EXPECT_EQ(vo::test::read_file(outside), "1\n");
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(stamp)));
        EXPECT_EQ(vo::test::read_file(stamp), "1");
    }
}

// Quit while the first of two packages' vo_prepare hooks runs: the sweep
// ends that hook, the second never starts, nor does Houdini, and the
// application exits within its patience with the database closed.
TEST_F(LaunchE2E, QuitDuringAPrepareHookStartsNoOtherHookNorHoudini) {
    // Each hook says it started (with the application's pid), then takes its time.
    const auto started = home.root() / "started";
    fs::create_directories(started);
    ASSERT_NO_FATAL_FAILURE(launch_hooked_project([&](const std::string& name) {
        return "echo $PPID > '" + (started / name).string() + ".part' && mv '" + (started / name).string() +
               ".part' '" + (started / name).string() + "'\nsleep 20\n";
    }));
    const auto& id = hooked_id;

    auto first_started = [&]() -> std::optional<fs::path> {
        for (const char* name : {"alpha", "beta"})
            if (fs::exists(started / name)) return started / name;
        return std::nullopt;
    };
    ASSERT_TRUE(vo::test::poll_until([&] { return first_started().has_value(); }, 60s))
        << vo::test::read_file(home.vostrelle() / "logs" / "vostrelle.log");
    pid_t app_pid = 0;
    std::istringstream(vo::test::read_file(*first_started())) >> app_pid;
    ASSERT_TRUE(app_pid > 0 && vo::test::process_running(app_pid));
    ASSERT_TRUE(fs::exists(home.vostrelle() / "projects.db-wal"));

    ASSERT_EQ(::kill(app_pid, SIGTERM), 0);
    // Well within the patience quitting has for calls that do not end.
    EXPECT_TRUE(vo::test::poll_until([&] { return !vo::test::process_running(app_pid); }, 2500ms));
    const auto answer = hooked_launch.get();
    // Time for a second hook to say it started, had it been let start.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(std::distance(fs::directory_iterator(started), fs::directory_iterator()), 1);
    const auto log = vo::test::read_file(home.vostrelle() / "logs" / "vostrelle.log");
    EXPECT_EQ(log.find("Spawned Houdini"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(home.vostrelle() / "logs/houdini" / ("houdini-" + id + ".log")));
    EXPECT_NE(log.find("Ended 1 program(s) still running"), std::string::npos) << log;
    // The call was answered before the application went, with why it stopped.
    EXPECT_EQ(answer, json({{"error",
                             {{"code", "internal_error"},
                              {"message", "Vostrelle Desktop is quitting; no new program is started"}}}}));
    for (const char* name : {"projects.db-wal", "projects.db-shm"})
        EXPECT_FALSE(fs::exists(home.vostrelle() / name)) << name;
}

// SIGTERM as a prepare hook ends: the gate for new programs closes as the
// signal arrives, not once the main loop gets to the Quit, so the next hook,
// which would start a moment later, never does (not even to be ended by the
// Quit's sweep), nor does Houdini.
TEST_F(LaunchE2E, ATermSignalClosesTheStartingGateAtOnce) {
    // Each hook says it started; the first to run sends the application
    // SIGTERM and ends at once, so the launch would go straight on.
    const auto started = home.root() / "started";
    const auto signalled = home.root() / "signalled";
    fs::create_directories(started);
    ASSERT_NO_FATAL_FAILURE(launch_hooked_project([&](const std::string& name) {
        const auto mark = (started / name).string();
        return "echo $PPID > '" + mark + ".part' && mv '" + mark + ".part' '" + mark + "'\nif mkdir '" +
               signalled.string() + "' 2>/dev/null; then kill -TERM $PPID; exit 0; fi\nsleep 20\n";
    }));
    const auto& id = hooked_id;

    ASSERT_TRUE(vo::test::poll_until([&] { return fs::exists(signalled); }, 60s))
        << vo::test::read_file(home.vostrelle() / "logs" / "vostrelle.log");
    pid_t app_pid = 0;
    for (const char* name : {"alpha", "beta"})
        if (fs::exists(started / name)) std::istringstream(vo::test::read_file(started / name)) >> app_pid;
    ASSERT_GT(app_pid, 0);
    EXPECT_TRUE(vo::test::poll_until([&] { return !vo::test::process_running(app_pid); }, 2500ms));
    const auto answer = hooked_launch.get();
    // Time for a second hook to say it started, had it been let start.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(std::distance(fs::directory_iterator(started), fs::directory_iterator()), 1);
    const auto log = vo::test::read_file(home.vostrelle() / "logs" / "vostrelle.log");
    std::size_t hooks_run = 0;
    for (auto at = log.find("Running vo_prepare hook"); at != std::string::npos;
         at = log.find("Running vo_prepare hook", at + 1))
        ++hooks_run;
    // The first hook may still be on its way out when the Quit's sweep comes
    // (a loaded machine); what matters is that no other program started.
    EXPECT_EQ(hooks_run, 1u) << log;
    EXPECT_EQ(log.find("Spawned Houdini"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(home.vostrelle() / "logs/houdini" / ("houdini-" + id + ".log")));
    EXPECT_EQ(answer, json({{"error",
                             {{"code", "internal_error"},
                              {"message", "Vostrelle Desktop is quitting; no new program is started"}}}}));
}

}  // namespace
