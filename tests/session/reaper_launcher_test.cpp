/*
 * Checks how a recorded session follows the process behind it, using real children and the test's
 * own pid in place of a running Houdini. A spawned session goes from the registry, through the
 * environment given to the child, to launcher::own, whose wait thread records the end; a later
 * sweep removes the ended session and saves the list. Sessions without an owner are judged from
 * pid, program path and times, by the sweep or by the reconcile at start. Ends are recorded on
 * another thread, so the tests poll with a time limit before they check.
 */
#include "foundation/process/child_process.hpp"
#include "session/ipc.hpp"
#include "session/launch_holds.hpp"
#include "session/launcher.hpp"
#include "session/persist.hpp"
#include "session/reaper.hpp"
#include "support/event_recorder.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/temp_home.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace vo::session {
namespace {

using namespace std::chrono_literals;
using foundation::time::Timestamp;

const std::string kFake = std::string(VO_TOOLS_DIR) + "/fake_houdini";

// Runs the fake program with its output dropped and its errors passed on to the test's own stderr.
// The caller has to see that the child is reaped, by waiting on it or by handing it to
// launcher::own.
foundation::process::Child spawn_fake(std::vector<std::string> args, const launcher::EnvList& env = {}) {
    foundation::process::Command cmd;
    cmd.program = kFake;
    cmd.args = std::move(args);
    for (const auto& [k, v] : env) cmd.env[k] = v;
    cmd.out = foundation::process::Stdio::null();
    cmd.err = foundation::process::Stdio::inherit();
    auto child = foundation::process::spawn(cmd);
    EXPECT_TRUE(child);
    return std::move(*child);
}

// The resolved path of this test binary. Paired with the test's own pid it makes a session whose
// process is alive and whose program matches.
std::string self_exe() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

class SessionCore : public ::testing::Test {
protected:
    SessionCore() {
        auto reg = std::make_shared<foundation::events::EventRegistry>();
        reg->add<SessionChangedEvent>();
        hub_ = {std::make_shared<SessionRegistry>(), std::make_shared<foundation::events::AppEvents>(reg, recorder_)};
    }
    std::size_t events() const { return recorder_->payloads("session-changed-event").size(); }
    std::filesystem::path file() const { return home_.vostrelle() / "sessions.json"; }

    // A session in `state` with the given fields, inserted as it would be restored.
    Session add(SessionState state, std::optional<std::uint32_t> pid, std::optional<std::string> exe = {},
                std::optional<std::string> heartbeat = {}, std::string started = "2024-05-01T10:00:00+00:00") {
        Session s;
        s.session_id = "s" + std::to_string(++count_);
        s.launch_nonce = "n";
        s.state = state;
        s.pid = pid;
        s.exe_path = std::move(exe);
        s.last_heartbeat = std::move(heartbeat);
        s.started_at = std::move(started);
        s.source = SessionSource::Adopted;
        // restore adds to what is there, fires no event and writes no file, so a test counts only
        // what the sweep does. The returned copy does not follow later changes; read those from
        // the registry.
        hub_.registry->restore({s});
        return s;
    }

