// A Linux Houdini's session through the running application's remote control
// API. The stand-in is shaped like the real install: bin/houdini a wrapper
// script that execs bin/houdini-bin and goes to the background unless told
// -foreground, the install reached through its series link. The launched
// Houdini stays the session's process, its window is activated, Kill ends it
// (also once its build's folder is gone), Restart starts a new one, a quit
// and a new start re-adopt the live one, and a process that started after a
// session's last heartbeat is never taken for its Houdini.

#include "foundation/io/unique_fd.hpp"
#include "foundation/text/time.hpp"
#include "support/app_calls.hpp"
#include "support/desktop_session.hpp"
#include "support/fake_houdini_tree.hpp"
#include "support/fake_web_service.hpp"
#include "support/files.hpp"
#include "support/open_fds.hpp"
#include "support/process_table.hpp"
#include "support/signed_in.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// How long a step may take to follow from the last one: a ceiling no load on
// the machine should reach, never a measure of speed.
constexpr auto kSessionWait = 120s;

bool process_alive(int pid) { return vo::test::process_running(pid); }

// A loopback port free now, for a test that needs the same port across two
// starts, as the real one is.
int free_port() {
    const vo::foundation::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &size) != 0)
        return 0;
    return ntohs(addr.sin_port);
}

class LinuxSessionsE2E : public ::testing::Test {
protected:
    LinuxSessionsE2E() {
        web_.route_json("POST", "/v1/activity/launch", 200, "{}");
        EXPECT_TRUE(vo::test::sign_in(web_, {"u1", "ada@example.com", "ada", std::nullopt}));
        wrapper_ = tree_.add_checking_in_linux_houdini("20.5.332");
        install_ = wrapper_.parent_path().parent_path();
        link_ = tree_.add_link("hfs20.5", "hfs20.5.332");
    }
    ~LinuxSessionsE2E() override {
        driver_.reset();
        for (int pid : started_) ::kill(pid, SIGKILL);
    }

    void quit_app() {
        driver_.reset();
        EXPECT_TRUE(vo::test::poll_until([&] { return !vo::test::socket_answers(home_.vostrelle() / "daemon.sock"); },
                                         kSessionWait));
    }
    void start_app(const std::vector<std::string>& extra = {}) {
        driver_.reset();
        std::vector<std::string> env{"FAKE_HOUDINI_LINGER_MS=600000"};
        env.insert(env.end(), extra.begin(), extra.end());
        driver_.emplace(VO_APP_EXE, std::vector<std::string>{"--automation"}, vo::test::app_env(home_, x_, env));
        ASSERT_TRUE(vo::test::page_rendered(*driver_));
    }
    json remote(const std::string& cmd, const json& args) { return vo::test::remote_call(*driver_, cmd, args); }

    // A project on the install as its series link names it.
    std::string create_project() {
        auto created = remote("create_project", {{"request",
                                                  {{"name", "Shot"},
                                                   {"houdiniVersion", "20.5.332"},
                                                   {"houdiniPath", link_.string()},
                                                   {"includeDefaultPackage", false}}}});
        EXPECT_EQ(created["status"], 200) << created;
        return created["body"].value("id", "");
    }

    // Launches the project and waits until its Houdini has checked in; the
    // session as listed then.
    json launch_and_check_in(const std::string& project) {
        auto launched = remote("launch_project", {{"project_id", project}});
        EXPECT_EQ(launched["status"], 200) << launched;
        if (!launched["body"].contains("processId")) return json();
        const int pid = launched["body"]["processId"];
        started_.push_back(pid);
        return wait_for_session([&](const json& s) { return s["pid"] == pid && s["state"] == "running"; });
    }

    json sessions() { return remote("sessions_list", json::object())["body"]; }

    json wait_for_session(const std::function<bool(const json&)>& match) {
        json found;
        vo::test::poll_until(
            [&] {
                for (const auto& s : sessions())
                    if (s.is_object() && match(s)) found = s;
                return !found.is_null();
            },
            kSessionWait);
        return found;
    }

    vo::test::TempHome home_;
    vo::test::FakeWebService web_;
    vo::test::FakeHoudiniTree tree_{home_.root() / "sidefx"};
    fs::path wrapper_, install_, link_;
    vo::test::Xvfb x_;
    std::optional<vo::test::WebDriver> driver_;
    std::vector<int> started_;
};

