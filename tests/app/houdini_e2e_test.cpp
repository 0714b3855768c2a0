// Houdini installations through the real application: a fake tree under a
// search path set over IPC, discovered, then uninstalled through the fake
// administrator prompt.

#include "support/app_calls.hpp"
#include "support/desktop_session.hpp"
#include "support/fake_houdini_tree.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <filesystem>

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

TEST(HoudiniE2E, DiscoversAFakeTreeAndUninstallsABundleThroughThePrompt) {
    vo::test::TempHome home;
    home.set_env("VO_HOST_PLATFORM", "macos");  // the macOS layer, through its stand-ins
    vo::test::Xvfb x;
    // The apostrophe and the space in the folder's name are there to test the quoting of the shell
    // command that removes a bundle.
    vo::test::FakeHoudiniTree tree(home.root() / "Houdini's Builds");
    // Two bundles in one version folder count as two installations, which is why discovery must
    // find two and why one can go without the other.
    auto folder = tree.add_version("Houdini21.0.440", "21.0.440", {"Houdini FX", "Houdini Core"});
    const auto fx = vo::test::FakeHoudiniTree::bundle(folder, "Houdini FX", "21.0.440");

    const fs::path bin = home.root() / "bin";
    fs::create_directories(bin);
    fs::create_symlink(fs::path(VO_TOOLS_DIR) / "fake-osascript", bin / "osascript");
    const fs::path expect = home.root() / "expected";
    // Escapes a path for use between single quotes, which the caller adds. Each apostrophe closes
    // the quote, adds an escaped one and opens it again: Houdini's becomes Houdini'\''s.
    auto quoted = [](const fs::path& p) {
        std::string out;
        for (char c : p.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return out;
    };
    // The new name is hidden and in the same folder, so the move is a rename and copies nothing.
    // <RANDOM> stands in the expected text for the part that differs on each run.
    const fs::path aside = folder / ".Houdini FX 21.0.440.app.removing-<RANDOM>";
    // The order matters: the bundle is first moved aside, and the deletion runs only if that move
    // succeeded.
    vo::test::write_file(expect,
                         "mv -- '" + quoted(fx) + "' '" + quoted(aside) + "' && { rm -rf '" + quoted(aside) + "'; }");

    vo::test::WebDriver driver(
        VO_APP_EXE, {"--automation"},
        vo::test::app_env(home, x,
                          {vo::test::path_before(bin),
                           // The fixed install roots move into the sandbox: the machine's own stay unread.
                           "VO_PLATFORM_ROOT=" + home.root().string(), "FAKE_OSASCRIPT_EXPECT=" + expect.string(),
                           "FAKE_OSASCRIPT_LOG=" + (home.root() / "osascript.jsonl").string()}));
    ASSERT_TRUE(vo::test::page_rendered(driver));
    auto invoke = [&](const std::string& cmd, const json& args) { return vo::test::ipc_call(driver, cmd, args); };

    ASSERT_EQ(invoke("set_houdini_search_paths", {{"paths", {tree.root().string()}}}),
              json({{"ok", {tree.root().string()}}}));
    auto found = invoke("discover_houdini_installations", json::object());
    ASSERT_TRUE(found.contains("ok")) << found;
    // Fatal, because the loop below would pass without checking anything on an empty list.
    ASSERT_EQ(found["ok"].size(), 2u) << found;
    for (const auto& h : found["ok"]) {
        EXPECT_EQ(h["version"], "21.0.440");
        EXPECT_EQ(h["buildNumber"], "440");
        EXPECT_EQ(h["platform"], "macos");
        EXPECT_EQ(h["symbolsPresent"], nullptr);
    }

    // A path that is no installation gets an error that names it, and both bundles are still there
    // for the next call.
    EXPECT_EQ(invoke("uninstall_houdini", {{"path", "/"}}),
              json({{"err", {{"code", "houdini_error"}, {"message", "Not a Houdini installation: /"}}}}));
    EXPECT_EQ(invoke("uninstall_houdini", {{"path", fx.string()}}), json({{"ok", nullptr}}));
    EXPECT_FALSE(fs::exists(fx));
    // Discovery runs again to show that only the named bundle went: its neighbour in the same
    // version folder is still listed.
    auto after = invoke("discover_houdini_installations", json::object());
    ASSERT_EQ(after["ok"].size(), 1u) << after;
    EXPECT_EQ(after["ok"][0]["path"], vo::test::FakeHoudiniTree::bundle(folder, "Houdini Core", "21.0.440").string());
}

}  // namespace
