#include "commands/launch/sequence.hpp"
#include "commands/launch/gate.hpp"

#include "commands/quarn/in_use.hpp"
#include "commands/settings/commands.hpp"
#include "db/db.hpp"
#include "db/projects.hpp"
#include "foundation/process/child_process.hpp"
#include "session/launch_holds.hpp"
#include "support/event_recorder.hpp"
#include "support/fake_houdini_tree.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <new>
#include <stdexcept>
#include <thread>

namespace vo::commands::launch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using vo::test::read_file;

// Waits until `done` holds, for at most ten seconds.
template <typename F>
bool eventually(F done) {
    for (int i = 0; i < 1000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    // One last look after the final sleep, so a condition that came true during it still counts.
    return done();
}

// Holds everything a launch borrows. Tests change project_ or services_ first and then call
// launch(), which reads both at that moment.
class LaunchSequence : public ::testing::Test {
protected:
    LaunchSequence() {
        EXPECT_TRUE(db::initialize_db().has_value());
        // The launch follows this setting, not the machine the test runs on, so the application
        // bundle built below is the right layout everywhere.
        home_.set_env("VO_HOST_PLATFORM", "macos");
        const auto version = tree_.add_version("Houdini20.5.332", "20.5.332");
        houdini_ = test::FakeHoudiniTree::bundle(version, "Houdini FX", "20.5.332") / "Contents/MacOS/Houdini FX";
        // copy_file without options refuses to overwrite, so whatever the bundle helper put at
        // this path has to go first.
        fs::remove(houdini_);
        // This program prints its environment and arguments to its output, which is how tests
        // later see what Houdini was given.
        fs::copy_file(fs::path(VO_TOOLS_DIR) / "fake_houdini", houdini_);
        EXPECT_TRUE(settings::set_houdini_search_paths({tree_.root().string()}).has_value());

        project_.id = "p-1";
        project_.name = "Shot";
        project_.houdini_version = "20.5.332";
        project_.include_default_package = false;
        // The first variable has a value that must stay out of the log header. The second has the
        // same name as one the launch sets itself, to show which of the two wins.
        project_.env_vars = {{"MY_TOKEN", "s3cret-value"}, {"VO_PROJECT_NAME", "mine"}};
        auto conn = db::open_connection();
        // The stored row matters to tests that launch by id or read the project back. Later
        // changes to project_ do not reach it.
        EXPECT_TRUE(conn && db::projects::db_insert_project(*conn, project_, std::nullopt).has_value());

        // The three kinds of event a launch sends are registered before the event sender is built
        // on this registry.
        auto registry = std::make_shared<foundation::events::EventRegistry>();
        registry->add<LaunchProgressEvent>();
        registry->add<ProjectPackagesMissingEvent>();
        registry->add("SessionChangedEvent", "session-changed-event");
        events_ = std::make_shared<foundation::events::AppEvents>(registry, recorder_);
        // services_ keeps a bare pointer to the event sender while the session hub shares
        // ownership of it, so a test that swaps the sender has to set both.
        services_.events = events_.get();
        services_.sessions = session::SessionHub{sessions_, events_};
        services_.gate = &gate_;
    }

    // Flattens each recorded progress event to "phase: message", in the order delivered, so a
    // whole launch compares as one list.
    std::vector<std::string> progress() const {
        std::vector<std::string> out;
        for (const auto& p : recorder_->payloads("launch-progress-event")) {
            const auto j = nlohmann::json::parse(p);
            out.push_back(j["phase"].get<std::string>() + ": " + j["message"].get<std::string>());
        }
        return out;
    }

    // Hands project_ straight to the inner launch without looking it up by id, so a test's unsaved
    // edits to it take effect.
    std::expected<LaunchResult, model::AppError> launch(LaunchRequest request = {}) {
        if (request.project_id.empty()) request.project_id = project_.id;
        return launch_houdini_inner(services_, LaunchTarget{project_, ProjectScope::Personal}, request);
    }

    // Declared first and so destroyed last: the installation tree and the files the other members
    // use lie below this home.
    test::TempHome home_;
    test::FakeHoudiniTree tree_{home_.root() / "apps"};
    fs::path houdini_;
    db::Project project_;
    std::shared_ptr<test::EventRecorder> recorder_ = std::make_shared<test::EventRecorder>();
    std::shared_ptr<foundation::events::AppEvents> events_;
    std::shared_ptr<session::SessionRegistry> sessions_ = std::make_shared<session::SessionRegistry>();
    DevLaunchGate gate_;
    LaunchServices services_;
};

TEST_F(LaunchSequence, StartsHoudiniWithTheLayeredEnvironmentAndHandsItToItsSession) {
    const auto packages = home_.vostrelle() / "projects/p-1/.quarn/packages";
    fs::create_directories(packages);  // left by an earlier sync
    // The hook edits the launch's environment in place, and HOOKED has to arrive in Houdini's own
    // environment further down.
    services_.steps.apply_prepare_hooks = [](const fs::path&, EnvMap& env) { env["HOOKED"] = "yes"; };

    auto result = launch();
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_TRUE(result->success);
    EXPECT_FALSE(result->report_path.has_value());
    ASSERT_TRUE(result->process_id.has_value());
    // There is no "resolving" entry, because this project declares no packages.
    EXPECT_EQ(progress(),
              (std::vector<std::string>{"preparing: Setting up project directory...",
                                        "launching: Locating Houdini installation...", "launching: Starting Houdini...",
                                        "complete: Houdini launched successfully"}));

    // The exit is recorded some time after launch() returns. Waiting for it also means the program
    // has finished before its log is read.
    ASSERT_TRUE(eventually([&] {
        auto s = sessions_->list();
        return s.size() == 1 && s[0].exit.has_value();
    }));
    const auto session = sessions_->list().front();
    EXPECT_EQ(session.pid, result->process_id);
    EXPECT_EQ(session.exe_path, houdini_.string());
    EXPECT_FALSE(session.use_dev_overrides);

    const auto log = read_file(*result->log_path);
    const auto header = log.substr(0, log.find("=== Houdini stdout/stderr below ==="));
    EXPECT_EQ(header.find("s3cret-value"), std::string::npos) << header;
    // The header gives the value's length in its place: "s3cret-value" has 12 characters.
    EXPECT_NE(header.find("len=12>\n"), std::string::npos) << header;  // the log redaction may mask the name too
    EXPECT_NE(header.find("  VO_PROJECT_SCOPE=personal\n"), std::string::npos) << header;
    const auto env = test::logged_env(log);
    EXPECT_EQ(env.at("MY_TOKEN"), "s3cret-value");
    EXPECT_EQ(env.at("VO_PROJECT_NAME"), "mine");  // the project's own value wins over the context's
    EXPECT_EQ(env.at("HOUDINI_PACKAGE_DIR"), packages.string());
    EXPECT_EQ(env.at("HOUDINI_USER"), "Shot");
    EXPECT_EQ(env.at("HOUDINI_SPLASH_MESSAGE"), "Shot");
    EXPECT_EQ(env.at("HOUDINI_OCL_DEVICETYPE"), "GPU");
    EXPECT_EQ(env.at("VO_PROJECT_SCOPE"), "personal");
    EXPECT_EQ(env.at("HOOKED"), "yes");
    // The running program learns the same id under which the registry lists its session.
    EXPECT_EQ(env.at("VO_SESSION_ID"), session.session_id);
    EXPECT_TRUE(env.contains("VO_SESSION_TOKEN") && env.contains("VO_SESSION_NONCE"));

    auto conn = db::open_connection();
    auto stored = db::projects::db_get_project_by_id(*conn, "p-1");
    ASSERT_TRUE(stored.has_value());
    EXPECT_GT(stored->last_used, foundation::time::Timestamp{});
}

TEST_F(LaunchSequence, DeclaredPackagesMissingOnDiskWarnAndLaunchWithoutThem) {
    project_.package_ids = {"ann/tools@1.0.0", "ann/fx@2.0.0"};
    int synced = 0;
    // Reports success without writing any file, which is how declared packages come to be missing
    // on disk.
    services_.steps.sync = [&](const fs::path&, quarn::PackageRun&) -> std::expected<void, model::AppError> {
        ++synced;
        return {};
    };
    auto result = launch();
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(synced, 1);
    // Entry 0 is the "preparing" step. The number in the message is the count of declared
    // packages, here 2.
    EXPECT_EQ(progress().at(1), "resolving: Installing 2 packages...");
    EXPECT_EQ(recorder_->payloads("project-packages-missing-event"),
              (std::vector<std::string>{R"({"projectId":"p-1","name":"Shot","packageCount":2})"}));
    ASSERT_TRUE(eventually([&] { return sessions_->list().at(0).exit.has_value(); }));
    const auto env = test::logged_env(read_file(*result->log_path));
    EXPECT_TRUE(env.contains("HOUDINI_USER"));
    // The folder does not exist this time, so the variable is left out altogether instead of
    // naming an absent folder.
    EXPECT_FALSE(env.contains("HOUDINI_PACKAGE_DIR"));
    // Started without package files, its Houdini holds no package.
    EXPECT_EQ(sessions_->list().at(0).launch_package_paths, std::vector<std::string>{});
}

// What the package files named when Houdini started is its session's for its
// whole life: a later preparation rewriting them changes nothing of it.
TEST_F(LaunchSequence, TheSessionKeepsWhatItsPackageFilesNamedWhenHoudiniStarted) {
    const auto packages = home_.vostrelle() / "projects/p-1/.quarn/packages";
    const auto store = home_.root() / "store";
    // Paths are taken from both hpath and the env values. The value here is a colon-separated
    // list: its first part, the bin folder, is kept, and "$HOME/x" does not show up in the
    // expected result.
    test::write_file(packages / "acme.tool.json",
                     nlohmann::json{{"hpath", {(store / "tool@1.0").string()}},
                                    {"env", {{{"TOOL_BIN", (store / "tool@1.0/bin").string() + ":$HOME/x"}}}}}
                         .dump());
    // Not a .json file, so the path in it must not be picked up.
    test::write_file(packages / "notes.txt", (store / "other@1.0").string());
    // A file the hook adds must be seen too, which fixes the order: the package files are read
    // after the hooks have run.
    services_.steps.apply_prepare_hooks = [&](const fs::path&, EnvMap&) {
        test::write_file(packages / "late.json", nlohmann::json{{"hpath", (store / "late@1.0").string()}}.dump());
    };
    auto result = launch();
    ASSERT_TRUE(result.has_value()) << result.error().message;
    test::write_file(packages / "acme.tool.json", nlohmann::json{{"hpath", {(store / "tool@2.0").string()}}}.dump());
    ASSERT_TRUE(eventually([&] { return sessions_->list().at(0).exit.has_value(); }));
    EXPECT_EQ(sessions_->list().at(0).launch_package_paths,
              (std::vector<std::string>{(store / "late@1.0").string(), (store / "tool@1.0").string(),
                                        (store / "tool@1.0/bin").string()}));
}

// A removal while the launch's hooks run is refused: the package files the
// launch wrote name what the Houdini about to start will load. A launch that
// ends, started or failed, holds nothing of its own after.
TEST_F(LaunchSequence, WhatItsPackageFilesNameIsInUseFromTheirWritingOn) {
    // The fixture builds its session hub from the registry and events alone, so a test about holds
    // brings its own store.
    services_.sessions.holds = std::make_shared<session::LaunchHolds>(home_.vostrelle() / "launch-holds.json");
    const auto packages = home_.vostrelle() / "projects/p-1/.quarn/packages";
    const auto tool = home_.root() / "store/tool@1.0";
    fs::create_directories(tool);
    project_.package_ids = {"acme/tool@1.0"};
    // Asks who uses the tool folder at the moment of the call, and gives nothing when nobody does.
    const auto holder = [&] { return quarn::live_session_using(services_.sessions, tool); };
    bool sync_fails = false;
    services_.steps.sync = [&](const fs::path&, quarn::PackageRun&) -> std::expected<void, model::AppError> {
        // The file is written before the possible failure, so the failing launch below also gets
        // as far as having something to hold.
        test::write_file(packages / "acme.tool.json", nlohmann::json{{"hpath", {tool.string()}}}.dump());
        if (sync_fails) return std::unexpected(model::AppError(model::ErrorCode::PackageError, "boom"));
        return {};
    };
    std::optional<std::string> during_hooks;
    // No session owns a running Houdini at this point, so the holder found is the launch itself,
    // named by its project.
    services_.steps.apply_prepare_hooks = [&](const fs::path&, EnvMap&) { during_hooks = holder(); };

    auto result = launch();
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(during_hooks, "the launch of project p-1");
    // After the start the session holds the folder until its exit is recorded, so asking for the
    // holder any earlier could still find one.
    ASSERT_TRUE(eventually([&] { return sessions_->list().at(0).exit.has_value(); }));
    EXPECT_TRUE(services_.sessions.holds->launching().empty());
    EXPECT_EQ(holder(), std::nullopt);

    // The second launch fails after its package file is on disk, and its hold has to go all the
    // same.
    sync_fails = true;
    EXPECT_FALSE(launch().has_value());
    EXPECT_TRUE(services_.sessions.holds->launching().empty());
}

// A restart stops the Houdini it replaces only once its launch is known to be
// able to start another; refused before that, the old one runs on.
TEST_F(LaunchSequence, ARestartStopsTheOldHoudiniOnlyOnceItsLaunchCanStart) {
    api::ApiClient api;
    services_.api = &api;
    const model::AppError missing(model::ErrorCode::ValidationError,
                                  "This project is missing a required package variable: LIC (from acme/lic-tool).");
    bool filled = false;
    // Stands in for the variable check and refuses until the test sets filled, so the same request
    // can be tried on both sides of it.
    services_.steps.check_required_vars = [&](quarn::PackageRun&) -> std::expected<void, model::AppError> {
        if (!filled) return std::unexpected(missing);
        return {};
    };
    int stops = 0;
    std::optional<model::AppError> stop_fails;
    // Plays the part of stopping the old Houdini. The registry must be empty on each call, which
    // proves that no new session was made before the stop.
    const auto stop = [&]() -> std::expected<void, model::AppError> {
        ++stops;
        EXPECT_TRUE(sessions_->list().empty()) << "stopped after the new Houdini started";
        if (stop_fails) return std::unexpected(*stop_fails);
        return {};
    };
    const LaunchRequest request{.project_id = "p-1"};

    // Refused by the variable check: the error arrives unchanged, and the stop was never called.
    auto refused = relaunch_houdini_by_id(services_, request, stop);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, missing.code);
    EXPECT_EQ(refused.error().message, missing.message);
    EXPECT_EQ(stops, 0);

    filled = true;
    // Now the check passes, so the stop runs once. Its own failure ends the relaunch before
    // anything new is started.
    stop_fails = model::AppError(model::ErrorCode::InternalError, "Session could not be stopped: process 7: x");
    auto unstopped = relaunch_houdini_by_id(services_, request, stop);
    ASSERT_FALSE(unstopped.has_value());
    EXPECT_EQ(unstopped.error().message, stop_fails->message);
    EXPECT_EQ(stops, 1);
    EXPECT_TRUE(sessions_->list().empty());

    // With both obstacles gone, the second stop is followed by a new session that owns the
    // relaunched process.
    stop_fails.reset();
    auto relaunched = relaunch_houdini_by_id(services_, request, stop);
    ASSERT_TRUE(relaunched.has_value()) << relaunched.error().message;
    EXPECT_EQ(stops, 2);
    ASSERT_EQ(sessions_->list().size(), 1u);
    EXPECT_EQ(sessions_->list().at(0).pid, relaunched->process_id);

    // No Houdini of the project's version to start: the launch's own words, before anything stops.
    auto unknown = relaunch_houdini_by_id(services_, {.project_id = "p-gone"}, stop);
    EXPECT_FALSE(unknown.has_value());
    // Changed in memory only; the stored row still names 20.5.332. That is why the check is called
    // directly with this target and not through a relaunch by id.
    project_.houdini_version = "21.0";
    quarn::PackageRun run(project_);
    auto no_houdini = check_launchable(services_, LaunchTarget{project_, ProjectScope::Personal}, run);
    ASSERT_FALSE(no_houdini.has_value());
    EXPECT_EQ(no_houdini.error().message,
              "No Houdini installation found for version 21.0. Please install it from Settings > Houdini.");
    // Still 2, so neither the unknown project nor the missing version got as far as stopping
    // anything.
    EXPECT_EQ(stops, 2);
}

