// What an idle start carries: the window on screen with its page, and in the
// main process neither a GL driver (the pages are painted on the CPU) nor the
// network and TLS libraries (nothing has gone online). Real binary on a
// private X server, outside automation, as a user starts it.

#include "support/desktop_session.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The libraries of `pid` whose file name starts with one of `prefixes`, or
// that lie in a "dri" folder (GL drivers).
std::set<std::string> libraries_of(int pid, std::initializer_list<std::string_view> prefixes) {
    std::set<std::string> found;
    std::istringstream maps(vo::test::read_file(fmt::format("/proc/{}/maps", pid)));
    for (std::string line; std::getline(maps, line);) {
        const auto slash = line.find('/');
        if (slash == std::string::npos) continue;
        const fs::path file(line.substr(slash));
        const std::string name = file.filename().string();
        for (auto prefix : prefixes)
            if (name.starts_with(prefix) || (prefix == "dri/" && file.parent_path().filename() == "dri"))
                found.insert(name);
    }
    return found;
}

// A WebKit web process started by `parent`.
std::optional<int> web_process_of(int parent) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string stat = vo::test::read_file(entry.path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos || stat.find("(WebKitWebProces)") == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        int ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent) return std::stoi(entry.path().filename().string());
    }
    return std::nullopt;
}

}  // namespace

TEST(IdleStart, TheMainProcessHoldsNoGlDriverAndNoNetworkLibraryWhileIdle) {
    vo::test::TempHome home;
    vo::test::Xvfb x;
    vo::test::Child app({VO_APP_EXE}, vo::test::app_env(home, x));
    const fs::path log = home.vostrelle() / "logs" / "vostrelle.log";
    // Start-up has ended once the remote API answers; the page has its web
    // process by then or soon after, and a few seconds to make its first calls.
    ASSERT_TRUE(vo::test::poll_until(
        [&] { return vo::test::read_file(log).find("Remote control API listening") != std::string::npos; }, 60s))
        << vo::test::read_file(log);
    std::optional<int> web;
    ASSERT_TRUE(vo::test::poll_until([&] { return (web = web_process_of(app.pid())).has_value(); }, 60s));
    std::this_thread::sleep_for(3s);

    EXPECT_EQ(libraries_of(app.pid(), {"libEGL_", "libGLX_", "dri/"}), std::set<std::string>{});
    EXPECT_EQ(libraries_of(app.pid(), {"libcurl", "libgnutls", "libssl"}), std::set<std::string>{});
    // The web process keeps its GL display and was started with the
    // environment the program was given.
    const std::string web_env = vo::test::read_file(fmt::format("/proc/{}/environ", *web));
    EXPECT_EQ(web_env.find("GDK_GL="), std::string::npos);
    EXPECT_EQ(web_env.find("__EGL_VENDOR_LIBRARY"), std::string::npos);
    EXPECT_TRUE(fs::exists(fmt::format("/proc/{}", *web)));
    app.kill_and_wait();
}
