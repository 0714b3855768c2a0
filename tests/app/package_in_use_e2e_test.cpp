// A package version a running Houdini reads from stays in the store, through
// the real application: a project launched with pyro-kit 2.0.0 is edited to
// drop it, and the remote API's removal of 2.0.0 is refused as in use while
// that Houdini runs; once its session is ended the removal goes through. The
// same holds when the project is prepared and launched again in between, and
// Clean up in the window keeps such a version too. What a Houdini loaded stays
// in use after the application quits and starts again, also when that Houdini
// had not checked in before the Quit, and Houdinis that end while the
// application quits leave the others' records; a launch holds what it
// installed while its hooks run, before its Houdini starts, and a hython run
// while its process runs. Something that is no record file at the records'
// name delays nothing and loses no hold.

#include "support/app_calls.hpp"
#include "support/app_window.hpp"
#include "support/desktop_session.hpp"
#include "support/package_window_fixture.hpp"
#include "support/process_table.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

class PackageInUseE2E : public vo::test::PackageWindowTest {
protected:
    ~PackageInUseE2E() override {
        window.reset();
        for (int pid : houdinis) ::kill(pid, SIGKILL);
    }

    // Quits the application, whose Houdinis run on, and waits until it has gone.
    void quit() {
        window.reset();
        EXPECT_TRUE(
            vo::test::poll_until([&] { return !vo::test::socket_answers(home.vostrelle() / "daemon.sock"); }, 20s));
    }

    // Whether the application's process has ended: its instance lock is free.
    bool ended() const {
        const int fd = ::open((home.vostrelle() / "instance.lock").c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) return false;
        const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        ::close(fd);
        return free;
    }

    // The Houdinis launch-holds.json names.
    std::vector<int> held_pids() const {
        std::vector<int> out;
        const auto doc = json::parse(vo::test::read_file(home.vostrelle() / "launch-holds.json"), nullptr, false);
        if (doc.is_array())
            for (const auto& hold : doc) out.push_back(hold.value("pid", 0));
        return out;
    }

    // A command through the remote control API, answered later: its body.
    std::future<json> remote_later(const std::string& cmd, const json& args) {
        const auto config = invoke("get_remote_api_config", json::object())["ok"];
        return std::async(std::launch::async, [config, cmd, args] {
            httplib::Client client("127.0.0.1", config["port"].get<int>());
            client.set_read_timeout(120s);
            auto res = client.Post("/v1/invoke", {{"Authorization", "Bearer " + config["token"].get<std::string>()}},
                                   json{{"command", cmd}, {"args", args}}.dump(), "application/json");
            return res ? json::parse(res->body, nullptr, false) : json();
        });
    }

    // Launches the project through the window; its Houdini's pid (0 when refused).
    int launch(const std::string& project) {
        const auto launched = invoke("launch_project", {{"projectId", project}});
        EXPECT_EQ(launched["ok"]["success"], true) << launched;
        if (!launched["ok"].contains("processId")) return 0;
        houdinis.push_back(launched["ok"]["processId"]);
        return houdinis.back();
    }

    // Waits until the Houdini `pid` has checked in; its session id.
    std::string checked_in(int pid) {
        std::string id;
        vo::test::poll_until(
            [&] {
                const auto listed = invoke("sessions_list", json::object());
                for (const auto& s : listed["ok"])
                    if (s["pid"] == pid && s["state"] == "running") id = s["sessionId"].get<std::string>();
                return !id.empty();
            },
            20s);
        EXPECT_FALSE(id.empty()) << invoke("sessions_list", json::object());
        return id;
    }

    json remove(const std::string& version) {
        return remote("quarn_remove_package", {{"package_name", "pyro-kit"}, {"package_version", version}});
    }

    // Polls the removal of `version` until it goes through.
    bool removed_once_free(const std::string& version) {
        return vo::test::poll_until([&] { return remove(version) == json({{"status", 200}, {"body", nullptr}}); }, 30s);
    }

