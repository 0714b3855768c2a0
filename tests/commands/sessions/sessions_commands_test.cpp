// The session commands on a real registry, session file and child processes.

#include "commands/sessions/commands.hpp"
#include "foundation/process/child_process.hpp"
#include "session/persist.hpp"
#include "support/desktop_session.hpp"
#include "support/event_recorder.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/temp_home.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace vo::commands::sessions {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using session::Session;
using session::SessionState;

// Joins error code and message into one string, so a single comparison pins both, as in
// "validation_error: Unknown session".
std::string render(const model::AppError& e) { return std::string(model::to_string(e.code)) + ": " + e.message; }

// Gives each test a fresh registry and an event sink that records instead of reaching a UI. The
// commands run against real files under a temporary home and, where a test spawns one, a real
// child process.
class SessionCommands : public ::testing::Test {
protected:
    SessionCommands() {
        auto reg = std::make_shared<foundation::events::EventRegistry>();
        reg->add<session::SessionChangedEvent>();
        hub_ = {std::make_shared<session::SessionRegistry>(),
                std::make_shared<foundation::events::AppEvents>(reg, recorder_)};
    }
    // Fakes a running session without launching anything: create_starting makes the record for
    // project "p1", then one mutate fills in pid, program path and state. A null pid stands for a
    // Houdini whose process is not known yet; a null exe leaves the session with no recorded
    // program to compare a pid against.
    std::string add(std::optional<std::uint32_t> pid, std::optional<std::string> exe = {}) {
        auto ids = hub_.registry->create_starting("p1", session::SessionSource::Spawned);
        hub_.registry->mutate(ids.session_id, [&](Session& s) {
            s.pid = pid;
            s.exe_path = std::move(exe);
            s.state = SessionState::Running;
        });
        return ids.session_id;
    }
    // Starts a child that the tests expect to keep running until it is signalled. With own_group
    // set it leads its own process group, so a signal to that group cannot reach the test runner.
    foundation::process::Child spawn_sleeper(const fs::path& exe, bool own_group) {
        foundation::process::Command cmd;
        cmd.program = exe.string();
        cmd.args = {"sleep"};
        cmd.out = foundation::process::Stdio::null();
        cmd.own_process_group = own_group;
        auto child = foundation::process::spawn(cmd);
        // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and so
        // only compile in void functions.
        EXPECT_TRUE(child);
        return std::move(*child);
    }
    std::size_t events() const { return recorder_->payloads("session-changed-event").size(); }
    // A launch that can start: it stops the old Houdini, then counts itself.
    static decltype(HoudiniRelauncher::launch) stopping_first(int& relaunched) {
        // The counter is captured by reference, so it must outlive the relauncher that holds this
        // function.
        return [&relaunched](const std::string&, bool, std::optional<std::string>,
                             const HoudiniRelauncher::Stop& stop) -> Result<nlohmann::json> {
            // A failed stop ends the launch before the counter moves, so a count of 0 proves that
            // nothing was started, and the stop's own error travels back to the caller of
            // sessions_restart.
            if (auto stopped = stop(); !stopped) return std::unexpected(stopped.error());
            ++relaunched;
            return nlohmann::json{{"sessionId", "new"}};
        };
    }

    // Must stay ahead of log_, whose initializer calls home_.root(): members are built in
    // declaration order. They are destroyed in reverse, so the log capture goes away before the
    // folder it writes in.
    test::TempHome home_;
    test::LogCapture log_{home_.root() / "logs"};
    std::shared_ptr<test::EventRecorder> recorder_ = std::make_shared<test::EventRecorder>();
    // Starts empty and is assigned in the constructor body, by which time recorder_ exists and can
    // be handed to the event sink.
    session::SessionHub hub_;
};

TEST_F(SessionCommands, ListGivesEverySessionWithItsProjectName) {
    EXPECT_TRUE(sessions_list(*hub_.registry).empty());
    const auto id = add(7);
    const auto views = sessions_list(*hub_.registry);  // no database: every name is null
    ASSERT_EQ(views.size(), 1u);
    // The checks run on the JSON form, since what matters here is which keys appear.
    const nlohmann::json j = views[0];
    EXPECT_EQ(j["sessionId"], id);
    EXPECT_EQ(j["projectId"], "p1");
    // Two kinds of absence are told apart: an unknown project name is present as null, while an
    // unset custom name has no key at all.
    EXPECT_TRUE(j.contains("projectName") && j["projectName"].is_null()) << j;
    EXPECT_FALSE(j.contains("customName"));
    EXPECT_FALSE(j.contains("token"));
}

