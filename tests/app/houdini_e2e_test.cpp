// Houdini installations through the real application: a fake tree under a
// search path set over IPC, discovered, then uninstalled through the fake
// administrator prompt.

#include "support/desktop_session.hpp"
#include "support/fake_houdini_tree.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

TEST(HoudiniE2E, DiscoversAFakeTreeAndUninstallsABundleThroughThePrompt) {
    vo::test::TempHome home;
    vo::test::Xvfb x;
    vo::test::FakeHoudiniTree tree(home.root() / "Houdini's Builds");
    auto folder = tree.add_version("Houdini21.0.440", "21.0.440", {"Houdini FX", "Houdini Core"});
    const auto fx = vo::test::FakeHoudiniTree::bundle(folder, "Houdini FX", "21.0.440");

    const fs::path bin = home.root() / "bin";
    fs::create_directories(bin);
    fs::create_symlink(fs::path(VO_TOOLS_DIR) / "fake-osascript", bin / "osascript");
    const fs::path expect = home.root() / "expected";
    std::string quoted;
    for (char c : fx.string()) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    vo::test::write_file(expect, "rm -rf '" + quoted + "'");

    const char* path = std::getenv("PATH");
    vo::test::WebDriver driver(VO_APP_EXE, {"--automation"},
                               {"HOME=" + home.home().string(), "DISPLAY=" + x.display(),
                                "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1", "GDK_BACKEND=x11", "NO_AT_BRIDGE=1",
                                "VO_REMOTE_API_PORT=0", "PATH=" + bin.string() + ":" + (path ? path : "/usr/bin:/bin"),
                                // The fixed install roots move into the sandbox: the machine's own stay unread.
                                "VO_PLATFORM_ROOT=" + home.root().string(), "FAKE_OSASCRIPT_EXPECT=" + expect.string(),
                                "FAKE_OSASCRIPT_LOG=" + (home.root() / "osascript.jsonl").string()});
    ASSERT_TRUE(
        driver.wait_until("const r = document.getElementById('root'); return !!r && r.children.length > 0;", 20s));
    auto invoke = [&](const std::string& cmd, const json& args) {
        auto text = driver.execute_async(
            "const done = arguments[arguments.length - 1];"
            "window.webkit.messageHandlers.vo_ipc.postMessage({kind: 'invoke', cmd: arguments[0], args: "
            "arguments[1]})"
            "  .then(done, e => done(JSON.stringify({bridgeError: String(e)})));",
            json::array({cmd, args}));
        return json::parse(text.get<std::string>());
    };

    ASSERT_EQ(invoke("set_houdini_search_paths", {{"paths", {tree.root().string()}}}),
              json({{"ok", {tree.root().string()}}}));
    auto found = invoke("discover_houdini_installations", json::object());
    ASSERT_TRUE(found.contains("ok")) << found;
    ASSERT_EQ(found["ok"].size(), 2u) << found;
    for (const auto& h : found["ok"]) {
        EXPECT_EQ(h["version"], "21.0.440");
        EXPECT_EQ(h["buildNumber"], "440");
        EXPECT_EQ(h["platform"], "macos");
        EXPECT_EQ(h["symbolsPresent"], nullptr);
    }

    EXPECT_EQ(invoke("uninstall_houdini", {{"path", "/"}}),
              json({{"err", {{"code", "houdini_error"}, {"message", "Not a Houdini installation: /"}}}}));
    EXPECT_EQ(invoke("uninstall_houdini", {{"path", fx.string()}}), json({{"ok", nullptr}}));
    EXPECT_FALSE(fs::exists(fx));
    auto after = invoke("discover_houdini_installations", json::object());
    ASSERT_EQ(after["ok"].size(), 1u) << after;
    EXPECT_EQ(after["ok"][0]["path"], vo::test::FakeHoudiniTree::bundle(folder, "Houdini Core", "21.0.440").string());
}

}  // namespace
