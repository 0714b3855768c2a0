// The end of launched Houdinis through the running application, started by
// itself (no driver) so that its exit status and standard error are the
// test's to read: Houdinis that end while the application quits leave it to
// exit cleanly, and the line a session's end quotes from its launch log is
// that session's own, after a second launch of the project rotated the log's
// name and with a FIFO put at that name.

#include "commands/settings/settings_store.hpp"
#include "support/desktop_session.hpp"
#include "support/fake_houdini_tree.hpp"
#include "support/fake_web_service.hpp"
#include "support/files.hpp"
#include "support/process_table.hpp"
#include "support/signed_in.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// The application with Houdinis that say they are up, then wait until the
// test lets them go (a file named after their pid, or "all", in release()),
// say they found no licence and exit 3.
class SessionEndE2E : public ::testing::Test {
protected:
    SessionEndE2E() {
        web_.route_json("POST", "/v1/activity/launch", 200, "{}");
        EXPECT_TRUE(vo::test::sign_in(web_, {"u1", "ada@example.com", "ada", std::nullopt}));
        install_ = tree_.add_linux_install("hfs20.5.332", {.header_version = "20.5.332"});
        std::filesystem::create_directories(release_);
        const auto dir = release_.string();
        vo::test::write_file(install_ / "bin" / "houdini",
                             "#!/bin/sh\n"
                             "echo \"Houdini $$ is up\"\n"
                             "while [ ! -e '" +
                                 dir + "'/$$ ] && [ ! -e '" + dir +
                                 "'/all ]; do sleep 0.02; done\n"
                                 "echo \"Houdini $$ found no licence\" >&2\n"
                                 "exit 3\n");
        std::filesystem::permissions(install_ / "bin" / "houdini", std::filesystem::perms(0755),
                                     std::filesystem::perm_options::replace);
    }
    ~SessionEndE2E() override {
        vo::test::write_file(release_ / "all", "");
        app_.reset();
    }

    std::filesystem::path app_log() const { return home_.vostrelle() / "logs" / "vostrelle.log"; }
    bool logged(const std::string& text) const {
        return vo::test::read_file(app_log()).find(text) != std::string::npos;
    }

    // Starts the application with its standard error in stderr_; false when
    // its remote control API did not come up.
    bool start_app() {
        app_.emplace(std::vector<std::string>{"/bin/sh", "-c", "exec \"$0\" 2>\"$1\"", VO_APP_EXE, stderr_.string()},
                     vo::test::app_env(home_, x_));
        const std::string listening = "Remote control API listening on http://127.0.0.1:";
        if (!vo::test::poll_until([&] { return logged(listening); }, 60s)) return false;
        const auto text = vo::test::read_file(app_log());
        port_ = std::stoi(text.substr(text.find(listening) + listening.size()));
        auto token = vo::commands::settings::remote_api_token();
        if (!token) return false;
        token_ = *token;
        return true;
    }

    json remote(const std::string& command, const json& args) {
        httplib::Client client("127.0.0.1", port_);
        client.set_read_timeout(60s);
        auto res = client.Post("/v1/invoke", {{"Authorization", "Bearer " + token_}},
                               json{{"command", command}, {"args", args}}.dump(), "application/json");
        if (!res) return json{{"transport", httplib::to_string(res.error())}};
        return json{{"status", res->status}, {"body", json::parse(res->body, nullptr, false)}};
    }

    std::string create_project() {
        auto created = remote("create_project", {{"request",
                                                  {{"name", "Shot"},
                                                   {"houdiniVersion", "20.5.332"},
                                                   {"houdiniPath", install_.string()},
                                                   {"includeDefaultPackage", false}}}});
        EXPECT_EQ(created["status"], 200) << created;
        return created["body"].is_object() ? created["body"].value("id", "") : "";
    }

