// Installing from a disk image through stand-ins for hdiutil, osascript (the
// administrator prompt) and installer: the steps reported, the unmount that
// always follows a mount, the failure messages and the managed record.

#include "commands/sidefx/install.hpp"
#include "commands/sidefx/download.hpp"
#include "commands/sidefx/install_macos.hpp"
#include "db/db.hpp"
#include "db/houdini.hpp"
#include "sidefx_fixture.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <sstream>

namespace vo::commands::sidefx {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::vector<std::string> lines(const fs::path& p) {
    std::vector<std::string> out;
    if (!fs::exists(p)) return out;
    std::istringstream in(test::read_file(p));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

struct DiskImage : test::SideFxSandbox {
    // home belongs to the base class, so it is already built when these initialisers run.
    fs::path dmg = home.root() / "houdini-21.0.440-macos.dmg";
    // The space in the folder name means the package path only survives a shell command if it is
    // quoted.
    fs::path mount = home.root() / "Volumes" / "Houdini 21";
    fs::path hdiutil_log = home.root() / "hdiutil.log";
    fs::path installer_log = home.root() / "installer.log";
    // Not created by SetUp, so a failed install finds no system log unless the test writes one.
    fs::path system_log = home.root() / "install.log";
    std::string user;

    void SetUp() override {
        // Has to come first: the script folder and the environment used below belong to the base
        // fixture.
        SideFxSandbox::SetUp();
        test::write_file(dmg, "disk image");
        fs::create_directories(mount);
        test::write_file(mount / "Houdini.pkg", "package");
        // The expected command runs chown -R on this folder, and chown fails on a path that does
        // not exist.
        fs::create_directories(home.home() / "Library" / "Preferences" / "houdini");
        set_install_log_path(system_log);
        // The name has to be a real account, because chown looks it up. The account running the
        // tests therefore needs a passwd entry, or getpwuid returns null here.
        user = ::getpwuid(::geteuid())->pw_name;
        home.set_env("USER", user);
        // Prints the plist of a mounted image: an empty mount point first, the real one later.
        script(
            bin / "hdiutil",
            "echo \"$*\" >> \"$FAKE_HDIUTIL_LOG\"\n"
            "case \"$1\" in\n"
            "attach) if [ -n \"$FAKE_HDIUTIL_ATTACH_FAIL\" ]; then echo \"$FAKE_HDIUTIL_ATTACH_FAIL\" >&2; exit 1; fi\n"
            "  printf '<plist>\\n<dict>\\n\\t<key>mount-point</key>\\n\\t<string></string>\\n'\n"
            "  printf '\\t<key>mount-point</key>\\r\\n\\t<string>%s</string>\\n</dict>\\n' \"$FAKE_HDIUTIL_MOUNT\" ;;\n"
            "detach) if [ \"$3\" != -force ] && [ -n \"$FAKE_HDIUTIL_DETACH_FAIL\" ]; then echo busy >&2; exit 16; fi ;;\n"
            "esac\n");
        // With no FAKE_INSTALLER_ variable set it logs its arguments and exits 0. The extra text
        // goes to standard error, and the exit code comes last, so a run can wait, speak and then
        // fail.
        script(bin / "installer",
               "echo \"$*\" >> \"$FAKE_INSTALLER_LOG\"\n"
               "if [ -n \"$FAKE_INSTALLER_SLEEP\" ]; then sleep \"$FAKE_INSTALLER_SLEEP\"; fi\n"
               "if [ -n \"$FAKE_INSTALLER_SAY\" ]; then printf '%s\\n' \"$FAKE_INSTALLER_SAY\" >&2; fi\n"
               "exit ${FAKE_INSTALLER_EXIT:-0}\n");
        fs::create_symlink(fs::path(VO_TOOLS_DIR) / "fake-osascript", bin / "osascript");
        home.set_env("FAKE_HDIUTIL_LOG", hdiutil_log.string());
        home.set_env("FAKE_HDIUTIL_MOUNT", mount.string());
        home.set_env("FAKE_INSTALLER_LOG", installer_log.string());
        home.set_env("FAKE_OSASCRIPT_LOG", (home.root() / "osascript.jsonl").string());
        home.set_env("FAKE_OSASCRIPT_EXPECT", (home.root() / "expected").string());
        // The one command the prompt is expected to be given. Because of the &&, chown runs only
        // after a successful installer, and a failing installer's own exit code is what the
        // command returns.
        test::write_file(home.root() / "expected", "installer -pkg '" + (mount / "Houdini.pkg").string() +
                                                       "' -target / && chown -R " + user + " '" +
                                                       (home.home() / "Library/Preferences/houdini").string() + "'");
    }
    void TearDown() override {
        // The log path and the prompt limit are held outside the fixture, so both go back to their
        // usual values for later tests.
        set_install_log_path("/var/log/install.log");
        set_install_prompt_limit(std::chrono::hours(1));
        SideFxSandbox::TearDown();
    }