    // home_ comes before log_, which needs its root when built. Members are destroyed in reverse
    // order, so the log also goes before the folder it writes to.
    test::TempHome home_;
    test::LogCapture log_{home_.root() / "logs"};
    std::shared_ptr<test::EventRecorder> recorder_ = std::make_shared<test::EventRecorder>();
    SessionHub hub_;
    int count_ = 0;
};

std::uint32_t dead_pid() {
    auto child = spawn_fake({"exit", "0"});
    const auto pid = static_cast<std::uint32_t>(child.pid());
    (void)child.wait();
    return pid;
}

TEST(SessionExit, ClassifiesRawWaitStatus) {
    struct Case {
        int raw;
        SessionState state;
        std::optional<int> code;
        std::string kind;
    };
    // In a Linux wait status the exit code sits in bits 8 to 15 and the signal in the low seven
    // bits, with 0x80 as the core flag. 255 << 8 is 65280 and reads back as code 255; SIGSEGV |
    // 0x80 is 11 + 128 = 139 and is still a kill, with no exit code. Of these, only a status of 0
    // counts as clean.
    const Case cases[] = {
        {0, SessionState::Exited, 0, "clean"},
        {1 << 8, SessionState::Crashed, 1, "crash"},
        {255 << 8, SessionState::Crashed, 255, "crash"},
        {SIGKILL, SessionState::Crashed, std::nullopt, "killed"},
        {SIGSEGV | 0x80, SessionState::Crashed, std::nullopt, "killed"},  // core dumped
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        auto [state, exit] = launcher::classify(c.raw, "t");
        EXPECT_EQ(state, c.state);
        EXPECT_EQ(exit, (ExitInfo{c.code, c.kind, "t"}));
    }
}

TEST_F(SessionCore, BridgeEnvironment) {
    SessionIds ids{"id", "tok", "nonce"};
    EXPECT_EQ(launcher::bridge_env(ids, "/x/daemon.sock"), (launcher::EnvList{{"VO_SESSION_ENDPOINT", "/x/daemon.sock"},
                                                                              {"VO_SESSION_ID", "id"},
                                                                              {"VO_SESSION_TOKEN", "tok"},
                                                                              {"VO_SESSION_NONCE", "nonce"}}));
    // The byte 0xFF is not valid UTF-8, so the endpoint carries U+FFFD, the bytes EF BF BD, in its
    // place. Index 0 works because the endpoint comes first in the list.
    home_.set_env("HOME", home_.root().string() + "/h\xff");
    EXPECT_EQ(launcher::bridge_env_for_launch(ids)[0].second,
              home_.root().string() + "/h\xEF\xBF\xBD/.vostrelle/daemon.sock");
}

TEST_F(SessionCore, LaunchedChildEndIsRecordedThenSwept) {
    ipc::ServerInfo info{"t", "v"};
    // The server has to run for the children to check in. The jthread asks it to stop and joins
    // when the test ends, before the fixture's hub_ goes away.
    std::jthread server([&](std::stop_token stop) { ipc::start(hub_, *ipc::socket_path(), info, stop); });
    for (int i = 0; i < 200 && !std::filesystem::exists(*ipc::socket_path()); ++i) std::this_thread::sleep_for(10ms);

    struct Case {
        std::vector<std::string> args;
        bool kill;
        SessionState state;
        std::optional<int> code;
        std::string kind;
    };
    const Case cases[] = {
        {{"checkin", "0"}, false, SessionState::Exited, 0, "clean"},
        {{"checkin", "3"}, false, SessionState::Crashed, 3, "crash"},
        {{"sleep"}, true, SessionState::Crashed, std::nullopt, "killed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? c.args[1] : ""));
        const std::size_t events_before = events();
        auto ids = hub_.registry->create_starting("proj", SessionSource::Spawned);
        auto child = spawn_fake(c.args, launcher::bridge_env_for_launch(ids));
        const auto pid = static_cast<std::uint32_t>(child.pid());
        ASSERT_TRUE(launcher::own(hub_, ids, pid, kFake, child).has_value());
        EXPECT_TRUE(hub_.registry->is_owned(ids.session_id));
        EXPECT_EQ(hub_.registry->get(ids.session_id)->exe_path, kFake);
        if (c.kill) {
            reaper::sweep_once(hub_);  // an owned session is left to its wait thread
            EXPECT_EQ(hub_.registry->get(ids.session_id)->state, SessionState::Starting);
            ::kill(static_cast<pid_t>(pid), SIGKILL);
        }
        std::optional<Session> s;
        // Waits up to five seconds for both the final state and the release of ownership. The
        // state alone is not enough: the sweep further down skips owned sessions and would leave
        // this one in place.
        for (int i = 0; i < 500; ++i) {
            s = hub_.registry->get(ids.session_id);
            if (s && is_terminal(s->state) && !s->owned) break;
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_TRUE(s && s->exit);
        EXPECT_EQ(s->state, c.state);
        EXPECT_EQ(s->exit->code, c.code);
        EXPECT_EQ(s->exit->kind, c.kind);
        if (!c.kill) {
            EXPECT_EQ(s->port, 4567u);
        }  // the child checked in with the variables it was given
        // Events can trail the registry, so they are polled on their own. A child that checks in
        // gives two; the killed one, which does not, gives one.
        for (int i = 0; i < 100 && events() < events_before + (c.kill ? 1 : 2); ++i) std::this_thread::sleep_for(10ms);
        EXPECT_EQ(events(), events_before + (c.kill ? 1u : 2u));
        // The wait thread logs the end just after it records it.
        auto ended_lines = [&] {
            return log_.messages("vostrelle_desktop_lib::session::launcher",
                                 fmt::format("Session {}: process {} ended", ids.session_id, pid));
        };
        for (int i = 0; i < 100 && ended_lines().empty(); ++i) std::this_thread::sleep_for(10ms);
        const auto lines = ended_lines();
        EXPECT_EQ(lines, (std::vector<std::string>{fmt::format("INFO Session {}: process {} ended ({})", ids.session_id,
                                                               pid, state_log(c.state))}));
        reaper::sweep_once(hub_);
        EXPECT_FALSE(hub_.registry->get(ids.session_id));
        EXPECT_EQ(test::read_file(file()), "[]");
    }
}

// What a launched Houdini was started with is kept, keyed by its process,
// from the hand-off until its wait thread sees it end; a start drops the
// record of one that ended while the application was away.
TEST_F(SessionCore, AnOwnedChildHoldsWhatItsLaunchGaveItUntilItEnds) {
    const auto holds_file = home_.vostrelle() / "launch-holds.json";
    hub_.holds = std::make_shared<LaunchHolds>(holds_file);
    auto ids = hub_.registry->create_starting("proj", SessionSource::Spawned);
    // Set before own, which takes the paths for the hold from the session.
    hub_.registry->mutate(ids.session_id,
                          [](Session& s) { s.launch_package_paths = std::vector<std::string>{"/store/tool@1.0"}; });
    auto child = spawn_fake({"sleep"});
    const auto pid = static_cast<std::uint32_t>(child.pid());
    // A pid alone can be reused, so the key adds the start ticks and the boot id, which tie it to
    // this one process.
    const auto key = process_key(pid);
    ASSERT_TRUE(key);
    ASSERT_TRUE(launcher::own(hub_, ids, pid, kFake, child).has_value());
    const std::vector<LaunchHold> held{{ids.session_id, *key, {"/store/tool@1.0"}}};
    EXPECT_EQ(hub_.holds->live(), held);
    EXPECT_EQ(LaunchHolds(holds_file).live(), held);  // as the next start reads it

    ::kill(static_cast<pid_t>(pid), SIGKILL);
    const auto released = [&] { return nlohmann::json::parse(test::read_file(holds_file)).empty(); };
    for (int i = 0; i < 500 && !released(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(released());
    EXPECT_TRUE(hub_.holds->live().empty());

    // The record carries the real key of the child just killed. No process matches it now, so the
    // reconcile has to drop it once a fresh LaunchHolds has read the file.
    test::write_file(holds_file, nlohmann::json::array({{{"sessionId", "gone"},
                                                         {"pid", pid},
                                                         {"startTicks", key->start_ticks},
                                                         {"bootId", key->boot_id},
                                                         {"paths", {"/store/tool@1.0"}}}})
                                     .dump());
    hub_.holds = std::make_shared<LaunchHolds>(holds_file);
    reaper::reconcile_on_start(hub_);
    EXPECT_EQ(test::read_file(holds_file), "[]");
}

TEST(SessionIdentity, AKilledButUnreapedProcessHasEnded) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    const auto pid = static_cast<std::uint32_t>(child);
    EXPECT_EQ(identity::probe({pid}).count(pid), 1u);
    ::kill(child, SIGKILL);
    // Not reaped: the process table keeps its entry, in state Z.
    siginfo_t info{};
    // WNOWAIT waits for the child to end but leaves it a zombie. Without the wait the probe could
    // run before the signal takes effect; a plain wait would free the pid and lose the case under
    // test.
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
    EXPECT_EQ(identity::probe({pid}).count(pid), 0u);
    ::waitpid(child, nullptr, 0);
}

TEST_F(SessionCore, SweepTransitions) {
    // Judged well after this test process started, so heartbeats 31 seconds
    // back still come after its start and it can stand in for a live Houdini.
    const auto me_info = identity::probe({static_cast<std::uint32_t>(::getpid())});
    ASSERT_TRUE(me_info.begin()->second.started_at);
    // If the binary started 5 seconds ago, now becomes 35 seconds ahead of the clock, and a
    // heartbeat 31 seconds back still falls 9 seconds after the start. Without the shift that
    // heartbeat would be older than the process, and the session would be removed as belonging to
    // another one.
    const Timestamp now = std::max(foundation::time::now(), *me_info.begin()->second.started_at + 40s);
    const auto ago = [&](std::chrono::milliseconds d) { return foundation::time::to_db_string(now - d); };
    const auto me = static_cast<std::uint32_t>(::getpid());
    const auto gone = dead_pid();
    struct Case {
        Session s;
        std::optional<SessionState> after;  // none: removed
    };
    // The ages sit on either side of the limits: a heartbeat 30.9 seconds old keeps Running and
    // one of 31.0 gives Unresponsive; without a pid, a start 150.9 seconds ago stays Starting and
    // one 151.0 seconds ago is removed. A heartbeat that does not parse changes nothing. Building
    // the array also fills the registry, since each entry calls add.
    const Case cases[] = {
        {add(SessionState::Running, me, self_exe(), ago(30'900ms)), SessionState::Running},
        {add(SessionState::Running, me, self_exe(), ago(31'000ms)), SessionState::Unresponsive},
        {add(SessionState::Running, me, self_exe(), "not a time"), SessionState::Running},
        {add(SessionState::Unresponsive, me, self_exe()), SessionState::Unresponsive},
        {add(SessionState::BridgeUnavailable, me, self_exe()), SessionState::BridgeUnavailable},
        {add(SessionState::Unresponsive, gone), SessionState::Exited},
        {add(SessionState::Starting, me, "/opt/hfs/bin/houdini"), std::nullopt},  // pid reused by another program
        {add(SessionState::Running, me), std::nullopt},  // no exePath and no "houdini" in the name
        // The process holding the pid started after the bridge last spoke: not the same one.
        {add(SessionState::Running, me, self_exe(), "2001-01-01T00:00:00+00:00"), std::nullopt},
        {add(SessionState::Starting, std::nullopt, {}, {}, ago(150'900ms)), SessionState::Starting},
        {add(SessionState::Starting, std::nullopt, {}, {}, ago(151'000ms)), std::nullopt},
        {add(SessionState::Exited, me, self_exe()), std::nullopt},
    };
    // Its pid is dead too, which would end an unowned session; ownership alone keeps it Running
    // through the sweep.
    auto owned = add(SessionState::Running, gone);
    hub_.registry->mark_owned(owned.session_id);

    reaper::sweep_once(hub_, now);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.s.session_id);
        auto got = hub_.registry->get(c.s.session_id);
        ASSERT_EQ(got.has_value(), c.after.has_value());
        if (!got) continue;
        EXPECT_EQ(got->state, *c.after);
        if (got->state == SessionState::Exited) {
            // The sweep learns only that the process is gone, not how it ended, so there is no
            // code and the time is that of the sweep.
            EXPECT_EQ(got->exit, (ExitInfo{std::nullopt, "unknown", foundation::time::to_db_string(now)}));
        }
    }
    EXPECT_EQ(hub_.registry->get(owned.session_id)->state, SessionState::Running);
    // One event covers the whole sweep, although it changed and removed several sessions.
    EXPECT_EQ(events(), 1u);
    EXPECT_EQ(test::read_file(file()), persist::render(hub_.registry->list()));
}

TEST_F(SessionCore, IdleSweepWritesNothing) {
    reaper::sweep_once(hub_);
    // Alive, matching and already Unresponsive, so the second sweep finds nothing to change. The
    // first one ran on an empty registry.
    add(SessionState::Unresponsive, static_cast<std::uint32_t>(::getpid()), self_exe());
    reaper::sweep_once(hub_);
    EXPECT_FALSE(std::filesystem::exists(file()));
    EXPECT_EQ(events(), 0u);
}

TEST_F(SessionCore, ReconcileReadoptsLiveProcessesOnly) {
    auto live = spawn_fake({"sleep"});
    const auto live_pid = static_cast<std::uint32_t>(live.pid());
    const auto record = [](std::string id, std::uint32_t pid, const char* exe) {
        nlohmann::ordered_json j = {{"sessionId", id},
                                    {"launchNonce", "n"},
                                    {"pid", pid},
                                    {"state", "running"},
                                    {"source", "spawned"},
                                    {"startedAt", "2024-05-01T10:00:00+00:00"},
                                    {"exit", {{"code", 1}, {"kind", "crash"}, {"at", "t"}}},
                                    {"useDevOverrides", true}};
        if (exe) j["exePath"] = exe;
        return j;
    };
    // Without exePath the name decides: "fake_houdini" contains "houdini".
    const nlohmann::ordered_json records = {
        record("live", live_pid, nullptr), record("dead", dead_pid(), nullptr),
        record("reused", static_cast<std::uint32_t>(::getpid()), "/opt/hfs/houdini")};
    test::write_file(file(), records.dump(2));

    reaper::reconcile_on_start(hub_);
    const auto all = hub_.registry->list();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].session_id, "live");
    // The saved state and source are replaced, running by Unresponsive and spawned by Adopted,
    // while the exit and the dev overrides flag are kept. The record has no token, so the
    // session's is empty.
    EXPECT_EQ(all[0].state, SessionState::Unresponsive);
    EXPECT_EQ(all[0].source, SessionSource::Adopted);
    EXPECT_TRUE(all[0].token.empty());
    EXPECT_EQ(all[0].exit, (ExitInfo{1, "crash", "t"}));
    EXPECT_TRUE(all[0].use_dev_overrides);
    EXPECT_EQ(log_.messages("vostrelle_desktop_lib::session::reaper"),
              (std::vector<std::string>{"INFO Session reconcile: re-adopted 1 live session(s) from disk"}));
    EXPECT_EQ(test::read_file(file()), persist::render(all));
    EXPECT_EQ(events(), 0u);

    // A pid that is not the recorded Houdini is never signalled.
    Session other = all[0];
    other.exe_path = "/opt/hfs/bin/houdini";
    EXPECT_EQ(reaper::signal_if_same(other, SIGKILL).verdict, reaper::Liveness::Recycled);
    // kill with pid 0 would signal the caller's whole process group, this test included, so the
    // call must refuse it.
    other.pid = 0;
    EXPECT_FALSE(reaper::signal_if_same(other, SIGKILL).sent());
    EXPECT_TRUE(reaper::signal_if_same(all[0], SIGKILL).sent());
    auto status = live.wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal(), SIGKILL);
}

TEST_F(SessionCore, ReconcileOfAnEmptyFileWritesNothing) {
    test::write_file(file(), "[]");
    ::chmod(file().c_str(), 0644);
    reaper::reconcile_on_start(hub_);
    // The mode acts as the marker here, since the text could be [] again after a rewrite.
    EXPECT_EQ(test::mode_of(file()), 0644u);  // not rewritten
    EXPECT_TRUE(log_.messages("vostrelle_desktop_lib::session::reaper").empty());
}

}  // namespace
}  // namespace vo::session