    // Launches the project; the pid of its Houdini once that says it is up, or 0.
    int launch(const std::string& project) {
        auto launched = remote("launch_project", {{"project_id", project}});
        EXPECT_EQ(launched["status"], 200) << launched;
        if (!launched["body"].is_object() || !launched["body"]["processId"].is_number()) return 0;
        const int pid = launched["body"]["processId"];
        const auto log = home_.vostrelle() / "logs" / "houdini" / ("houdini-" + project + ".log");
        const std::string up = "Houdini " + std::to_string(pid) + " is up";
        EXPECT_TRUE(vo::test::poll_until([&] { return vo::test::read_file(log).find(up) != std::string::npos; }, 20s));
        return pid;
    }

    void release(int pid) { vo::test::write_file(release_ / std::to_string(pid), ""); }

    vo::test::TempHome home_;
    vo::test::FakeWebService web_;
    vo::test::FakeHoudiniTree tree_{home_.root() / "sidefx"};
    vo::test::Xvfb x_;
    std::filesystem::path install_;
    std::filesystem::path release_ = home_.root() / "release";
    std::filesystem::path stderr_ = home_.root() / "app-stderr.txt";
    std::optional<vo::test::Child> app_;
    int port_ = 0;
    std::string token_;
};

// The wait threads of Houdinis that end around the Quit tell the window
// through an event channel that outlives it: the application still ends as
// a Quit does, status 0, and says nothing of a fault.
TEST_F(SessionEndE2E, HoudinisEndingWhileTheApplicationQuitsLeaveItToExitCleanly) {
    ASSERT_TRUE(start_app()) << vo::test::read_file(app_log());
    const auto project = create_project();
    std::vector<int> pids;
    for (int i = 0; i < 6; ++i) {
        const int pid = launch(project);
        ASSERT_NE(pid, 0);
        pids.push_back(pid);
    }
    // Some end just before the Quit, the others as it runs.
    for (std::size_t i = 0; i < pids.size(); i += 2) release(pids[i]);
    ASSERT_EQ(::kill(app_->pid(), SIGTERM), 0);
    vo::test::write_file(release_ / "all", "");
    EXPECT_EQ(app_->wait_for(30s), 0);
    for (int pid : pids) EXPECT_TRUE(vo::test::poll_until([&] { return !vo::test::process_running(pid); }, 10s));
    const auto said = vo::test::read_file(stderr_);
    for (const char* fault : {"Sanitizer", "runtime error", "Segmentation", "terminate called", "Aborted", "panicked"})
        EXPECT_EQ(said.find(fault), std::string::npos) << said;
    EXPECT_TRUE(logged("Termination signal received — quitting"));
}

// A second launch of the project moves the first one's log aside while that
// Houdini runs; a FIFO is then put at the log's name. Each end quotes its own
// session's last line, and the one at the FIFO's name ends all the same.
TEST_F(SessionEndE2E, EachEndQuotesItsOwnLogWhateverNowHasItsName) {
    ASSERT_TRUE(start_app()) << vo::test::read_file(app_log());
    const auto project = create_project();
    const int first = launch(project);
    const int second = launch(project);
    ASSERT_NE(first, 0);
    ASSERT_NE(second, 0);
    const auto quoted = [](int pid) {
        return "(pid " + std::to_string(pid) + ") ended; the last line of its launch log: Houdini " +
               std::to_string(pid) + " found no licence\n";
    };
    const auto ended = [](int pid) { return "process " + std::to_string(pid) + " ended (Crashed)"; };

    release(first);
    EXPECT_TRUE(vo::test::poll_until([&] { return logged(ended(first)); }, 20s)) << vo::test::read_file(app_log());
    EXPECT_TRUE(logged(quoted(first))) << vo::test::read_file(app_log());

    const auto log = home_.vostrelle() / "logs" / "houdini" / ("houdini-" + project + ".log");
    ASSERT_EQ(::unlink(log.c_str()), 0);
    ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
    release(second);
    EXPECT_TRUE(vo::test::poll_until([&] { return logged(ended(second)); }, 20s)) << vo::test::read_file(app_log());
    EXPECT_TRUE(logged(quoted(second))) << vo::test::read_file(app_log());

    ASSERT_EQ(::kill(app_->pid(), SIGTERM), 0);
    EXPECT_EQ(app_->wait_for(30s), 0);
}

}  // namespace
