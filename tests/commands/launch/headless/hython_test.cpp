#include "commands/launch/headless/hython.hpp"

#include "commands/launch/gate.hpp"
#include "commands/quarn/in_use.hpp"

#include "commands/settings/commands.hpp"
#include "db/db.hpp"
#include "db/projects.hpp"
#include "foundation/process/child_process.hpp"
#include "session/hub.hpp"
#include "session/launch_holds.hpp"
#include "support/fake_houdini_tree.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <new>
#include <thread>

namespace vo::commands::launch::headless {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint64_t kGiB = 1ull << 30;

// Whether `pid` still runs (a zombie waiting for its reaper does not count).
bool running(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

TEST(HythonLimits, TimeOutAndMemoryCapAreKeptWithinBounds) {
    struct Case {
        std::optional<std::uint64_t> timeout;
        std::optional<std::uint64_t> memory;
        std::uint64_t want_timeout;
        std::optional<std::uint64_t> want_cap;
    };
    // 16 GiB of memory: 16384 MB, half of it 8192.
    const Case cases[] = {
        {std::nullopt, std::nullopt, 120, 8192},
        {0, 0, 1, std::nullopt},
        {5000, 100, 1800, 256},
        {1800, 300, 1800, 300},
        {7, 1'000'000, 7, 16384},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.timeout.value_or(99999) << " " << c.memory.value_or(99999));
        auto run = normalize_hython_request(
            {.project_id = "p", .code = "x", .timeout_secs = c.timeout, .max_memory_mb = c.memory}, 16 * kGiB);
        ASSERT_TRUE(run.has_value());
        EXPECT_EQ(run->timeout_secs, c.want_timeout);
        EXPECT_EQ(run->memory_cap_mb, c.want_cap);
    }
    // A machine reporting less than 256 MB still allows 256 MB, half of it by default.
    EXPECT_EQ(normalize_hython_request({.project_id = "p", .code = "x"}, 64ull << 20)->memory_cap_mb, 128u);
    EXPECT_EQ(
        normalize_hython_request({.project_id = "p", .code = "x", .max_memory_mb = 999}, 64ull << 20)->memory_cap_mb,
        256u);
}

TEST(HythonLimits, ExactlyOneScriptSourceIsCheckedBeforeTheProjectIsLookedUp) {
    test::TempHome home;
    ASSERT_TRUE(db::initialize_db().has_value());
    const HythonServices services;
    auto both = run_hython(services, {.project_id = "nope", .code = "x", .script_path = "/x.py"});
    ASSERT_FALSE(both.has_value());
    EXPECT_EQ(both.error().code, model::ErrorCode::ValidationError);
    EXPECT_EQ(both.error().message, "run_hython: provide either `code` or `script_path`, not both");
    auto neither = run_hython(services, {.project_id = "nope"});
    ASSERT_FALSE(neither.has_value());
    EXPECT_EQ(neither.error().message, "run_hython: one of `code` or `script_path` is required");
    auto unknown = run_hython(services, {.project_id = "nope", .code = "x"});
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().code, model::ErrorCode::DatabaseError);
    EXPECT_TRUE(unknown.error().message.starts_with("Shared project not found in cache: ")) << unknown.error().message;
}

class HythonRuns : public ::testing::Test {
protected:
    HythonRuns() {
        EXPECT_TRUE(db::initialize_db().has_value());
        home_.set_env("VO_HOST_PLATFORM", "macos");
        const auto version = tree_.add_version("Houdini20.5.332", "20.5.332");
        hython_ = version / "Frameworks/Houdini.framework/Versions/Current/Resources/bin/hython";
        fs::remove(hython_);
        fs::copy_file(fs::path(VO_TOOLS_DIR) / "fake_hython", hython_);
        EXPECT_TRUE(settings::set_houdini_search_paths({tree_.root().string()}).has_value());

        project_.id = "p-1";
        project_.name = "Shot";
        project_.houdini_version = "20.5.332";
        project_.include_default_package = false;
        project_.env_vars = {{"VO_HYTHON", "kept"}, {"SHOT", "010"}};
        auto conn = db::open_connection();
        EXPECT_TRUE(conn && db::projects::db_insert_project(*conn, project_, std::nullopt).has_value());
    }

    std::expected<HythonResult, model::AppError> run(HythonRequest request) {
        request.project_id = project_.id;
        return run_hython(services_, request);
    }