TEST_F(LinuxSessionsE2E, LaunchedHoudiniStaysTheSessionsAndIsFocusedKilledAndRestarted) {
    const auto wm_log = home_.root() / "wm.log";
    vo::test::Child wm({VO_TOOLS_DIR "/x_fake_wm", wm_log.string()}, {"DISPLAY=" + x_.display()});
    ASSERT_TRUE(vo::test::line_after(wm_log, "ready"));
    const auto window_file = home_.root() / "houdini-window.txt";
    const auto bin = home_.root() / "bin";
    fs::create_directories(bin);
    fs::copy_file(fs::path(VO_TOOLS_DIR) / "stand_in_profiler", bin / "nsys");
    start_app({"FAKE_HOUDINI_CHILD=exec '" VO_TOOLS_DIR "/x_pid_window' '" + window_file.string() + "'",
               vo::test::path_before(bin)});
    const auto project = create_project();

    // Started in the foreground, the wrapper's process becomes the program
    // itself: the session keeps its pid, running, with what it really runs.
    auto session = launch_and_check_in(project);
    ASSERT_TRUE(session.is_object()) << sessions();
    const int pid = session["pid"];
    EXPECT_EQ(session["exePath"], (install_ / "bin" / "houdini-bin").string());
    // The program writes its arguments to the launch log once it runs, which on
    // a loaded machine can be after the session is listed.
    const auto log_path = home_.vostrelle() / "logs/houdini" / ("houdini-" + project + ".log");
    std::string log;
    EXPECT_TRUE(vo::test::poll_until(
        [&] {
            log = vo::test::read_file(log_path);
            return log.find("arg: -foreground\n") != std::string::npos;
        },
        kSessionWait))
        << log;
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(process_alive(pid));
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe"), install_ / "bin" / "houdini-bin");

    const auto window = vo::test::line_after(window_file, "window ");
    ASSERT_TRUE(window) << "the fake Houdini's window never showed";
    auto focused = remote("sessions_focus", {{"session_id", session["sessionId"]}});
    EXPECT_EQ(focused["status"], 200) << focused;
    EXPECT_EQ(vo::test::line_after(wm_log, "activate " + *window), " 2");

    auto killed = remote("sessions_kill", {{"session_id", session["sessionId"]}});
    EXPECT_EQ(killed["status"], 200) << killed;
    EXPECT_TRUE(vo::test::poll_until([&] { return !process_alive(pid); }, kSessionWait));
    // The end is recorded as a crash, then the ended session is no longer
    // ours and the reaper may drop it at its next sweep: the log says what the
    // list may already have let go of, and a session still listed says crashed.
    const std::string ended =
        fmt::format("Session {}: process {} ended (Crashed)", session["sessionId"].get<std::string>(), pid);
    EXPECT_TRUE(vo::test::poll_until(
        [&] {
            return vo::test::read_file(home_.vostrelle() / "logs" / "vostrelle.log").find(ended) != std::string::npos;
        },
        kSessionWait));
    for (const auto& s : sessions()) {
        if (s.is_object() && s["sessionId"] == session["sessionId"]) {
            EXPECT_EQ(s["state"], "crashed") << s;
        }
    }

    // Restart stops the running one and launches the project again.
    auto first = launch_and_check_in(project);
    ASSERT_TRUE(first.is_object());
    const int first_pid = first["pid"];
    auto restarted = remote("sessions_restart", {{"session_id", first["sessionId"]}});
    ASSERT_EQ(restarted["status"], 200) << restarted;
    const int second_pid = restarted["body"]["processId"];
    started_.push_back(second_pid);
    EXPECT_NE(second_pid, first_pid);
    EXPECT_TRUE(vo::test::poll_until([&] { return !process_alive(first_pid); }, kSessionWait));
    EXPECT_TRUE(
        wait_for_session([&](const json& s) { return s["pid"] == second_pid && s["state"] == "running"; }).is_object());

    // Under a profiler the launch's process is the profiler; Houdini, below
    // it, checks in with its own pid, and Kill stops it (the profiler ends
    // with it).
    auto profiled = remote("launch_project", {{"project_id", project}, {"profiler", "nsys"}});
    ASSERT_EQ(profiled["status"], 200) << profiled;
    const int profiler_pid = profiled["body"]["processId"];
    started_.push_back(profiler_pid);
    const auto under = wait_for_session(
        [&](const json& s) { return s["pid"] != profiler_pid && s["pid"] != second_pid && s["state"] == "running"; });
    ASSERT_TRUE(under.is_object()) << sessions();
    const int houdini_pid = under["pid"];
    started_.push_back(houdini_pid);
    EXPECT_EQ(under["exePath"], (install_ / "bin" / "houdini-bin").string());
    killed = remote("sessions_kill", {{"session_id", under["sessionId"]}});
    EXPECT_EQ(killed["status"], 200) << killed;
    EXPECT_TRUE(vo::test::poll_until([&] { return !process_alive(houdini_pid) && !process_alive(profiler_pid); },
                                     kSessionWait));

    // The build's folder removed under a running Houdini: still the session's
    // (its program reads "… (deleted)"), so Kill stops it.
    const auto second = wait_for_session([&](const json& s) { return s["pid"] == second_pid; });
    fs::remove_all(install_);
    ASSERT_TRUE(process_alive(second_pid));
    auto killed_again = remote("sessions_kill", {{"session_id", second["sessionId"]}});
    EXPECT_EQ(killed_again["status"], 200) << killed_again;
    EXPECT_TRUE(vo::test::poll_until([&] { return !process_alive(second_pid); }, kSessionWait));
    const auto app_log = vo::test::read_file(home_.vostrelle() / "logs" / "vostrelle.log");
    EXPECT_NE(app_log.find(fmt::format("Session {}: kill signalled to pid {}", second["sessionId"].get<std::string>(),
                                       second_pid)),
              std::string::npos);
}

