/*
 * Runs project scripts as real shell processes and checks what listing, starting and cancelling
 * them returns, which events they send and which folders they hold meanwhile. The fixture seeds
 * one project and keeps the running set and the event recorder that tests hand to the code under
 * test. A test lays out dependency records and store packages, starts a script by package and
 * script name, then waits on the recorder, because a run outlives the call that started it.
 * Long-running scripts are steered through files in the project folder, and teardown waits for the
 * running set to drain.
 */
#include "commands/launch/headless/project_scripts.hpp"

#include "commands/quarn/hook_packages.hpp"
#include "commands/quarn/in_use.hpp"
#include "db/db.hpp"
#include "db/projects.hpp"
#include "db/sync_cache.hpp"
#include "foundation/events.hpp"
#include "session/hub.hpp"
#include "session/launch_holds.hpp"
#include "support/event_recorder.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <sstream>
#include <thread>

namespace vo::commands::launch::headless {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::install_hook_package;
using test::live_group_members;
using test::read_file;
using test::write_file;

// Joins code and message so that one string comparison pins both, as in "validation_error: Invalid
// project id: ../outside".
std::string headless_error(const model::AppError& e) {
    return fmt::format("{}: {}", model::to_string(e.code), e.message);
}

// The order of the members matters: the events object is built from the registry and the recorder,
// so both are declared before it.
class ProjectScripts : public test::QuarnTest {
protected:
    void SetUp() override {
        QuarnTest::SetUp();
        ASSERT_TRUE(db::initialize_db().has_value());
        // Tests read these values back twice: from the loaded project data, and from a script's
        // environment, where the name "Shot" arrives as HOUDINI_USER and SHOT as 010.
        db::Project project;
        project.id = "p-1";
        project.name = "Shot";
        project.houdini_version = "20.5.332";
        project.env_vars = {{"SHOT", "010"}};
        auto conn = db::open_connection();
        // The && keeps a failed connection from being dereferenced; the assertion then fails
        // instead.
        ASSERT_TRUE(conn && db::projects::db_insert_project(*conn, project, std::nullopt).has_value());
    }

    void TearDown() override {
        // The watchers hold the events: let every run end before they go.
        for (int i = 0; i < 500 && running.size() > 0; ++i) std::this_thread::sleep_for(20ms);
        // An empty running set does not show that a watcher is done with the events, so a pause
        // follows the wait, which gives up after 500 rounds of 20 ms, about 10 s.
        std::this_thread::sleep_for(100ms);
        QuarnTest::TearDown();
    }

    fs::path project_dir(std::string_view id = "p-1") const { return home.vostrelle() / "projects" / id; }

    // Makes `path` a dependency of the project, installed from `scripts` unless null.
    fs::path add_dependency(std::string_view path, const char* scripts,
                            const std::vector<std::pair<std::string, std::string>>& files = {},
                            std::string_view id = "p-1") {
        // "acme/tools" becomes "acme.tools", the stem of its record file. The path must contain a
        // slash: without one, find returns npos and replace throws.
        const auto dot = std::string(path).replace(path.find('/'), 1, ".");
        // The record is written even when nothing gets installed, which is how a test declares a
        // dependency that is absent from the store.
        write_file(project_dir(id) / ".quarn" / "packages" / (dot + ".json"), "{}");
        // Callers that pass null get an empty path; the others get the package's root folder,
        // which they compare with what a script sees or a hold names.
        if (scripts == nullptr) return {};
        return install_hook_package(store_dir(), path, "1.0.0", scripts, files);
    }

    // Polls for at least `count` finish events, for about 10 s, and returns everything recorded so
    // far in order. On timeout the result is shorter, so callers assert the size before indexing.
    // The recorder is not reset, so a later call must count the earlier events too.
    std::vector<nlohmann::json> finished(std::size_t count) {
        std::vector<std::string> payloads;
        for (int i = 0; i < 1000; ++i) {
            payloads = recorder->payloads("script-finished-event");
            if (payloads.size() >= count) break;
            std::this_thread::sleep_for(10ms);
        }
        std::vector<nlohmann::json> out;
        for (const auto& p : payloads) out.push_back(nlohmann::json::parse(p));
        return out;
    }

