// Session commands through the running application: a fake Houdini started
// outside the application dials in and serves its bridge; the UI and the
// remote control API run Python in it, list it, recover an autosave and kill it.

#include "support/app_calls.hpp"
#include "support/desktop_session.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <thread>

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

TEST(SessionsBridgeE2E, ExecPythonListRecoverAndKillThroughUiAndRemoteApi) {
    vo::test::TempHome home;
    vo::test::Xvfb x;
    // Lies under the folder the application is given as TMPDIR, and is written before the
    // application starts.
    const fs::path autosave = home.tmp() / "houdini_temp" / "shot_autosave1.hip";
    vo::test::write_file(autosave, "autosaved scene");

    vo::test::WebDriver driver(VO_APP_EXE, {"--automation"},
                               vo::test::app_env(home, x, {"TMPDIR=" + home.tmp().string()}));
    ASSERT_TRUE(vo::test::page_rendered(driver));
    auto invoke = [&](const std::string& cmd, const json& args) { return vo::test::ipc_call(driver, cmd, args); };
    // Port and token are asked of the running application through its UI, so the remote calls
    // below reach this instance with the token it expects.
    const auto config = invoke("get_remote_api_config", json::object()).at("ok");
    // Failures come back as JSON instead of exceptions: a transport error under its own key, and a
    // body that does not parse as a discarded value. The comparisons below then fail and can print
    // what arrived.
    auto remote = [&](const std::string& command, const json& args) {
        httplib::Client c("127.0.0.1", config.at("port").get<int>());
        c.set_read_timeout(30, 0);
        auto res = c.Post("/v1/invoke", {{"Authorization", "Bearer " + config.at("token").get<std::string>()}},
                          json{{"command", command}, {"args", args}}.dump(), "application/json");
        if (!res) return json{{"transport", httplib::to_string(res.error())}};
        return json{{"status", res->status}, {"body", json::parse(res->body, nullptr, false)}};
    };

    // A Houdini started elsewhere dials in on the callback socket and serves its bridge.
    const fs::path sock = home.vostrelle() / "daemon.sock";
    // The fake Houdini is given the socket's path at its start, so the socket must exist first.
    // The shell looks up to 100 times, 0.1 s apart, about 10 s in all and inside the 15 s allowed.
    ASSERT_TRUE(vo::test::run_to_end(
                    {"/bin/sh", "-c",
                     "for i in $(seq 100); do [ -S '" + sock.string() + "' ] && exit 0; sleep 0.1; done; exit 1"},
                    {}, 15s) == 0);
    const fs::path session_file = home.root() / "session-id";
    vo::test::Child houdini(
        {std::string(VO_TOOLS_DIR) + "/fake_houdini", "bridge"},
        {"FAKE_BRIDGE_CONNECT=" + sock.string(), "FAKE_BRIDGE_SESSION_FILE=" + session_file.string(),
         "FAKE_BRIDGE_LOG=" + (home.root() / "rpc.jsonl").string()});
    std::string id;
    // The session id becomes known only through this file, which is polled for up to 100 × 100 ms
    // = 10 s.
    for (int i = 0; i < 100 && id.empty(); ++i) {
        std::this_thread::sleep_for(100ms);
        id = vo::test::read_file(session_file);
    }
    ASSERT_FALSE(id.empty()) << "the fake Houdini never connected";

    const auto listed = invoke("sessions_list", json::object());
    ASSERT_EQ(listed.at("ok").size(), 1u) << listed;
    EXPECT_EQ(listed["ok"][0]["sessionId"], id);
    // This Houdini was started outside the application and not from a project, so there is no name
    // to show.
    EXPECT_EQ(listed["ok"][0]["projectName"], nullptr);

    // The fake echoes the code in stdout but gives 42 for both 1 + 1 and 2 + 2, so these checks
    // prove that code and reply travel through the bridge, not that Python is evaluated. The UI
    // call names the session sessionId and wraps the answer in ok; the remote one uses session_id
    // and a status with a body.
    EXPECT_EQ(invoke("sessions_exec_python", {{"sessionId", id}, {"code", "1 + 1"}}),
              json({{"ok", {{"stdout", "ran: 1 + 1\n"}, {"stderr", ""}, {"result", 42}}}}));
    const auto via_remote = remote("sessions_exec_python", {{"session_id", id}, {"code", "2 + 2"}});
    EXPECT_EQ(via_remote,
              json({{"status", 200}, {"body", {{"result", 42}, {"stderr", ""}, {"stdout", "ran: 2 + 2\n"}}}}))
        << via_remote;
    // The echo shows that the method name and the parameters reach the bridge unchanged; {1, 2}
    // becomes a JSON array.
    EXPECT_EQ(remote("sessions_bridge_call", {{"session_id", id}, {"method", "nodes.list"}, {"params", {1, 2}}}),
              json({{"status", 200}, {"body", {{"echo", {{"method", "nodes.list"}, {"params", {1, 2}}}}}}}));

    // Autosaves: listed and recovered beside the original.
    const auto autosaves = remote("sessions_list_autosaves", nullptr);
    ASSERT_EQ(autosaves["body"].size(), 1u) << autosaves;
    EXPECT_EQ(autosaves["body"][0]["path"], autosave.string());
    const auto recovered = invoke("sessions_recover", {{"path", autosave.string()}});
    ASSERT_TRUE(recovered.contains("ok")) << recovered;
    // The answer to the recovery is the path of the recovered file, so its content is read back to
    // show that the scene itself was carried over.
    EXPECT_EQ(vo::test::read_file(recovered["ok"].get<std::string>()), "autosaved scene");

    // The remote API kills it; the reaper then sees it gone.
    EXPECT_EQ(remote("sessions_kill", {{"session_id", id}}), json({{"status", 200}, {"body", nullptr}}));
    // A process ended by a signal is reported as 128 plus the signal's number, so 137 means
    // SIGKILL ended it, not an exit of its own.
    EXPECT_EQ(houdini.wait_for(10s), 128 + 9);
    // An id that matches no session must give an error the caller can read, not a silent success.
    const auto unknown = remote("sessions_kill", {{"session_id", "nope"}});
    EXPECT_EQ(unknown["body"]["error"]["message"], "Unknown session") << unknown;
}

}  // namespace