TEST_F(LinuxSessionsE2E, AQuitAndANewStartReadoptTheLiveHoudiniButNeverAnotherProgramOnASessionsPid) {
    start_app();
    const auto project = create_project();
    const auto session = launch_and_check_in(project);
    ASSERT_TRUE(session.is_object()) << sessions();
    const int pid = session["pid"];

    // A process of the same install that started after a session last heard
    // from its Houdini holds that session's pid in the file.
    vo::test::Child recycled({(install_ / "bin" / "houdini-bin").string(), "sleep"});
    ASSERT_TRUE(vo::test::poll_until([&] { return process_alive(recycled.pid()); }, kSessionWait));
    // So does an editor open on a file of the install since before that
    // session's launch, for a session that never heard from its Houdini.
    vo::test::write_file(install_ / "houdini_setup", "# setup\n");
    vo::test::Child editor({"/usr/bin/tail", "-f", (install_ / "houdini_setup").string()});
    ASSERT_TRUE(vo::test::poll_until([&] { return process_alive(editor.pid()); }, kSessionWait));
    const auto editor_opened = vo::foundation::time::now();
    quit_app();
    const auto file = home_.vostrelle() / "sessions.json";
    json saved = json::parse(vo::test::read_file(file));
    ASSERT_EQ(saved.size(), 1u) << saved;
    json stale = saved[0];
    stale["sessionId"] = "00000000-0000-4000-8000-000000000001";
    stale["pid"] = recycled.pid();
    stale["lastHeartbeat"] = "2020-01-01T00:00:00+00:00";
    saved.push_back(stale);
    json silent = saved[0];
    silent["sessionId"] = "00000000-0000-4000-8000-000000000002";
    silent["pid"] = editor.pid();
    silent["state"] = "starting";
    silent["startedAt"] = vo::foundation::time::to_db_string(editor_opened + 10s);
    silent.erase("lastHeartbeat");
    saved.push_back(silent);
    vo::test::write_file(file, saved.dump());

    start_app();
    EXPECT_TRUE(process_alive(pid)) << "Houdini outlives the application";
    const auto readopted = wait_for_session([&](const json& s) { return s["sessionId"] == session["sessionId"]; });
    ASSERT_TRUE(readopted.is_object()) << sessions();
    EXPECT_EQ(readopted["pid"], pid);
    EXPECT_EQ(readopted["state"], "unresponsive");
    EXPECT_EQ(readopted["source"], "adopted");
    EXPECT_EQ(sessions().size(), 1u) << "the sessions of the recycled pid and of the editor are dropped: "
                                     << sessions();
    auto unknown = remote("sessions_kill", {{"session_id", silent["sessionId"]}});
    EXPECT_EQ(unknown["status"], 400) << unknown;
    EXPECT_FALSE(recycled.wait_for(200ms)) << "the recycled pid is never signalled";
    EXPECT_FALSE(editor.wait_for(200ms)) << "the editor is never signalled";

    auto killed = remote("sessions_kill", {{"session_id", session["sessionId"]}});
    EXPECT_EQ(killed["status"], 200) << killed;
    EXPECT_TRUE(vo::test::poll_until([&] { return !process_alive(pid); }, kSessionWait));
    EXPECT_FALSE(recycled.wait_for(200ms));
}

// Houdini outlives the application, so it must hold nothing of it: with only
// its three streams it keeps no log open and no port, and the next start
// listens on the same remote API port again and answers there.
TEST_F(LinuxSessionsE2E, AHoudiniLeftRunningAtQuitHoldsNothingOfTheApplication) {
    const std::string port = std::to_string(free_port());
    start_app({"VO_REMOTE_API_PORT=" + port});
    const auto project = create_project();
    const auto session = launch_and_check_in(project);
    ASSERT_TRUE(session.is_object()) << sessions();
    const int pid = session["pid"];
    // The session is running once the application has answered the check-in;
    // the stand-in closes the socket it checked in on after reading that
    // answer, and only then writes the result to its launch log.
    const auto log_path = home_.vostrelle() / "logs/houdini" / ("houdini-" + project + ".log");
    EXPECT_TRUE(vo::test::poll_until(
        [&] { return vo::test::read_file(log_path).find("checkin: 0\n") != std::string::npos; }, kSessionWait))
        << vo::test::read_file(log_path);
    EXPECT_EQ(vo::test::open_descriptors(pid), (std::vector<std::string>{"0", "1", "2"}));
    quit_app();
    ASSERT_TRUE(process_alive(pid)) << "Houdini outlives the application";

    start_app({"VO_REMOTE_API_PORT=" + port});
    httplib::Client client("127.0.0.1", std::stoi(port));
    client.set_read_timeout(2s);
    EXPECT_TRUE(vo::test::poll_until(
        [&] {
            auto health = client.Get("/v1/health");
            return health && health->status == 200;
        },
        kSessionWait))
        << vo::test::read_file(home_.vostrelle() / "logs" / "vostrelle.log");
    EXPECT_EQ(vo::test::read_file(home_.vostrelle() / "logs" / "vostrelle.log").find("could not bind"),
              std::string::npos);
}

}  // namespace