TEST_F(LaunchSequence, FailuresBeforeAndAtTheSpawnLeaveNoSession) {
    // A Houdini that cannot be run: the session made for it is dropped again.
    const auto real = houdini_.string() + ".real";
    // Moved aside, not deleted, because the profiler case below needs the working program back in
    // its place.
    fs::rename(houdini_, real);
    test::FakeHoudiniTree::write_program(houdini_);
    // Opening the stream replaces the file's text and keeps its permissions. The file is still
    // found as a program, but starting it fails because its interpreter does not exist.
    std::ofstream(houdini_) << "#!/nonexistent/interpreter\n";
    auto failed = launch();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().code, model::ErrorCode::HoudiniError);
    EXPECT_TRUE(failed.error().message.starts_with("Failed to launch Houdini: ")) << failed.error().message;
    EXPECT_TRUE(sessions_->list().empty());

    // A profiler that is not installed names itself.
    fs::rename(real, houdini_);
    // Houdini itself is fine here. The profiler is the program that gets started, so the message
    // names the wrapper, both as the cause and in the closing question.
    auto unprofiled = launch({.profiler = ProfilerSpec{ProfilerKind::Custom, "/nonexistent/wrapper", {}}});
    ASSERT_FALSE(unprofiled.has_value());
    EXPECT_TRUE(
        unprofiled.error().message.starts_with("Failed to launch Houdini under profiler '/nonexistent/wrapper': "))
        << unprofiled.error().message;
    EXPECT_TRUE(unprofiled.error().message.ends_with(". Is '/nonexistent/wrapper' installed and on PATH?"));
    EXPECT_TRUE(sessions_->list().empty());

    // No Houdini of the project's version: no log is opened at all.
    project_.houdini_version = "21.0";
    auto missing = launch();
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message,
              "No Houdini installation found for version 21.0. Please install it from Settings > Houdini.");
}

