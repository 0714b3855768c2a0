/*
 * Runs real prepack scripts of dev packages and checks what reaches the events, the console buffer
 * and the log. Each test gives a project packages with a quarn.toml, calls build_dev_packages with
 * the project id and an optional profile, and compares the recorded events, the buffer's snapshot
 * and the files in the build folder. Start, lines, outcome and launch error share one rising
 * sequence number, so their order can be checked across event kinds. Packages are built one after
 * another, and a failing script ends the build. The scripts need a POSIX shell, and one test reads
 * /proc.
 */
#include "commands/launch/dev_build/build.hpp"

#include "commands/settings/commands.hpp"
#include "dev_build_fixture.hpp"
#include "support/fake_houdini_tree.hpp"

#include <fmt/format.h>

#include <csignal>
#include <fstream>
#include <thread>

namespace vo::commands::launch::dev_build {
namespace {

using nlohmann::json;

class DevBuildTest : public test::DevBuildFixture {
protected:
    // (stream, text) of every line event, in order.
    [[nodiscard]] std::vector<std::pair<std::string, std::string>> lines() const {
        std::vector<std::pair<std::string, std::string>> out;
        // at() throws on a missing key, so an event without a stream or text fails the test
        // instead of slipping through.
        for (const auto& l : sent("dev-build-line")) out.emplace_back(l.at("stream"), l.at("text"));
        return out;
    }
};

// The prepack table of a manifest with one script `name` running `command`.
std::string one_script(const std::string& name, const std::string& command) {
    // JSON's escapes for quotes and backslashes are also valid in a TOML basic string, so dump()
    // serves to quote the command. The script name goes in unquoted and has to be a bare TOML key.
    return fmt::format("[stage]\nprepack = [\"{}\"]\n\n[scripts]\n{} = {}\n", name, name, json(command).dump());
}

TEST_F(DevBuildTest, TwoScriptsStreamNumberedLinesStopAtTheFailureAndCloseTheLog) {
    // This is the one manifest with a platforms entry, and its script sees QUARN_PLATFORM set to
    // the running platform's name. The second package has no such entry and prints none, which the
    // shell's ${VAR-none} gives only for an unset variable.
    add_package("p-1", "first", 3,
                "[compat]\nplatforms = [\"universal\"]\n\n" +
                    one_script("gen",
                               "printf 'profile %s\\r\\nplatform %s\\r\\n' \"$QUARN_BUILD_PROFILE\" "
                               "\"${QUARN_PLATFORM-none}\"; echo careful >&2"));
    add_package("p-1", "second", 2, one_script("fail", "echo \"platform ${QUARN_PLATFORM-none}\"; exit 3"));
    // The script would leave a file named ran; its absence later proves that nothing started after
    // the second package failed.
    const auto third = add_package("p-1", "third", 1, one_script("mark", "touch ran"));

    auto outcome = build_dev_packages(channel(), "p-1", "debug");
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;

    const auto log_path = build_dir() / "build-p-1.log";
    // The $ lines show the command as the manifest holds it, before the shell acts on its escapes.
    // The carriage returns printed by the first script are gone from its output lines, and the
    // failure message closes the list as a stderr line.
    const std::vector<std::pair<std::string, std::string>> want = {
        {"info", "Using QUARN_HOUDINI_MAJORS=20 21 from the environment"},
        {"info", "=== Building first (profile: debug) ==="},
        {"info", "prepack: gen"},
        {"info",
         "$ printf 'profile %s\\r\\nplatform %s\\r\\n' \"$QUARN_BUILD_PROFILE\" \"${QUARN_PLATFORM-none}\"; echo "
         "careful >&2"},
        {"stdout", "profile debug"},
        {"stdout", "platform " + std::string(::quarn::package::Platform::current().name())},
        {"stderr", "careful"},
        {"info", "=== Building second (profile: debug) ==="},
        {"info", "prepack: fail"},
        {"info", "$ echo \"platform ${QUARN_PLATFORM-none}\"; exit 3"},
        {"stdout", "platform none"},
        {"stderr", "Prepack script 'fail' exited with status 3 — aborting build"},
    };
    EXPECT_EQ(lines(), want);
    EXPECT_FALSE(std::filesystem::exists(third / "ran"));

    // One ordering: start 1, lines 2.., outcome after the last line.
    const auto start = sent("dev-build-start");
    ASSERT_EQ(start.size(), 1u);
    EXPECT_EQ(start[0], json::parse(R"({"packages": 3, "profile": "debug", "seq": 1})"));
    const auto line_events = sent("dev-build-line");
    // The start took number 1, so the line at index 0 has 2.
    for (std::size_t i = 0; i < line_events.size(); ++i) EXPECT_EQ(line_events[i].at("seq"), i + 2);
    // The 12 lines take the numbers 2 to 13 and the outcome takes 14. One package counts as built
    // because first was finished before second failed. ordered_json keeps the keys as written
    // here, where plain json would sort them.
    const nlohmann::ordered_json expected_outcome = {{"ran", true},         {"success", false},
                                                     {"packagesBuilt", 1},  {"failedPackage", "second"},
                                                     {"logPath", log_path}, {"seq", want.size() + 2}};
    EXPECT_EQ(to_json(*outcome).dump(), expected_outcome.dump());  // key order too
    EXPECT_EQ(recorder_->payloads("dev-build-outcome"), std::vector<std::string>{expected_outcome.dump()});
    // One progress event announces the whole build, counting the third package too although it
    // never starts.
    EXPECT_EQ(sent("launch-progress-event"),
              std::vector<json>{
                  json::parse(R"({"projectId": "p-1", "phase": "building", "message": "Building 3 packages..."})")});

    // The snapshot holds the same build; the log its text between header and footer.
    const auto snapshot = buffer_.snapshot();
    EXPECT_EQ(snapshot.start, (DevBuildStart{3, "debug", 1}));
    ASSERT_EQ(snapshot.lines.size(), want.size());
    EXPECT_EQ(snapshot.lines.back(),
              (DevBuildLine{"stderr", want.back().second, static_cast<std::uint32_t>(want.size() + 1)}));
    EXPECT_EQ(snapshot.outcome, *outcome);
    EXPECT_FALSE(snapshot.launch_error.has_value());
    std::string text = "=== dev-package build (profile: debug) ===\n";
    // The log does not name the stream: info, stdout and stderr lines are written alike, in
    // console order.
    for (const auto& [stream, line] : want) text += line + "\n";
    text += "=== build FAILED ===\n";
    EXPECT_EQ(vo::test::read_file(log_path), text);
}

TEST_F(DevBuildTest, ASecondBuildRotatesTheLogAndReplacesTheBufferedBuild) {
    add_package("p-1", "only", 1, one_script("gen", "echo built $QUARN_BUILD_PROFILE"));
    // Without a profile the build runs as release, as the rotated log below shows.
    auto first = build_dev_packages(channel(), "p-1", std::nullopt);
    ASSERT_TRUE(first.has_value());
    // Puts a launch error into the buffer so that the next start has something to clear.
    emit_dev_build_launch_error(channel(), "Houdini could not start");
    ASSERT_TRUE(buffer_.snapshot().launch_error.has_value());

    // The build takes the profile text as it is and hands it to the script; set_dev_build_profile
    // would refuse this one.
    auto second = build_dev_packages(channel(), "p-1", "fast");
    ASSERT_TRUE(second.has_value());
    EXPECT_TRUE(second->success);
    EXPECT_EQ(second->packages_built, 1u);
    EXPECT_EQ(second->failed_package, std::nullopt);
    // The key stays in the JSON with a null value when no package failed; at() would throw if it
    // were left out.
    EXPECT_EQ(to_json(*second).at("failedPackage"), nullptr);

    // Numbers keep rising: first build 1..7, its launch error 8, then the second start.
    const auto snapshot = buffer_.snapshot();
    EXPECT_EQ(first->seq, 7u);
    EXPECT_EQ(snapshot.start, (DevBuildStart{1, "fast", 9}));
    EXPECT_EQ(snapshot.lines.front().seq, 10u);
    EXPECT_EQ(snapshot.lines.back().text, "built fast");
    EXPECT_EQ(snapshot.lines.size(), 5u);
    EXPECT_FALSE(snapshot.launch_error.has_value());

    // The launch error sent after the first build is not in its log; it goes to the events and the
    // buffer alone.
    EXPECT_EQ(vo::test::read_file(build_dir() / "build-p-1.previous.log"),
              "=== dev-package build (profile: release) ===\n"
              "Using QUARN_HOUDINI_MAJORS=20 21 from the environment\n"
              "=== Building only (profile: release) ===\n"
              "prepack: gen\n"
              "$ echo built $QUARN_BUILD_PROFILE\n"
              "built release\n"
              "=== build succeeded ===\n");
    EXPECT_TRUE(vo::test::read_file(build_dir() / "build-p-1.log").ends_with("built fast\n=== build succeeded ===\n"));

    // A launch error after the build comes after its outcome, next to it.
    emit_dev_build_launch_error(channel(), "No Houdini 20.5 installed");
    const auto after = buffer_.snapshot();
    EXPECT_EQ(after.outcome, *second);
    EXPECT_EQ(after.launch_error, (DevBuildLaunchError{"No Houdini 20.5 installed", second->seq + 1}));

    // Nothing to build: no events, the buffer and the logs stay as they were.
    const auto sent_before = recorder_->deliveries().size();
    // A [scripts] entry alone does not make a package buildable; without a prepack list naming it,
    // the script is not run.
    add_package("p-2", "docs-only", 1, "[scripts]\ngen = \"true\"\n");
    auto nothing = build_dev_packages(channel(), "p-2", std::nullopt);
    ASSERT_TRUE(nothing.has_value());
    // Here success is true although nothing ran, so ran has to be read along with it. The sequence
    // number 0 means none was taken from the buffer.
    EXPECT_EQ(to_json(*nothing).dump(),
              R"({"ran":false,"success":true,"packagesBuilt":0,"failedPackage":null,"logPath":null,"seq":0})");
    EXPECT_EQ(recorder_->deliveries().size(), sent_before);
    EXPECT_EQ(buffer_.snapshot(), after);
    EXPECT_FALSE(std::filesystem::exists(build_dir() / "build-p-2.log"));
}

TEST_F(DevBuildTest, OutputIsSplitAtLineFeedsAndBadBytesAreKeptLossily) {
    // Octal 351 and 377 are the bytes E9 and FF, which are not valid UTF-8 where they stand; each
    // is replaced by U+FFFD, the bytes EF BF BD. The texts b and x?y have no closing line feed and
    // must still come out when their stream ends.
    add_package("p-1", "noisy", 1, one_script("gen", "printf 'caf\\351\\n'; printf 'a\\r\\nb'; printf 'x\\377y' >&2"));
    auto outcome = build_dev_packages(channel(), "p-1", std::nullopt);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(outcome->success);
    const auto all = lines();
    // The info lines all come before the script's output, so the last four are its three stdout
    // lines and one stderr line.
    const std::vector<std::pair<std::string, std::string>> tail(all.end() - 4, all.end());
    // Both streams run to their end; their order between each other is arrival order.
    std::vector<std::pair<std::string, std::string>> out, err;
    for (const auto& l : tail) (l.first == "stdout" ? out : err).push_back(l);
    EXPECT_EQ(out, (std::vector<std::pair<std::string, std::string>>{
                       {"stdout", "caf\xEF\xBF\xBD"}, {"stdout", "a"}, {"stdout", "b"}}));
    EXPECT_EQ(err, (std::vector<std::pair<std::string, std::string>>{{"stderr", "x\xEF\xBF\xBDy"}}));
    // The log receives the replaced text as well, not the raw byte.
    EXPECT_NE(vo::test::read_file(build_dir() / "build-p-1.log").find("caf\xEF\xBF\xBD\n"), std::string::npos);
}

TEST_F(DevBuildTest, EveryScriptFailureIsTheLastConsoleLineOfAFailedOutcome) {
    // last_line is compared as a prefix, because the message for a program that cannot be started
    // goes on after the colon.
    struct Case {
        std::string manifest_tail;
        std::string last_line;
    };
    // The single quotes leave $$ to the inner shell, which kills itself. A process ended by a
    // signal has no exit status, so -1 is reported. The first case fails before any process is
    // started, as the name has no script.
    const Case cases[] = {
        {"[stage]\nprepack = [\"nope\"]\n\n[scripts]\nother = \"true\"\n",
         "[stage].prepack references 'nope' but no such [scripts] entry exists"},
        {one_script("die", "sh -c 'kill -9 $$'"), "Prepack script 'die' exited with status -1 — aborting build"},
        {one_script("gone", "/no/such/program --flag"), "Failed to spawn build: "},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.last_line);
        // A new project id for each case keeps the packages of earlier cases out of its build.
        const std::string project = "p-" + std::to_string(++n);
        add_package(project, "pkg", 1, c.manifest_tail);
        auto outcome = build_dev_packages(channel(), project, std::nullopt);
        // A failing script is a normal result with success false; the call itself does not return
        // an error.
        ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
        EXPECT_FALSE(outcome->success);
        EXPECT_EQ(outcome->packages_built, 0u);
        EXPECT_EQ(outcome->failed_package, "pkg");
        const auto snapshot = buffer_.snapshot();
        ASSERT_FALSE(snapshot.lines.empty());
        EXPECT_EQ(snapshot.lines.back().stream, "stderr");
        EXPECT_TRUE(snapshot.lines.back().text.starts_with(c.last_line)) << snapshot.lines.back().text;
    }
}

TEST_F(DevBuildTest, BrokenManifestsAndProfilesWithoutScriptsAreLeftOut) {
    // The table header is never closed, so this manifest does not parse.
    add_package("p-1", "broken", 3, "[stage\n");
    // Its prepack list exists for the debug profile alone, so a release build finds nothing to do
    // here.
    add_package("p-1", "debug-only", 2,
                "[stage.profile.debug]\nprepack = [\"gen\"]\n\n[scripts]\ngen = \"echo debug build\"\n");
    // add_package returns the package's folder; removing the manifest leaves a listed package
    // without one.
    std::filesystem::remove(add_package("p-1", "missing", 1, "") / "quarn.toml");

    auto release = build_dev_packages(channel(), "p-1", "release");
    ASSERT_TRUE(release.has_value());
    EXPECT_FALSE(release->ran);
    EXPECT_TRUE(recorder_->deliveries().empty());

    auto debug = build_dev_packages(channel(), "p-1", "debug");
    ASSERT_TRUE(debug.has_value());
    EXPECT_TRUE(debug->ran && debug->success);
    // The two packages without a readable manifest neither count nor make the build fail.
    EXPECT_EQ(debug->packages_built, 1u);
    EXPECT_EQ(sent("dev-build-start").at(0).at("packages"), 1);
    EXPECT_EQ(sent("launch-progress-event").at(0).at("message"), "Building 1 package...");
}

TEST_F(DevBuildTest, HoudiniMajorsComeFromTheOwnEnvironmentElseFromTheInstalledBuilds) {
    // The shell prints unset only when the variable does not exist; an empty one gives an empty
    // text. The first two cases depend on this difference.
    add_package("p-1", "pkg", 1, one_script("gen", "echo \"majors=${QUARN_HOUDINI_MAJORS-unset}\"; true"));
    vo::test::FakeHoudiniTree tree(home_.root() / "houdini");
    struct Case {
        std::optional<std::string> own;  // the application's own variable
        bool installed;
        std::optional<std::string> majors_line;
        std::string seen;
    };
    // The order of the cases matters: builds installed for the second stay for the third, so a
    // case without any has to come first. The second shows that a variable that is set but empty
    // still wins over the installed builds.
    const Case cases[] = {
        {std::nullopt, false, std::nullopt, "majors=unset"},
        {"", true, "Using QUARN_HOUDINI_MAJORS= from the environment", "majors="},
        {std::nullopt, true, "Providing QUARN_HOUDINI_MAJORS=20 21 from installed Houdini versions", "majors=20 21"},
    };
    bool installed = false;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seen);
        home_.set_env("QUARN_HOUDINI_MAJORS", c.own);
        // exchange returns the old flag and sets it, so the tree is filled and the search path
        // stored just once.
        if (c.installed && !std::exchange(installed, true)) {
            // Added with 21 first, yet reported as 20 21: the majors are sorted upwards and the
            // rest of each version is dropped.
            tree.add_version("Houdini21.0.440", "21.0.440");
            tree.add_version("Houdini20.5.100", "20.5.100");
            ASSERT_TRUE(settings::set_houdini_search_paths({tree.root().string()}).has_value());
        }
        auto outcome = build_dev_packages(channel(), "p-1", std::nullopt);
        ASSERT_TRUE(outcome.has_value());
        const auto snapshot = buffer_.snapshot();
        EXPECT_EQ(snapshot.lines.back().text, c.seen);
        // With neither a variable nor an installed build there is no line about majors, and the
        // build header comes first.
        EXPECT_EQ(snapshot.lines.front().text, c.majors_line.value_or("=== Building pkg (profile: release) ==="));
    }
}