    // Temporary scripts of this process still in the temporary folder.
    std::vector<std::string> leftover_scripts() const {
        std::vector<std::string> out;
        const auto prefix = "vo-hython-" + std::to_string(::getpid()) + "-";
        for (const auto& entry : fs::directory_iterator(home_.tmp())) {
            if (entry.path().filename().string().starts_with(prefix)) out.push_back(entry.path().string());
        }
        return out;
    }

    fs::path project_dir() const { return home_.vostrelle() / "projects" / project_.id; }

    // A run of `code` started on its own thread, which records the file
    // `started` once hython runs and then waits for the file `go`. Dropping it
    // writes `go` before waiting for the run, so the run ends whatever a check
    // found meanwhile.
    class HeldRun {
    public:
        using Result = std::expected<HythonResult, model::AppError>;
        HeldRun(std::function<Result(std::string)> run, fs::path started, fs::path go)
            : started_(std::move(started)), go_(std::move(go)) {
            result_ = std::async(std::launch::async,
                                 [run = std::move(run), code = "record " + started_.string() + "\nuntil " +
                                                               go_.string()] { return run(code); });
        }
        HeldRun(const HeldRun&) = delete;
        HeldRun& operator=(const HeldRun&) = delete;
        ~HeldRun() {
            test::write_file(go_, "");
            if (result_.valid()) result_.wait();
        }
        // Waits (at most 30 s) until hython runs or the run has answered; whether it runs.
        bool wait_started() {
            for (int i = 0; i < 300 && !fs::exists(started_) && result_.wait_for(0s) != std::future_status::ready; ++i)
                std::this_thread::sleep_for(100ms);
            return fs::exists(started_);
        }
        // Lets the run end and gives its answer.
        Result finish() {
            test::write_file(go_, "");
            return result_.get();
        }

    private:
        fs::path started_, go_;
        std::future<Result> result_;
    };

    // A version folder and the project's package file naming it, as an
    // earlier preparation wrote them.
    fs::path package_file_naming_a_version() const {
        const auto version = home_.root() / "store" / "tool@1.0";
        fs::create_directories(version);
        test::write_file(project_dir() / ".quarn" / "packages" / "acme.tool.json",
                         nlohmann::json{{"hpath", version.string()}}.dump());
        return version;
    }

    test::TempHome home_;
    test::FakeHoudiniTree tree_{home_.root() / "apps"};
    fs::path hython_;
    db::Project project_;
    HythonServices services_;
};

TEST_F(HythonRuns, InlineCodeRunsInTheProjectEnvironmentAndAnswersItsExitAndOutput) {
    const auto record = home_.root() / "record.json";
    auto result = run({.code = "out hello\nerr oops\nbadbytes\nrecord " + record.string() + "\nexit 3",
                       .args = std::vector<std::string>{"--frame", "12"}});
    ASSERT_TRUE(result.has_value()) << result.error().message;

    EXPECT_EQ(result->exit_code, 3);
    EXPECT_FALSE(result->timed_out);
    EXPECT_FALSE(result->mem_killed);
    EXPECT_EQ(result->stdout_text,
              "hello\na\xEF\xBF\xBD\xEF\xBF\xBD"
              "b");  // bad bytes kept lossily
    EXPECT_EQ(result->stderr_text, "oops\n");
    EXPECT_EQ(result->hython_path, hython_.string());

    const auto seen = nlohmann::json::parse(test::read_file(record));
    ASSERT_EQ(seen["argv"].size(), 4u);
    const fs::path script = seen["argv"][1].get<std::string>();
    EXPECT_EQ(script.parent_path(), home_.tmp());
    EXPECT_TRUE(script.filename().string().starts_with("vo-hython-" + std::to_string(::getpid()) + "-"));
    EXPECT_EQ(script.extension(), ".py");
    EXPECT_EQ(seen["argv"][2], "--frame");
    EXPECT_EQ(seen["argv"][3], "12");
    EXPECT_EQ(seen["cwd"], project_dir().string());
    EXPECT_EQ(seen["env"]["VO_HYTHON"], "kept");  // the project's own value is not replaced
    EXPECT_EQ(seen["env"]["VO_PROJECT_SCOPE"], "personal");
    EXPECT_EQ(seen["env"]["HOUDINI_USER"], "Shot");
    EXPECT_FALSE(seen["env"].contains("HOUDINI_PACKAGE_DIR"));  // no packages folder yet
    EXPECT_FALSE(seen["env"].contains("VO_SESSION_ID"));
    EXPECT_TRUE(leftover_scripts().empty());
}

