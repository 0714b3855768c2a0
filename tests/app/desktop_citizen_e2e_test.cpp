// The application as a desktop citizen, driven as a user would: the real
// binary on a private X server, its remote control API on a free loopback
// port, a window manager's close request, a second launch, WebKitWebDriver.

#include "commands/settings/settings_store.hpp"
#include "db/db.hpp"
#include "support/app_calls.hpp"
#include "support/desktop_session.hpp"
#include "support/fake_web_service.hpp"
#include "support/files.hpp"
#include "support/image_probe.hpp"
#include "support/loopback_server.hpp"
#include "support/signed_in.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <vips/vips.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <regex>
#include <thread>

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kTitle = "Vostrelle Desktop";

fs::path log_file(const vo::test::TempHome& home) { return home.vostrelle() / "logs" / "vostrelle.log"; }

template <typename F>
bool eventually(F&& ok, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    do {
        if (ok()) return true;
        std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < end);
    return ok();
}

// The port the remote control API bound in this run, once start-up is done.
int wait_for_remote_port(const vo::test::TempHome& home) {
    int port = 0;
    eventually(
        [&] {
            std::smatch m;
            const std::string text = vo::test::read_file(log_file(home));
            static const std::regex listening(R"(Remote control API listening on http://127\.0\.0\.1:(\d+))");
            std::string::const_iterator from = text.begin();
            while (std::regex_search(from, text.end(), m, listening)) {
                port = std::stoi(m[1]);
                from = m[0].second;
            }
            return port != 0;
        },
        30s);
    return port;
}

bool main_window_viewable(const vo::test::Xvfb& x) {
    for (const auto& w : vo::test::list_x_windows(x.display()))
        if (w.title == kTitle && w.viewable) return true;
    return false;
}

json remote(int port, const std::string& command, const json& args) {
    httplib::Client client("127.0.0.1", port);
    auto token = vo::commands::settings::remote_api_token();
    if (!token) return json("no token");
    auto res = client.Post("/v1/invoke", {{"Authorization", "Bearer " + *token}},
                           json{{"command", command}, {"args", args}}.dump(), "application/json");
    if (!res) return json("no reply");
    return json::parse(res->body, nullptr, false);
}

bool log_has(const vo::test::TempHome& home, const std::string& text) {
    return vo::test::read_file(log_file(home)).find(text) != std::string::npos;
}

}  // namespace

TEST(DesktopCitizen, ClosingMainHidesToTheTrayOrQuitsByTheSetting) {
    vo::test::TempHome home;
    vo::test::Xvfb x;
    const auto host_ready = home.root() / "tray-host-ready";
    vo::test::Child host({VO_TOOLS_DIR "/sni-watcher", host_ready.string()}, {x.bus().env()});
    ASSERT_TRUE(eventually([&] { return fs::exists(host_ready); }, 10s));
    const auto env = vo::test::app_env(home, x);
    vo::test::Child app({VO_APP_EXE}, env);
    const int port = wait_for_remote_port(home);
    ASSERT_NE(port, 0) << vo::test::read_file(log_file(home));
    ASSERT_TRUE(eventually([&] { return main_window_viewable(x); }, 10s));
    ASSERT_TRUE(eventually([&] { return log_has(home, "Tray host found on the session bus"); }, 10s));

    // Minimize to tray is on at every start: closing hides, the process stays.
    EXPECT_EQ(remote(port, "get_minimize_to_tray", nullptr), json(true));
    ASSERT_EQ(vo::test::run_to_end({VO_TOOLS_DIR "/x-close-window", kTitle}, env, 10s), 0);
    EXPECT_TRUE(eventually([&] { return !main_window_viewable(x); }, 5s));
    EXPECT_FALSE(app.wait_for(1s).has_value()) << "closing with minimize-to-tray on ended the process";

    // A second launch brings the hidden window back.
    EXPECT_EQ(vo::test::run_to_end({VO_APP_EXE}, env, 20s), 0);
    ASSERT_TRUE(eventually([&] { return main_window_viewable(x); }, 10s));

    // Turned off, closing the main window ends the application.
    EXPECT_EQ(remote(port, "set_minimize_to_tray", {{"enabled", false}}), json(nullptr));
    ASSERT_EQ(vo::test::run_to_end({VO_TOOLS_DIR "/x-close-window", kTitle}, env, 10s), 0);
    EXPECT_EQ(app.wait_for(10s), 0);
}