    std::shared_ptr<test::EventRecorder> recorder = std::make_shared<test::EventRecorder>();
    // The event type is added to the registry before the events object is built on it.
    std::shared_ptr<foundation::events::EventRegistry> registry = [] {
        auto r = std::make_shared<foundation::events::EventRegistry>();
        r->add<foundation::events::ScriptFinishedEvent>();
        return r;
    }();
    foundation::events::AppEvents events{registry, recorder};
    // Starting and cancelling must share this one set: cancel finds its runs here, and the size
    // tells how many are still going.
    quarn::RunningScripts running;
};

TEST_F(ProjectScripts, ProjectDataComesFromThePersonalRecordElseTheTeamCacheWithoutDisabledVariables) {
    db::TeamProject team;
    team.id = "t-1";
    team.name = "Team Shot";
    team.env_vars = db::EnvVars{{"KEEP", "1"}, {"OFF", "2"}};
    team.env_var_methods = db::EnvVarMethods{{"KEEP", foundation::EnvVarMethod::Prepend}};
    // OFF stays in env_vars and is merely named here, so the loader has to drop it: {KEEP, OFF}
    // comes out as {KEEP}.
    team.disabled_env_vars = {"OFF"};
    auto conn = db::open_connection();
    ASSERT_TRUE(conn && db::sync_cache::upsert_cache(*conn, {team}, "acme").has_value());

    auto personal = load_script_project_info("p-1");
    ASSERT_TRUE(personal.has_value()) << personal.error().message;
    EXPECT_EQ(personal->name, "Shot");
    EXPECT_EQ(personal->env_vars, (std::map<std::string, std::string>{{"SHOT", "010"}}));

    // No personal record has the id t-1, so this lookup falls through to the cached team project.
    auto cached = load_script_project_info("t-1");
    ASSERT_TRUE(cached.has_value()) << cached.error().message;
    EXPECT_EQ(cached->name, "Team Shot");
    EXPECT_EQ(cached->env_vars, (std::map<std::string, std::string>{{"KEEP", "1"}}));
    EXPECT_EQ(cached->env_var_methods.at("KEEP"), foundation::EnvVarMethod::Prepend);
}

TEST_F(ProjectScripts, ListsTheLabelledScriptsOfInstalledDependencies) {
    // Of these five, bake and clean are listed. vo_setup has a label but carries the reserved vo_
    // prefix, and the other two have no label.
    add_dependency("acme/tools",
                   "vo_setup = { cmd = \"true\", label = \"Setup\" }\n"
                   "plain = \"true\"\n"
                   "unlabelled = { cmd = \"true\" }\n"
                   "bake = { cmd = \"sh bake.sh\", label = \"Bake\", description = \"Bakes it\" }\n"
                   "clean = { cmd = \"true\", label = \"Clean\" }");
    // Nothing here can be listed: two scripts lack a label, and the labelled one has a command for
    // Windows alone. The package is then left out altogether rather than listed with no scripts.
    add_dependency("acme/quiet",
                   "plain = \"true\"\nunlabelled = { cmd = \"true\" }\n"
                   "windows_only = { cmd = [{ when = { os = \"windows\" }, set = \"x\" }], "
                   "label = \"W\" }");
    add_dependency("acme/absent", nullptr);

    auto listed = get_project_scripts("p-1");
    ASSERT_TRUE(listed.has_value()) << listed.error().message;
    ASSERT_EQ(listed->size(), 1u);
    // The package is named by the part after the slash, the same short name that starting a script
    // expects.
    EXPECT_EQ(listed->front().package_name, "tools");
    EXPECT_EQ(listed->front().package_version, "1.0.0");
    EXPECT_EQ(listed->front().scripts,
              (std::vector<quarn::scripts::ScriptEntry>{{"bake", "sh bake.sh", "Bake", "Bakes it"},
                                                        {"clean", "true", "Clean", std::nullopt}}));

    // The folder alone counts: no record is needed, and no packages folder lists nothing.
    fs::create_directories(project_dir("no-record"));
    auto empty = get_project_scripts("no-record");
    ASSERT_TRUE(empty.has_value()) << empty.error().message;
    EXPECT_TRUE(empty->empty());

    // p-2 has no folder at all, which is an error, unlike the empty folder above.
    auto unprepared = get_project_scripts("p-2");
    ASSERT_FALSE(unprepared.has_value());
    EXPECT_EQ(headless_error(unprepared.error()),
              "package_error: Project has not been prepared yet. Please prepare the project first.");

    // An id names one folder inside the projects folder, never one beside it.
    fs::create_directories(home.vostrelle() / "outside" / ".quarn" / "packages");
    // The target has a packages folder of its own, so the refusal must come from the id and not
    // from something missing on disk.
    auto escaped = get_project_scripts("../outside");
    ASSERT_FALSE(escaped.has_value());
    EXPECT_EQ(headless_error(escaped.error()), "validation_error: Invalid project id: ../outside");
}

TEST_F(ProjectScripts, RefusesReservedUnknownAndForeignScripts) {
    add_dependency("acme/tools",
                   "windows_only = { cmd = [{ when = { os = \"windows\" }, set = \"x\" }], "
                   "label = \"W\" }");
    add_dependency("acme/absent", nullptr);
    // This project is in the database but has no folder, so it passes the lookup that stops "nope"
    // and fails at the next check.
    db::Project other;
    other.id = "p-2";
    other.name = "Unprepared";
    auto conn = db::open_connection();
    ASSERT_TRUE(conn && db::projects::db_insert_project(*conn, other, std::nullopt).has_value());

    struct Case {
        std::string project;
        std::string package;
        std::string script;
        std::string want;
    };
    // The cases follow the order of the checks: reserved name, project record, prepared folder,
    // script, then a command for this system. A dependency that is not installed gives the same
    // error as an unknown script. The full name "acme/tools" finds nothing, while "tools" gets as
    // far as the check on the system.
    const Case cases[] = {
        // Refused before the project is looked up, even an unknown one.
        {"nope", "tools", "vo_install",
         "package_error: 'vo_install' is a reserved vo_* hook and cannot be run as a user script"},
        {"nope", "tools", "bake", "database_error: Shared project not found in cache: Query returned no rows"},
        {"p-2", "tools", "bake", "package_error: Project has not been prepared yet. Please prepare the project first."},
        {"p-1", "tools", "missing", "package_error: Script 'missing' not found in package 'tools'"},
        {"p-1", "absent", "bake", "package_error: Script 'bake' not found in package 'absent'"},
        {"p-1", "acme/tools", "windows_only", "package_error: Script 'windows_only' not found in package 'acme/tools'"},
        {"p-1", "tools", "windows_only",
         "package_error: Script 'windows_only' in package 'tools' has no command for the current OS"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        auto got = run_project_script(running, &events, c.project, c.package, c.script);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(headless_error(got.error()), c.want);
    }
    // A refusal must leave no trace, neither an entry in the running set nor an event of any kind.
    EXPECT_EQ(running.size(), 0u);
    EXPECT_TRUE(recorder->deliveries().empty());
}

TEST_F(ProjectScripts, ARunReportsItsExitInTheProjectFolderAndScope) {
    const auto root =
        add_dependency("acme/tools",
                       "fail = { cmd = \"sh $QUARN_PACKAGE_ROOT/fail.sh\", label = \"Fail\" }\n"
                       "unlabelled = { cmd = \"sh $QUARN_PACKAGE_ROOT/where.sh\" }",
                       {{"fail.sh", "exit 3\n"},
                        {"where.sh", "echo \"$(pwd)|$QUARN_PACKAGE_ROOT|$HOUDINI_USER|$SHOT\" > where.txt\n"}});

    auto started = run_project_script(running, &events, "p-1", "tools", "fail");
    ASSERT_TRUE(started.has_value()) << started.error().message;
    // Success here speaks for the start alone. The script's exit code 3 arrives later, in the
    // event, with success false.
    EXPECT_TRUE(started->success);
    auto seen = finished(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], nlohmann::json::parse(
                           R"({"projectId": "p-1", "packageName": "tools", "scriptName": "fail", "exitCode": 3,)"
                           R"( "success": false})"));

    // Unlabelled scripts are not listed but may be run.
    ASSERT_TRUE(run_project_script(running, &events, "p-1", "tools", "unlabelled").has_value());
    // The first run's event is still in the recorder, so the second run is awaited as a count of
    // two and read at index 1.
    seen = finished(2);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].at("exitCode"), 0);
    EXPECT_EQ(seen[1].at("success"), true);
    // where.txt is a relative path, so finding it here already proves the working folder. The path
    // is made canonical because the shell may print the folder with symbolic links resolved.
    EXPECT_EQ(read_file(project_dir() / "where.txt"),
              fmt::format("{}|{}|Shot|010\n", fs::canonical(project_dir()).string(), root.string()));
    EXPECT_EQ(running.size(), 0u);
}