TEST_F(HythonRuns, HythonSeesOneWhenTheProjectDoesNotSetIt) {
    project_.id = "p-2";
    project_.env_vars.clear();
    auto conn = db::open_connection();
    ASSERT_TRUE(conn && db::projects::db_insert_project(*conn, project_, std::nullopt).has_value());
    const auto record = home_.root() / "record.json";
    auto result = run({.code = "record " + record.string()});
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(result->exit_code, 0);
    EXPECT_EQ(nlohmann::json::parse(test::read_file(record))["env"]["VO_HYTHON"], "1");
}

TEST_F(HythonRuns, ADevBuildThatRanAndFailedStopsTheRunBeforeHythonStarts) {
    struct Case {
        DevBuildResult outcome;
        std::string want;
    };
    const Case cases[] = {
        {{true, false, "acme/tools"}, "houdini_error: Dev package build failed: acme/tools — see the build console."},
        {{true, false, std::nullopt}, "houdini_error: Dev package build failed — see the build console."},
        {{false, false, std::nullopt}, "ran"},  // nothing to build
        {{true, true, std::nullopt}, "ran"},
    };
    // A packages folder left by an earlier sync is handed to hython.
    fs::create_directories(project_dir() / ".quarn" / "packages");
    const auto record = home_.root() / "record.json";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        std::vector<std::string> built;
        DevBuildHooks hooks;
        hooks.build = [&](const std::string& id) -> std::expected<DevBuildResult, model::AppError> {
            built.push_back(id);
            return c.outcome;
        };
        services_.dev_builds = &hooks;
        fs::remove(record);
        auto result = run({.code = "record " + record.string(), .use_dev_overrides = true});
        EXPECT_EQ(result ? std::string("ran")
                         : std::string(model::to_string(result.error().code)) + ": " + result.error().message,
                  c.want);
        EXPECT_EQ(built, std::vector<std::string>{"p-1"});
        EXPECT_EQ(fs::exists(record), c.want == "ran");
        if (c.want == "ran") {
            const auto env = nlohmann::json::parse(test::read_file(record))["env"];
            EXPECT_EQ(env["HOUDINI_PACKAGE_DIR"], (project_dir() / ".quarn" / "packages").string());
            EXPECT_EQ(env["VO_DEBUG"], "1");  // the dev flag reaches the context variables
        }
    }
}

