// The system's file chooser as a page asks for it, answered at the keyboard
// as a user would: the real application on a private X server, the chooser
// typed into through XTEST.

#include "support/app_calls.hpp"
#include "support/app_window.hpp"
#include "support/desktop_session.hpp"
#include "support/fake_web_service.hpp"
#include "support/files.hpp"
#include "support/signed_in.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

const std::vector<std::string> kChooserEnv = {"GTK_USE_PORTAL=0", "GSETTINGS_BACKEND=memory"};

}  // namespace

// A file name is bytes: one in Latin-1 (typed as "café" where GLib is told
// names are Latin-1) made valid text would name another file, so the page is
// told what is wrong with it; the application, which writes the reply inside
// the chooser's callback, stays up.
TEST(FileChooserE2E, ALatin1FileNameIsRefusedWithWhatToDoAndTheApplicationStaysUp) {
    vo::test::TempHome home;
    const fs::path folder = home.root() / "pictures";
    const std::string latin1 = (folder / "caf").string() + "\xE9.png";
    vo::test::write_file(fs::path(latin1), "not really a picture");
    auto env = kChooserEnv;
    env.emplace_back("G_FILENAME_ENCODING=ISO-8859-1");
    vo::test::AppWindow w(home, "file_chooser_e2e/latin1", env);
    ASSERT_TRUE(vo::test::page_rendered(w.driver));

    w.driver.execute(
        "window.__picked = undefined;"
        "window.webkit.messageHandlers.vo_ipc.postMessage({kind: 'invoke', cmd: 'plugin:dialog|open',"
        "  args: {options: {title: 'Choose a picture'}}})"
        "  .then(r => { window.__picked = r; }, e => { window.__picked = JSON.stringify({bridgeError: String(e)}); });"
        "return null;");
    ASSERT_TRUE(vo::test::choose_in_chooser(w.x.display(), "Choose a picture", latin1));
    ASSERT_TRUE(w.driver.wait_until("return window.__picked !== undefined;", 20s));
    EXPECT_EQ(json::parse(w.driver.execute("return window.__picked;").get<std::string>()),
              json({{"err", "The file's name is not valid UTF-8 text and cannot be used; rename it: " +
                                (folder / "caf").string() + "\xEF\xBF\xBD.png"}}));
    // Still up: the window answers the next call.
    EXPECT_TRUE(vo::test::ipc_call(w.driver, "plugin:app|version", json::object()).contains("ok"));
}

// Settings › Houdini › Search paths › Browse… picks a folder that exists: a
// name typed that is not there creates nothing and leaves the chooser open,
// and a folder that exists is taken.
TEST(FileChooserE2E, TheSearchPathPickerTakesOnlyAFolderThatExists) {
    if (!vo::test::embeds_web_ui()) GTEST_SKIP() << "ui/dist is not built; the application embeds the test pages";
    vo::test::TempHome home;
    vo::test::FakeWebService web;
    ASSERT_TRUE(vo::test::sign_in(web, {"u1", "ada@example.com", "ada", std::nullopt}));
    const fs::path builds = home.root() / "houdini-builds";
    fs::create_directories(builds);
    const fs::path missing = home.root() / "hfs-typo";
    vo::test::AppWindow w(home, "file_chooser_e2e/search_path", kChooserEnv);
    ASSERT_TRUE(w.shows("[data-testid=user-name]", "ada", 30s)) << w.body();

    ASSERT_TRUE(w.driver.click("[aria-label^='User menu']"));
    ASSERT_TRUE(w.shows("[role=menuitem]", "Settings"));
    ASSERT_TRUE(w.driver.click("[role=menuitem]"));
    ASSERT_TRUE(w.shows("[role=dialog]", "General")) << w.body();
    ASSERT_TRUE(w.click_button("[aria-label='Settings sections']", "Houdini")) << w.body();
    ASSERT_TRUE(w.present("button[title='Choose a folder to search for Houdini']")) << w.body();
    ASSERT_TRUE(w.driver.click("button[title='Choose a folder to search for Houdini']"));

    const std::string title = "Add a Houdini search path";
    ASSERT_TRUE(vo::test::type_into_chooser(w.x.display(), title, missing.string()));
    std::this_thread::sleep_for(2s);  // what the chooser does with the name, it has done by now
    EXPECT_FALSE(fs::exists(missing));
    EXPECT_TRUE(vo::test::x_window_viewable(w.x.display(), title));
    w.shot("01-typed-a-missing-folder");

    ASSERT_TRUE(vo::test::choose_in_chooser(w.x.display(), title, builds.string() + "/"));
    EXPECT_TRUE(w.shows("[data-section=Houdini]", builds.string())) << w.body();
    EXPECT_EQ(vo::test::ipc_call(w.driver, "get_houdini_search_paths", json::object()),
              json({{"ok", json::array({builds.string()})}}));
    EXPECT_FALSE(fs::exists(missing));
    w.shot("02-added-the-existing-folder");
}
