#include "app/cpu_painting.hpp"
#include "foundation/process/run_process.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr std::array<const char*, 3> kNames = {"GDK_GL", "__EGL_VENDOR_LIBRARY_FILENAMES", "__EGL_VENDOR_LIBRARY_DIRS"};
using Env = std::map<std::string, std::string>;

Env current() {
    Env env;
    for (const char* name : kNames)
        if (const char* v = std::getenv(name)) env[name] = v;
    return env;
}

void set_only(const Env& env) {
    for (const char* name : kNames) ::unsetenv(name);
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
}

}  // namespace

// The switches hold while GTK and the web context start, and are gone before
// anything else starts; a GL choice the user made is neither overridden nor
// taken from the programs started later.
TEST(CpuPainting, SwitchesHoldForStartUpOnlyAndLeaveTheUsersOwnAlone) {
    struct Case {
        const char* what;
        Env given;
        bool automation;
        Env during;
    };
    const Case cases[] = {
        {"nothing set", {}, false, {{"GDK_GL", "disable"}, {"__EGL_VENDOR_LIBRARY_FILENAMES", ""}}},
        {"automation composites on the GPU", {}, true, {}},
        {"the user's GDK_GL",
         {{"GDK_GL", "gles"}},
         false,
         {{"GDK_GL", "gles"}, {"__EGL_VENDOR_LIBRARY_FILENAMES", ""}}},
        {"the user's EGL vendor file",
         {{"__EGL_VENDOR_LIBRARY_FILENAMES", "/etc/vendor.json"}},
         false,
         {{"GDK_GL", "disable"}, {"__EGL_VENDOR_LIBRARY_FILENAMES", "/etc/vendor.json"}}},
        {"the user's EGL vendor folders",
         {{"__EGL_VENDOR_LIBRARY_DIRS", "/opt/egl"}},
         false,
         {{"GDK_GL", "disable"}, {"__EGL_VENDOR_LIBRARY_DIRS", "/opt/egl"}}},
    };
    const Env outside = current();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        set_only(c.given);
        vo::app::leave_gl_out_of_main_process(c.automation);
        EXPECT_EQ(current(), c.during);
        vo::app::restore_child_environment();
        EXPECT_EQ(current(), c.given);
        vo::app::restore_child_environment();
        EXPECT_EQ(current(), c.given);
    }
    set_only(outside);
}

// The switch is made where the process starts, before any thread reads the
// environment, and the programs the application starts never see it: they
// get the environment it was started with. A SIGTERM from then on is taken.
TEST(CpuPainting, TheSwitchIsMadeAtStartAndNeverReachesChildren) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        std::string seen;
    };
    const Case cases[] = {
        {"nothing set", {}, {}, "disable|unset|taken\n"},
        {"automation", {"--automation"}, {}, "unset|unset|taken\n"},
        {"the user's GDK_GL", {}, {{"GDK_GL", "gles"}}, "gles|gles|taken\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto run = vo::foundation::process::run(
            {.program = std::string(VO_TOOLS_DIR) + "/start-probe", .args = c.args, .env = c.env});
        ASSERT_TRUE(run) << run.error().message();
        EXPECT_EQ(run->out, c.seen) << run->err;
    }
}