// What Houdini will hold is read before it starts: a read that fails refuses
// the launch with Houdini never started and no session left, nothing held.
// A 1 TiB package file in a folder the project's HOUDINI_PACKAGE_DIR names
// either is passed over by that read, and Houdini starts held, or refuses the
// launch the same way: no Houdini runs unheld, no session stays "starting".
TEST_F(LaunchSequence, AFailedReadOfWhatHoudiniWillHoldRefusesTheLaunchBeforeItStarts) {
    services_.sessions.holds = std::make_shared<session::LaunchHolds>(home_.vostrelle() / "launch-holds.json");
    const auto marker = home_.root() / "houdini-started";
    const auto big = home_.root() / "big";
    const auto tool = home_.root() / "store/tool@1.0";
    fs::create_directories(tool);
    test::write_file(big / "a.json", nlohmann::json{{"hpath", tool.string()}}.dump());
    test::write_file(big / "big.json", "");
    fs::resize_file(big / "big.json", 1ull << 40);  // sparse: no disk behind it
    // The project's own HOUDINI_PACKAGE_DIR replaces the usual folder, so the launch reads the two
    // files in big.
    project_.env_vars = {{"HOUDINI_PACKAGE_DIR", big.string()}, {"FAKE_HOUDINI_CHILD", "touch " + marker.string()}};
    // Checks everything a refusal must leave: the error, no session, no hold of either kind and no
    // marker. An empty `why` skips the check of the message's ending, for a cause whose wording is
    // not fixed.
    const auto refused_before_the_start = [&](const std::expected<LaunchResult, model::AppError>& result,
                                              std::string_view why) {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().code, model::ErrorCode::HoudiniError);
        EXPECT_TRUE(result.error().message.starts_with(
            "Failed to launch Houdini: could not read the package files it would load: "))
            << result.error().message;
        if (!why.empty()) {
            EXPECT_TRUE(result.error().message.ends_with(why)) << result.error().message;
        }
        EXPECT_TRUE(sessions_->list().empty());
        EXPECT_TRUE(services_.sessions.holds->launching().empty());
        EXPECT_TRUE(services_.sessions.holds->live().empty());
        EXPECT_FALSE(fs::exists(marker));
    };

    // Kept so that the original way of reading paths can be put back after the throwing one.
    const auto steps = services_.steps;
    // The step throws instead of returning an error. The launch has to turn that into a refusal
    // carrying the exception's text, not let it escape.
    services_.steps.named_paths = [](std::string_view) -> std::vector<std::string> { throw std::bad_alloc(); };
    refused_before_the_start(launch(), "std::bad_alloc");

    services_.steps = steps;
    auto huge = launch();
    // Both outcomes are allowed for the huge file. A refusal must pass the same checks as above,
    // and a start must pass the ones below.
    if (!huge) return refused_before_the_start(huge, "");
    // Started: its session holds what the readable file names until it ends.
    ASSERT_EQ(sessions_->list().size(), 1u);
    // The huge file adds nothing to the list, and its readable neighbour still counts.
    EXPECT_EQ(sessions_->list().at(0).launch_package_paths, std::vector<std::string>{tool.string()});
    ASSERT_TRUE(eventually([&] { return sessions_->list().at(0).exit.has_value(); }));
    EXPECT_TRUE(eventually([&] { return fs::exists(marker); }));
}

