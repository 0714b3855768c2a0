/*
 * Runs a package's scripts as real child processes and checks what the caller gets back and what
 * event follows. Each test installs a package into a temporary store, names it by folder or by
 * store entry, and passes that source to the listing, running or cancelling call. A started run is
 * tracked in the fixture's running set, and its end arrives later as a recorded event, so the
 * tests poll with a deadline before they assert. Scripts report through files in the package
 * folder, such as their working directory or process id.
 */
#include "commands/quarn/hooks/hooks.hpp"
#include "commands/quarn/hooks/scripts.hpp"
#include "foundation/events.hpp"
#include "hook_packages.hpp"
#include "support/event_recorder.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
namespace q = vo::commands::quarn;
using vo::test::group_ended;
using vo::test::install_hook_package;
using vo::test::live_group_members;
using vo::test::read_file;

// Puts code and message into one string, so a table case can compare a whole error with one
// literal.
std::string scripts_error(const vo::model::AppError& e) {
    return fmt::format("{}: {}", vo::model::to_string(e.code), e.message);
}

// Keeps the path text as given. The text becomes part of the source key, so "/x" and "/x/" are two
// sources.
q::PackageScriptsSource path_source(const fs::path& root) { return {q::PackageScriptsSource::Path{root.string()}}; }

// Members are initialised in the order they are declared: events takes registry and recorder, so
// it has to stay below them.
class PackageScripts : public vo::test::QuarnTest {
protected:
    std::shared_ptr<vo::test::EventRecorder> recorder = std::make_shared<vo::test::EventRecorder>();
    std::shared_ptr<vo::foundation::events::EventRegistry> registry = [] {
        auto r = std::make_shared<vo::foundation::events::EventRegistry>();
        r->add<vo::foundation::events::PackageScriptFinishedEvent>();
        return r;
    }();
    vo::foundation::events::AppEvents events{registry, recorder};
    q::RunningScripts running;

