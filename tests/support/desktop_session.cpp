/*
 * Starts the processes a window test needs (a session bus, an Xvfb display, WebKitWebDriver with
 * the application as its browser) and drives the page through the driver's HTTP interface. Child
 * owns a process and ends its whole group on destruction; bus and display report their address
 * through a pipe, which also tells that they are up. WebDriver first finds a port, then opens a
 * session, and its later commands go under that session's path. app_env joins display, bus and
 * home into the environment for the driver, and the free functions at the end poll the page or a
 * socket.
 */
#include "support/desktop_session.hpp"

#include "support/loopback_server.hpp"
#include "support/temp_home.hpp"

#include <httplib.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <regex>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace vo::test {

namespace {

// As a shell reports it: exit code 3 stays 3, an end by SIGTERM (15) reads 143.
int decode_status(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw); }

}  // namespace

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) environment.emplace_back(*e);
    for (const auto& kv : env) {
        // The name keeps its "=", so setting HOME does not remove a HOMEDIR. The inherited entry
        // has to go because a lookup commonly stops at the first match; if `env` names a variable
        // twice, the last one wins.
        const auto name = kv.substr(0, kv.find('=') + 1);
        std::erase_if(environment, [&](const std::string& e) { return e.starts_with(name); });
        environment.push_back(kv);
    }
    // Both arrays are built before the fork, since a child forked from a threaded process must not
    // allocate memory. They point into `argv` and `environment`, which stay alive until the exec.
    std::vector<char*> cargv, cenv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (const auto& e : environment) cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);
    // Parent and child both call setpgid, so the group exists whichever runs first and a kill
    // right after construction finds it. execve does not search PATH, so argv[0] has to be a path;
    // a failed exec shows up as exit code 127.
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        ::setpgid(0, 0);  // a kill reaches the child's own children too
        ::execve(cargv[0], cargv.data(), cenv.data());
        ::_exit(127);
    }
    ::setpgid(pid_, pid_);
}

Child::~Child() { kill_and_wait(); }

// Polls every 20 ms and keeps the status once the process has ended, because a process can be
// reaped just once. Nothing comes back at the limit, and the process runs on.
std::optional<int> Child::wait_for(std::chrono::milliseconds limit) {
    if (status_) return status_;
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int raw = 0;
        pid_t r = ::waitpid(pid_, &raw, WNOHANG);
        if (r == pid_) {
            status_ = decode_status(raw);
            return status_;
        }
        // The clock is read after waitpid, so a limit of zero still gets one look.
        if (std::chrono::steady_clock::now() >= end) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void Child::kill_and_wait() {
    // Once the process is reaped its number may belong to another, so nothing is signalled then.
    if (pid_ <= 0 || status_) return;
    ::kill(-pid_, SIGTERM);
    // SIGTERM gives the group 5 s to clean up before SIGKILL, which cannot be ignored.
    if (!wait_for(std::chrono::seconds(5))) {
        ::kill(-pid_, SIGKILL);
        wait_for(std::chrono::seconds(5));
    }
}

std::optional<int> run_to_end(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                              std::chrono::milliseconds limit) {
    Child c(argv, env);
    // At the limit the result is empty, and the destructor of `c` then ends the child.
    return c.wait_for(limit);
}

namespace {

// The first line `fd` gives, until it closes.
std::string read_line_from(int fd) {
    std::string line;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
}

}  // namespace

SessionBus::SessionBus() {
    int fds[2];
    // A plain pipe without O_CLOEXEC: the write end must survive the exec, as the daemon is told
    // its number.
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    daemon_.emplace(std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork",
                                             "--print-address=" + std::to_string(fds[1])});
    ::close(fds[1]);
    // Blocks until the daemon has written its address. The parent's write end is closed before
    // this, so a daemon that dies early ends the read with an empty line instead of leaving it
    // waiting.
    address_ = read_line_from(fds[0]);
    ::close(fds[0]);
    if (address_.empty()) throw std::runtime_error("dbus-daemon did not start");
}