    // Clean up offers `offered` (sorted), removes what no Houdini holds and
    // keeps `kept`, saying so.
    void clean_up_keeps(const std::vector<std::string>& offered, const std::vector<std::string>& kept,
                        const std::string& shot) {
        auto& w = *window;
        ASSERT_TRUE(w.driver.click("#tab-installed"));
        const auto list = clean_up_list(w, static_cast<int>(offered.size()));
        ASSERT_TRUE(list.is_array()) << list;
        std::vector<std::string> listed = list.get<std::vector<std::string>>();
        std::ranges::sort(listed);
        EXPECT_EQ(listed, offered);
        ASSERT_TRUE(w.click_button("[role=alertdialog]", "Remove"));
        EXPECT_TRUE(vo::test::poll_until(
            [&] {
                return w.driver.execute("return document.querySelector('[data-view=installed]')?.textContent ?? '';")
                           .get<std::string>()
                           .find("in use at the last Clean up") != std::string::npos;
            },
            10s))
            << w.body();
        for (const auto& version : offered) {
            const bool keeps = std::ranges::find(kept, version) != kept.end();
            EXPECT_EQ(fs::exists(store_dir() / version / "quarn.toml"), keeps) << version;
        }
        w.shot(shot);
    }

    // Puts the stand-in hython, which follows its script's lines, in place.
    void use_fake_hython() {
        const auto hython = houdini.root() / "hfs20.5.332" / "bin" / "hython";
        fs::remove(hython);
        fs::copy_file(fs::path(VO_TOOLS_DIR) / "fake_hython", hython);
    }

    // Starts a hython run of `project` that records its start to `started`
    // and runs until `go` exists; its answer's body later.
    std::future<json> hython_until(const std::string& project, const fs::path& started, const fs::path& go) {
        return remote_later(
            "run_hython", {{"project_id", project}, {"code", "record " + started.string() + "\nuntil " + go.string()}});
    }

    std::vector<int> houdinis;
};

const std::string kInUse12 =
    "Failed to remove package: Package pyro-kit@1.2.1 is in use by another process; close any running Houdini that "
    "depends on it and try again (Device or resource busy (os error 16))";

const json kInUseError121 = {{"code", "package_error"}, {"message", kInUse12}};

TEST_F(PackageInUseE2E, TheRemoteApiKeepsAVersionARunningHoudiniUsesUntilItsSessionEnds) {
    if (!vo::test::embeds_web_ui()) GTEST_SKIP() << "ui/dist is not built; the application embeds the test pages";
    publish("acme/pyro-kit", "2.0.0");
    publish("acme/pyro-kit", "2.0.0-beta");
    // A Houdini that runs a minute unless its session is ended first.
    ASSERT_NO_FATAL_FAILURE(open_window("package_in_use_e2e", 60s));
    auto& w = *window;

    // Another project installs the neighbouring build, which nothing runs.
    const auto beta = vo::test::create_project(w.driver, "Beta", "20.5.332", {"acme/pyro-kit@2.0.0-beta"});
    ASSERT_EQ(invoke("prepare_project", {{"projectId", beta}}), json({{"ok", nullptr}}));
    const auto pyro = vo::test::create_project(w.driver, "Pyro", "20.5.332", {"acme/pyro-kit@2.0.0"});
    const auto launched = invoke("launch_project", {{"projectId", pyro}});
    ASSERT_EQ(launched["ok"]["success"], true) << launched;
    ASSERT_TRUE(fs::exists(store_dir() / "pyro-kit@2.0.0" / "quarn.toml"));

    // The project no longer names the package; its running Houdini still reads from 2.0.0.
    const auto edited = remote("update_project", {{"request", {{"id", pyro}, {"packageIds", json::array()}}}});
    ASSERT_EQ(edited["status"], 200) << edited;
    ASSERT_EQ(edited["body"]["packageIds"], json::array()) << edited;

    const auto refused = remote("quarn_remove_package", {{"package_name", "pyro-kit"}, {"package_version", "2.0.0"}});
    EXPECT_NE(refused["status"], 200) << refused;
    EXPECT_EQ(refused["body"]["error"],
              json({{"code", "package_error"},
                    {"message",
                     "Failed to remove package: Package pyro-kit@2.0.0 is in use by another process; close any "
                     "running Houdini that depends on it and try again (Device or resource busy (os error 16))"}}))
        << refused;
    EXPECT_TRUE(fs::exists(store_dir() / "pyro-kit@2.0.0" / "otls" / "a.hda"));
    // What no running Houdini reads goes.
    EXPECT_EQ(remote("quarn_remove_package", {{"package_name", "pyro-kit"}, {"package_version", "2.0.0-beta"}}),
              json({{"status", 200}, {"body", nullptr}}));
    EXPECT_FALSE(fs::exists(store_dir() / "pyro-kit@2.0.0-beta"));

    // Ended, the session no longer holds it.
    const auto sessions = invoke("sessions_list", json::object());
    ASSERT_EQ(sessions["ok"].size(), 1u) << sessions;
    ASSERT_EQ(remote("sessions_kill", {{"session_id", sessions["ok"][0]["sessionId"]}})["status"], 200);
    ASSERT_TRUE(removed_once_free("2.0.0"));
    EXPECT_FALSE(fs::exists(store_dir() / "pyro-kit@2.0.0"));
}

