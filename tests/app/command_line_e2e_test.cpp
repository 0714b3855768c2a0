// The program started from a terminal: the options it answers without
// starting, an option it does not know, and starts that fail before the
// application is up.

#include "foundation/build_info.hpp"
#include "support/desktop_session.hpp"
#include "support/files.hpp"
#include "support/run_capture.hpp"
#include "support/temp_home.hpp"
#include "support/unprivileged.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

extern char** environ;

namespace {

std::vector<std::string> entries_under(const fs::path& dir) {
    std::vector<std::string> found;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        found.push_back(it->path().string());
    return found;
}

}  // namespace

TEST(CommandLine, HelpAndVersionAnswerAndExitWithoutTouchingAFreshHome) {
    vo::test::TempHome home;
    // A display is at hand, so nothing but the option keeps the application from starting.
    home.set_env("DISPLAY", ":0");
    struct Case {
        std::string option;
        std::string starts;
    };
    const Case cases[] = {
        {"--version", "Vostrelle Desktop " + std::string(vo::foundation::build_info::version()) + "\n"},
        {"-V", "Vostrelle Desktop "},
        {"--help", "Usage: vostrelle-desktop [vostrelle://LINK]\n"},
        {"-h", "Usage: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        const auto run = vo::test::run_capture({VO_APP_EXE, c.option});
        EXPECT_EQ(run.exit_code, 0);
        EXPECT_TRUE(run.out.starts_with(c.starts)) << run.out;
        EXPECT_EQ(run.err, "");
        // No launch at login, no database, no log: the home stays as it was.
        EXPECT_EQ(entries_under(home.home()), std::vector<std::string>{});
        EXPECT_EQ(entries_under(home.root() / "run"), std::vector<std::string>{});
    }
}

// An option the program does not know is named on the error stream in one
// line, and the application starts all the same.
TEST(CommandLine, AnUnknownOptionIsNamedInOneLineAndTheApplicationStarts) {
    vo::test::TempHome home;
    vo::test::Xvfb x;
    const auto err = home.root() / "stderr.txt";
    vo::test::Child app({"/bin/sh", "-c", "exec \"$0\" --some-option -x 2> \"$1\"", VO_APP_EXE, err.string()},
                        vo::test::app_env(home, x));
    const auto log = home.vostrelle() / "logs" / "vostrelle.log";
    ASSERT_TRUE(vo::test::poll_until(
        [&] { return vo::test::read_file(log).find("Remote control API listening") != std::string::npos; }, 60s))
        << vo::test::read_file(err);
    ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
    EXPECT_EQ(app.wait_for(30s), 0);
    // GTK and WebKit may have their own say on the stream; the program's is one line.
    const std::string text = vo::test::read_file(err);
    std::vector<std::string> ours;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line.find("-x") != std::string::npos || line.find("some-option") != std::string::npos) ours.push_back(line);
    EXPECT_EQ(ours, std::vector<std::string>{"vostrelle-desktop: ignoring unrecognized options '--some-option', '-x'"})
        << text;
}

// GTK's --display names the display, with DISPLAY empty: the window and the
// page, which WebKit's web process draws and which reads only DISPLAY, both
// come up there.
TEST(CommandLine, TheDisplayOptionOpensTheWindowAndThePageOnThatDisplay) {
    vo::test::TempHome home;
    vo::test::Xvfb x;
    vo::test::WebDriver driver(VO_APP_EXE, {"--automation", "--display=" + x.display()},
                               vo::test::app_env(home, x, {"DISPLAY="}));
    EXPECT_TRUE(vo::test::page_rendered(driver)) << "the page never rendered into #root";
    EXPECT_TRUE(vo::test::poll_until(
        [&] {
            for (const auto& w : vo::test::list_x_windows(x.display()))
                if (w.title == "Vostrelle Desktop" && w.viewable) return true;
            return false;
        },
        20s));
}

TEST(CommandLine, AStartWithoutADisplayKeepsTheLastSessionsLogAndSaysWhy) {
    vo::test::TempHome home;
    home.set_env("DISPLAY", std::nullopt);
    home.set_env("WAYLAND_DISPLAY", std::nullopt);
    home.set_env("VO_REMOTE_API_PORT", "0");
    const auto log = home.write(".vostrelle/logs/vostrelle.log", "the last real session\n");

    const auto run = vo::test::run_capture({VO_APP_EXE});
    EXPECT_EQ(run.exit_code, 101);
    // Said once, and the start that never ran leaves no lock behind.
    EXPECT_EQ(run.err,
              "error while building the application: cannot open a display (DISPLAY is unset, "
              "WAYLAND_DISPLAY is unset)\n");
    EXPECT_FALSE(fs::exists(home.vostrelle() / "instance.lock"));
    EXPECT_FALSE(fs::exists(home.vostrelle() / "instance.sock"));
    EXPECT_EQ(vo::test::read_file(log), "the last real session\n");
    EXPECT_FALSE(fs::exists(log.parent_path() / "vostrelle.previous.log"));
}

TEST(CommandLine, AStartInAHomeItCannotWriteKeepsTheLogAndSaysWhy) {
    vo::test::TempHome home;
    home.set_env("DISPLAY", std::nullopt);
    const auto log = home.write(".vostrelle/logs/vostrelle.log", "the last real session\n");
    const auto err_file = home.root() / "stderr.txt";
    vo::test::write_file(err_file, "");
    // The test may run as root, whose writes no mode stops: the program runs as nobody then,
    // from a copy beside the home, since the checkout may lie in a folder only its owner can enter.
    const auto program = home.root() / "vostrelle-desktop";
    fs::copy_file(VO_APP_EXE, program);
    for (const auto& dir : {home.root(), home.home(), home.vostrelle(), log.parent_path()}) ::chmod(dir.c_str(), 0755);
    ::chmod(program.c_str(), 0755);
    ::chmod(log.c_str(), 0644);
    ::chmod(err_file.c_str(), 0666);
    ::chmod(home.vostrelle().c_str(), 0555);

    const int status = vo::test::run_unprivileged([&] {
        const int fd = ::open(err_file.c_str(), O_WRONLY | O_TRUNC);
        if (fd < 0 || ::dup2(fd, STDERR_FILENO) < 0) return 90;
        char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
        ::execve(program.c_str(), argv, environ);
        return 91;
    });
    ::chmod(home.vostrelle().c_str(), 0700);
    EXPECT_EQ(status, 1);
    const std::string err = vo::test::read_file(err_file);
    EXPECT_NE(err.find("Vostrelle Desktop did not start: "), std::string::npos) << err;
    EXPECT_NE(err.find("instance.lock"), std::string::npos) << err;
    EXPECT_EQ(vo::test::read_file(log), "the last real session\n");
    EXPECT_FALSE(fs::exists(log.parent_path() / "vostrelle.previous.log"));
}