Xvfb::Xvfb() {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    // -displayfd makes the server pick a free display and write its number.
    // -noreset: by default the server starts over each time its last client
    // leaves, and a client connecting meanwhile (a test's next step, slowed
    // by a loaded machine) is turned away.
    server_.emplace(std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                                             "1280x1024x24", "-nolisten", "tcp", "-noreset"});
    ::close(fds[1]);
    // The same handshake as for the bus: the server writes "99" and the display becomes ":99".
    const std::string number = read_line_from(fds[0]);
    ::close(fds[0]);
    if (number.empty()) throw std::runtime_error("Xvfb did not start");
    display_ = ":" + number;
}

// Runs xwininfo once for the tree and once more for each titled window, since the tree does not
// say whether a window is mapped. The list is empty if the display cannot be reached.
std::vector<XWindow> list_x_windows(const std::string& display) {
    std::vector<XWindow> out;
    std::string cmd = "DISPLAY=" + display + " xwininfo -root -tree 2>/dev/null";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    std::string text;
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) text.append(buf, n);
    ::pclose(p);
    // Takes an id followed by a quoted title, so a line such as 0x40000a "Projects" matches and
    // windows listed without a name are passed over.
    static const std::regex line(R"re((0x[0-9a-f]+) "([^"]*)")re");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it) {
        std::string info_cmd = "DISPLAY=" + display + " xwininfo -id " + (*it)[1].str() + " 2>/dev/null";
        FILE* q = ::popen(info_cmd.c_str(), "r");
        std::string info;
        while (q && std::fgets(buf, sizeof buf, q)) info += buf;
        if (q) ::pclose(q);
        // A window that closed between the two calls has no map state and is listed as not
        // viewable.
        out.push_back({(*it)[2].str(), info.find("Map State: IsViewable") != std::string::npos});
    }
    return out;
}

