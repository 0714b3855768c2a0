#pragma once
// Driving the real application window in tests: a private X server, child
// processes with a bounded wait, a WebKitWebDriver client, and the
// environment, start-up wait and event recording every end-to-end test shares.
//
//   vo::test::Xvfb x;
//   vo::test::WebDriver driver(VO_APP_EXE, {"--automation"}, vo::test::app_env(home, x, {"NAME=value"}));
//   ASSERT_TRUE(vo::test::page_rendered(driver));
//   vo::test::record_events(driver, "__done", "package-script-finished-event");
//   auto seen = vo::test::take_recorded(driver, "__done", 1);

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vo::test {

class TempHome;

// A child process whose end is always waited for; the destructor kills it.
class Child {
public:
    // Starts `argv` with the test's environment plus `env` (NAME=value).
    Child(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    [[nodiscard]] int pid() const { return pid_; }
    // The exit status (or 128 + signal), or nothing when still running after `limit`.
    std::optional<int> wait_for(std::chrono::milliseconds limit);
    void kill_and_wait();

private:
    int pid_ = -1;
    std::optional<int> status_;
};

// Runs `argv` to its end (at most `limit`), returning its exit status.
std::optional<int> run_to_end(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                              std::chrono::milliseconds limit);

// A session bus of its own (dbus-daemon with the session configuration),
// stopped with the object: what the application registers there (its tray
// item) or starts through it (the accessibility bus) never reaches the
// desktop of whoever runs the tests.
class SessionBus {
public:
    SessionBus();
    [[nodiscard]] const std::string& address() const { return address_; }
    // "DBUS_SESSION_BUS_ADDRESS=<address>", for a child's environment.
    [[nodiscard]] std::string env() const { return "DBUS_SESSION_BUS_ADDRESS=" + address_; }

private:
    std::optional<Child> daemon_;
    std::string address_;
};

// An X server of its own on a free display number, with a session bus of its
// own beside it: a private desktop.
class Xvfb {
public:
    Xvfb();
    [[nodiscard]] const std::string& display() const { return display_; }
    [[nodiscard]] const SessionBus& bus() const { return bus_; }

private:
    std::optional<Child> server_;
    std::string display_;
    SessionBus bus_;
};

// The windows of the X server as xwininfo lists them: title and whether mapped.
struct XWindow {
    std::string title;
    bool viewable;
};
std::vector<XWindow> list_x_windows(const std::string& display);

// A WebDriver session with the application as the browser.
class WebDriver {
public:
    // Starts WebKitWebDriver and a session whose browser is `binary` started
    // with `args`; `env` is added to the environment both inherit.
    WebDriver(const std::string& binary, const std::vector<std::string>& args, const std::vector<std::string>& env);
    ~WebDriver();

    // Runs `script` (a function body) in the page; returns its value.
    nlohmann::json execute(const std::string& script, const nlohmann::json& args = nlohmann::json::array());
    // Runs `script` with a callback as its last argument; returns what it was called with.
    nlohmann::json execute_async(const std::string& script, const nlohmann::json& args = nlohmann::json::array());
    // Clicks the first element matching the CSS selector as a user would (a
    // real user gesture); false when there is none or the click failed.
    bool click(const std::string& css);
    // Sets the value of the first field matching the CSS selector the way a
    // page's framework sees a user's typing (the value setter, then "input");
    // false when there is none.
    bool type(const std::string& css, const std::string& value);
    // Moves and resizes the browser window as a user would; returns the
    // rectangle the driver reports afterwards.
    nlohmann::json set_window_rect(int x, int y, int width, int height);
    // The driver's handles of the application's windows, and the current one.
    std::vector<std::string> window_handles();
    std::string window_handle();
    // Makes the window with `handle` the one later calls talk to.
    bool switch_to_window(const std::string& handle);
    // Closes the current window as a user would (the application decides what
    // closing does).
    bool close_window();
    // Polls `script` until it returns true or `limit` passes.
    bool wait_until(const std::string& script, std::chrono::milliseconds limit);
    // Writes a PNG of the window's page, as WebKit draws it (an X capture of an
    // accelerated webview under Xvfb is blank); false when none came back,
    // with WebDriver's answer in `why` when given.
    bool screenshot(const std::filesystem::path& png, std::string* why = nullptr);

    [[nodiscard]] const std::string& session_id() const { return session_; }

private:
    nlohmann::json post(const std::string& path, const nlohmann::json& body, std::chrono::seconds timeout);
    nlohmann::json get(const std::string& path);
    int port_ = 0;
    std::optional<Child> driver_;
    std::string session_;
};

// The environment of an application run with `home` as its home on `x`:
// WebKit without its sandbox (it refuses one as root, which CI runs as), X11,
// `x`'s own session bus, no accessibility bridge, and a free port for the
// remote control API, never the real one. `extra` (NAME=value) comes last and
// may override any of these.
std::vector<std::string> app_env(const TempHome& home, const Xvfb& x, const std::vector<std::string>& extra = {});

// "PATH=<bin>:<the test's PATH>": the fakes in `bin` are found first.
std::string path_before(const std::filesystem::path& bin);

// Asks `done` every 100 ms until it answers true or `limit` has passed; its last answer.
bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

// Whether anything still listens on the Unix socket `sock` (the application's
// session socket says whether an instance still runs).
bool socket_answers(const std::filesystem::path& sock);

// True when this build embeds the web UI (ui/dist), not the test fixture pages.
bool embeds_web_ui();

// Waits until the page has rendered into #root.
bool page_rendered(WebDriver& driver, std::chrono::milliseconds limit = std::chrono::seconds(60));

// From now on the page keeps, in the array window[`store`], the value of
// `value` (a script expression over `payload`) for each `event` it receives.
void record_events(WebDriver& driver, const std::string& store, const std::string& event,
                   const std::string& value = "payload");
// Waits (at most `limit`) until window[`store`] holds `count` values, then
// returns all it holds and empties it.
nlohmann::json take_recorded(WebDriver& driver, const std::string& store, std::size_t count,
                             std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace vo::test
