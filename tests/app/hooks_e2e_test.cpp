// Package scripts and hooks through the real application: a package folder's
// user scripts listed by name (a non-ASCII bare key among them; an unreadable
// manifest refused), one run to its end with its finished event reaching the
// page, a long one cancelled, and the package's setup hook's variables read,
// all over the UI bridge.

#include "support/app_calls.hpp"
#include "support/desktop_session.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

TEST(HooksE2E, ListsRunsAndCancelsPackageScriptsAndReadsTheSetupHook) {
    vo::test::TempHome home;
    const auto package = home.root() / "dev" / "tools";
    // The scripts are deliberately out of order here. The listing below comes back sorted by name
    // (bake, café, serve) and leaves out vo_setup, which is a hook and not a user script.
    vo::test::write_file(package / "quarn.toml",
                         "[package]\npath = \"acme/tools\"\nname = \"Tools\"\nversion = \"1.0.0\"\n"
                         "[scripts]\n"
                         "vo_setup = \"sh setup.sh\"\n"
                         "serve = { cmd = \"sh serve.sh\", label = \"Serve\", description = \"Runs until stopped\" }\n"
                         "caf\u00e9 = { cmd = \"true\", label = \"Caf\u00e9\" }\n"
                         "bake = { cmd = \"sh bake.sh\", label = \"Bake\" }\n");
    // A number running into a quoted character that toml++ misjudges: refused, never undefined behaviour.
    const auto broken = home.root() / "dev" / "broken";
    vo::test::write_file(
        broken / "quarn.toml",
        "[package]\npath = \"acme/broken\"\nname = \"B\"\nversion = \"1\"\n[scripts]\na = 1\"\u00e9\"\n");
    // The hook hands over its variables by printing JSON on its standard output;
    // package_run_vo_setup reads them from there at the end of the test.
    vo::test::write_file(package / "setup.sh", "echo '{\"envVars\": {\"TOOLS_LICENSE\": \"abc\"}}'\n");
    // Writes through QUARN_PACKAGE_ROOT, so the file lands in the package only if the run sets
    // that variable. The exit code of 3 makes the finished event report a failure.
    vo::test::write_file(package / "bake.sh", "echo baked > \"$QUARN_PACKAGE_ROOT/baked.txt\"\nexit 3\n");
    vo::test::write_file(package / "serve.sh", "sleep 300\n");

    vo::test::Xvfb x;
    vo::test::WebDriver driver(VO_APP_EXE, {"--automation"}, vo::test::app_env(home, x));
    ASSERT_TRUE(vo::test::page_rendered(driver));
    // Recording starts before any script runs; an event sent earlier would be lost, and bake
    // finishes almost at once.
    vo::test::record_events(driver, "__finished", "package-script-finished-event");
    auto invoke = [&](const std::string& cmd, const json& args) { return vo::test::ipc_call(driver, cmd, args); };
    // Taking also has to clear what it returns: the second call expects serve's event alone,
    // without bake's before it.
    auto take_finished = [&](std::size_t count) { return vo::test::take_recorded(driver, "__finished", count); };
    const json source{{"type", "path"}, {"path", package.string()}};
    // Events name their package by the source's type and path joined with a colon, not by the
    // source object the calls take.
    const std::string key = "path:" + package.string();

    // A script with no description is listed with a null one, so the page finds the same four keys
    // on every row.
    EXPECT_EQ(invoke("get_package_scripts", {{"source", source}}),
              json({{"ok",
                     {{"packageName", "Tools"},
                      {"packageVersion", "1.0.0"},
                      {"scripts",
                       {{{"name", "bake"}, {"command", "sh bake.sh"}, {"label", "Bake"}, {"description", nullptr}},
                        {{"name", "caf\u00e9"}, {"command", "true"}, {"label", "Caf\u00e9"}, {"description", nullptr}},
                        {{"name", "serve"},
                         {"command", "sh serve.sh"},
                         {"label", "Serve"},
                         {"description", "Runs until stopped"}}}}}}}));

    auto unreadable = invoke("get_package_scripts", {{"source", {{"type", "path"}, {"path", broken.string()}}}});
    EXPECT_TRUE(unreadable.contains("err")) << unreadable;

    // Success here means only that the script was started. That bake fails is known from the
    // event, which carries exit code 3 and success false.
    EXPECT_EQ(invoke("run_package_script", {{"source", source}, {"scriptName", "bake"}}),
              json({{"ok", {{"success", true}}}}));
    EXPECT_EQ(take_finished(1),
              json::array({{{"sourceKey", key}, {"scriptName", "bake"}, {"exitCode", 3}, {"success", false}}}));
    // Read after the finished event, when the script has ended and the file is complete.
    EXPECT_EQ(vo::test::read_file(package / "baked.txt"), "baked\n");

    EXPECT_EQ(invoke("run_package_script", {{"source", source}, {"scriptName", "serve"}}),
              json({{"ok", {{"success", true}}}}));
    // serve would sleep for 300 seconds, so an event that arrives in time comes from the
    // cancellation. Its exit code is null because the script never reached an exit of its own.
    EXPECT_EQ(invoke("cancel_package_script", {{"source", source}, {"scriptName", "serve"}}), json({{"ok", nullptr}}));
    EXPECT_EQ(take_finished(1),
              json::array({{{"sourceKey", key}, {"scriptName", "serve"}, {"exitCode", nullptr}, {"success", false}}}));

    // Hooks are refused by name although the manifest defines this one and its command would run.
    auto refused = invoke("run_package_script", {{"source", source}, {"scriptName", "vo_setup"}});
    ASSERT_TRUE(refused.contains("err")) << refused;
    EXPECT_EQ(refused["err"]["message"], "'vo_setup' is a reserved vo_* hook and cannot be run as a user script");

    // The hook printed the plain string "abc"; the reply expands it to a value with a method, and
    // for a plain string the method is "set".
    EXPECT_EQ(invoke("package_run_vo_setup", {{"source", source}}),
              json({{"ok", {{"envVars", {{"TOOLS_LICENSE", {{"value", "abc"}, {"method", "set"}}}}}}}}));
}

}  // namespace