// The first Houdini loaded pyro-kit 1.2.1; its project is then edited to drop
// the package, prepared and launched again (a second Houdini, without it).
// The project's files no longer name 1.2.1, yet the first Houdini still reads
// it: the remote API refuses its removal and Clean up keeps it, saying so,
// until that Houdini ends.
TEST_F(PackageInUseE2E, AVersionStaysInUseThroughAnEditAPreparationAndASecondLaunchUntilItsHoudiniEnds) {
    if (!vo::test::embeds_web_ui()) GTEST_SKIP() << "ui/dist is not built; the application embeds the test pages";
    publish("acme/pyro-kit", "1.2.1");
    publish("acme/pyro-kit", "1.2.2");
    publish("acme/smoke", "1.0.0");
    ASSERT_NO_FATAL_FAILURE(open_window("package_in_use_e2e", 60s));
    auto& w = *window;

    // A project that installed 1.2.2, then went: nothing uses that version.
    const auto old = vo::test::create_project(w.driver, "Old", "20.5.332", {"acme/pyro-kit@1.2.2"});
    ASSERT_EQ(invoke("prepare_project", {{"projectId", old}}), json({{"ok", nullptr}}));
    ASSERT_TRUE(invoke("delete_project", {{"id", old}}).contains("ok"));

    const auto pyro = vo::test::create_project(w.driver, "Pyro", "20.5.332", {"acme/pyro-kit@1.2.1"});
    auto launched = invoke("launch_project", {{"projectId", pyro}});
    ASSERT_EQ(launched["ok"]["success"], true) << launched;
    const auto first = invoke("sessions_list", json::object());
    ASSERT_EQ(first["ok"].size(), 1u) << first;
    const auto first_id = first["ok"][0]["sessionId"];

    // Edited to drop pyro-kit, prepared and launched again: its files name smoke alone.
    const auto edited =
        remote("update_project", {{"request", {{"id", pyro}, {"packageIds", json::array({"acme/smoke@1.0.0"})}}}});
    ASSERT_EQ(edited["status"], 200) << edited;
    ASSERT_EQ(invoke("prepare_project", {{"projectId", pyro}}), json({{"ok", nullptr}}));
    launched = invoke("launch_project", {{"projectId", pyro}});
    ASSERT_EQ(launched["ok"]["success"], true) << launched;
    const auto packages = home.vostrelle() / "projects" / pyro / ".quarn" / "packages";
    ASSERT_TRUE(fs::exists(packages / "acme.smoke.json"));
    ASSERT_FALSE(fs::exists(packages / "acme.pyro-kit.json"));

    const auto refused = remote("quarn_remove_package", {{"package_name", "pyro-kit"}, {"package_version", "1.2.1"}});
    EXPECT_NE(refused["status"], 200) << refused;
    EXPECT_EQ(refused["body"]["error"], json({{"code", "package_error"}, {"message", kInUse12}})) << refused;
    EXPECT_TRUE(fs::exists(store_dir() / "pyro-kit@1.2.1" / "otls" / "a.hda"));
    // Clean up offers both pyro-kit versions, as no project names them; the
    // package manager keeps the one the first Houdini reads, and the window
    // says so and offers it again, for the package manager to decide again.
    clean_up_keeps({"pyro-kit@1.2.1", "pyro-kit@1.2.2"}, {"pyro-kit@1.2.1"},
                   "01-clean-up-keeps-what-a-running-houdini-loaded");
    EXPECT_TRUE(
        w.driver.wait_until("return [...document.querySelectorAll('[data-view=installed] button')]"
                            ".some(b => b.textContent === 'Clean up 1');",
                            10s))
        << w.body();

    // The first Houdini ended, its version goes; the second still holds smoke.
    ASSERT_EQ(remote("sessions_kill", {{"session_id", first_id}})["status"], 200);
    ASSERT_TRUE(removed_once_free("1.2.1"));
    EXPECT_FALSE(fs::exists(store_dir() / "pyro-kit@1.2.1"));
    EXPECT_NE(remote("quarn_remove_package", {{"package_name", "smoke"}, {"package_version", "1.0.0"}})["status"], 200);
}