// Once Houdini runs, nothing after undoes the launch: a window that cannot
// take the last progress event still gets the launch as started, with its
// session owning that Houdini.
TEST_F(LaunchSequence, AFailureAfterHoudiniStartedLeavesTheLaunchStartedAndItsSessionOwningIt) {
    // Passes each event on to the recorder until the payload with the "complete" phase, where it
    // throws as a vanished window might.
    struct RefusesTheEnd : test::EventRecorder {
        std::expected<void, std::string> deliver(std::string_view name, std::string_view payload) override {
            if (payload.find("\"complete\"") != std::string_view::npos) throw std::runtime_error("the window went");
            return EventRecorder::deliver(name, payload);
        }
    };
    auto registry = std::make_shared<foundation::events::EventRegistry>();
    registry->add<LaunchProgressEvent>();
    registry->add<ProjectPackagesMissingEvent>();
    registry->add("SessionChangedEvent", "session-changed-event");
    auto events = std::make_shared<foundation::events::AppEvents>(registry, std::make_shared<RefusesTheEnd>());
    // Both senders are replaced, for progress and for session changes. The local `events` keeps
    // the bare pointer valid until the test ends.
    services_.events = events.get();
    services_.sessions.events = events;

    auto result = launch();
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_TRUE(result->success);
    ASSERT_TRUE(result->process_id.has_value());
    // The session is still watched after the failed delivery, since its exit gets recorded.
    ASSERT_TRUE(eventually([&] {
        auto s = sessions_->list();
        return s.size() == 1 && s[0].exit.has_value();
    }));
    EXPECT_EQ(sessions_->list().at(0).pid, result->process_id);
}