    // Waits up to 10 seconds (500 times 20 ms) for the running set to empty. A test that leaves a
    // long script uncancelled uses up that whole time here.
    void TearDown() override {
        // Waiters hold the events: let every run end before they go.
        for (int i = 0; i < 500 && running.size() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // The tests expect a run to have left the set by the time its event is seen, so an empty
        // set can come just before the last delivery. This pause leaves time for it.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        QuarnTest::TearDown();
    }

    // Polls for up to 10 seconds and returns whatever has arrived, which may be fewer or more than
    // count, so callers check the size before indexing. Payloads add up over the whole test:
    // waiting for a second run's event means asking for 2, not 1.
    std::vector<nlohmann::json> finished(std::size_t count) {
        std::vector<std::string> payloads;
        for (int i = 0; i < 1000; ++i) {
            payloads = recorder->payloads("package-script-finished-event");
            if (payloads.size() >= count) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::vector<nlohmann::json> out;
        for (const auto& p : payloads) out.push_back(nlohmann::json::parse(p));
        return out;
    }
};

TEST_F(PackageScripts, ListsOnlyLabelledScriptsWithACommandForThisHost) {
    // One entry per rule. The lowercase vo_ prefix marks a hook and is left out despite its label,
    // while VO_upper stays, so the match is case-sensitive. A bare string and a table without a
    // label are left out too, as is a command that applies to Windows alone.
    const auto root =
        install_hook_package(store_dir(), "acme/tools", "1.0.0",
                             "vo_setup = { cmd = \"true\", label = \"Setup\" }\n"
                             "VO_upper = { cmd = \"true\", label = \"Upper\" }\n"
                             "plain = \"true\"\n"
                             "unlabelled = { cmd = \"true\" }\n"
                             "windows_only = { cmd = [{ when = { os = \"windows\" }, set = \"x\" }], label = \"W\" }\n"
                             "bake = { cmd = \"sh bake.sh\", label = \"Bake\", description = \"Bakes it\" }");
    // A higher version beside the first shows that a path source reads its own folder, and gives
    // the empty version below a choice to make.
    install_hook_package(store_dir(), "acme/tools", "1.2.0", "");

    auto listed = q::get_package_scripts(path_source(root));
    ASSERT_TRUE(listed) << listed.error().message;
    EXPECT_EQ(listed->package_name, "N");
    EXPECT_EQ(listed->package_version, "1.0.0");
    EXPECT_EQ(listed->scripts, (std::vector<q::scripts::ScriptEntry>{{"VO_upper", "true", "Upper", std::nullopt},
                                                                     {"bake", "sh bake.sh", "Bake", "Bakes it"}}));

    struct Case {
        q::PackageScriptsSource source;
        std::string want;
    };
    // An empty version takes the highest installed one, 1.2.0 over 1.0.0, and the package may be
    // named by full path or by its last part. The error names a version when one was asked for.
    const Case cases[] = {
        {{q::PackageScriptsSource::Installed{"acme/tools", ""}}, "1.2.0"},
        {{q::PackageScriptsSource::Installed{"tools", "1.0.0"}}, "1.0.0"},
        {{q::PackageScriptsSource::Installed{"acme/tools", "9.0.0"}},
         "package_error: Package acme/tools@9.0.0 is not installed"},
        {{q::PackageScriptsSource::Installed{"acme/other", ""}}, "package_error: Package acme/other is not installed"},
        {path_source(home.root() / "nowhere"),
         fmt::format("validation_error: No quarn.toml found at {}", (home.root() / "nowhere").string())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        auto got = q::get_package_scripts(c.source);
        // Success yields the version and failure the error text, so one column of expected strings
        // covers both.
        EXPECT_EQ(got ? got->package_version : scripts_error(got.error()), c.want);
    }
}

TEST_F(PackageScripts, RefusesHooksUnknownScriptsAndScriptsForOtherSystems) {
    // The script has a label, so its refusal below can come from the missing command alone.
    const auto root = install_hook_package(store_dir(), "acme/tools", "1.0.0",
                                           "windows_only = { cmd = [{ when = { os = \"windows\" }, set = \"x\" }], "
                                           "label = \"W\" }");
    struct Case {
        q::PackageScriptsSource source;
        std::string script;
        std::string want;
    };
    const Case cases[] = {
        // Refused before the source is read, even one that does not exist.
        {path_source(home.root() / "nowhere"), "vo_install",
         "package_error: 'vo_install' is a reserved vo_* hook and cannot be run as a user script"},
        {path_source(root), "missing", "package_error: Script 'missing' not found in package"},
        {path_source(root), "windows_only", "package_error: Script 'windows_only' has no command for the current OS"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        auto got = q::run_package_script(running, &events, c.source, c.script);
        ASSERT_FALSE(got);
        EXPECT_EQ(scripts_error(got.error()), c.want);
    }
    // A refusal is reported through the return value alone: no run is left registered and no event
    // is sent.
    EXPECT_EQ(running.size(), 0u);
    EXPECT_TRUE(recorder->deliveries().empty());
}

TEST_F(PackageScripts, EachRunEndsWithOneFinishedEventCarryingItsExitCode) {
    const auto root = install_hook_package(
        store_dir(), "acme/tools", "1.0.0",
        "fail = { cmd = \"sh fail.sh\", label = \"Fail\" }\nok = { cmd = \"sh ok.sh\", label = \"Ok\" }",
        {{"fail.sh", "exit 3\n"}, {"ok.sh", "echo \"$(pwd)|$QUARN_PACKAGE_ROOT\" > where.txt\n"}});
    const auto source = path_source(root);

    auto started = q::run_package_script(running, &events, source, "fail");
    ASSERT_TRUE(started) << started.error().message;
    // Success here means the script was started. Its exit code of 3 arrives in the event.
    EXPECT_TRUE(started->success);
    auto events_seen = finished(1);
    ASSERT_EQ(events_seen.size(), 1u);
    EXPECT_EQ(
        events_seen[0],
        nlohmann::json::parse(fmt::format(
            R"({{"sourceKey": "path:{}", "scriptName": "fail", "exitCode": 3, "success": false}})", root.string())));

    ASSERT_TRUE(q::run_package_script(running, &events, source, "ok"));
    events_seen = finished(2);
    ASSERT_EQ(events_seen.size(), 2u);
    EXPECT_EQ(events_seen[1].at("exitCode"), 0);
    EXPECT_EQ(events_seen[1].at("success"), true);
    // The working directory is compared in canonical form and the variable as the path was given.
    // The two differ when the temporary folder is reached through a link.
    EXPECT_EQ(read_file(root / "where.txt"), fmt::format("{}|{}\n", fs::canonical(root).string(), root.string()));
    EXPECT_EQ(running.size(), 0u);
}

TEST_F(PackageScripts, OneCancelKillsEveryRunOfTheScriptWithItsChildren) {
    // The shell starts its sleep before it writes its process id, so a line in groups.txt means
    // the child was already forked. Appending lets three runs share the file, and wait keeps each
    // shell alive.
    const auto root =
        install_hook_package(store_dir(), "acme/tools", "1.0.0", "serve = { cmd = \"sh serve.sh\", label = \"Serve\" }",
                             {{"serve.sh", "sleep 300 &\necho $$ >> groups.txt\nwait\n"}});
    const auto source = path_source(root);
    // The same package named another way is another source: its run survives.
    const auto other = path_source(root.string() + "/");
    ASSERT_TRUE(q::run_package_script(running, &events, source, "serve"));
    ASSERT_TRUE(q::run_package_script(running, &events, source, "serve"));
    ASSERT_TRUE(q::run_package_script(running, &events, other, "serve"));
    EXPECT_EQ(running.size(), 3u);

    std::vector<pid_t> groups;
    for (int i = 0; i < 500 && groups.size() < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The file is read from the start on each pass, so ids from the pass before must go or
        // they would be counted twice.
        groups.clear();
        std::istringstream in(read_file(root / "groups.txt"));
        for (pid_t pid = 0; in >> pid;) groups.push_back(pid);
    }
    ASSERT_EQ(groups.size(), 3u);
    // Each run's group holds the shell and its sleep.
    for (pid_t g : groups) {
        for (int i = 0; i < 200 && live_group_members(g).size() < 2; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(live_group_members(g).size(), 2u);
    }

    q::cancel_package_script(running, source, "serve");
    auto seen = finished(2);
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& e : seen) {
        EXPECT_EQ(e.at("sourceKey"), "path:" + root.string());
        // A killed run has no exit code of its own, so the field is null rather than a number.
        EXPECT_TRUE(e.at("exitCode").is_null());
        EXPECT_EQ(e.at("success"), false);
    }
    // Killed groups take a moment to empty on a busy machine.
    std::size_t alive = groups.size();
    for (int i = 0; i < 1000 && alive > 1; ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        alive = 0;
        for (pid_t g : groups) alive += live_group_members(g).empty() ? 0u : 1u;
    }
    EXPECT_EQ(alive, 1u);  // only the other source's run
    EXPECT_EQ(running.size(), 1u);

    // Nothing running: nothing to do and no event.
    q::cancel_package_script(running, source, "serve");
    // This cancel ends the run that survived, and it accounts for the third event.
    q::cancel_package_script(running, other, "serve");
    seen = finished(3);
    EXPECT_EQ(seen.size(), 3u);
    for (pid_t g : groups) EXPECT_TRUE(group_ended(g));
    // The wait above returns as soon as three events exist. A stray one from the cancel that found
    // nothing would come later, so the count is taken again after a pause.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(recorder->payloads("package-script-finished-event").size(), 3u);
}

// A package script has no time limit (the project scripts' limit does not
// apply to it): it runs until the user cancels it, which ends its children too.
TEST_F(PackageScripts, AScriptRunsUntilCancelledWithNoTimeLimit) {
    const auto root =
        install_hook_package(store_dir(), "acme/tools", "1.0.0", "hang = { cmd = \"sh hang.sh\", label = \"Hang\" }",
                             {{"hang.sh", "echo $$ > group.txt\nsleep 300 &\nwait\n"}});
    // The script outlives this limit more than seven times over, 1500 ms against 200 ms, before
    // the checks below.
    running.set_time_limit(std::chrono::milliseconds(200));
    ASSERT_TRUE(q::run_package_script(running, &events, path_source(root), "hang"));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_TRUE(recorder->payloads("package-script-finished-event").empty());
    ASSERT_TRUE(fs::exists(root / "group.txt"));
    // The script writes its shell's process id, which is also the id of its process group.
    const auto group = std::stoi(read_file(root / "group.txt"));
    EXPECT_FALSE(live_group_members(group).empty());
    EXPECT_EQ(running.size(), 1u);

    q::cancel_package_script(running, path_source(root), "hang");
    auto seen = finished(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].at("exitCode").is_null());
    EXPECT_TRUE(group_ended(group));
}

TEST_F(PackageScripts, SetupHookVariablesReachTheUiAndAMissingHookIsAnError) {
    const auto with = install_hook_package(
        store_dir(), "acme/tools", "1.0.0", "vo_setup = \"sh setup.sh\"",
        {{"setup.sh", "echo '{\"envVars\": {\"TOOLS_HOME\": {\"value\": \"/t\", \"method\": \"prepend\"}}}'\n"}});
    // The hook is declared, but for Windows alone. On this host that gives the same error as
    // declaring none.
    const auto without = install_hook_package(store_dir(), "acme/bare", "1.0.0",
                                              "vo_setup = { cmd = [{ when = { os = \"windows\" }, set = \"x\" }] }");
    auto result = q::hooks::package_run_vo_setup(path_source(with));
    ASSERT_TRUE(result) << result.error().message;
    // As the UI receives it: each variable's keys in the order "value", "method".
    EXPECT_EQ(nlohmann::ordered_json(*result).dump(),
              R"({"envVars":{"TOOLS_HOME":{"value":"/t","method":"prepend"}}})");
    auto missing = q::hooks::package_run_vo_setup(path_source(without));
    ASSERT_FALSE(missing);
    EXPECT_EQ(scripts_error(missing.error()), "package_error: Package does not declare a vo_setup hook");
}

}  // namespace