// Quit a second after a launch, before its Houdini checked in: that Houdini
// never reached sessions.json and is not listed after the next start, yet
// what it loaded stays in use until it ends. Once it has ended, the window
// still says only what Clean up was told, in the past tense, and asks about
// that version as the one the last Clean up kept; a project that names it
// again shows instead.
TEST_F(PackageInUseE2E, WhatAHoudiniLoadedStaysInUseAfterAQuitBeforeItCheckedInAndANewStart) {
    if (!vo::test::embeds_web_ui()) GTEST_SKIP() << "ui/dist is not built; the application embeds the test pages";
    publish("acme/pyro-kit", "1.2.1");
    publish("acme/pyro-kit", "1.2.2");
    const std::vector<std::string> loading{"FAKE_HOUDINI_CHECKIN=no"};
    ASSERT_NO_FATAL_FAILURE(open_window("package_in_use_restart_e2e", 120s, loading));

    // A project that installed 1.2.2, then went: nothing uses that version.
    const auto old = vo::test::create_project(window->driver, "Old", "20.5.332", {"acme/pyro-kit@1.2.2"});
    ASSERT_EQ(invoke("prepare_project", {{"projectId", old}}), json({{"ok", nullptr}}));
    ASSERT_TRUE(invoke("delete_project", {{"id", old}}).contains("ok"));
    const auto pyro = vo::test::create_project(window->driver, "Pyro", "20.5.332", {"acme/pyro-kit@1.2.1"});
    const int pid = launch(pyro);
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(1s);
    quit();
    ASSERT_EQ(::kill(pid, 0), 0) << "Houdini outlives the application";
    // It never checked in, so sessions.json never listed it.
    const auto saved = home.vostrelle() / "sessions.json";
    const auto listed = fs::exists(saved) ? vo::test::read_file(saved) : std::string();
    EXPECT_EQ(listed.find(std::to_string(pid)), std::string::npos) << listed;

    ASSERT_NO_FATAL_FAILURE(open_window("package_in_use_restart_e2e", 120s, loading));
    EXPECT_EQ(invoke("sessions_list", json::object()), json({{"ok", json::array()}}));
    // The project no longer names the package; its running Houdini still reads from 1.2.1.
    const auto edited = remote("update_project", {{"request", {{"id", pyro}, {"packageIds", json::array()}}}});
    ASSERT_EQ(edited["status"], 200) << edited;
    EXPECT_EQ(remove("1.2.1")["body"]["error"], kInUseError121);
    EXPECT_TRUE(fs::exists(store_dir() / "pyro-kit@1.2.1" / "otls" / "a.hda"));
    ASSERT_NO_FATAL_FAILURE(
        clean_up_keeps({"pyro-kit@1.2.1", "pyro-kit@1.2.2"}, {"pyro-kit@1.2.1"}, "01-kept-after-a-new-start"));

    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(vo::test::poll_until([&] { return !vo::test::process_running(pid); }, 20s));
    auto& w = *window;
    const std::string row = "ul[aria-label='Installed packages'] li";
    const std::string kept_note =
        "Kept at the last Clean up: A running Houdini was using it. Clean up again once that Houdini has closed.";
    const auto installed_text = [&] {
        return w.driver.execute("return document.querySelector('[data-view=installed]').textContent;")
            .get<std::string>();
    };
    // Refreshed, the row says what the last Clean up was told, and nothing of now.
    ASSERT_TRUE(
        w.refresh_until("return [...document.querySelectorAll('[data-view=installed] button')]"
                        ".some(b => b.textContent === 'Clean up 1');"))
        << w.body();
    EXPECT_TRUE(w.shows(row, kept_note)) << w.body();
    EXPECT_TRUE(w.shows(row, "in use at the last Clean up")) << w.body();
    EXPECT_TRUE(w.shows("[data-view=installed] [data-outcome]",
                        "Cleaned up: Removed 1 unused package, kept 1 that a running Houdini was using."))
        << w.body();
    EXPECT_EQ(installed_text().find("in use by a running Houdini"), std::string::npos) << w.body();
    w.shot("02-kept-note-after-its-houdini-ended");

    // Clean up asks about it as what the last one kept, not as unused.
    ASSERT_TRUE(w.click_button("[data-view=installed]", "Clean up 1"));
    ASSERT_TRUE(w.shows("[role=alertdialog] h2", "Remove 1 package kept at the last Clean up?", 10s)) << w.body();
    EXPECT_EQ(w.driver.execute("return [...document.querySelectorAll('[role=alertdialog] li')]"
                               ".map(e => e.textContent);"),
              json::array({"pyro-kit@1.2.1"}));
    EXPECT_EQ(w.driver.execute("return document.querySelector('[role=alertdialog]').textContent;")
                  .get<std::string>()
                  .find("unused"),
              std::string::npos)
        << w.body();
    w.shot("03-clean-up-asks-about-the-kept-version");
    ASSERT_TRUE(w.click_button("[role=alertdialog]", "Cancel"));
    ASSERT_TRUE(w.gone("[role=alertdialog]", 10s)) << w.body();

    // The project names the version again: that shows, without the kept note.
    const auto named =
        remote("update_project", {{"request", {{"id", pyro}, {"packageIds", json::array({"acme/pyro-kit@1.2.1"})}}}});
    ASSERT_EQ(named["status"], 200) << named;
    ASSERT_TRUE(
        w.refresh_until("return [...document.querySelectorAll(\"ul[aria-label='Installed packages'] li\")]"
                        ".some(e => e.textContent.includes('used by 1 project'));"))
        << w.body();
    EXPECT_EQ(installed_text().find("Kept at the last Clean up"), std::string::npos) << w.body();
    w.shot("04-named-again-by-its-project");

    EXPECT_TRUE(removed_once_free("1.2.1"));
    EXPECT_FALSE(fs::exists(store_dir() / "pyro-kit@1.2.1"));
}

