// The real application under a private X server, driven through WebKitWebDriver.

#include "support/app_calls.hpp"
#include "support/desktop_session.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

using vo::test::read_file;

// One application run shared by the tests of this file: starting WebKit is slow.
class ShellE2E : public ::testing::Test {
protected:
    // The order matters: the driver's environment is built from the home and the display, so both
    // must exist first. The application, its page and its log then live on through all tests of
    // the fixture, so a test finds whatever earlier ones left there.
    static void SetUpTestSuite() {
        home_ = new vo::test::TempHome();
        x_ = new vo::test::Xvfb();
        driver_ = new vo::test::WebDriver(VO_APP_EXE, {"--automation"}, vo::test::app_env(*home_, *x_));
        ASSERT_TRUE(vo::test::page_rendered(*driver_)) << "the page never rendered into #root";
    }
    // Reverse order of creation: the driver goes while the display and home it was given still
    // exist. Deleting a null pointer does nothing, so this also works when the setup stopped
    // halfway.
    static void TearDownTestSuite() {
        delete driver_;
        delete x_;
        delete home_;
    }

    // Calls the bridge exactly as the UI does and returns the reply it resolves to.
    static json invoke(const std::string& cmd, const json& args) { return vo::test::ipc_call(*driver_, cmd, args); }

    static std::filesystem::path log_file() { return home_->vostrelle() / "logs" / "vostrelle.log"; }

    // Reads the whole log at least once, then every 50 ms until the limit. A match may come from
    // an earlier test, so a needle should be unique to its test. Expecting false costs the full
    // limit, which is why such a check passes a short one.
    static bool log_contains(const std::string& needle, std::chrono::milliseconds limit = 5s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        do {
            if (read_file(log_file()).find(needle) != std::string::npos) return true;
            std::this_thread::sleep_for(50ms);
        } while (std::chrono::steady_clock::now() < end);
        return false;
    }

    // Static because GoogleTest makes a new fixture object for each test, and pointers so that the
    // suite's setup and teardown decide when each starts and ends.
    static inline vo::test::TempHome* home_ = nullptr;
    static inline vo::test::Xvfb* x_ = nullptr;
    static inline vo::test::WebDriver* driver_ = nullptr;
};

}  // namespace

TEST_F(ShellE2E, MainWindowShowsTheEmbeddedUiAndTheOthersStayHidden) {
    EXPECT_EQ(driver_->execute("return window.__VO_WINDOW_LABEL__;"), "main");
    EXPECT_EQ(driver_->execute("return location.href;"), "voapp://localhost/index.html");
    bool main_viewable = false;
    // The main window has to be listed and viewable, while the other two are checked only if the X
    // server lists them.
    for (const auto& w : vo::test::list_x_windows(x_->display())) {
        if (w.title == "Vostrelle Desktop" && w.viewable) main_viewable = true;
        if (w.title == "Logs" || w.title == "Crop banner") {
            EXPECT_FALSE(w.viewable) << w.title;
        }
    }
    EXPECT_TRUE(main_viewable);
    // The log folder and the application's home are the user's alone.
    for (const auto& dir : {home_->vostrelle(), home_->vostrelle() / "logs"}) {
        // st_mode also carries the file type, so the mask keeps just the permission bits: 0700 is
        // full access for the owner and none for group or others.
        struct stat st {};
        ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
    }
}