// With nothing on the desktop to show the tray icon, a hidden window could
// only come back through a second launch: closing minimises it instead.
TEST(DesktopCitizen, WithoutATrayHostClosingMainMinimisesItAndASecondLaunchBringsItBack) {
    vo::test::TempHome home;
    vo::test::Xvfb x;
    const auto wm_log = home.root() / "wm.log";
    vo::test::Child wm({VO_TOOLS_DIR "/x_fake_wm", wm_log.string()}, {"DISPLAY=" + x.display()});
    ASSERT_TRUE(eventually([&] { return fs::exists(wm_log); }, 10s));
    const auto env = vo::test::app_env(home, x);
    vo::test::Child app({VO_APP_EXE}, env);
    ASSERT_NE(wait_for_remote_port(home), 0) << vo::test::read_file(log_file(home));
    ASSERT_TRUE(eventually([&] { return main_window_viewable(x); }, 10s));
    ASSERT_TRUE(eventually([&] { return log_has(home, "No tray host on the session bus"); }, 10s));

    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(vo::test::run_to_end({VO_TOOLS_DIR "/x-close-window", kTitle}, env, 10s), 0);
        EXPECT_TRUE(eventually([&] { return vo::test::read_file(wm_log).find("iconify ") != std::string::npos; }, 5s))
            << vo::test::read_file(wm_log);
        EXPECT_TRUE(eventually([&] { return !main_window_viewable(x); }, 5s));
        EXPECT_FALSE(app.wait_for(1s).has_value()) << "closing without a tray host ended the process";
        EXPECT_TRUE(log_has(home, "minimising it instead of hiding it"));

        EXPECT_EQ(vo::test::run_to_end({VO_APP_EXE}, env, 20s), 0);
        ASSERT_TRUE(eventually([&] { return main_window_viewable(x); }, 10s)) << round;
        fs::remove(wm_log);
    }
}

// An XEmbed system tray (i3bar) docks the icon the indicator falls back to
// where no StatusNotifier watcher is: a docked icon is a tray host, so
// closing hides the window rather than minimising it.
TEST(DesktopCitizen, AnIconDockedInAnXEmbedTrayIsATrayHostAndClosingHidesTheWindow) {
    vo::test::TempHome home;
    vo::test::Xvfb x;
    const auto wm_log = home.root() / "wm.log";
    vo::test::Child wm({VO_TOOLS_DIR "/x_fake_wm", wm_log.string()}, {"DISPLAY=" + x.display()});
    ASSERT_TRUE(eventually([&] { return fs::exists(wm_log); }, 10s));
    const auto tray_log = home.root() / "tray.log";
    vo::test::Child tray({VO_TOOLS_DIR "/xembed-tray", tray_log.string()}, {"DISPLAY=" + x.display()});
    ASSERT_TRUE(eventually([&] { return fs::exists(tray_log); }, 10s));
    const auto env = vo::test::app_env(home, x);
    vo::test::Child app({VO_APP_EXE}, env);
    ASSERT_NE(wait_for_remote_port(home), 0) << vo::test::read_file(log_file(home));
    ASSERT_TRUE(eventually([&] { return main_window_viewable(x); }, 10s));
    ASSERT_TRUE(eventually([&] { return log_has(home, "No tray host on the session bus"); }, 10s));
    ASSERT_TRUE(eventually([&] { return log_has(home, "Tray icon docked in an XEmbed system tray"); }, 15s))
        << vo::test::read_file(tray_log) << vo::test::read_file(log_file(home));
    EXPECT_NE(vo::test::read_file(tray_log).find("docked "), std::string::npos);

    // The docked icon may carry the window's title too: count what shows.
    const auto viewable_titled = [&] {
        std::size_t n = 0;
        for (const auto& w : vo::test::list_x_windows(x.display()))
            if (w.title == kTitle && w.viewable) ++n;
        return n;
    };
    const std::size_t shown = viewable_titled();
    ASSERT_EQ(vo::test::run_to_end({VO_TOOLS_DIR "/x-close-window", kTitle}, env, 10s), 0);
    EXPECT_TRUE(eventually([&] { return viewable_titled() == shown - 1; }, 5s));
    EXPECT_FALSE(app.wait_for(1s).has_value()) << "closing with a docked tray icon ended the process";
    EXPECT_EQ(vo::test::read_file(wm_log).find("iconify "), std::string::npos) << vo::test::read_file(wm_log);
    EXPECT_FALSE(log_has(home, "minimising it instead of hiding it"));
    // A second launch brings it back.
    EXPECT_EQ(vo::test::run_to_end({VO_APP_EXE}, env, 20s), 0);
    EXPECT_TRUE(eventually([&] { return viewable_titled() == shown; }, 10s));
}