TEST_F(HythonRuns, KilledRunsAnswerWithTheirFlagsAndLeaveNoScriptBehind) {
    struct Case {
        std::string name;
        std::string code;
        std::optional<std::uint64_t> timeout;
        std::optional<std::uint64_t> memory;
        bool timed_out;
        bool mem_killed;
        std::string stdout_text;
    };
    const auto grandchild = home_.root() / "grandchild.pid";
    const Case cases[] = {
        {"time-out", "out before\nsleep 30", 0, 0, true, false, "before\n"},
        // A grandchild holding the pipes is killed with the run's process group.
        {"time-out with a grandchild", "grandchild " + grandchild.string() + "\nout started\nsleep 30", 1, 0, true,
         false, "started\n"},
        {"memory", "out big\nalloc 400\nsleep 30", 60, 256, false, true, "big\n"},
        {"own signal", "out bye\nsignal 15", 60, 0, false, false, "bye\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto began = std::chrono::steady_clock::now();
        auto result = run({.code = c.code, .timeout_secs = c.timeout, .max_memory_mb = c.memory});
        ASSERT_TRUE(result.has_value()) << result.error().message;
        // Ended by its limit or its signal, before the script's own 30 s sleep could
        // end it (a loaded machine takes its time to fill the memory).
        EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);
        EXPECT_EQ(result->exit_code, std::nullopt);
        EXPECT_EQ(result->timed_out, c.timed_out);
        EXPECT_EQ(result->mem_killed, c.mem_killed);
        EXPECT_EQ(result->stdout_text, c.stdout_text);
        if (c.mem_killed) {
            EXPECT_GT(result->peak_memory_mb, 256u);
            EXPECT_TRUE(result->stderr_text.ends_with(
                "\n[vostrelle] run killed by memory watchdog: RSS exceeded 256 MB (peak sampled " +
                std::to_string(result->peak_memory_mb) +
                " MB). Raise max_memory_mb, pass 0 to disable, or split the work across smaller runs.\n"))
                << result->stderr_text;
        } else {
            EXPECT_EQ(result->peak_memory_mb, 0u);  // the watchdog was off
        }
        EXPECT_TRUE(leftover_scripts().empty());
    }
    // The kill reached the whole process group.
    const pid_t orphan = std::stoi(test::read_file(grandchild));
    for (int i = 0; i < 100 && running(orphan); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(running(orphan));
}

// A run holds what its project's package files name until its process ends,
// in the launch holds (memory and file), under an id that is no session's:
// the removal guard sees it while the run lasts, and nothing after.
TEST_F(HythonRuns, ARunHoldsWhatItsPackageFilesNameUntilItsProcessEnds) {
    const auto holds_file = home_.vostrelle() / "launch-holds.json";
    services_.holds = std::make_shared<session::LaunchHolds>(holds_file);
    const session::SessionHub hub{nullptr, nullptr, services_.holds};
    const auto version = package_file_naming_a_version();

    HeldRun ran([&](std::string code) { return run({.code = std::move(code)}); }, home_.root() / "started",
                home_.root() / "go");
    ASSERT_TRUE(ran.wait_started());
    const auto live = services_.holds->live();
    ASSERT_EQ(live.size(), 1u);
    EXPECT_TRUE(live[0].session_id.starts_with("hython-")) << live[0].session_id;
    EXPECT_EQ(live[0].paths, std::vector<std::string>{version.string()});
    EXPECT_EQ(nlohmann::json::parse(test::read_file(holds_file))[0]["sessionId"], live[0].session_id);
    EXPECT_EQ(quarn::live_session_using(hub, version), "session " + live[0].session_id);

    const auto result = ran.finish();
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(result->exit_code, 0);
    EXPECT_TRUE(services_.holds->live().empty());
    EXPECT_EQ(nlohmann::json::parse(test::read_file(holds_file)), nlohmann::json::array());
    EXPECT_EQ(quarn::live_session_using(hub, version), std::nullopt);
}

// What a run will hold is read before hython starts: a read that fails
// refuses the run with hython never started and nothing held. A 1 TiB package
// file in a folder the project's HOUDINI_PACKAGE_DIR names is passed over by
// that read, and the run holds what the other files name while it runs, or it
// refuses the run the same way: hython never runs unheld.
TEST_F(HythonRuns, AFailedReadOfWhatTheRunWillHoldRefusesItBeforeHythonStarts) {
    services_.holds = std::make_shared<session::LaunchHolds>(home_.vostrelle() / "launch-holds.json");
    const session::SessionHub hub{nullptr, nullptr, services_.holds};
    const auto big = home_.root() / "big";
    const auto tool = home_.root() / "store/tool@1.0";
    fs::create_directories(tool);
    test::write_file(big / "a.json", nlohmann::json{{"hpath", tool.string()}}.dump());
    test::write_file(big / "big.json", "");
    fs::resize_file(big / "big.json", 1ull << 40);  // sparse: no disk behind it
    project_.env_vars = {{"HOUDINI_PACKAGE_DIR", big.string()}};
    const auto run = [&](std::string code) {
        return run_hython_inner(services_, LaunchTarget{project_, ProjectScope::Personal}, HythonRun{.code = code});
    };
    const auto started = home_.root() / "started";
    const auto refused_before_the_start = [&](const std::expected<HythonResult, model::AppError>& result,
                                              std::string_view why) {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().code, model::ErrorCode::HoudiniError);
        EXPECT_TRUE(result.error().message.starts_with("Failed to spawn hython (" + hython_.string() +
                                                       "): could not read the package files it would load: "))
            << result.error().message;
        if (!why.empty()) {
            EXPECT_TRUE(result.error().message.ends_with(why)) << result.error().message;
        }
        EXPECT_FALSE(fs::exists(started));
        EXPECT_TRUE(services_.holds->live().empty());
        EXPECT_TRUE(services_.holds->launching().empty());
        EXPECT_TRUE(leftover_scripts().empty());
    };

    const auto steps = services_.steps;
    services_.steps.named_paths = [](std::string_view) -> std::vector<std::string> { throw std::bad_alloc(); };
    refused_before_the_start(run("record " + started.string()), "std::bad_alloc");

    services_.steps = steps;
    HeldRun ran(run, started, home_.root() / "go");
    if (!ran.wait_started()) return refused_before_the_start(ran.finish(), "");
    const auto live = services_.holds->live();
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].paths, std::vector<std::string>{tool.string()});
    EXPECT_EQ(quarn::live_session_using(hub, tool), "session " + live[0].session_id);
    ASSERT_TRUE(ran.finish().has_value());
    EXPECT_EQ(quarn::live_session_using(hub, tool), std::nullopt);
}