TEST_F(ShellE2E, FrontendErrorReportsReachTheLogFile) {
    // nlohmann::json keeps object keys sorted, so this context, written projectId first, is
    // serialised with "a" first, the order the log line below expects.
    EXPECT_EQ(invoke("report_frontend_error", {{"error",
                                                {{"title", "Failed to upload banner image"},
                                                 {"message", "disk full"},
                                                 {"context", {{"projectId", "p1"}, {"a", 1}}}}}}),
              json({{"ok", nullptr}}));
    EXPECT_TRUE(log_contains(
        "[frontend][ERROR] Failed to upload banner image: disk full | context={\"a\":1,\"projectId\":\"p1\"}\n"));
    // A malformed report is refused with the argument error and logs nothing.
    auto refused = invoke("report_frontend_error", {{"error", {{"title", "Only a title"}}}});
    EXPECT_EQ(refused,
              json({{"err", "invalid args `error` for command `report_frontend_error`: missing field `message`"}}));
    // The refusal has already come back, so a short wait is enough to catch a late log line.
    EXPECT_FALSE(log_contains("Only a title", 300ms));
}

TEST_F(ShellE2E, UnknownCommandsAreRefusedByName) {
    EXPECT_EQ(invoke("launch_rockets", json::object()), json({{"err", "Command launch_rockets not found"}}));
    // The same letters in lower case name a command that exists, so this shows that names are
    // matched by case and echoed as sent.
    EXPECT_EQ(invoke("REPORT_FRONTEND_ERROR", json::object()),
              json({{"err", "Command REPORT_FRONTEND_ERROR not found"}}));
}

TEST_F(ShellE2E, EventsSentThroughTheBackendReachThePage) {
    // The hook goes in before the event is posted, so the event cannot slip past it, and it still
    // calls the previous dispatcher so the page keeps receiving its events. The quotes and the
    // closing script tag in the payload would be damaged if the backend put it into a script
    // without escaping.
    auto got = driver_->execute_async(
        "const done = arguments[arguments.length - 1];"
        "const previous = window.__VO_DISPATCH_EVENT__;"
        "window.__VO_DISPATCH_EVENT__ = (name, payload) => {"
        "  if (previous) previous(name, payload);"
        "  if (name === 'cropper-error-event') done({name, payload});"
        "};"
        "window.webkit.messageHandlers.vo_ipc.postMessage("
        "  {kind: 'emit', event: 'cropper-error-event', payload: {requestId: 'r1', message: 'a \"quoted\" </script>'}});");
    EXPECT_EQ(got, json({{"name", "cropper-error-event"},
                         {"payload", {{"requestId", "r1"}, {"message", "a \"quoted\" </script>"}}}}));
}

TEST_F(ShellE2E, ContentSecurityPolicyBlocksOutsideOriginsAndNavigationStaysHome) {
    // Atomic because the server's thread counts while the test's thread reads.
    std::atomic<int> hits{0};
    httplib::Server server;
    server.Get("/.*", [&](const httplib::Request&, httplib::Response& res) {
        ++hits;
        res.set_content("{}", "application/json");
    });
    // Binding before the thread starts gives the port number that the URL needs.
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/probe";

    // The promise's rejection and the violation event are separate notifications, so the failure
    // branch waits 200 ms before reading which directive was violated. A fetch that succeeds
    // reports at once and fails the comparison.
    auto outcome = driver_->execute_async(
        "const done = arguments[arguments.length - 1];"
        "let violation = null;"
        "document.addEventListener('securitypolicyviolation', e => { violation = e.violatedDirective; });"
        "fetch(arguments[0]).then(() => done({fetched: true, violation}),"
        "  () => setTimeout(() => done({fetched: false, violation}), 200));",
        json::array({url}));
    EXPECT_EQ(outcome, json({{"fetched", false}, {"violation", "connect-src"}}));

    // Navigating the window elsewhere is refused; the page stays on the app.
    driver_->execute("location.href = arguments[0]; return null;", json::array({url}));
    // Setting location.href only starts a navigation, so the page gets time to leave before its
    // address is read.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(driver_->execute("return location.origin + location.pathname;"), "voapp://localhost/index.html");
    // stop() makes the listening call return, and the join must follow: destroying a std::thread
    // that is still joinable ends the whole test program.
    server.stop();
    serving.join();
    // Covers both attempts: neither the fetch nor the navigation got as far as the server.
    EXPECT_EQ(hits.load(), 0);
}

