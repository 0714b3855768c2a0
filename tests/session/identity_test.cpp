// Telling a session's Houdini from a program that got its process id later:
// the identity rule as a table over installs laid out on disk, and a Linux
// Houdini behind its wrapper, launched through the install's link, recorded
// when it checks in and still recognised once its build is removed.

#include "foundation/process/child_process.hpp"
#include "session/ipc.hpp"
#include "session/launcher.hpp"
#include "session/reaper.hpp"
#include "support/desktop_session.hpp"
#include "support/event_recorder.hpp"
#include "support/fake_houdini_tree.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/temp_home.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <thread>

namespace vo::session {
namespace {

using namespace std::chrono_literals;

// Each row is judged twice. With the row's process listed under the session's pid 4242 the row's
// own answer must come out, and with the same process under 4243 the answer must be Dead, however
// much it looks like the session's Houdini.
TEST(SessionIdentityRule, OnLinuxAnyProgramOfTheSessionsInstallIsItsHoudini) {
    test::TempHome home;
    const auto opt = home.root() / "opt";
    test::FakeHoudiniTree tree(opt);
    const auto real = tree.add_linux_install("hfs20.5.332", {.programs = {"houdini", "houdini-bin"}});
    const auto link = tree.add_link("hfs20.5", "hfs20.5.332");
    // The folder name hfs20.5.3320 begins with hfs20.5.332, so a rule that compared plain string
    // prefixes, without minding where a path component ends, would take this build for the
    // session's.
    tree.add_linux_install("hfs20.5.3320", {.programs = {"houdini-bin"}});
    tree.add_linux_install("hfs21.0.440", {.programs = {"houdini-bin"}});
    // The link dangles: hfs19.5.1 is not laid out here, so the rows that use it cannot be matched
    // by looking at the program on disk, only by the paths and the link's target.
    tree.add_link("hfs19.5", "hfs19.5.1");  // its build was removed
    const std::string via_link = (link / "bin/houdini").string();
    const std::string program = (real / "bin/houdini-bin").string();

    // The two times bound when the session's process can have started: not before the launch, and
    // not after the last heartbeat, which that process must already have been running to send.
    const auto heard = foundation::time::now();
    const auto launched = heard - 2min;
    using identity::ExeRule;
    struct Case {
        std::string what;
        std::optional<std::string> exe_path;  // as the session recorded it
        identity::ProcInfo proc;
        ExeRule rule;
        reaper::Liveness want;
    };
    // The default start, a minute before the heartbeat, is a minute after the launch and so inside
    // the bounds. Rows built with this helper are decided by program, arguments and name alone;
    // rows about time build their ProcInfo by hand.
    const auto proc = [&](std::string exe, std::vector<std::string> args = {}, std::string name = "houdini-bin") {
        return identity::ProcInfo{std::move(name), std::move(exe), heard - 1min, std::move(args)};
    };
    using enum reaper::Liveness;
    // The SameInstall rows cover three ways to match: the running program lies in the install, an
    // argument names a file of it, or, with no program recorded, the process name is a Houdini's.
    // Linux appends " (deleted)" to the path of a running program whose file is gone, so that
    // ending must not spoil a match. With no recorded program there is no install to compare with,
    // which is why bash naming the wrapper is Recycled while dash naming it in the second row is
    // Alive.
    const Case cases[] = {
        {"the wrapper exec'd the install's program", via_link, proc(program), ExeRule::SameInstall, Alive},
        {"the wrapper still runs under its shell", via_link,
         proc("/usr/bin/dash", {via_link, "-foreground"}, "houdini"), ExeRule::SameInstall, Alive},
        {"the recorded program was removed", (opt / "hfs19.5.1/bin/houdini-bin").string(),
         proc((opt / "hfs19.5.1/bin/houdini-bin (deleted)").string()), ExeRule::SameInstall, Alive},
        {"removed behind the link the launch used", (opt / "hfs19.5/bin/houdini").string(),
         proc((opt / "hfs19.5.1/bin/houdini-bin (deleted)").string()), ExeRule::SameInstall, Alive},
        {"the launch's profiler", via_link,
         proc("/usr/bin/nsys", {"profile", "-o", "/tmp/r", via_link, "-foreground"}, "nsys"), ExeRule::SameInstall,
         Alive},
        {"a recycled pid", via_link, identity::ProcInfo{"houdini-bin", program, heard + 1min, {}}, ExeRule::SameInstall,
         Recycled},
        {"an editor on a file of the install, older than the launch", via_link,
         identity::ProcInfo{"vim", "/usr/bin/vim", launched - 1min, {(real / "houdini_setup").string()}},
         ExeRule::SameInstall, Recycled},
        {"a profiler older than the launch", via_link,
         identity::ProcInfo{"nsys", "/usr/bin/nsys", launched - 1min, {"profile", via_link}}, ExeRule::SameInstall,
         Recycled},
        {"a foreign program", via_link, proc("/usr/bin/python3", {"-c", "pass"}, "python3"), ExeRule::SameInstall,
         Recycled},
        {"another build", via_link, proc((opt / "hfs21.0.440/bin/houdini-bin").string()), ExeRule::SameInstall,
         Recycled},
        {"a build whose name starts the same", via_link, proc((opt / "hfs20.5.3320/bin/houdini-bin").string()),
         ExeRule::SameInstall, Recycled},
        {"macOS: the recorded path itself", program, proc(program), ExeRule::ExactPath, Alive},
        {"macOS: the same program through a link", via_link, proc(program), ExeRule::ExactPath, Recycled},
        {"no recorded program: a Houdini by name", std::nullopt, proc("/usr/bin/x", {}, "Houdini FX"),
         ExeRule::SameInstall, Alive},
        {"no recorded program: anything else", std::nullopt, proc("/usr/bin/bash", {via_link}, "bash"),
         ExeRule::SameInstall, Recycled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Session s;
        s.pid = 4242;
        s.exe_path = c.exe_path;
        s.started_at = foundation::time::to_db_string(launched);
        s.last_heartbeat = foundation::time::to_db_string(heard);
        EXPECT_EQ(reaper::liveness_for(s, {{4242u, c.proc}}, c.rule), c.want);
        // Dead means the session's pid is not among the listed processes; Recycled means it is,
        // but belongs to another program.
        EXPECT_EQ(reaper::liveness_for(s, {{4243u, c.proc}}, c.rule), Dead);
    }
}

// A session that has not heard from its Houdini yet has no heartbeat to
// date a recycled pid by: a program that merely names a file of the install
// and was running before the launch is not its Houdini, and Kill leaves it be.
TEST(SessionIdentityRule, AProgramThatNamesAFileOfTheInstallButStartedBeforeTheLaunchIsNeverSignalled) {
    test::TempHome home;
    test::FakeHoudiniTree opt(home.root() / "opt");
    const auto install = opt.add_linux_install("hfs20.5.332", {.programs = {"houdini"}});
    const auto notes = install / "houdini_setup";
    test::write_file(notes, "# setup\n");
    // tail -f keeps running and carries a path of the install in its arguments, so it would match
    // by argument. Only its start time can tell it from a wrapper under its interpreter.
    foundation::process::Command cmd{.program = "tail", .args = {"-f", notes.string()}};
    cmd.out = foundation::process::Stdio::null();
    auto editor = foundation::process::spawn(cmd);
    ASSERT_TRUE(editor);
    const auto pid = static_cast<std::uint32_t>(editor->pid());
    // Waits until the probe lists the new process, as the at() on the next line throws for a pid
    // it does not find.
    ASSERT_TRUE(test::poll_until([&] { return identity::probe({pid}).contains(pid); }, 5s));
    const auto editor_started = identity::probe({pid}).at(pid).started_at;
    ASSERT_TRUE(editor_started);

    Session s;
    s.session_id = "s1";
    s.pid = pid;
    s.exe_path = (install / "bin/houdini").string();
    // Launched a while after the editor was opened; no heartbeat yet.
    s.started_at = foundation::time::to_db_string(*editor_started + 10s);
    // The process started 10 s before the recorded launch, so the install path in its arguments
    // does not count.
    EXPECT_EQ(reaper::judge(s), reaper::Liveness::Recycled);
    const auto outcome = reaper::signal_group_if_same(s, SIGKILL);
    EXPECT_FALSE(outcome.sent());
    // A false answer means the process was still running after 300 ms. The refusal reported by
    // sent() is thus checked against the process itself.
    EXPECT_FALSE(editor->wait_for(300ms).value()) << "the editor was signalled";

    // The same command line in the process the launch started (a wrapper
    // under its interpreter) is the session's.
    s.started_at = foundation::time::to_db_string(*editor_started - 1s);
    // With the launch moved to 1 s before the process began, the same arguments make a match. No
    // heartbeat is set, so nothing bounds the start time from above.
    EXPECT_EQ(reaper::judge(s), reaper::Liveness::Alive);
    (void)editor->kill(SIGKILL);
    (void)editor->wait();
}

// Follows one session through the real parts: own records the wrapper's path, the check-in over
// the socket replaces it with the program the pid really runs, and the wait thread records the
// exit. The recorded path is what lets the process be recognised after its build has been deleted.
TEST(SessionIdentityRule, AWrappedHoudiniIsRecordedAtCheckInAndStaysTheSessionsOnceItsBuildIsRemoved) {
    test::TempHome home;
    test::LogCapture log(home.root() / "logs");
    home.set_env("VO_HOST_PLATFORM", "linux");
    auto events = std::make_shared<foundation::events::EventRegistry>();
    events->add<SessionChangedEvent>();
    SessionHub hub{std::make_shared<SessionRegistry>(),
                   std::make_shared<foundation::events::AppEvents>(events, std::make_shared<test::EventRecorder>())};
    // The lambda holds hub by reference. The thread is declared after hub and so destroyed before
    // it, and its destructor requests the stop and joins, also when an ASSERT leaves the test
    // early.
    std::jthread server([&](std::stop_token stop) { ipc::start(hub, *ipc::socket_path(), {"t", "v"}, stop); });
    ASSERT_TRUE(test::poll_until([&] { return std::filesystem::exists(*ipc::socket_path()); }, 10s));

    test::FakeHoudiniTree opt(home.root() / "opt");
    // The program sits in the install's bin folder, so two steps up give the install itself.
    const auto real = opt.add_checking_in_linux_houdini("20.5.332").parent_path().parent_path();
    const auto wrapper = opt.add_link("hfs20.5", "hfs20.5.332") / "bin/houdini";
    const auto ids = hub.registry->create_starting("proj", SessionSource::Spawned);
    foundation::process::Command cmd;
    cmd.program = wrapper.string();
    cmd.args = {"-foreground"};
    // The environment carries the session's ids to the new process, which needs them to check in
    // as this session.
    for (const auto& [k, v] : launcher::bridge_env_for_launch(ids)) cmd.env[k] = v;
    // A minute outlasts the 10 s waits below, so the process ends by the kill and not by itself.
    cmd.env["FAKE_HOUDINI_LINGER_MS"] = "60000";
    cmd.out = foundation::process::Stdio::null();
    // The kill below goes to a process group, so the child needs one of its own, apart from the
    // test's.
    cmd.own_process_group = true;
    auto child = foundation::process::spawn(cmd);
    ASSERT_TRUE(child);
    const auto pid = static_cast<std::uint32_t>(child->pid());
    ASSERT_TRUE(launcher::own(hub, ids, pid, wrapper.string(), *child).has_value());
    EXPECT_EQ(log.messages("vostrelle_desktop_lib::session::launcher", "wait thread"),
              (std::vector<std::string>{fmt::format(
                  "DEBUG Session {}: wait thread vo-session-wait-{} watches process {}", ids.session_id, pid, pid)}));

    ASSERT_TRUE(
        test::poll_until([&] { return hub.registry->get(ids.session_id)->state == SessionState::Running; }, 10s));
    auto session = *hub.registry->get(ids.session_id);
    EXPECT_EQ(session.pid, pid);
    // own was given the path through the link to the wrapper; by now the record names the real
    // file, while the pid is unchanged because exec keeps it.
    EXPECT_EQ(session.exe_path, (real / "bin/houdini-bin").string());

    // Deleting the files does not end the process: Linux keeps a running program's file until it
    // is no longer used.
    std::filesystem::remove_all(real);
    EXPECT_EQ(reaper::judge(session), reaper::Liveness::Alive);
    EXPECT_TRUE(reaper::signal_group_if_same(session, SIGKILL).sent());
    // The exit is recorded by the wait thread after the process has ended, some time after the
    // signal was sent, hence the poll.
    ASSERT_TRUE(test::poll_until([&] { return hub.registry->get(ids.session_id)->exit.has_value(); }, 10s));
    EXPECT_EQ(hub.registry->get(ids.session_id)->exit->kind, "killed");
    server.request_stop();
}

}  // namespace
}  // namespace vo::session
