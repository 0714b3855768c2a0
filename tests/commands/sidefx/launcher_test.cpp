// Installing through a stand-in for the SideFX Launcher's houdini_installer:
// the arguments it gets, its output as progress, the silence limit, the
// failure messages and the variant check.

#include "commands/sidefx/launcher.hpp"
#include "db/db.hpp"
#include "db/houdini.hpp"
#include "sidefx_fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace vo::commands::sidefx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs sidefx_install_via_launcher against a shell script that answers "install" and "list", and
// checks the arguments it received, the progress events, the error text and the managed rows. An
// install first streams the script's standard output as progress, then asks for the list to see
// which variant arrived, and only then records the version. FAKE_LAUNCHER_ variables choose the
// script's output, exit codes and silence. The silence limit is held outside the fixture, so
// TearDown restores it.
struct Launcher : test::SideFxSandbox {
    fs::path argv_log = home.root() / "launcher.log";

    void SetUp() override {
        SideFxSandbox::SetUp();
        fs::create_directories(launcher.parent_path());
        // The two output lines come before the optional silence, so the limit is tested on a
        // launcher that has already spoken. exec replaces the shell with sleep, so stopping the
        // process stops the sleep too and leaves no child behind.
        script(launcher,
               "echo \"$*\" >> \"$FAKE_LAUNCHER_LOG\"\n"
               "case \"$1\" in\n"
               "install)\n"
               "  echo 'Downloading Houdini 20.5.410'\n"
               "  printf 'Installing\\r\\n'\n"
               "  if [ -n \"$FAKE_LAUNCHER_SILENT\" ]; then exec sleep 30; fi\n"
               "  if [ -n \"$FAKE_LAUNCHER_STDERR\" ]; then printf '%s\\n' \"$FAKE_LAUNCHER_STDERR\" >&2; fi\n"
               "  exit ${FAKE_LAUNCHER_EXIT:-0} ;;\n"
               "list) printf '%s\\n' \"$FAKE_LAUNCHER_LIST\"; exit ${FAKE_LAUNCHER_LIST_EXIT:-0} ;;\n"
               "esac\n");
        home.set_env("FAKE_LAUNCHER_LOG", argv_log.string());
        // A plain entry with no suffix, which the variant check accepts, so a test that does not
        // care about variants gets past it.
        home.set_env("FAKE_LAUNCHER_LIST", "Houdini 20.5.410  installed");
    }
    void TearDown() override {
        set_launcher_silence_limit(300s);
        SideFxSandbox::TearDown();
    }

    // Only the build varies; the download id stays the same even when an empty build is passed.
    std::expected<void, AppError> install(std::string build = "410") {
        return sidefx_install_via_launcher(ctx, "houdini-20.5-410", "20.5", build);
    }

    std::vector<std::string> managed_ids() const {
        auto conn = db::open_connection();
        std::vector<std::string> ids;
        const auto rows = db::houdini::list_managed_installations(*conn).value();
        for (const auto& row : rows) ids.push_back(row.id);
        return ids;
    }
};

TEST_F(Launcher, AnInstallForwardsTheOutputAndRecordsTheFullVersion) {
    EXPECT_TRUE(sidefx_has_launcher_cli());
    auto done = install();
    ASSERT_TRUE(done) << done.error().message;
    // Version and build are joined with a dot, 20.5 and 410 giving 20.5.410, and the list call
    // follows the install.
    EXPECT_EQ(test::read_file(argv_log),
              "install --product Houdini --version 20.5.410 --accept-EULA=SideFX-2021-10-13 -v\nlist\n");
    std::vector<std::pair<std::string, std::string>> seen;
    for (const auto& e : events()) {
        EXPECT_EQ(e["downloadId"], "houdini-20.5-410");
        seen.emplace_back(e["phase"], e["message"]);
    }
    // "Installing" was printed with a carriage return that must not reach the message, and the
    // output of the list call is not forwarded.
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{
                        {"installing", "Launching Houdini Launcher..."},
                        {"installing", "Downloading Houdini 20.5.410"},
                        {"installing", "Installing"},
                        {"install_complete", "Installation complete"},
                    }));
    EXPECT_EQ(events().back()["progress"], 100.0);
    // The build number is part of the id here, unlike in the disk image install, where the row is
    // named after the version alone.
    EXPECT_EQ(managed_ids(), std::vector<std::string>{"20.5.410_macosx"});
}