// A record that cannot be written after hython started (its file's folder is
// a file) is kept in memory: the run holds until its process has ended.
TEST_F(HythonRuns, ARunWhoseRecordCannotBeWrittenHoldsUntilItsProcessEnds) {
    test::write_file(home_.root() / "not-a-folder", "");
    services_.holds = std::make_shared<session::LaunchHolds>(home_.root() / "not-a-folder" / "launch-holds.json");
    const session::SessionHub hub{nullptr, nullptr, services_.holds};
    const auto version = package_file_naming_a_version();

    HeldRun ran([&](std::string code) { return run({.code = std::move(code)}); }, home_.root() / "started",
                home_.root() / "go");
    ASSERT_TRUE(ran.wait_started());
    const auto holder = quarn::live_session_using(hub, version);
    ASSERT_TRUE(holder.has_value());
    EXPECT_TRUE(holder->starts_with("session hython-")) << *holder;
    EXPECT_TRUE(services_.holds->launching().empty());

    ASSERT_TRUE(ran.finish().has_value());
    EXPECT_EQ(quarn::live_session_using(hub, version), std::nullopt);
}

TEST_F(HythonRuns, ScriptPathMustBeAFileAndIsCheckedAfterThePreparation) {
    const auto folder = home_.root() / "scripts";
    fs::create_directories(folder);
    auto result = run({.script_path = folder.string()});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, model::ErrorCode::ValidationError);
    EXPECT_EQ(result.error().message, "run_hython: script not found: " + folder.string());
    EXPECT_TRUE(fs::exists(project_dir() / "quarn.toml"));  // the project was prepared first

    const auto script = folder / "job.py";
    test::write_file(script, "out from file\n");
    auto ran = run({.script_path = script.string()});
    ASSERT_TRUE(ran.has_value()) << ran.error().message;
    EXPECT_EQ(ran->stdout_text, "from file\n");
    EXPECT_TRUE(fs::exists(script));  // a caller's script is never removed
}

TEST_F(HythonRuns, AHythonThatCannotStartIsAnErrorAndLeavesNoScript) {
    fs::permissions(hython_, fs::perms::owner_read | fs::perms::owner_write);
    auto result = run({.code = "out x"});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, model::ErrorCode::HoudiniError);
    EXPECT_TRUE(result.error().message.starts_with("Failed to spawn hython (" + hython_.string() + "): "))
        << result.error().message;
    EXPECT_TRUE(leftover_scripts().empty());
}

// Quit begins while the run's hooks run: hython is not started, and the run
// says why. Quitting is for good, so this runs in a process of its own.
TEST_F(HythonRuns, AQuitDuringThePrepareHooksStartsNoHython) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    services_.steps.apply_prepare_hooks = [](const fs::path&, EnvMap&) {
        foundation::process::stop_starting_programs();
    };
    EXPECT_EXIT(
        {
            const auto result = run({.code = "out never"});
            if (result) std::fprintf(stderr, "hython ran\n");
            else std::fprintf(stderr, "%s\n", result.error().message.c_str());
            const bool stopped = !result && result.error().message == foundation::process::kQuittingMessage;
            std::_Exit(stopped && leftover_scripts().empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "Vostrelle Desktop is quitting; no new program is started");
}

TEST(HythonTempScript, IsPrivateNewAndGoneWithItsOwner) {
    test::TempHome home;
    fs::path path;
    {
        auto script = write_temp_script("print('hi')\n");
        ASSERT_TRUE(script.has_value()) << script.error().message;
        path = script->path();
        EXPECT_EQ(path.parent_path(), home.tmp());
        EXPECT_EQ(test::read_file(path), "print('hi')\n");
        EXPECT_EQ(test::mode_of(path), 0600u);
    }
    EXPECT_FALSE(fs::exists(path));

    // An unwritable temporary folder is the filesystem error.
    home.set_env("TMPDIR", (home.root() / "missing").string());
    auto failed = write_temp_script("x");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().code, model::ErrorCode::FilesystemError);
    EXPECT_TRUE(failed.error().message.starts_with("Failed to write temp hython script: ")) << failed.error().message;
}

}  // namespace
}  // namespace vo::commands::launch::headless