// A run holds its package's folder and what the project's package files name
// until its process ends, cancelled or not, without a session.
TEST_F(ProjectScripts, ARunHoldsItsPackageUntilItsProcessEnds) {
    auto holds = std::make_shared<session::LaunchHolds>(std::nullopt);
    // The hub gets null for its other two parts, so a session reported for the folder can come
    // from the holds alone.
    const session::SessionHub hub{nullptr, nullptr, holds};
    // The script reports that it is up by creating "started", then loops until "go" appears, which
    // lets the test inspect the hold while the process is surely alive.
    const auto root = add_dependency("acme/tools", "wait = { cmd = \"sh $QUARN_PACKAGE_ROOT/wait.sh\" }",
                                     {{"wait.sh", "touch started\nwhile [ ! -e go ]; do sleep 0.1; done\n"}});
    // Replaces the empty record with one whose hpath is the package's own root. The root is now
    // named twice, as the script's package and by this file, yet the hold is expected to list it
    // once.
    write_file(project_dir() / ".quarn" / "packages" / "acme.tools.json",
               nlohmann::json{{"hpath", root.string()}}.dump());
    const auto started = [&] {
        for (int i = 0; i < 500 && !fs::exists(project_dir() / "started"); ++i) std::this_thread::sleep_for(20ms);
        return fs::exists(project_dir() / "started");
    };

    for (const bool cancel : {false, true}) {
        SCOPED_TRACE(cancel ? "cancelled" : "ended");
        // Leftovers of the first round would spoil the second: an old "started" ends the wait too
        // early, and an old "go" lets the script finish before it is cancelled.
        fs::remove(project_dir() / "started");
        fs::remove(project_dir() / "go");
        // Events pile up over both rounds, so each round counts from here: 0 + 1 for the normal
        // end, then 1 + 2 = 3 for the cancelled run, where the cancel sends an event besides the
        // watcher's.
        const auto seen_before = recorder->payloads("script-finished-event").size();
        ASSERT_TRUE(run_project_script(running, &events, "p-1", "tools", "wait", holds).has_value());
        ASSERT_TRUE(started());
        const auto live = holds->live();
        ASSERT_EQ(live.size(), 1u);
        EXPECT_TRUE(live[0].session_id.starts_with("script-")) << live[0].session_id;
        EXPECT_EQ(live[0].paths, std::vector<std::string>{root.string()});
        EXPECT_EQ(quarn::live_session_using(hub, root), "session " + live[0].session_id);

        if (cancel) cancel_project_script(running, &events, "p-1", "tools", "wait");
        else write_file(project_dir() / "go", "");
        ASSERT_EQ(finished(seen_before + (cancel ? 2 : 1)).size(), seen_before + (cancel ? 2 : 1));
        // Checked without further waiting, so the hold has to be released before the last finish
        // event goes out.
        EXPECT_TRUE(holds->live().empty());
        EXPECT_EQ(quarn::live_session_using(hub, root), std::nullopt);
    }
}

