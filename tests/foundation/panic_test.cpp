/*
 * Checks that a dying process leaves its panic in the log file as well as on stderr. Each fault
 * runs inside EXPECT_DEATH, so a child process starts logging, installs the panic logger and dies.
 * The parent matches the child's stderr, then reads the log from the temporary home, whose path
 * both share.
 */
#include "foundation/log/panic.hpp"

#include "foundation/log/log_file.hpp"

#include "support/files.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
namespace vlog = vo::foundation::log;
using vo::test::TempHome;

namespace {

using vo::test::read_file;

void start_logging(const fs::path& dir) {
    vlog::start_file_logging(dir, {.console = false});
    vo::foundation::install_panic_logger();
}

// Names the line just below, where the panic is raised: keep the two adjacent and the function on
// one line, or both location checks fail.
constexpr int kPanicLine = __LINE__ + 1;
[[noreturn]] void panic_with_boom() { vo::foundation::panic("boom"); }

}  // namespace

TEST(PanicLogger, UncaughtFaultsReachTheLogBeforeTheDefaultReport) {
    struct Case {
        std::function<void()> fault;
        std::string stderr_pattern;
        std::string logged;
    };
    // An int carries no message, so 42 is logged as the placeholder text; neither throw has a
    // known place.
    const Case cases[] = {
        {[] { throw std::runtime_error("boom"); }, "terminate called after throwing.*boom",
         "[vostrelle_desktop_lib][ERROR] PANIC at <unknown>: boom"},
        {[] { throw 42; }, "terminate called after throwing an instance of 'int'",
         "[vostrelle_desktop_lib][ERROR] PANIC at <unknown>: <non-string panic payload>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logged);
        TempHome home;
        fs::path dir = home.vostrelle() / "logs";
        // The fault runs on its own thread because an exception leaving a thread's function calls
        // std::terminate, whereas GoogleTest would catch one thrown directly in the statement.
        EXPECT_DEATH(
            {
                start_logging(dir);
                std::thread(c.fault).join();
            },
            c.stderr_pattern);
        EXPECT_NE(read_file(dir / "vostrelle.log").find(c.logged), std::string::npos)
            << read_file(dir / "vostrelle.log");
    }
}

TEST(PanicLogger, PanicLogsItsPlaceAndPayload) {
    TempHome home;
    fs::path dir = home.vostrelle() / "logs";
    EXPECT_DEATH(
        {
            start_logging(dir);
            panic_with_boom();
        },
        fmt::format("panicked at .*panic_test.cpp:{}:\nboom", kPanicLine));
    std::string logged = read_file(dir / "vostrelle.log");
    // The log must hold __FILE__ exactly as compiled, while the stderr pattern accepts any leading
    // folders.
    EXPECT_NE(logged.find(fmt::format("[vostrelle_desktop_lib][ERROR] PANIC at {}:{}: boom", __FILE__, kPanicLine)),
              std::string::npos)
        << logged;
}