    // An empty path stands for the image made in SetUp; the refusal cases pass their own.
    std::expected<void, AppError> install(bool accept = true, std::string path = {}) {
        return sidefx_install_build(ctx,
                                    {"houdini-21.0-440", path.empty() ? dmg.string() : path, accept, "21.0", "440"});
    }

    // Checks the id and progress while collecting: 100 belongs to install_complete alone, and the
    // other phases, "error" included, report 0. What remains to compare is phase and message.
    std::vector<std::pair<std::string, std::string>> steps() const {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& e : events()) {
            EXPECT_EQ(e["downloadId"], "houdini-21.0-440");
            EXPECT_EQ(e["progress"], e["phase"] == "install_complete" ? 100.0 : 0.0);
            out.emplace_back(e["phase"], e["message"]);
        }
        return out;
    }

    std::vector<std::string> managed_ids() const {
        auto conn = db::open_connection();
        std::vector<std::string> ids;
        // value() throws if the table cannot be read, so this helper is of no use once a test has
        // dropped it.
        const auto rows = db::houdini::list_managed_installations(*conn).value();
        for (const auto& row : rows) ids.push_back(row.id);
        return ids;
    }
};

TEST_F(DiskImage, AnInstallWhoseFirstUnmountFailsStillSucceedsAndIsRecorded) {
    // A plain detach now exits with 16, while one whose third argument is -force still succeeds.
    home.set_env("FAKE_HDIUTIL_DETACH_FAIL", "1");
    auto done = install();
    ASSERT_TRUE(done) << done.error().message;
    // The second, forced detach is not a step of its own: the user sees a single unmount message.
    EXPECT_EQ(steps(), (std::vector<std::pair<std::string, std::string>>{
                           {"installing", "Mounting disk image..."},
                           {"installing", "Installing Houdini.pkg..."},
                           {"installing", "Unmounting disk image..."},
                           {"install_complete", "Installation complete"},
                       }));
    EXPECT_EQ(lines(hdiutil_log), (std::vector<std::string>{
                                      "attach " + dmg.string() + " -nobrowse -readonly -plist",
                                      "detach " + mount.string(),
                                      "detach " + mount.string() + " -force",
                                  }));
    EXPECT_EQ(lines(installer_log),
              std::vector<std::string>{"-pkg " + (mount / "Houdini.pkg").string() + " -target /"});
    // The command records the version it was given, the build number apart.
    EXPECT_EQ(managed_ids(), std::vector<std::string>{"21.0_macosx"});
}

// The password dialog and the installer may take as long as they take: the
// limit that bounds the Linux installer does not apply here.
TEST_F(DiskImage, ASlowInstallerIsWaitedFor) {
    set_install_prompt_limit(std::chrono::milliseconds(200));
    home.set_env("FAKE_INSTALLER_SLEEP", "1");
    auto done = install();
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(steps().back(), (std::pair<std::string, std::string>{"install_complete", "Installation complete"}));
}

TEST_F(DiskImage, ProgressThatCannotBeDeliveredIsDroppedWithoutALogEntry) {
    test::LogCapture log(home.root() / "logs");
    recorder->fail_with("webview gone");
    auto done = install();
    // Delivery of events is separate from the install itself: the result is success even though
    // the recorder rejects them.
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(log.messages("vostrelle_desktop_lib::utils::events"), std::vector<std::string>{});
}

// The preparation's recording logs its attempt and each failure; the install
// commands drop a failure without a log entry. Neither fails its caller.
TEST_F(DiskImage, TheManagedRecordLogsOnlyWhenAskedAndNeverFailsItsCaller) {
    constexpr std::string_view kLog = "vostrelle_desktop_lib::commands::sidefx::install";
    const std::string id = "21.0_" + std::string(platform_id());
    test::LogCapture log(home.root() / "logs");
    // Dropped runs before Logged in each round, so an entry written by the wrong one would shift
    // the positions checked at the end.
    const auto record_both_ways = [] {
        record_managed_installation("21.0", "440", RecordFailures::Dropped);
        record_managed_installation("21.0", "440", RecordFailures::Logged);
    };
    record_both_ways();
    // Recording the same version twice leaves one row, since the id is built from version and
    // platform only.
    EXPECT_EQ(managed_ids(), std::vector<std::string>{id});

    {
        // The inner block closes this connection before the recordings that follow open their own.
        auto conn = db::open_connection();
        ASSERT_TRUE(conn->execute_batch("DROP TABLE managed_houdini_installations"));
    }
    record_both_ways();
    // A file where the application's folder should be: the database cannot be opened.
    const auto app_dir = home.home() / ".vostrelle";
    const auto kept = home.root() / "kept-app-dir";
    // Moved aside, not deleted, so that the application folder can be put back afterwards. The
    // captured log lies outside it and keeps working.
    fs::rename(app_dir, kept);
    test::write_file(app_dir, "not a folder");
    record_both_ways();
    fs::remove(app_dir);
    fs::rename(kept, app_dir);

    const auto lines = log.messages(kLog, "managed");
    // Three rounds give 1 + 2 + 2 lines: the attempt alone when recording works, then attempt and
    // warning with the table gone, then attempt and warning with no database to open. The Dropped
    // calls add nothing.
    ASSERT_EQ(lines.size(), 5u) << testing::PrintToString(lines);
    for (const std::size_t at : {std::size_t{0}, std::size_t{1}, std::size_t{3}})
        EXPECT_EQ(lines[at], "DEBUG Recording managed installation: " + id);
    EXPECT_TRUE(lines[2].starts_with("WARN Failed to record managed Houdini installation " + id +
                                     ": Failed to insert managed installation: "))
        << lines[2];
    EXPECT_TRUE(lines[4].starts_with("WARN Could not open DB to record managed installation: ")) << lines[4];
}

TEST_F(DiskImage, RefusalsBeforeAnythingIsMounted) {
    struct Case {
        bool accept;
        std::string path;
        std::string message;
    };
    // Both files exist, so these cases pass the existence check and fail on the extension alone.
    test::write_file(home.root() / "h.DMG", "x");
    test::write_file(home.root() / "noext", "x");
    // The order of the checks shows here: the first path is missing too, yet the licence is what
    // gets reported. The extension is compared with case, so .DMG is refused, and a name without
    // one is shown as a bare dot.
    const Case cases[] = {
        {false, "/no/such/file.dmg", "EULA must be accepted to install Houdini"},
        {true, "/no/such/file.dmg", "Installer file not found: /no/such/file.dmg"},
        {true, (home.root() / "h.DMG").string(), "Expected a .dmg file, got: .DMG"},
        {true, (home.root() / "noext").string(), "Expected a .dmg file, got: ."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto done = install(c.accept, c.path);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().message, c.message);
    }
    EXPECT_FALSE(fs::exists(hdiutil_log));
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(managed_ids().empty());
}

TEST_F(DiskImage, FailuresAfterTheMountStillUnmount) {
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::string message;
    };
    // FAKE_INSTALLER_EXIT is not reset between cases, so those that set it have to stay at the
    // end. The last case also shows that the spaces around the installer's output are trimmed.
    const Case cases[] = {
        {"cancelled prompt", [&] { home.set_env("FAKE_OSASCRIPT_MODE", "cancel"); }, "Installation cancelled by user"},
        {"no Houdini package",
         [&] {
             fs::remove(mount / "Houdini.pkg");
             test::write_file(mount / "Other.pkg", "x");
         },
         "No Houdini .pkg installer found in mounted volume: " + mount.string()},
        {"user name with a space", [&] { home.set_env("USER", "ada lovelace"); },
         "$USER contains unexpected characters — refusing to run privileged installer"},
        {"installer fails, no log", [&] { home.set_env("FAKE_INSTALLER_EXIT", "3"); },
         "Houdini installer exited with code 3."},
        {"installer fails with output",
         [&] {
             home.set_env("FAKE_INSTALLER_EXIT", "3");
             home.set_env("FAKE_INSTALLER_SAY", "  payload damaged  ");
         },
         "Houdini installer exited with code 3.\n\nInstaller output:\npayload damaged"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh log per case, so that the last line read below comes from this run and not from
        // an earlier one.
        fs::remove(hdiutil_log);
        home.set_env("FAKE_OSASCRIPT_MODE", std::nullopt);
        home.set_env("USER", user);
        fs::remove(mount / "Other.pkg");
        test::write_file(mount / "Houdini.pkg", "package");
        // Runs after the resets above, which would otherwise undo what the case sets up.
        c.arrange();
        auto done = install();
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().code, model::ErrorCode::HoudiniError);
        EXPECT_EQ(done.error().message, c.message);
        // The detach comes last even when the user name is refused, so that check also happens
        // with the image mounted.
        EXPECT_EQ(lines(hdiutil_log).back(), "detach " + mount.string());
    }
    EXPECT_TRUE(managed_ids().empty());
}