TEST_F(DevBuildTest, AProcessLeftHoldingTheOutputIsStoppedAfterTheScriptEnds) {
    // The background sleep inherits the script's output and keeps it open after the script ends,
    // so waiting for the end of output alone would take a minute. Its process id goes to a file in
    // the package folder, where the script runs.
    const auto dir = add_package("p-1", "daemon", 1, one_script("gen", "sleep 60 & echo $! > pid; echo started"));
    auto outcome = build_dev_packages(channel(), "p-1", std::nullopt);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(outcome->success);
    EXPECT_EQ(buffer_.snapshot().lines.back().text, "started");
    const auto pid = std::stoi(vo::test::read_file(dir / "pid"));
    // Killed with the script's process group; only its reaping by init may lag.
    bool gone = false;
    // Waits up to 50 times 100 ms, about five seconds.
    for (int i = 0; i < 50 && !gone; ++i) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        // In this file the state letter follows the command name in parentheses, and Z marks a
        // process that is dead but not yet reaped. A file that cannot be opened or read also means
        // that the process is gone.
        gone = !stat || line.find(") Z ") != std::string::npos;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(gone);
}

TEST_F(DevBuildTest, ALogThatCannotBeOpenedFailsTheCallAfterTheStart) {
    add_package("p-1", "pkg", 1, one_script("gen", "touch ran"));
    // A plain file in place of the folder makes creating the log folder fail.
    vo::test::write_file(home_.vostrelle() / "logs" / "build", "a file where the folder goes");
    auto outcome = build_dev_packages(channel(), "p-1", std::nullopt);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().code, model::ErrorCode::FilesystemError);
    EXPECT_TRUE(outcome.error().message.starts_with("Failed to create build log dir: ")) << outcome.error().message;
    const auto snapshot = buffer_.snapshot();
    // The start is recorded before the log is opened, so this failure leaves a start without an
    // outcome in the buffer, and the returned error is the only sign of the end.
    EXPECT_TRUE(snapshot.start.has_value());
    EXPECT_FALSE(snapshot.outcome.has_value());
    EXPECT_TRUE(sent("dev-build-outcome").empty());
    EXPECT_FALSE(std::filesystem::exists(home_.home() / "dev" / "pkg" / "ran"));

    // An id that is not one file name never becomes a log path.
    add_package("../p-1", "pkg", 1, one_script("gen", "true"));
    auto escape = build_dev_packages(channel(), "../p-1", std::nullopt);
    ASSERT_FALSE(escape.has_value());
    // The file still blocks the log folder, so a FilesystemError here would mean that the id was
    // checked too late.
    EXPECT_EQ(escape.error().code, model::ErrorCode::ValidationError);
}

}  // namespace
}  // namespace vo::commands::launch::dev_build