// The first Houdini loaded 1.2.1; its project was launched again with 1.2.2
// before the Quit. After the next start both sessions are found again from
// sessions.json, and the project's files name 1.2.2 alone, yet the first
// Houdini still holds 1.2.1 until it ends.
TEST_F(PackageInUseE2E, AVersionStaysInUseAfterANewStartThoughItsProjectWasLaunchedAgainWithAnotherPin) {
    if (!vo::test::embeds_web_ui()) GTEST_SKIP() << "ui/dist is not built; the application embeds the test pages";
    publish("acme/pyro-kit", "1.2.1");
    publish("acme/pyro-kit", "1.2.2");
    ASSERT_NO_FATAL_FAILURE(open_window("package_in_use_relaunch_e2e", 120s));

    const auto pyro = vo::test::create_project(window->driver, "Pyro", "20.5.332", {"acme/pyro-kit@1.2.1"});
    const int first = launch(pyro);
    ASSERT_FALSE(checked_in(first).empty());
    const auto edited =
        remote("update_project", {{"request", {{"id", pyro}, {"packageIds", json::array({"acme/pyro-kit@1.2.2"})}}}});
    ASSERT_EQ(edited["status"], 200) << edited;
    const int second = launch(pyro);
    ASSERT_FALSE(checked_in(second).empty());
    quit();

    ASSERT_NO_FATAL_FAILURE(open_window("package_in_use_relaunch_e2e", 120s));
    std::string first_id;
    ASSERT_TRUE(vo::test::poll_until(
        [&] {
            const auto listed = invoke("sessions_list", json::object())["ok"];
            for (const auto& s : listed)
                if (s["pid"] == first) first_id = s["sessionId"].get<std::string>();
            return listed.size() == 2 && !first_id.empty();
        },
        20s))
        << invoke("sessions_list", json::object());
    EXPECT_EQ(remove("1.2.1")["body"]["error"], kInUseError121);
    // No project names the package any more: Clean up offers both versions,
    // and each running Houdini keeps the one it loaded.
    const auto dropped = remote("update_project", {{"request", {{"id", pyro}, {"packageIds", json::array()}}}});
    ASSERT_EQ(dropped["status"], 200) << dropped;
    ASSERT_NO_FATAL_FAILURE(clean_up_keeps({"pyro-kit@1.2.1", "pyro-kit@1.2.2"}, {"pyro-kit@1.2.1", "pyro-kit@1.2.2"},
                                           "01-kept-after-a-relaunch-and-a-new-start"));

    ASSERT_EQ(remote("sessions_kill", {{"session_id", first_id}})["status"], 200);
    EXPECT_TRUE(removed_once_free("1.2.1"));
    EXPECT_NE(remove("1.2.2")["status"], 200) << "the second Houdini still holds 1.2.2";
}

