// Headless work through the running application: a hython run over the
// remote control API (its exit, output and a time-out), and the IPC rows of
// package verification and project scripts.

#include "support/app_calls.hpp"
#include "support/desktop_session.hpp"
#include "support/fake_houdini_tree.hpp"
#include "support/fake_web_service.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

TEST(HeadlessE2E, RunsHythonOverTheRemoteApiAndAnswersTheHeadlessRows) {
    vo::test::TempHome home;
    home.set_env("VO_HOST_PLATFORM", "macos");  // the macOS layer, through its stand-ins
    vo::test::FakeWebService web;

    vo::test::FakeHoudiniTree tree(home.root() / "apps");
    const auto version = tree.add_version("Houdini20.5.332", "20.5.332");
    const auto hython = version / "Frameworks/Houdini.framework/Versions/Current/Resources/bin/hython";
    fs::remove(hython);
    fs::copy_file(fs::path(VO_TOOLS_DIR) / "fake_hython", hython);

    vo::test::Xvfb x;
    // getenv gives null for an unset variable, and building a std::string from null is undefined;
    // hence the fallback where PATH is assembled.
    const char* path = std::getenv("PATH");
    // TMPDIR points into the test's home, which is what lets the search for leftover scripts
    // further down look in the folder this process uses.
    vo::test::WebDriver driver(
        VO_APP_EXE, {"--automation"},
        {"HOME=" + home.home().string(), "DISPLAY=" + x.display(), "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1",
         "GDK_BACKEND=x11", "NO_AT_BRIDGE=1", "VO_REMOTE_API_PORT=0", "TMPDIR=" + home.tmp().string(),
         "PATH=" + std::string(path ? path : "/usr/bin:/bin")});
    ASSERT_TRUE(vo::test::page_rendered(driver));
    auto invoke = [&](const std::string& cmd, const json& args) { return vo::test::ipc_call(driver, cmd, args); };
    // The two routes differ in shape. A remote reply carries "status" and "body" and the arguments
    // are in snake case (project_id); an IPC reply carries "ok" or "err" and the arguments are in
    // camel case (projectId).
    auto remote = [&](const std::string& cmd, const json& args) { return vo::test::remote_call(driver, cmd, args); };

    // Done before the project is created and run: the run is expected to use the hython of this
    // tree, which lies in the test's own folder.
    ASSERT_TRUE(invoke("set_houdini_search_paths", {{"paths", {tree.root().string()}}}).contains("ok"));
    auto created = remote("create_project", {{"request",
                                              {{"name", "Shot"},
                                               {"houdiniVersion", "20.5.332"},
                                               {"includeDefaultPackage", false},
                                               {"envVars", {{"SHOT", "010"}}}}}});
    // Stops here on failure, since an error reply has no id to read and the conversion to a string
    // would throw.
    ASSERT_EQ(created["status"], 200) << created;
    const std::string shot = created["body"]["id"];

    const auto record = home.root() / "record.json";
    auto ran = remote("run_hython", {{"project_id", shot},
                                     {"code", "out hello\nerr careful\nrecord " + record.string() + "\nexit 3"},
                                     {"args", {"--frame", "7"}}});
    // A script that exits with 3 is still a successful call: the status tells whether the run took
    // place, and the script's own result is in the body.
    ASSERT_EQ(ran["status"], 200) << ran;
    const auto result = ran["body"];
    EXPECT_EQ(result["exit_code"], 3);
    EXPECT_EQ(result["stdout"], "hello\n");
    EXPECT_EQ(result["stderr"], "careful\n");
    EXPECT_EQ(result["timed_out"], false);
    EXPECT_EQ(result["mem_killed"], false);
    EXPECT_EQ(result["hython_path"], hython.string());
    EXPECT_TRUE(result["duration_ms"].is_number_unsigned());
    const auto seen = json::parse(vo::test::read_file(record));
    // Two entries come before the caller's arguments, so "--frame" is at index 2 and "7" follows
    // it.
    EXPECT_EQ(seen["argv"][2], "--frame");
    EXPECT_EQ(seen["cwd"], (home.vostrelle() / "projects" / shot).string());
    EXPECT_EQ(seen["env"]["VO_HYTHON"], "1");
    EXPECT_EQ(seen["env"]["VO_PROJECT_SCOPE"], "personal");

    // A limit of 0 does not mean unlimited: the 30-second sleep is cut off. There is then no exit
    // code, so it is null and not a number, while output written before the cut is kept.
    auto slow = remote("run_hython", {{"project_id", shot}, {"code", "out tick\nsleep 30"}, {"timeout_secs", 0}});
    ASSERT_EQ(slow["status"], 200) << slow;
    EXPECT_TRUE(slow["body"]["exit_code"].is_null());
    EXPECT_EQ(slow["body"]["timed_out"], true);
    EXPECT_EQ(slow["body"]["stdout"], "tick\n");

    auto refused = remote("run_hython", {{"project_id", shot}});
    EXPECT_EQ(refused["body"]["error"]["message"], "run_hython: one of `code` or `script_path` is required") << refused;

    // No inline script is left in the application's temporary folder.
    for (const auto& entry : fs::directory_iterator(home.tmp()))
        EXPECT_FALSE(entry.path().filename().string().starts_with("vo-hython-")) << entry.path();

    // The UI's rows: the same run over IPC, with its keys in the record's order.
    auto over_ipc = invoke("run_hython", {{"projectId", shot}, {"code", "out ipc"}, {"maxMemoryMb", 0}});
    ASSERT_TRUE(over_ipc.contains("ok")) << over_ipc;
    EXPECT_EQ(over_ipc["ok"]["stdout"], "ipc\n");
    // A memory limit of 0 does not stop the run either, and the peak is reported as 0.
    EXPECT_EQ(over_ipc["ok"]["peak_memory_mb"], 0);
    EXPECT_EQ(invoke("verify_project_packages", {{"packageSpecs", json::array()}}),
              json::parse(R"({"ok": {"issues": [], "unchecked": []}})"));
    auto scripts = invoke("get_project_scripts", {{"projectId", shot}});
    ASSERT_TRUE(scripts.contains("ok")) << scripts;  // the runs prepared its folder
    EXPECT_EQ(scripts["ok"], json::array());
    // No script of that name was started; cancelling it is answered as a success and not as an
    // error.
    EXPECT_EQ(invoke("cancel_project_script", {{"projectId", shot}, {"packageName", "tools"}, {"scriptName", "x"}}),
              json::parse(R"({"ok": null})"));
}

}  // namespace