// All cases run on one session, so each starts from the name the case before it left. The null
// case therefore really clears "Hero shot" instead of finding nothing to clear.
TEST_F(SessionCommands, SetNameTrimsCapsAndClears) {
    const auto id = add(std::nullopt);
    struct Case {
        std::optional<std::string> name;
        std::optional<std::string> stored;
    };
    const std::string long_name(200, 'x');
    // "é" takes two bytes in UTF-8, so these 130 characters are 260 bytes. The expected result
    // keeps 120 characters, or 240 bytes, which shows that the limit counts characters and never
    // splits one.
    std::string wide;
    for (int i = 0; i < 130; ++i) wide += "é";
    std::string wide_cut;
    for (int i = 0; i < 120; ++i) wide_cut += "é";
    // U+3000 is the ideographic space, so trimming has to know more than ASCII blanks, and a name
    // of blanks alone is stored as null. In the last case 119 letters, a space and "b" make 121
    // characters; trimming finds nothing at either end, and the cut to 120 then leaves the space
    // as the last character.
    const Case cases[] = {
        {"  Hero shot \t", "Hero shot"},
        {std::nullopt, std::nullopt},
        {"\u3000 \n", std::nullopt},
        {"", std::nullopt},
        {long_name, std::string(120, 'x')},
        {wide, wide_cut},
        {std::string(119, 'a') + " b", std::string(119, 'a') + " "},  // the cut comes after the trim
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.value_or("<null>"));
        ASSERT_TRUE(sessions_set_name(hub_, id, c.name));
        EXPECT_EQ(hub_.registry->get(id)->custom_name, c.stored);
    }
    // One event per successful call, even where the name was null before and stays null.
    EXPECT_EQ(events(), std::size(cases));
    // The file is rewritten as names change, so it holds the result of the last case. The registry
    // has one session, hence index 0.
    const auto saved = nlohmann::json::parse(test::read_file(home_.vostrelle() / "sessions.json"));
    EXPECT_EQ(saved[0]["customName"], std::string(119, 'a') + " ");

    EXPECT_EQ(render(sessions_set_name(hub_, "nope", "x").error()), "validation_error: Unknown session");
    // The count has not moved: an unknown id is refused before anything is emitted.
    EXPECT_EQ(events(), std::size(cases));

    // A change the UI cannot be told of is still made, and the failed
    // emission leaves no log entry.
    recorder_->fail_with("webview gone");
    ASSERT_TRUE(sessions_set_name(hub_, id, "Later"));
    EXPECT_EQ(hub_.registry->get(id)->custom_name, "Later");
    EXPECT_EQ(log_.messages("vostrelle_desktop_lib::utils::events"), std::vector<std::string>{});
}