namespace {

// The instance lock is free once the process holding it has ended.
bool instance_lock_free(const vo::test::TempHome& home) {
    const int fd = ::open((home.vostrelle() / "instance.lock").c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

}  // namespace

// Without a tray host the tray's Quit is out of reach: the window's user menu
// offers it, and it ends the process the same way.
TEST(DesktopCitizen, WithoutATrayHostQuitInTheUserMenuEndsTheProcess) {
    if (!vo::test::embeds_web_ui()) GTEST_SKIP() << "ui/dist is not built; the application embeds the test pages";
    vo::test::TempHome home;
    vo::test::FakeWebService web;
    ASSERT_TRUE(vo::test::sign_in(web, {"u1", "ada@example.com", "ada", std::nullopt}));
    vo::test::Xvfb x;
    vo::test::WebDriver driver(VO_APP_EXE, {"--automation"}, vo::test::app_env(home, x));
    ASSERT_TRUE(vo::test::page_rendered(driver));
    ASSERT_NE(wait_for_remote_port(home), 0) << vo::test::read_file(log_file(home));
    ASSERT_TRUE(eventually([&] { return log_has(home, "No tray host on the session bus"); }, 10s));
    ASSERT_TRUE(driver.wait_until("return !!document.querySelector(\"[aria-label^='User menu']\");", 30s))
        << driver.execute("return document.body.innerText;").dump();
    ASSERT_FALSE(instance_lock_free(home));

    ASSERT_TRUE(driver.click("[aria-label^='User menu']"));
    ASSERT_TRUE(driver.wait_until("return !!document.querySelector(\"[role=menuitem][aria-keyshortcuts]\");", 10s));
    // The process may end before the driver reports the click done.
    (void)driver.click("[role=menuitem][aria-keyshortcuts]");
    EXPECT_TRUE(eventually([&] { return instance_lock_free(home); }, 15s)) << "the process did not end";
    EXPECT_FALSE(main_window_viewable(x));
    EXPECT_EQ(vo::test::read_file(log_file(home)).find("calls still running"), std::string::npos);
}

TEST(DesktopCitizen, QuittingWithAWebServiceCallInFlightEndsSoonAndTheNextLaunchShowsTheWindow) {
    vo::test::TempHome home;
    vo::test::Xvfb x;
    // A web service that takes the profile request and never answers it.
    std::mutex mutex;
    std::condition_variable changed;
    bool asked = false, released = false;
    httplib::Server service;
    service.Get("/v1/user/profile", [&](const httplib::Request&, httplib::Response& res) {
        std::unique_lock lock(mutex);
        asked = true;
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
        res.status = 503;
    });
    vo::test::LoopbackServer serving(service);
    auto release = [&] {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    };
    ASSERT_TRUE(vo::test::store_credentials());
    const auto env = vo::test::app_env(
        home, x,
        {"VO_API_BASE_URL=" + serving.origin(), "NO_PROXY=127.0.0.1,localhost", "no_proxy=127.0.0.1,localhost"});

    auto app = std::make_unique<vo::test::Child>(std::vector<std::string>{VO_APP_EXE}, env);
    const int port = wait_for_remote_port(home);
    ASSERT_NE(port, 0) << vo::test::read_file(log_file(home));
    ASSERT_TRUE(eventually([&] { return main_window_viewable(x); }, 10s));
    EXPECT_EQ(remote(port, "set_minimize_to_tray", {{"enabled", false}}), json(nullptr));

    std::thread caller([&] { remote(port, "user_get_profile", json::object()); });
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return asked; }));
    }
    ASSERT_EQ(vo::test::run_to_end({VO_TOOLS_DIR "/x-close-window", kTitle}, env, 10s), 0);
    const auto ended = app->wait_for(5s);
    release();
    caller.join();
    ASSERT_TRUE(ended.has_value()) << "quitting hung on the call in flight";
    EXPECT_EQ(*ended, 0);
    // The call was cancelled and waited for, not left behind.
    EXPECT_EQ(vo::test::read_file(log_file(home)).find("calls still running"), std::string::npos);
    app.reset();

    // Nothing is left behind that a new launch would forward itself to.
    vo::test::Child second({VO_APP_EXE}, env);
    EXPECT_TRUE(eventually([&] { return main_window_viewable(x); }, 20s));
}