TEST_F(DiskImage, AFailedInstallQuotesTheSystemLogWrittenSinceItStarted) {
    // The years 2000 and 2999 fall before and after any start time. Of the three later lines, the
    // one that mentions neither Houdini nor a failure is left out.
    test::write_file(system_log,
                     "2000-01-01 00:00:00 installer[1]: Houdini from long ago\n"
                     "2999-01-01 00:00:00 installer[2]: PKInstallError Houdini payload\n"
                     "2999-01-01 00:00:01 unrelated line\n"
                     "2999-01-01 00:00:02 Failed to write\n");
    home.set_env("FAKE_INSTALLER_EXIT", "1");
    auto done = install();
    ASSERT_FALSE(done);
    // The heading names the usual system path although the lines were read from the redirected
    // file.
    const std::string want =
        "Houdini installer exited with code 1.\n\nDetails from /var/log/install.log:\n"
        "2999-01-01 00:00:00 installer[2]: PKInstallError Houdini payload\n2999-01-01 00:00:02 Failed to write";
    EXPECT_EQ(done.error().message, want);
    // The third step, right after mounting and installing, is the error, with the same text as the
    // returned one.
    EXPECT_EQ(steps().at(2), std::make_pair(std::string("error"), want));
}

TEST(HdiutilOutput, TheFirstNonEmptyMountPointAfterItsKeyIsTaken) {
    struct Case {
        std::string plist;
        std::optional<std::string> want;
    };
    // An empty mount point is passed over for the next one. Carriage returns and outer spaces are
    // dropped, but &amp; is returned undecoded. A string counts only directly after its key:
    // another key in between, or no key at all, gives nothing.
    const Case cases[] = {
        {"<key>mount-point</key>\n<string></string>\n<key>mount-point</key>\n<string>/Volumes/H</string>\n",
         "/Volumes/H"},
        {"  <key>mount-point</key>\r\n  <string>/Volumes/A &amp; B</string>  \r\n", "/Volumes/A &amp; B"},
        {"<key>mount-point</key>\n<key>x</key>\n<string>/Volumes/late</string>\n", std::nullopt},
        {"<string>/Volumes/H</string>\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_hdiutil_mount_point(c.plist), c.want) << c.plist;
}

}  // namespace
}  // namespace vo::commands::sidefx