namespace {

// A port the kernel never hands out by itself: below the ephemeral range, so
// no test's client connection or port-0 server can take it between the pick
// and the driver's bind. Two drivers may still pick one port; the loser exits
// and is started again on another.
int driver_port_candidate() {
    int low = 32768;
    if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> low;
    // With the usual low of 32768 this picks from 24767 to 32767. The max() calls matter when the
    // ephemeral range starts low: for 1024, top is 2047 and bottom 1024, which stays clear of the
    // privileged ports.
    const int top = std::max(low, 2048) - 1;
    const int bottom = std::max(1024, top - 8000);
    static thread_local std::mt19937 pick(std::random_device{}());
    for (int tries = 0; tries < 64; ++tries) {
        const int port = std::uniform_int_distribution<int>(bottom, top)(pick);
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        // A trial bind that is given up at once, so the port is free at this moment but not
        // reserved. If no socket could be made, the bind fails too and the next port is tried.
        const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        if (free) return port;
    }
    return unused_loopback_port();
}

// True when the server on `port` answers /status as a WebDriver does.
bool driver_ready(int port) {
    httplib::Client probe("127.0.0.1", port);
    probe.set_connection_timeout(1, 0);
    auto reply = probe.Get("/status");
    if (!reply || reply->status != 200) return false;
    // Parsed without exceptions: if another program answers with something other than JSON, the
    // result is a discarded value, which is_object() turns down.
    const auto body = nlohmann::json::parse(reply->body, nullptr, false);
    return body.is_object() && body.contains("value") && body["value"].is_object() && body["value"].contains("ready");
}

// Held while a driver starts its browser. The driver picks the port the
// browser's inspector listens on by binding port 0 and letting it go again;
// two drivers starting at once can be handed the same port, and the second
// browser then fails to listen while its driver talks to the first browser,
// breaking both tests. Sessions started one at a time, machine-wide, never
// meet in that gap: a browser has bound its port before its session exists.
class SessionStartLock {
public:
    SessionStartLock() {
        const char* path = "/tmp/vo-test-webdriver-start.lock";
        fd_ = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd_ < 0) fd_ = ::open(path, O_RDONLY | O_CLOEXEC);  // another user's file
        // fchmod undoes the umask on a newly made file, so that other users can open it as well.
        // flock works on a read-only descriptor too. If the file cannot be opened at all, the
        // session starts without the lock.
        if (fd_ >= 0) {
            ::fchmod(fd_, 0666);
            while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    ~SessionStartLock() {
        // Closing releases the lock, as does the end of the process. The file itself stays: if it
        // were removed, two processes could hold locks on two different files of the same name.
        if (fd_ >= 0) ::close(fd_);
    }
    SessionStartLock(const SessionStartLock&) = delete;
    SessionStartLock& operator=(const SessionStartLock&) = delete;

private:
    int fd_ = -1;
};

}  // namespace

WebDriver::WebDriver(const std::string& binary, const std::vector<std::string>& args,
                     const std::vector<std::string>& env) {
    // `port_` stays 0 until a driver has proved to be ours, and that ends the loop; after five
    // failed starts the constructor throws.
    for (int start = 0; start < 5 && port_ == 0; ++start) {
        const int port = driver_port_candidate();
        driver_.emplace(std::vector<std::string>{"/usr/bin/WebKitWebDriver", "--port=" + std::to_string(port)}, env);
        // Each round without an answer waits up to 100 ms for the driver to exit, so a slow driver
        // gets at least about 10 s.
        for (int attempt = 0; attempt < 100; ++attempt) {
            if (driver_ready(port)) {
                // The answer was ours only if our driver is still running (a
                // driver that lost the port to another exits at once).
                if (!driver_->wait_for(std::chrono::milliseconds(200))) port_ = port;
                break;
            }
            // A driver that could not bind its port has ended: start another.
            if (driver_->wait_for(std::chrono::milliseconds(100))) break;
        }
        // Ends a driver that did not become usable before the next one starts.
        if (port_ == 0) driver_.reset();
    }
    if (port_ == 0) throw std::runtime_error("WebKitWebDriver did not start");
    // Makes the driver launch `binary` as its browser. The application gets its environment from
    // the driver, which is why `env` goes to the driver process above.
    nlohmann::json caps = {
        {"capabilities", {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", args}}}}}}}};
    nlohmann::json reply;
    {
        // The lock covers this one request, so tests wait for each other's browser start but then
        // run side by side.
        SessionStartLock one_at_a_time;
        reply = post("/session", caps, std::chrono::seconds(120));
    }
    // A refusal also has a "value", holding the error, so the session id is what decides; the dump
    // puts the driver's reason into the exception.
    if (!reply.contains("value") || !reply["value"].contains("sessionId"))
        throw std::runtime_error("WebDriver session refused: " + reply.dump());
    session_ = reply["value"]["sessionId"].get<std::string>();
}

WebDriver::~WebDriver() {
    // Runs while the driver is still alive, because `driver_` is destroyed after this body; the
    // driver can then close the application itself. The outcome is ignored.
    if (!session_.empty()) {
        httplib::Client c("127.0.0.1", port_);
        c.set_read_timeout(10, 0);
        c.Delete("/session/" + session_);
    }
}

// Throws when no answer comes. A WebDriver error is an ordinary return value, the JSON that
// describes it, and callers have to look into "value"; text that is not JSON gives a discarded
// value.
nlohmann::json WebDriver::post(const std::string& path, const nlohmann::json& body, std::chrono::seconds timeout) {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(static_cast<time_t>(timeout.count()), 0);
    auto r = c.Post(path, body.dump(), "application/json");
    if (!r) throw std::runtime_error("WebDriver request failed: " + path);
    return nlohmann::json::parse(r->body, nullptr, false);
}

nlohmann::json WebDriver::get(const std::string& path) {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(30, 0);
    auto r = c.Get(path);
    if (!r) throw std::runtime_error("WebDriver request failed: " + path);
    return nlohmann::json::parse(r->body, nullptr, false);
}

std::vector<std::string> WebDriver::window_handles() {
    std::vector<std::string> handles;
    auto r = get("/session/" + session_ + "/window/handles");
    if (r.contains("value") && r["value"].is_array())
        for (const auto& h : r["value"])
            if (h.is_string()) handles.push_back(h.get<std::string>());
    return handles;
}

std::string WebDriver::window_handle() {
    auto r = get("/session/" + session_ + "/window");
    return r.contains("value") && r["value"].is_string() ? r["value"].get<std::string>() : std::string();
}

bool WebDriver::switch_to_window(const std::string& handle) {
    auto r = post("/session/" + session_ + "/window", {{"handle", handle}}, std::chrono::seconds(30));
    // The standard answers null on success and an error object otherwise.
    return r.contains("value") && r["value"].is_null();
}

bool WebDriver::close_window() {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(30, 0);
    auto r = c.Delete("/session/" + session_ + "/window");
    // Judged by the status, because a successful close answers with the handles still open, not
    // with null.
    return r && r->status == 200;
}

// A script that throws does not throw here: its error object comes back as the value, so callers
// compare with the exact result they expect.
nlohmann::json WebDriver::execute(const std::string& script, const nlohmann::json& args) {
    auto r =
        post("/session/" + session_ + "/execute/sync", {{"script", script}, {"args", args}}, std::chrono::seconds(30));
    return r.value("value", nlohmann::json());
}

// Calls the prototype's `value` setter because frameworks such as React put their own on the
// element to track changes; through that one the following input event would look like no change.
// False when nothing matches `css`.
bool WebDriver::type(const std::string& css, const std::string& value) {
    return execute(
               "const e = document.querySelector(arguments[0]); if (!e) return false;"
               "Object.getOwnPropertyDescriptor(Object.getPrototypeOf(e), 'value').set.call(e, arguments[1]);"
               "e.dispatchEvent(new Event('input', {bubbles: true})); return true;",
               nlohmann::json::array({css, value})) == nlohmann::json(true);
}

// The driver appends a callback to the arguments; the script must call it, and what it passes
// becomes the result.
nlohmann::json WebDriver::execute_async(const std::string& script, const nlohmann::json& args) {
    auto r =
        post("/session/" + session_ + "/execute/async", {{"script", script}, {"args", args}}, std::chrono::seconds(30));
    return r.value("value", nlohmann::json());
}

nlohmann::json WebDriver::set_window_rect(int x, int y, int width, int height) {
    auto r = post("/session/" + session_ + "/window/rect", {{"x", x}, {"y", y}, {"width", width}, {"height", height}},
                  std::chrono::seconds(30));
    // The rectangle the window really got, which may differ from the one asked for.
    return r.value("value", nlohmann::json());
}

bool WebDriver::click(const std::string& css) {
    auto found = post("/session/" + session_ + "/element", {{"using", "css selector"}, {"value", css}},
                      std::chrono::seconds(30));
    const auto& element = found.value("value", nlohmann::json());
    if (!element.is_object() || element.empty()) return false;
    // An element comes back as an object with one member, whose key is a constant of the standard,
    // so the id is read by position.
    const std::string id = element.begin().value().get<std::string>();
    auto clicked =
        post("/session/" + session_ + "/element/" + id + "/click", nlohmann::json::object(), std::chrono::seconds(30));
    return clicked.contains("value") && clicked["value"].is_null();
}

namespace {

// Collects 6 bits per character and emits a byte whenever 8 are there. For "TWE=", T and W give 12
// bits, out goes "M" and 4 remain; E makes 10, out goes "a", and the last 2 are dropped. Old bits
// above `count` are masked off.
std::string decode_base64(const std::string& text) {
    static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned bits = 0;
    int count = 0;
    for (char c : text) {
        const auto at = kAlphabet.find(c);
        if (at == std::string_view::npos) continue;  // padding and line breaks
        bits = (bits << 6) | static_cast<unsigned>(at);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<char>((bits >> count) & 0xffu));
        }
    }
    return out;
}

}  // namespace

bool WebDriver::screenshot(const std::filesystem::path& png, std::string* why) {
    // Makes its own request instead of using get(), which throws: here a missing answer must
    // become false with a reason in `why`.
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(30, 0);
    auto r = c.Get("/session/" + session_ + "/screenshot");
    if (!r) {
        if (why) *why = "no answer: " + httplib::to_string(r.error());
        return false;
    }
    auto reply = nlohmann::json::parse(r->body, nullptr, false);
    if (!reply.is_object() || !reply.contains("value") || !reply["value"].is_string()) {
        if (why) *why = r->body.substr(0, 500);
        return false;
    }
    std::filesystem::create_directories(png.parent_path());
    std::ofstream out(png, std::ios::binary);
    out << decode_base64(reply["value"].get<std::string>());
    return static_cast<bool>(out);
}

bool WebDriver::wait_until(const std::string& script, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        // Just a JSON true ends the wait; 1, a string or an error object does not, so the script
        // has to return a boolean.
        if (execute(script) == true) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // One look after the limit too: on a loaded machine a single slow answer
    // can use up the whole limit, and the page be there when it comes back.
    return execute(script) == true;
}

std::vector<std::string> app_env(const TempHome& home, const Xvfb& x, const std::vector<std::string>& extra) {
    std::vector<std::string> env = {"HOME=" + home.home().string(),
                                    "DISPLAY=" + x.display(),
                                    "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1",
                                    "GDK_BACKEND=x11",
                                    x.bus().env(),
                                    "NO_AT_BRIDGE=1",
                                    "VO_REMOTE_API_PORT=0"};
    // Last, so that a test can override the values above: Child drops the earlier entry of the
    // same name, and an extra VO_REMOTE_API_PORT=8123 replaces the 0.
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

std::string path_before(const std::filesystem::path& bin) {
    const char* path = std::getenv("PATH");
    return "PATH=" + bin.string() + ":" + (path ? path : "/usr/bin:/bin");
}

bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // One more look after the limit, so `done` is called at least once even with a limit of zero.
    return done();
}

bool socket_answers(const std::filesystem::path& sock) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies at most one byte less than the field, and `addr` starts zeroed, so the path stays
    // terminated.
    std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
    // Connecting tells more than the file's existence: a socket file left by a dead process
    // refuses the connection.
    const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return up;
}

bool embeds_web_ui() {
    return std::filesystem::exists(std::filesystem::path(VO_SOURCE_DIR) / "ui" / "dist" / "index.html");
}

bool page_rendered(WebDriver& driver, std::chrono::milliseconds limit) {
    // The root element alone is not enough; it must have children, which shows that something was
    // rendered into it.
    return driver.wait_until("const r = document.getElementById('root'); return !!r && r.children.length > 0;", limit);
}

// Puts a hook in front of the page's event dispatcher and passes each event on to the previous
// one, so the page still gets it. `value` is pasted in as a JavaScript expression that can use
// `name` and `payload`, for example payload.id. Hooks stack, so a second call for the same store
// and event records it twice, and a page reload drops them.
void record_events(WebDriver& driver, const std::string& store, const std::string& event, const std::string& value) {
    const std::string slot = "window[" + nlohmann::json(store).dump() + "]";
    driver.execute(slot + " = [];" +
                   "const previous = window.__VO_DISPATCH_EVENT__;"
                   "window.__VO_DISPATCH_EVENT__ = (name, payload) => {"
                   "  if (previous) previous(name, payload);"
                   "  if (name === " +
                   nlohmann::json(event).dump() + ") " + slot + ".push(" + value +
                   ");"
                   "};"
                   "return null;");
}

nlohmann::json take_recorded(WebDriver& driver, const std::string& store, std::size_t count,
                             std::chrono::milliseconds limit) {
    const std::string slot = "window[" + nlohmann::json(store).dump() + "]";
    // The result is ignored: at the limit the caller gets what has arrived, which may be fewer
    // than `count`, or more if events came quickly.
    driver.wait_until("return " + slot + ".length >= " + std::to_string(count) + ";", limit);
    // Reads and empties the store in one script, so no event can slip in between and be lost.
    return driver.execute("const seen = " + slot + "; " + slot + " = []; return seen;");
}

}  // namespace vo::test