TEST_F(SessionCommands, KillSignalsOnlyTheSessionsOwnHoudiniAndCountsAnyOtherAsAlreadyGone) {
    // A session without a pid has no process to signal. Kill drops its record at once, and neither
    // writes the session file nor emits an event.
    const auto starting = add(std::nullopt);
    ASSERT_TRUE(sessions_kill(*hub_.registry, starting));
    EXPECT_FALSE(hub_.registry->get(starting));
    EXPECT_FALSE(fs::exists(home_.vostrelle() / "sessions.json"));
    EXPECT_EQ(events(), 0u);

    // A "Houdini" that leads its own process group with a helper in it.
    const fs::path fake = home_.root() / "Houdini FX";
    // The copy gives the fake its own path and the process name "Houdini FX", so it differs from
    // the original in VO_TOOLS_DIR that the next child runs.
    fs::copy_file(fs::path(VO_TOOLS_DIR) / "fake_houdini", fake);
    auto houdini = spawn_sleeper(fake, true);
    const auto id = add(static_cast<std::uint32_t>(houdini.pid()), fake.string());
    // A process whose pid the session does not own: another program.
    auto other = spawn_sleeper(fs::path(VO_TOOLS_DIR) / "fake_houdini", true);
    // The pid is alive, but the record names the copy while the process runs the original. This is
    // what a reused pid looks like.
    const auto stale = add(static_cast<std::uint32_t>(other.pid()), fake.string());

    // It is never signalled: the session's Houdini is already gone, so Kill
    // succeeds and Restart launches anew.
    ASSERT_TRUE(sessions_kill(*hub_.registry, stale));
    EXPECT_EQ(log_.messages("vostrelle_desktop_lib::commands::sessions", "already gone"),
              (std::vector<std::string>{fmt::format("INFO Session {}: pid {} already gone (the pid now runs another "
                                                    "program, which is left alone)",
                                                    stale, other.pid())}));
    int relaunched = 0;
    HoudiniRelauncher relauncher{stopping_first(relaunched)};
    // The stop inside the restart also counts the mismatched pid as gone, so it succeeds and the
    // launch goes ahead.
    EXPECT_TRUE(sessions_restart(&relauncher, *hub_.registry, stale, std::nullopt));
    EXPECT_EQ(relaunched, 1);
    // wait_for yields an empty status when the time runs out, so false here means the process was
    // still running after 300 ms.
    EXPECT_FALSE(other.wait_for(300ms).value()) << "a process that is not the session's Houdini survives";
    EXPECT_TRUE(hub_.registry->get(stale)) << "the record is left to the reaper";
    ASSERT_TRUE(sessions_kill(*hub_.registry, id));
    auto status = houdini.wait_for(5s);
    ASSERT_TRUE(status && *status);
    // The low seven bits of a raw wait status hold the signal that ended the process, and are 0
    // after a normal exit. This tells a kill from a fake that quit by itself.
    EXPECT_EQ((*status)->raw & 0x7f, SIGKILL);
    EXPECT_TRUE(hub_.registry->get(id)) << "the record is left to the wait thread and the reaper";
    // Exactly one line: the kills of the starting and the stale session did not log a signal.
    EXPECT_EQ(log_.messages("vostrelle_desktop_lib::commands::sessions", "kill signalled").size(), 1u);

    // 0x7ffffff0 is 2147483632, far above the highest pid Linux hands out, so no process can have
    // it. The log line then lacks the remark about another program.
    const auto gone = add(0x7ffffff0);
    ASSERT_TRUE(sessions_kill(*hub_.registry, gone));
    EXPECT_EQ(log_.messages("vostrelle_desktop_lib::commands::sessions", "already gone").back(),
              fmt::format("INFO Session {}: pid {} already gone", gone, 0x7ffffff0));
    EXPECT_TRUE(sessions_restart(&relauncher, *hub_.registry, gone, std::nullopt));
    EXPECT_EQ(relaunched, 2);
    EXPECT_EQ(render(sessions_kill(*hub_.registry, "nope").error()), "validation_error: Unknown session");
    (void)other.kill(SIGKILL);
    (void)other.wait();
}