// A removal while the launch's prepare hook runs is refused: the launch has
// written the package files the Houdini about to start will load.
TEST_F(PackageInUseE2E, ARemovalDuringALaunchsHooksIsRefused) {
    if (!vo::test::embeds_web_ui()) GTEST_SKIP() << "ui/dist is not built; the application embeds the test pages";
    const auto started = home.root() / "hook-started";
    const auto go = home.root() / "hook-go";
    const auto hook = home.write("hooks/wait.sh", "touch '" + started.string() + "'\nwhile [ ! -e '" + go.string() +
                                                      "' ]; do sleep 0.1; done\n");
    publish("acme/pyro-kit", "1.2.1", "[scripts]\nvo_prepare = \"sh " + hook.string() + "\"\n");
    ASSERT_NO_FATAL_FAILURE(open_window("package_in_use_hooks_e2e", 60s));
    const auto pyro = vo::test::create_project(window->driver, "Pyro", "20.5.332", {"acme/pyro-kit@1.2.1"});

    auto launched = remote_later("launch_project", {{"project_id", pyro}});
    const bool hooked = vo::test::poll_until([&] { return fs::exists(started); }, 60s);
    EXPECT_EQ(remove("1.2.1")["body"]["error"], kInUseError121);
    EXPECT_TRUE(fs::exists(store_dir() / "pyro-kit@1.2.1" / "otls" / "a.hda"));
    vo::test::write_file(go, "");
    ASSERT_TRUE(hooked) << vo::test::read_file(home.vostrelle() / "logs" / "vostrelle.log");
    const auto answer = launched.get();
    ASSERT_EQ(answer["success"], true) << answer;
    houdinis.push_back(answer["processId"]);

    const int pid = houdinis.back();
    const std::string id = checked_in(pid);
    ASSERT_EQ(remote("sessions_kill", {{"session_id", id}})["status"], 200);
    EXPECT_TRUE(removed_once_free("1.2.1"));
}

// Houdinis end while the application quits: their wait threads release
// their records as the application exits. After every Quit the record file
// still names each Houdini that runs on.
TEST_F(PackageInUseE2E, AfterEveryQuitTheRecordsNameEachHoudiniThatRuns) {
    if (!vo::test::embeds_web_ui()) GTEST_SKIP() << "ui/dist is not built; the application embeds the test pages";
    publish("acme/pyro-kit", "1.2.1");
    std::string pyro;
    std::vector<int> running;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_NO_FATAL_FAILURE(open_window("package_in_use_quit_e2e", 600s));
        if (pyro.empty()) pyro = vo::test::create_project(window->driver, "Pyro", "20.5.332", {"acme/pyro-kit@1.2.1"});
        const int stays = launch(pyro);
        const int ends = launch(pyro);
        ASSERT_FALSE(checked_in(stays).empty());
        ASSERT_FALSE(checked_in(ends).empty());
        running.push_back(stays);
        // One ends as the window goes, a little later each round.
        std::thread ender([ends, round] {
            std::this_thread::sleep_for(round * 50ms);
            ::kill(ends, SIGKILL);
        });
        quit();
        ender.join();
        ASSERT_TRUE(vo::test::poll_until([&] { return ended(); }, 20s));
        const auto held = held_pids();
        for (const int pid : running) {
            ASSERT_EQ(::kill(pid, 0), 0) << "Houdini outlives the application";
            EXPECT_NE(std::ranges::find(held, pid), held.end()) << pid << " is not held after the Quit";
        }
    }
    ASSERT_NO_FATAL_FAILURE(open_window("package_in_use_quit_e2e", 600s));
    EXPECT_EQ(remove("1.2.1")["body"]["error"], kInUseError121);
}