TEST(DesktopCitizen, FirstStartSetsUpLaunchAtLoginAndLaterStartsKeepTheirHandsOff) {
    vo::test::TempHome home;
    vo::test::Xvfb x;
    const auto env = vo::test::app_env(home, x);
    const fs::path entry = home.home() / ".config" / "autostart" / "vostrelle-desktop.desktop";
    {
        vo::test::Child first({VO_APP_EXE}, env);
        ASSERT_NE(wait_for_remote_port(home), 0);
        first.kill_and_wait();
    }
    ASSERT_TRUE(fs::exists(entry));
    EXPECT_NE(vo::test::read_file(entry).find("\nTryExec=" VO_APP_EXE "\nExec=" VO_APP_EXE "\n"), std::string::npos)
        << vo::test::read_file(entry);

    // What the user did in between stays as they left it.
    const std::string edited = vo::test::read_file(entry) + "X-User-Edit=1\n";
    home.write(".config/autostart/vostrelle-desktop.desktop", edited);
    home.write(".vostrelle/library/old-package/file.txt", "legacy");
    {
        auto conn = vo::db::open_connection();
        ASSERT_TRUE(conn.has_value());
        for (int day = 1; day <= 7; ++day) {
            ASSERT_TRUE(conn->execute("INSERT INTO projects (id, name, houdini_version, last_used, created_at, "
                                      "updated_at) VALUES (?1, ?2, '20.5.410', ?3, ?3, ?3)",
                                      fmt::format("p{}", day), fmt::format("Project {}", day),
                                      fmt::format("2026-03-{:02}T10:00:00.000Z", day))
                            .has_value());
        }
        EXPECT_EQ(vo::db::get_meta(*conn, "autostart_initialized").value_or(std::nullopt), "true");
        EXPECT_FALSE(vo::db::get_meta(*conn, "library_dir_cleaned").value_or(std::nullopt).has_value());
    }

    fs::remove(log_file(home));  // the next run's lines alone
    vo::test::Child second({VO_APP_EXE}, env);
    ASSERT_NE(wait_for_remote_port(home), 0);
    EXPECT_EQ(vo::test::read_file(entry), edited);
    EXPECT_FALSE(fs::exists(home.vostrelle() / "library"));
    auto conn = vo::db::open_connection();
    ASSERT_TRUE(conn.has_value());
    EXPECT_EQ(vo::db::get_meta(*conn, "library_dir_cleaned").value_or(std::nullopt), "true");
    EXPECT_NE(
        vo::test::read_file(log_file(home)).find("Tray menu built with 5 recent project(s): [p7, p6, p5, p4, p3]"),
        std::string::npos);
    second.kill_and_wait();
}