// Quit begins while the launch's hooks run: Houdini is not started, and the
// launch says why. Quitting is for good, so this runs in a process of its own.
TEST_F(LaunchSequence, AQuitDuringThePrepareHooksStartsNoHoudini) {
    // This style starts the test program afresh for the child process instead of carrying on from
    // a bare fork, which matters because the launch code uses threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    services_.steps.apply_prepare_hooks = [](const fs::path&, EnvMap&) {
        // Called from within the hook, so it takes effect after the launch has begun and before
        // Houdini would be started. It runs in the child alone, leaving the other tests able to
        // start programs.
        foundation::process::stop_starting_programs();
    };
    // The child exits with 0 only if the launch failed with the quitting message, left no session
    // and reported two progress steps, where a full launch reports four. The message also goes to
    // stderr, where the parent matches it. _Exit ends the child at once, without running
    // destructors.
    EXPECT_EXIT(
        {
            const auto result = launch();
            if (result) std::fprintf(stderr, "the launch went on to Houdini\n");
            else std::fprintf(stderr, "%s\n", result.error().message.c_str());
            const bool stopped = !result && result.error().message == foundation::process::kQuittingMessage;
            std::_Exit(stopped && sessions_->list().empty() && progress().size() == 2 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "Vostrelle Desktop is quitting; no new program is started");
}

TEST_F(LaunchSequence, RunsUnderTheProfilerAndKeepsHoudiniAsTheSessionsProgram) {
    const auto profiler = (fs::path(VO_TOOLS_DIR) / "stand_in_profiler").string();
    auto result = launch({.profiler = ProfilerSpec{ProfilerKind::Nsys, profiler, {"--extra"}}});
    ASSERT_TRUE(result.has_value()) << result.error().message;
    ASSERT_TRUE(result->report_path.has_value());
    EXPECT_TRUE(result->report_path->starts_with((home_.vostrelle() / "logs/profiles/p-1-").string()));
    EXPECT_TRUE(result->report_path->ends_with(".nsys-rep"));
    ASSERT_TRUE(eventually([&] { return fs::exists(*result->report_path); }));
    const auto report = nlohmann::json::parse(read_file(*result->report_path));
    EXPECT_EQ(report["program"], houdini_.string());
    EXPECT_EQ(report["exit"], 0);
    EXPECT_NE(report["pid"], *result->process_id);  // the child is the profiler; Houdini runs under it
    const auto session = sessions_->list().front();
    // The session's pid is the profiler's, while its exe_path names Houdini. Code that reads a
    // session must not assume that the two describe the same process.
    EXPECT_EQ(session.pid, result->process_id);
    EXPECT_EQ(session.exe_path, houdini_.string());
}

// Started from a command line, a Linux Houdini goes to the background unless
// told -foreground; the stand-in does the same, so a launch without it would
// see its process end at once.
TEST_F(LaunchSequence, OnLinuxHoudiniStaysInTheForegroundAlsoUnderAProfiler) {
    home_.set_env("VO_HOST_PLATFORM", "linux");
    test::FakeHoudiniTree opt(home_.root() / "opt");
    opt.add_checking_in_linux_houdini("20.5.332");
    // The project names its installation by path, through a link without the build number, instead
    // of leaving it to the version search.
    project_.houdini_path = opt.add_link("hfs20.5", "hfs20.5.332").string();
    const auto scene = home_.root() / "shot.hip";
    test::write_file(scene, "");
    // The program stays for 1500 ms. The look after 500 ms therefore falls well within its life,
    // and an exit recorded by then means that the launched process did not wait for it.
    home_.set_env("FAKE_HOUDINI_LINGER_MS", "1500");

    auto result = launch({.hip_file = scene.string()});
    ASSERT_TRUE(result.has_value()) << result.error().message;
    std::this_thread::sleep_for(500ms);
    auto session = sessions_->list().front();
    EXPECT_EQ(session.pid, result->process_id);
    EXPECT_FALSE(session.exit) << "the launched process ended while Houdini went on";
    ASSERT_TRUE(eventually([&] { return sessions_->list().front().exit.has_value(); }));
    EXPECT_EQ(sessions_->list().front().exit->kind, "clean");
    const auto log = read_file(*result->log_path);
    // The option has to come directly before the scene file in what Houdini received.
    EXPECT_NE(log.find("arg: -foreground\narg: " + scene.string() + "\n"), std::string::npos) << log;

    // Under a profiler the option goes to Houdini, right after its program.
    home_.set_env("FAKE_HOUDINI_LINGER_MS", "0");
    // Removes the first session, so that front() below is the profiled one.
    sessions_->remove(session.session_id);
    const auto profiler = (fs::path(VO_TOOLS_DIR) / "stand_in_profiler").string();
    auto profiled =
        launch({.profiler = ProfilerSpec{ProfilerKind::Vtune, profiler, {"-knob"}}, .hip_file = scene.string()});
    ASSERT_TRUE(profiled.has_value()) << profiled.error().message;
    // For this kind of profiler the report path is a folder with the report inside, while for Nsys
    // above it is the file itself.
    const auto report_path = fs::path(*profiled->report_path) / "report.json";
    ASSERT_TRUE(eventually([&] { return fs::exists(report_path); }));
    const auto report = nlohmann::json::parse(read_file(report_path));
    // The program keeps the link's path and is not resolved to hfs20.5.332.
    EXPECT_EQ(report["program"], (fs::path(*project_.houdini_path) / "bin/houdini").string());
    // "-knob" is missing from Houdini's arguments because it belongs to the profiler.
    EXPECT_EQ(report["args"], nlohmann::json({"-foreground", scene.string()}));
    EXPECT_EQ(report["exit"], 0);
    EXPECT_EQ(sessions_->list().front().exe_path, report["program"]);
}

TEST_F(LaunchSequence, DevLaunchesWaitForEachOtherInTurn) {
    // The first promise tells the test that a launch is inside its build, and the second lets that
    // build finish. Together they fix the overlap without relying on sleeps.
    std::promise<void> first_building, release_first;
    auto release = release_first.get_future().share();
    std::atomic<int> builds = 0;
    DevBuildHooks hooks{.build = [&](const std::string&) -> std::expected<DevBuildResult, model::AppError> {
                            // The counter is atomic because two launch threads share it. The build
                            // that finds 0 blocks, and the later one passes straight through.
                            if (builds++ == 0) {
                                first_building.set_value();
                                release.wait();
                            }
                            return DevBuildResult{false, true, std::nullopt};
                        },
                        .report_launch_error = {}};
    services_.dev_builds = &hooks;
    auto first = std::async(std::launch::async, [&] { return launch({.use_dev_overrides = true}); });
    // The second launch may begin only now, when the first is known to hold the gate; otherwise
    // either could get in first.
    first_building.get_future().wait();
    auto second = std::async(std::launch::async, [&] { return launch({.use_dev_overrides = true}); });
    ASSERT_TRUE(eventually([&] { return !progress().empty(); }));
    // The first launch reports nothing before its build returns, so the earliest entry is the
    // second launch's notice that it is waiting.
    EXPECT_EQ(progress().front(), "resolving: Waiting for another dev build to finish...");
    EXPECT_EQ(builds.load(), 1);  // the second builds only once the first launch is done
    release_first.set_value();
    ASSERT_TRUE(first.get().has_value());
    ASSERT_TRUE(second.get().has_value());
    EXPECT_EQ(builds.load(), 2);
    for (const auto& s : sessions_->list()) EXPECT_TRUE(s.use_dev_overrides);
}

TEST_F(LaunchSequence, AFailedDevBuildStopsTheLaunchAndAFailedLaunchReachesTheConsole) {
    struct Case {
        DevBuildResult build;
        std::string_view houdini_version;
        std::string_view want;
        bool console_told;
    };
    // In the first two rows the build's second flag is false, which ends the launch there, with
    // the package named if one is given. The last two get past the build and fail on version 19.0.
    // Of these, the console is told only where the first flag is true.
    const Case cases[] = {
        {{true, false, std::nullopt}, "20.5.332", "Dev package build failed — see the build console.", false},
        {{true, false, "ann/tools"}, "20.5.332", "Dev package build failed: ann/tools — see the build console.", false},
        {{true, true, std::nullopt}, "19.0", "No Houdini installation found for version 19.0.", true},
        {{false, true, std::nullopt}, "19.0", "No Houdini installation found for version 19.0.", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        std::vector<std::string> console;
        // Made anew for each case, since the hooks refer to that case's result and console list
        // and services_ keeps only their address.
        DevBuildHooks hooks{
            .build = [&](const std::string&) { return std::expected<DevBuildResult, model::AppError>(c.build); },
            .report_launch_error = [&](const std::string&, const std::string& message) { console.push_back(message); }};
        services_.dev_builds = &hooks;
        project_.houdini_version = c.houdini_version;
        auto result = launch({.use_dev_overrides = true});
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(result.error().message.starts_with(c.want)) << result.error().message;
        // A failed build adds no message through this hook; its error still reaches the caller in
        // the result.
        EXPECT_EQ(console.size(), c.console_told ? 1u : 0u);
    }
    EXPECT_TRUE(gate_.try_enter().has_value());  // every way out released the gate
}

}  // namespace
}  // namespace vo::commands::launch