// A FIFO at the records' name: the start, a launch and a removal answer at
// once; the FIFO is set aside and a new file written, so what this run's
// Houdini loaded stays in use after a new start.
TEST_F(PackageInUseE2E, AFifoAtTheRecordsNameDelaysNothingAndLosesNoHold) {
    if (!vo::test::embeds_web_ui()) GTEST_SKIP() << "ui/dist is not built; the application embeds the test pages";
    publish("acme/pyro-kit", "1.2.1");
    fs::create_directories(home.vostrelle());
    ASSERT_EQ(::mkfifo((home.vostrelle() / "launch-holds.json").c_str(), 0600), 0);
    ASSERT_NO_FATAL_FAILURE(open_window("package_in_use_fifo_e2e", 120s));
    const auto pyro = vo::test::create_project(window->driver, "Pyro", "20.5.332", {"acme/pyro-kit@1.2.1"});
    const int pid = launch(pyro);
    ASSERT_FALSE(checked_in(pid).empty());
    EXPECT_EQ(remove("1.2.1")["body"]["error"], kInUseError121);
    quit();
    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(home.vostrelle()))
        if (entry.path().filename().string().starts_with("launch-holds.json.bad-")) aside.push_back(entry.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_TRUE(fs::is_fifo(aside[0]));
    EXPECT_EQ(held_pids(), std::vector<int>{pid});

    ASSERT_NO_FATAL_FAILURE(open_window("package_in_use_fifo_e2e", 120s));
    EXPECT_EQ(remove("1.2.1")["body"]["error"], kInUseError121);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    EXPECT_TRUE(removed_once_free("1.2.1"));
}

// A hython run holds what its project's package files name while its process
// runs, though it registers no session: a removal meanwhile is refused.
TEST_F(PackageInUseE2E, ARemovalDuringAHythonRunOfTheProjectIsRefused) {
    if (!vo::test::embeds_web_ui()) GTEST_SKIP() << "ui/dist is not built; the application embeds the test pages";
    // The stand-in hython, which runs until the test's word.
    const auto hython = houdini.root() / "hfs20.5.332" / "bin" / "hython";
    fs::remove(hython);
    fs::copy_file(fs::path(VO_TOOLS_DIR) / "fake_hython", hython);
    publish("acme/pyro-kit", "1.2.1");
    ASSERT_NO_FATAL_FAILURE(open_window("package_in_use_hython_e2e", 60s));
    const auto pyro = vo::test::create_project(window->driver, "Pyro", "20.5.332", {"acme/pyro-kit@1.2.1"});

    const auto started = home.root() / "hython-started";
    const auto go = home.root() / "hython-go";
    auto ran = remote_later("run_hython",
                            {{"project_id", pyro}, {"code", "record " + started.string() + "\nuntil " + go.string()}});
    const bool running = vo::test::poll_until([&] { return fs::exists(started); }, 60s);
    EXPECT_EQ(remove("1.2.1")["body"]["error"], kInUseError121);
    EXPECT_TRUE(fs::exists(store_dir() / "pyro-kit@1.2.1" / "otls" / "a.hda"));
    EXPECT_EQ(invoke("sessions_list", json::object()), json({{"ok", json::array()}}));
    vo::test::write_file(go, "");
    ASSERT_TRUE(running) << vo::test::read_file(home.vostrelle() / "logs" / "vostrelle.log");
    const auto answer = ran.get();
    EXPECT_EQ(answer["exit_code"], 0) << answer;

    EXPECT_TRUE(removed_once_free("1.2.1"));
    EXPECT_FALSE(fs::exists(store_dir() / "pyro-kit@1.2.1"));
}