// An adopted session has only a name to go by, and the application may run
// as root: a "Houdini" of another user is never signalled, by Kill or by
// Restart, and says why.
TEST_F(SessionCommands, KillAndRestartNeverSignalAnotherUsersProcessWhateverItsName) {
    if (::geteuid() != 0) GTEST_SKIP() << "starting a process as another user needs root";
    const fs::path fake = home_.root() / "Houdini FX";
    fs::copy_file(fs::path(VO_TOOLS_DIR) / "fake_houdini", fake);
    ::chmod(home_.root().c_str(), 0755);
    // setpriv switches to user and group 65534 and then executes the fake in its own place, so the
    // pid of the spawned child is also the pid of the fake.
    foundation::process::Command cmd{
        .program = "setpriv", .args = {"--reuid=65534", "--regid=65534", "--clear-groups", fake.string(), "sleep"}};
    cmd.out = foundation::process::Stdio::null();
    cmd.own_process_group = true;
    auto other = foundation::process::spawn(cmd);
    ASSERT_TRUE(other);
    const auto pid = static_cast<std::uint32_t>(other->pid());
    const auto comm = "/proc/" + std::to_string(pid) + "/comm";
    // Until setpriv has executed the fake, comm still reads "setpriv" and the name would not match
    // a Houdini. Waiting for the new name makes sure the refusal below is due to the owner alone.
    ASSERT_TRUE(test::poll_until([&] { return test::read_file(comm) == "Houdini FX\n"; }, 5s));
    const auto id = add(pid);
    // add() creates a Spawned session and was given no program path, so switching the source
    // leaves the process name as the only evidence.
    hub_.registry->mutate(id, [](Session& s) { s.source = session::SessionSource::Adopted; });

    // Root may normally signal any process, so this refusal has to come from a check of the owner
    // and not from the kernel. Both commands must give the same text, as Restart passes on the
    // error of its stop.
    const std::string refused =
        fmt::format("internal_error: Session could not be stopped: process {}: Operation not permitted", pid);
    EXPECT_EQ(render(sessions_kill(*hub_.registry, id).error()), refused);
    int relaunched = 0;
    HoudiniRelauncher relauncher{stopping_first(relaunched)};
    EXPECT_EQ(render(sessions_restart(&relauncher, *hub_.registry, id, std::nullopt).error()), refused);
    EXPECT_EQ(relaunched, 0);
    EXPECT_FALSE(other->wait_for(300ms).value()) << "another user's process was signalled";
    (void)other->kill_group(SIGKILL);
    (void)other->wait();
}

TEST_F(SessionCommands, RestartRelaunchesInTheRecordedModeAndNeedsAProject) {
    std::vector<std::tuple<std::string, bool, std::optional<std::string>>> launches;
    // Records the arguments of each launch. The session has no pid, so stop() succeeds with
    // nothing to signal; unlike sessions_kill on such a session, it must keep the record, because
    // the same id is restarted again below.
    HoudiniRelauncher relauncher{
        [&](const std::string& project, bool dev, std::optional<std::string> hip, const HoudiniRelauncher::Stop& stop) {
            EXPECT_TRUE(stop());
            launches.emplace_back(project, dev, hip);
            return Result<nlohmann::json>(nlohmann::json{{"sessionId", "new"}});
        }};
    const auto id = add(std::nullopt);
    hub_.registry->mutate(id, [](Session& s) {
        s.use_dev_overrides = true;
        s.hip_file = "/shots/a.hip";
    });
    // A null mode means the recorded one, here dev overrides on; the explicit false in the next
    // call wins over the record. The scene file comes from the record both times.
    EXPECT_EQ(*sessions_restart(&relauncher, *hub_.registry, id, std::nullopt), nlohmann::json({{"sessionId", "new"}}));
    ASSERT_TRUE(sessions_restart(&relauncher, *hub_.registry, id, false));
    using L = std::tuple<std::string, bool, std::optional<std::string>>;
    EXPECT_EQ(launches, (std::vector<L>{{"p1", true, "/shots/a.hip"}, {"p1", false, "/shots/a.hip"}}));

    hub_.registry->mutate(id, [](Session& s) { s.project_id.reset(); });
    EXPECT_EQ(render(sessions_restart(&relauncher, *hub_.registry, id, std::nullopt).error()),
              "validation_error: Session has no project to restart");
    EXPECT_EQ(render(sessions_restart(&relauncher, *hub_.registry, "nope", std::nullopt).error()),
              "validation_error: Unknown session");
}

// A relaunch that refuses before it stops anything (a required package
// variable without a value, no Houdini to start) leaves the Houdini running
// and its error unchanged; one that can start stops it first.
TEST_F(SessionCommands, RestartStopsHoudiniOnlyWhenTheLaunchAsksForIt) {
    const fs::path fake = home_.root() / "Houdini FX";
    fs::copy_file(fs::path(VO_TOOLS_DIR) / "fake_houdini", fake);
    auto houdini = spawn_sleeper(fake, true);
    const auto id = add(static_cast<std::uint32_t>(houdini.pid()), fake.string());
    const model::AppError missing(model::ErrorCode::ValidationError,
                                  "This project is missing a required package variable: LIC (from acme/lic-tool).");
    // Returns its error without ever calling the stop it is given, so the Houdini must outlive
    // this restart.
    HoudiniRelauncher refusing{
        [&](const std::string&, bool, std::optional<std::string>,
            const HoudiniRelauncher::Stop&) -> Result<nlohmann::json> { return std::unexpected(missing); }};
    EXPECT_EQ(render(sessions_restart(&refusing, *hub_.registry, id, std::nullopt).error()), render(missing));
    EXPECT_FALSE(houdini.wait_for(300ms).value()) << "a refused restart stopped Houdini";

    int relaunched = 0;
    // The same session and process are used again, which shows that the refused restart left both
    // fit for a later one.
    HoudiniRelauncher starting{stopping_first(relaunched)};
    ASSERT_TRUE(sessions_restart(&starting, *hub_.registry, id, std::nullopt));
    EXPECT_EQ(relaunched, 1);
    auto status = houdini.wait_for(5s);
    ASSERT_TRUE(status && *status);
    EXPECT_EQ((*status)->raw & 0x7f, SIGKILL);
}