// A 1 TiB package file beside the project's own: what the script will hold
// is read before it starts, and either passes that file over, the script
// then held while it runs, or refuses the script before anything starts. It
// never runs unheld.
TEST_F(ProjectScripts, AScriptBesideAHugePackageFileRunsHeldOrNotAtAll) {
    auto holds = std::make_shared<session::LaunchHolds>(std::nullopt);
    const session::SessionHub hub{nullptr, nullptr, holds};
    const auto root = add_dependency("acme/tools", "wait = { cmd = \"sh $QUARN_PACKAGE_ROOT/wait.sh\" }",
                                     {{"wait.sh", "touch started\nwhile [ ! -e go ]; do sleep 0.1; done\n"}});
    const auto packages = project_dir() / ".quarn" / "packages";
    write_file(packages / "big.json", "");
    // The shift needs a 64-bit operand, since 2 to the 40th does not fit in an int.
    fs::resize_file(packages / "big.json", 1ull << 40);  // sparse: no disk behind it

    auto ran = run_project_script(running, &events, "p-1", "tools", "wait", holds);
    // Both outcomes are accepted. On refusal the prefix alone is compared, as the reason after it
    // may vary, and no run, hold or pending launch may be left behind.
    if (!ran) {
        EXPECT_TRUE(headless_error(ran.error())
                        .starts_with("package_error: Failed to start script 'wait' in package 'tools': could not read "
                                     "the package files it would load: "))
            << headless_error(ran.error());
        EXPECT_EQ(running.size(), 0u);
        EXPECT_TRUE(holds->live().empty());
        EXPECT_TRUE(holds->launching().empty());
        return;
    }
    for (int i = 0; i < 500 && !fs::exists(project_dir() / "started"); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(fs::exists(project_dir() / "started"));
    // Taken while the script still waits for "go", so the hold has to exist during the run and not
    // just around its start.
    const auto holder = quarn::live_session_using(hub, root);
    ASSERT_TRUE(holder.has_value());
    EXPECT_TRUE(holder->starts_with("session script-")) << *holder;
    write_file(project_dir() / "go", "");
    ASSERT_EQ(finished(1).size(), 1u);
    EXPECT_EQ(quarn::live_session_using(hub, root), std::nullopt);
}

TEST_F(ProjectScripts, CancelEndsEveryRunWithItsProcessGroup) {
    // The script starts a child in the background, appends its own process id to groups.txt and
    // waits. Ending the shell alone would leave the sleep behind, which is what the group check is
    // there to catch.
    add_dependency("acme/tools", "serve = { cmd = \"sh $QUARN_PACKAGE_ROOT/serve.sh\", label = \"Serve\" }",
                   {{"serve.sh", "sleep 60 &\necho $$ >> groups.txt\nwait\n"}});
    ASSERT_TRUE(run_project_script(running, &events, "p-1", "tools", "serve").has_value());
    // A second start of the same script is not refused; the two runs exist side by side, and one
    // cancel must end both.
    ASSERT_TRUE(run_project_script(running, &events, "p-1", "tools", "serve").has_value());
    EXPECT_EQ(running.size(), 2u);

    std::vector<pid_t> groups;
    for (int i = 0; i < 500 && groups.size() < 2; ++i) {
        std::this_thread::sleep_for(10ms);
        // The file is read anew in each round, so ids from the previous read are cleared or they
        // would be counted twice.
        groups.clear();
        std::istringstream in(read_file(project_dir() / "groups.txt"));
        for (pid_t pid = 0; in >> pid;) groups.push_back(pid);
    }
    ASSERT_EQ(groups.size(), 2u);
    // The shell's process id serves as the group id, which works because each run's shell leads a
    // group of its own.
    for (pid_t g : groups) {
        for (int i = 0; i < 200 && live_group_members(g).size() < 2; ++i) std::this_thread::sleep_for(10ms);
        EXPECT_EQ(live_group_members(g).size(), 2u);  // the shell and its sleep
    }

    // A script whose name merely begins with the cancelled one is another script.
    cancel_project_script(running, &events, "p-1", "tools", "ser");
    EXPECT_EQ(running.size(), 2u);

    // The scripts would last 60 s by themselves, so returning within 5 s shows that the cancel
    // ends them rather than waiting for them.
    const auto began = std::chrono::steady_clock::now();
    cancel_project_script(running, &events, "p-1", "tools", "serve");
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
    for (pid_t g : groups) EXPECT_TRUE(test::group_ended(g));

    // The cancel's own event, then each run's watcher's.
    const auto seen = finished(3);
    ASSERT_EQ(seen.size(), 3u);
    for (const auto& e : seen) {
        EXPECT_EQ(e, nlohmann::json::parse(R"({"projectId": "p-1", "packageName": "tools", "scriptName": "serve",)"
                                           R"( "exitCode": null, "success": false})"));
    }
    EXPECT_EQ(running.size(), 0u);

    // Nothing running: no event.
    cancel_project_script(running, &events, "p-1", "tools", "serve");
    // The absence of an event cannot be polled for, so the test waits a fixed time and checks that
    // the count is still three.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(recorder->payloads("script-finished-event").size(), 3u);
}

}  // namespace
}  // namespace vo::commands::launch::headless