// A 1 TiB package file in a folder the project's HOUDINI_PACKAGE_DIR names is
// skipped and said so, as Houdini would skip a file it cannot load: a hython
// run and a launch each start and hold what the other package files name
// while their process runs.
TEST_F(PackageInUseE2E, BesideAHugePackageFileARunAndALaunchStartHeld) {
    if (!vo::test::embeds_web_ui()) GTEST_SKIP() << "ui/dist is not built; the application embeds the test pages";
    use_fake_hython();
    publish("acme/pyro-kit", "1.2.1");
    ASSERT_NO_FATAL_FAILURE(open_window("package_in_use_huge_e2e", 60s));
    const auto pyro = vo::test::create_project(window->driver, "Pyro", "20.5.332", {"acme/pyro-kit@1.2.1"});
    const auto big = home.root() / "big";
    vo::test::write_file(big / "big.json", "");
    fs::resize_file(big / "big.json", 1ull << 40);  // sparse: no disk behind it
    const auto packages = home.vostrelle() / "projects" / pyro / ".quarn" / "packages";
    const auto edited = remote(
        "update_project",
        {{"request", {{"id", pyro}, {"envVars", {{"HOUDINI_PACKAGE_DIR", packages.string() + ":" + big.string()}}}}}});
    ASSERT_EQ(edited["status"], 200) << edited;
    const fs::path log = home.vostrelle() / "logs" / "vostrelle.log";
    const std::string skipped = "Skipping package file " + (big / "big.json").string() + ": larger than 16777216 bytes";
    const auto skips = [&] {
        const std::string text = vo::test::read_file(log);
        std::size_t count = 0;
        for (auto at = text.find(skipped); at != std::string::npos; at = text.find(skipped, at + 1)) ++count;
        return count;
    };

    const auto started = home.root() / "hython-started";
    const auto go = home.root() / "hython-go";
    auto ran = hython_until(pyro, started, go);
    const bool running = vo::test::poll_until([&] { return fs::exists(started); }, 60s);
    EXPECT_EQ(remove("1.2.1")["body"]["error"], kInUseError121);
    vo::test::write_file(go, "");
    ASSERT_TRUE(running) << vo::test::read_file(log);
    EXPECT_EQ(ran.get()["exit_code"], 0);
    EXPECT_TRUE(vo::test::poll_until([&] { return skips() > 0; }, 10s)) << vo::test::read_file(log);
    const std::size_t skipped_by_run = skips();

    const auto launched = remote("launch_project", {{"project_id", pyro}});
    ASSERT_EQ(launched["status"], 200) << launched;
    houdinis.push_back(launched["body"]["processId"]);
    const std::string id = checked_in(houdinis.back());
    EXPECT_EQ(remove("1.2.1")["body"]["error"], kInUseError121);
    ASSERT_EQ(remote("sessions_kill", {{"session_id", id}})["status"], 200);
    EXPECT_TRUE(removed_once_free("1.2.1"));
    EXPECT_TRUE(vo::test::poll_until([&] { return skips() > skipped_by_run; }, 10s)) << vo::test::read_file(log);
}

// The records' file, read at the start, cannot be written once the run or
// Houdini has started (a folder took its name): the hold is kept in memory
// while the process runs. A removal meanwhile is refused; once the process
// has ended it goes through, and no session is left without its Houdini.
TEST_F(PackageInUseE2E, ARunAndALaunchWhoseRecordCannotBeWrittenHoldUntilTheirProcessEnds) {
    if (!vo::test::embeds_web_ui()) GTEST_SKIP() << "ui/dist is not built; the application embeds the test pages";
    use_fake_hython();
    publish("acme/pyro-kit", "1.2.1");
    ASSERT_NO_FATAL_FAILURE(open_window("package_in_use_unwritable_e2e", 60s));
    const auto pyro = vo::test::create_project(window->driver, "Pyro", "20.5.332", {"acme/pyro-kit@1.2.1"});
    ASSERT_EQ(invoke("prepare_project", {{"projectId", pyro}}), json({{"ok", nullptr}}));
    fs::remove(home.vostrelle() / "launch-holds.json");
    vo::test::write_file(home.vostrelle() / "launch-holds.json" / "taken", "");

    const auto started = home.root() / "hython-started";
    const auto go = home.root() / "hython-go";
    auto ran = hython_until(pyro, started, go);
    const bool running = vo::test::poll_until([&] { return fs::exists(started); }, 60s);
    EXPECT_EQ(remove("1.2.1")["body"]["error"], kInUseError121);
    vo::test::write_file(go, "");
    ASSERT_TRUE(running) << vo::test::read_file(home.vostrelle() / "logs" / "vostrelle.log");
    EXPECT_EQ(ran.get()["exit_code"], 0);
    EXPECT_TRUE(removed_once_free("1.2.1"));

    ASSERT_EQ(invoke("prepare_project", {{"projectId", pyro}}), json({{"ok", nullptr}}));
    const int pid = launch(pyro);
    const std::string id = checked_in(pid);
    EXPECT_EQ(remove("1.2.1")["body"]["error"], kInUseError121);
    ASSERT_EQ(remote("sessions_kill", {{"session_id", id}})["status"], 200);
    EXPECT_TRUE(removed_once_free("1.2.1"));
    for (const auto& s : invoke("sessions_list", json::object())["ok"]) EXPECT_NE(s["state"], "starting") << s;
}

}  // namespace