// Run from a path holding a "%", which the entry would have to write "%%" and
// no launcher could then start: the first start writes no launch-at-login
// entry and logs why, and turning launch at login on answers the same.
TEST(DesktopCitizen, AProgramPathHoldingAPercentSignGetsNoLaunchAtLoginEntry) {
    vo::test::TempHome home;
    vo::test::Xvfb x;
    const fs::path program = home.root() / "100% build" / "vostrelle-desktop";
    fs::create_directories(program.parent_path());
    fs::copy_file(VO_APP_EXE, program);
    vo::test::Child app({program.string()}, vo::test::app_env(home, x));
    const int port = wait_for_remote_port(home);
    ASSERT_NE(port, 0) << vo::test::read_file(log_file(home));
    const std::string why = "executable path holds a %, which desktop launchers cannot start";
    EXPECT_TRUE(log_has(home, "Failed to enable autostart on fresh install: " + why))
        << vo::test::read_file(log_file(home));
    EXPECT_EQ(remote(port, "set_autostart", {{"enabled", true}}),
              json({{"error", {{"code", "internal_error"}, {"message", "Failed to enable autostart: " + why}}}}));
    EXPECT_EQ(remote(port, "get_autostart", nullptr), json(false));
    EXPECT_FALSE(fs::exists(home.home() / ".config" / "autostart"));
    app.kill_and_wait();
}

TEST(DesktopCitizen, AWindowRectChangeIsSavedOnceAfterTheDebounce) {
    vo::test::TempHome home;
    vo::test::Xvfb x;
    vo::test::WebDriver driver(VO_APP_EXE, {"--automation"}, vo::test::app_env(home, x));
    ASSERT_TRUE(vo::test::page_rendered(driver));
    ASSERT_NE(wait_for_remote_port(home), 0);
    std::this_thread::sleep_for(1500ms);  // start-up's own configure events settle

    // Every write of the record is counted by the database itself.
    auto conn = vo::db::open_connection();
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(conn->execute_batch(
                        "CREATE TABLE placement_writes (at TEXT);"
                        "CREATE TRIGGER placement_insert AFTER INSERT ON meta WHEN NEW.key = 'main_window_placement' "
                        "BEGIN INSERT INTO placement_writes VALUES (datetime('now')); END;"
                        "CREATE TRIGGER placement_update AFTER UPDATE ON meta WHEN NEW.key = 'main_window_placement' "
                        "BEGIN INSERT INTO placement_writes VALUES (datetime('now')); END;")
                    .has_value());
    auto writes = [&] {
        auto stmt = conn->prepare("SELECT count(*) FROM placement_writes");
        if (!stmt || !stmt->step().value_or(false)) return std::int64_t{-1};
        return stmt->int64(0).value_or(-1);
    };
    ASSERT_EQ(writes(), 0);

    // The driver may answer with the size from before GTK applied the resize
    // (no window manager under Xvfb), so only the saved record is checked.
    driver.set_window_rect(120, 80, 520, 760);
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(writes(), 0) << "saved before the debounce";
    std::this_thread::sleep_for(1600ms);
    EXPECT_EQ(writes(), 1);
    const auto record = vo::db::get_meta(*conn, "main_window_placement").value_or(std::nullopt);
    ASSERT_TRUE(record.has_value());
    EXPECT_NE(record->find(R"("window":{"x":120,"y":80,"width":520,"height":760})"), std::string::npos) << *record;
}

// The window-state plug-in brings back the main window's whole rectangle,
// size included, on the next start.
TEST(DesktopCitizen, TheMainWindowsFullRectangleComesBackAfterARestart) {
    vo::test::TempHome home;
    vo::test::Xvfb x;
    const fs::path state = home.home() / ".config" / "com.vostrelle.desktop" / ".window-state.json";
    {
        vo::test::WebDriver driver(VO_APP_EXE, {"--automation"}, vo::test::app_env(home, x));
        ASSERT_TRUE(vo::test::page_rendered(driver));
        ASSERT_NE(wait_for_remote_port(home), 0);
        std::this_thread::sleep_for(1500ms);  // start-up's own configure events settle
        driver.set_window_rect(130, 90, 700, 820);
        // Saved once the move has settled (the autosave's debounce).
        EXPECT_TRUE(eventually(
            [&] {
                const std::string text = vo::test::read_file(state);
                return text.find(R"("main":{"width":700,"height":820,"x":130,"y":90,)") != std::string::npos;
            },
            10s))
            << vo::test::read_file(state);
    }

    vo::test::WebDriver driver(VO_APP_EXE, {"--automation"}, vo::test::app_env(home, x));
    ASSERT_TRUE(vo::test::page_rendered(driver));
    auto ask = [&](const std::string& cmd) {
        auto text = driver.execute_async(
            "const done = arguments[arguments.length - 1];"
            "window.webkit.messageHandlers.vo_ipc.postMessage({kind: 'invoke', cmd: arguments[0], args: {}})"
            "  .then(done, e => done(JSON.stringify({bridgeError: String(e)})));",
            json::array({cmd}));
        return json::parse(text.get<std::string>());
    };
    EXPECT_EQ(ask("plugin:window|inner_size"), json({{"ok", {{"width", 700}, {"height", 820}}}}));
    EXPECT_EQ(ask("plugin:window|outer_position"), json({{"ok", {{"x", 130}, {"y", 90}}}}));
}