TEST_F(Launcher, ASilentLauncherIsStoppedAfterTheLimit) {
    // The script sleeps for 30 s, so finishing in under 10 s shows that it was stopped and not
    // waited out.
    set_launcher_silence_limit(1s);
    home.set_env("FAKE_LAUNCHER_SILENT", "1");
    const auto start = std::chrono::steady_clock::now();
    auto done = install();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message,
              "Houdini Launcher was silent for 1 seconds — it's likely waiting for credentials. Open the Houdini "
              "Launcher app, sign in to your SideFX account, then retry.");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_TRUE(managed_ids().empty());
}

TEST_F(Launcher, FailedRunsAreExplainedFromStandardErrorOnly) {
    struct Case {
        std::string stderr_text;
        std::string message;
    };
    // Makes 41 lines, the heading and 40 options; the expected text below keeps 30 of them, the
    // heading and options 0 to 28.
    std::string usage = "Usage: houdini_installer [options]";
    for (int i = 0; i < 40; ++i) usage += "\n  --option" + std::to_string(i);
    std::string first30 = "Usage: houdini_installer [options]";
    for (int i = 0; i < 29; ++i) first30 += "\n  --option" + std::to_string(i);
    // A usage text is cut off when something useful stands before it, as in the second case, where
    // two lines remain. When it is all there is, it is kept up to 30 lines. With no standard error
    // the message ends at the exit code.
    const Case cases[] = {
        {"Error: No Login Information found",
         "The SideFX Houdini Launcher isn't signed in, so it can't install "
         "Houdini. Open the Houdini Launcher app, sign in to your SideFX "
         "account, then retry."},
        {"bad flag\nunknown product\n  Usage: houdini_installer\n  --help",
         "Houdini Launcher install failed (exit=2).\n\nLauncher output:\nbad flag\nunknown product"},
        {usage, "Houdini Launcher install failed (exit=2).\n\nLauncher output:\n" + first30},
        {"", "Houdini Launcher install failed (exit=2)."},
    };
    // Applies to the install call only; the list call has an exit variable of its own.
    home.set_env("FAKE_LAUNCHER_EXIT", "2");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        home.set_env("FAKE_LAUNCHER_STDERR", c.stderr_text);
        auto done = install();
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().code, model::ErrorCode::HoudiniError);
        // Standard output ("Downloading …") is progress only, never part of the message.
        EXPECT_EQ(done.error().message, c.message);
    }
    EXPECT_TRUE(managed_ids().empty());
}

TEST_F(Launcher, TheVariantCheckRefusesNonDefaultBuilds) {
    struct Case {
        std::string list;
        std::optional<std::string> marker;
    };
    // Matching ignores case, and the marker is reported in its short lower-case form: -py310 gives
    // -py3, and -GCC9 gives -gcc9. One variant line is enough for a refusal, even with the default
    // build listed beside it.
    const Case cases[] = {
        {"Houdini 20.5.410-py310  installed", "-py3"},
        {"houdini 20.5.410-GCC9", "-gcc9"},
        {"Houdini 20.5.410-py310\nHoudini 20.5.410", "-py3"},
        {"Houdini 19.5.303-py310", std::nullopt},  // another version: cannot verify, accepted
        {"Houdini 20.5.410", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.list);
        home.set_env("FAKE_LAUNCHER_LIST", c.list);
        auto done = install();
        if (!c.marker) {
            EXPECT_TRUE(done) << done.error().message;
            continue;
        }
        ASSERT_FALSE(done);
        // The message quotes only the offending line. Without a newline, find returns npos and
        // substr keeps the whole text.
        const std::string line = c.list.substr(0, c.list.find('\n'));
        EXPECT_EQ(done.error().message,
                  "Houdini Launcher installed a non-default variant (marker '" + *c.marker + "' in: '" + line +
                      "'). This is unexpected — we asked for the default VFX-Reference-Platform build. Please "
                      "uninstall it via the Installed tab or the Launcher, and report this with the full "
                      "`houdini_installer list` output.");
    }
    // A list run that fails skips the check.
    home.set_env("FAKE_LAUNCHER_LIST", "Houdini 20.5.410-py310");
    // The list would be refused for its content, so success here shows that the output of a failed
    // call is not used.
    home.set_env("FAKE_LAUNCHER_LIST_EXIT", "1");
    EXPECT_TRUE(install());
}

TEST_F(Launcher, WithoutTheLauncherNothingRunsEvenForMissingArguments) {
    fs::remove(launcher);
    EXPECT_FALSE(sidefx_has_launcher_cli());
    // The build is empty as well, yet the missing launcher is what gets reported, so that check
    // comes before the one on the arguments.
    auto done = install("");
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message,
              "Houdini Launcher is not installed. Install it from "
              "https://www.sidefx.com/products/houdini/launcher/ and retry.");
    // Not even the first "Launching" step is sent.
    EXPECT_TRUE(events().empty());
}

}  // namespace
}  // namespace vo::commands::sidefx