TEST_F(ShellE2E, SecondLaunchForwardsToTheRunningInstanceAndExitsZero) {
    // The same home and display as the fixture's application, so this start meets the running
    // instance instead of becoming a first one.
    auto status = vo::test::run_to_end({VO_APP_EXE, "vostrelle://callback?x"}, vo::test::app_env(*home_, *x_), 20s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
    EXPECT_TRUE(
        log_contains("[vostrelle_desktop_lib][INFO] Second instance carried a deep link — forwarded to the handler"));
    EXPECT_TRUE(log_contains("[vostrelle_desktop_lib][INFO] Second instance launched — focusing existing window"));
    // The running instance keeps its log: the second launch moved nothing aside.
    EXPECT_FALSE(std::filesystem::exists(home_->vostrelle() / "logs" / "vostrelle.previous.log"));
}

// Whatever the arguments hold, a running instance is handed them all: an
// option beside the link is no reason to answer with the usage instead.
TEST_F(ShellE2E, SecondLaunchWithAnOptionStillReachesTheRunningInstance) {
    // The program, the option and the link make the 3 entries named in the warning.
    auto status = vo::test::run_to_end({VO_APP_EXE, "--some-option", "vostrelle://callback?code=c1&state=s1"},
                                       vo::test::app_env(*home_, *x_), 20s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
    const std::string warning =
        "[vostrelle_desktop_lib][WARN] Second instance carried a deep link but argv has 3 entries (expected 2).";
    ASSERT_TRUE(log_contains(warning));
    // The focusing line may already be in the shared log from an earlier second launch, so the
    // search for it begins at this launch's warning.
    const auto log = read_file(log_file());
    EXPECT_NE(log.find("[vostrelle_desktop_lib][INFO] Second instance launched — focusing existing window",
                       log.find(warning)),
              std::string::npos)
        << log;
}

// Far more than a socket buffer of arguments: one of 70 KB and 10,000
// short ones reach the running instance whole, at once.
TEST_F(ShellE2E, SecondLaunchWithALongArgumentListReachesTheRunningInstance) {
    // The count in the expected warning is 1 program, 1 long argument, 10,000 short ones from "-0"
    // to "-9999" and 1 link: 10003. A truncated list would give another number or lose the link at
    // its end.
    std::vector<std::string> argv{VO_APP_EXE, std::string(70'000, 'a')};
    for (int i = 0; i < 10'000; ++i) argv.push_back("-" + std::to_string(i));
    argv.push_back("vostrelle://callback?long");
    const auto started = std::chrono::steady_clock::now();
    auto status = vo::test::run_to_end(argv, vo::test::app_env(*home_, *x_), 20s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
    // Tighter than the 20 s given to the run, so a handover that works but stalls still fails.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_TRUE(
        log_contains("[vostrelle_desktop_lib][WARN] Second instance carried a deep link but argv has 10003 "
                     "entries (expected 2)."));
    EXPECT_EQ(read_file(log_file()).find("malformed second-launch message"), std::string::npos);
}

// Uses no fixture, since it needs a start without any display: both display variables are blanked
// and GDK is held to X11, which leaves GTK nothing to connect to.
TEST(ShellStartup, NoDisplayIsAFatalStartupFailure) {
    vo::test::TempHome home;
    auto status = vo::test::run_to_end({VO_APP_EXE}, {"DISPLAY=", "WAYLAND_DISPLAY=", "GDK_BACKEND=x11"}, 20s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 101);
    // Nothing was left holding the instance lock: the next start is a first start again.
    auto again = vo::test::run_to_end({VO_APP_EXE}, {"DISPLAY=", "WAYLAND_DISPLAY=", "GDK_BACKEND=x11"}, 20s);
    ASSERT_TRUE(again);
    // Had the second start found an instance to forward to, it would have exited 0, as the second
    // launches above do.
    EXPECT_EQ(*again, 101);
}