TEST_F(SessionCommands, OnMacOsFocusGoesByProcessIdThroughOsascript) {
    const fs::path bin = home_.root() / "bin";
    fs::create_directories(bin);
    fs::create_symlink(fs::path(VO_TOOLS_DIR) / "fake-osascript", bin / "osascript");
    const char* path = std::getenv("PATH");
    home_.set_env("PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin"));
    home_.set_env("FAKE_OSASCRIPT_LOG", (home_.root() / "osascript.jsonl").string());

    home_.set_env("VO_HOST_PLATFORM", "macos");
    EXPECT_EQ(host_focus_route(), FocusRoute::SystemEvents);
    // The test's own pid will do, although it is no Houdini: this route addresses a process by id,
    // whereas the desktop route refuses the same pid.
    const auto self = add(static_cast<std::uint32_t>(::getpid()));
    ASSERT_TRUE(sessions_focus(*hub_.registry, self));
    EXPECT_EQ(nlohmann::json::parse(test::read_file(home_.root() / "osascript.jsonl"))["script"],
              "tell application \"System Events\" to set frontmost of (first process whose unix id is " +
                  std::to_string(::getpid()) + ") to true");
    // The pid shows up in decimal, 2147483632, inside the script's own error text, which is passed
    // on after the prefix.
    const auto gone = add(0x7ffffff0);
    EXPECT_EQ(render(sessions_focus(*hub_.registry, gone, FocusRoute::SystemEvents).error()),
              "internal_error: Could not focus window: 0:80: execution error: System Events got an error: Can't get "
              "process 1 whose unix id = 2147483632. Invalid index. (-1719)");
    EXPECT_EQ(render(sessions_focus(*hub_.registry, add(std::nullopt), FocusRoute::SystemEvents).error()),
              "validation_error: Session has no process to focus yet");
    // PATH now names a folder that was never created, so osascript cannot be started at all. That
    // is reported differently from a script that ran and failed.
    home_.set_env("PATH", (home_.root() / "empty").string());
    EXPECT_EQ(render(sessions_focus(*hub_.registry, self, FocusRoute::SystemEvents).error()),
              "internal_error: osascript failed: No such file or directory");
}

// On the desktop route the window is looked for in the process's whole tree,
// so a pid that is no longer the session's Houdini (or is init's) is refused
// before any window is looked at.
TEST_F(SessionCommands, DesktopFocusRefusesAProcessThatIsNotTheSessionsHoudini) {
    home_.set_env("VO_HOST_PLATFORM", "linux");
    EXPECT_EQ(host_focus_route(), FocusRoute::Desktop);
    // Three ways to fail the check: a live process that is not Houdini, init, and a pid no process
    // has. All give the same message, so the pid is printed to tell them apart.
    for (const std::uint32_t pid : {static_cast<std::uint32_t>(::getpid()), 1u, 0x7ffffff0u})
        EXPECT_EQ(render(sessions_focus(*hub_.registry, add(pid), FocusRoute::Desktop).error()),
                  "internal_error: Could not focus window: the session's Houdini is no longer running")
            << pid;
    EXPECT_EQ(render(sessions_focus(*hub_.registry, add(std::nullopt), FocusRoute::Desktop).error()),
              "validation_error: Session has no process to focus yet");
}

}  // namespace
}  // namespace vo::commands::sessions