// A build taken to another workstation is the executable, the image helper and
// vo-image.so in one folder: copied anywhere, it starts and scales images with
// the helper and the module beside it.
TEST(DesktopCitizen, TheExecutableAndItsImageModuleCopiedToAnotherFolderStartAndScaleAnImage) {
    ASSERT_EQ(VIPS_INIT("desktop_citizen_e2e"), 0);
    vo::test::TempHome home;
    vo::test::FakeWebService web;
    ASSERT_TRUE(vo::test::sign_in(web));
    const fs::path tools = home.root() / "opt" / "vostrelle";
    fs::create_directories(tools);
    fs::copy_file(VO_APP_EXE, tools / "vostrelle-desktop");
    fs::copy_file(fs::path(VO_APP_EXE).parent_path() / "vo-image.so", tools / "vo-image.so");
    fs::copy_file(fs::path(VO_APP_EXE).parent_path() / "vo-image-helper", tools / "vo-image-helper");

    VipsImage* black = nullptr;
    ASSERT_EQ(vips_black(&black, 1600, 1000, "bands", 3, nullptr), 0);
    void* png = nullptr;
    std::size_t png_size = 0;
    ASSERT_EQ(vips_pngsave_buffer(black, &png, &png_size, nullptr), 0);
    const auto picture = home.write("Pictures/wide.png", std::string(static_cast<const char*>(png), png_size));
    g_free(png);
    g_object_unref(black);

    std::mutex mutex;
    std::string stored;
    web.route("POST", "/v1/user/projects/banner-upload", [&](const vo::test::RecordedRequest&) {
        return vo::test::Reply::json(
            200,
            json{{"upload", {{"url", web.base_url() + "/store/wide"}}}, {"publicUrl", "https://cdn/wide.png"}}.dump());
    });
    web.route(
        "PUT", "/store/{}",
        [&](const vo::test::RecordedRequest& r) {
            std::lock_guard lock(mutex);
            stored = r.body;
            return vo::test::Reply::text(200, "");
        },
        vo::test::Auth::None);

    vo::test::Xvfb x;
    vo::test::WebDriver driver((tools / "vostrelle-desktop").string(), {"--automation"}, vo::test::app_env(home, x));
    ASSERT_TRUE(vo::test::page_rendered(driver));
    EXPECT_EQ(vo::test::ipc_call(driver, "project_upload_banner", {{"filePath", picture.string()}}),
              json({{"ok", "https://cdn/wide.png"}}));
    {
        std::lock_guard lock(mutex);
        const auto decoded = vo::test::decode(stored);
        EXPECT_EQ(decoded.width, 800);
        EXPECT_EQ(decoded.height, 500);
    }
    // The helper and the module that did it are the copies, not the ones in the
    // build folder (the helper stays running for the next image).
    const std::string maps = [&] {
        for (const auto& entry : fs::directory_iterator("/proc")) {
            std::error_code ec;
            if (fs::read_symlink(entry.path() / "exe", ec) == tools / "vo-image-helper")
                return vo::test::read_file(entry.path() / "maps");
        }
        return std::string();
    }();
    EXPECT_NE(maps.find((tools / "vo-image.so").string()), std::string::npos);
    EXPECT_EQ(maps.find(fs::path(VO_APP_EXE).parent_path().string() + "/vo-image.so"), std::string::npos);
}
