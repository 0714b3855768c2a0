// The settings commands that touch the desktop: opening paths inside the
// application's home folder only, and the launch-at-login entry's program.

#include "commands/settings/autostart.hpp"
#include "commands/settings/commands.hpp"
#include "commands/settings/desktop_services.hpp"
#include "support/desktop_session.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

using namespace std::chrono_literals;
namespace settings = vo::commands::settings;
namespace fs = std::filesystem;

namespace {

struct RecordingDesktop final : settings::DesktopServices {
    std::vector<std::string> opened;
    void save_window_placement() override {}
    std::expected<void, std::string> open_path(const std::string& path) override {
        opened.push_back(path);
        return {};
    }
};

std::string settings_outcome(const std::expected<fs::path, vo::model::AppError>& r) {
    if (r) return "ok " + r->string();
    return std::string(vo::model::to_string(r.error().code)) + " " + r.error().message;
}

}  // namespace

TEST(OpenPath, OnlyFoldersAndDocumentsInsideTheHomeFolder) {
    vo::test::TempHome home;
    const fs::path root = home.vostrelle();
    home.write(".vostrelle/logs/vostrelle.log", "x");
    home.write(".vostrelle/bin/run.sh", "#!/bin/sh\n");
    home.write(".vostrelle-other/notes.txt", "x");
    fs::create_symlink(home.home() / ".vostrelle-other", root / "escape");
    const std::string other = (home.home() / ".vostrelle-other").string();
    struct Case {
        std::string path;
        std::string want;
    };
    const Case cases[] = {
        {root.string(), "ok " + root.string()},
        {(root / "logs" / ".." / "logs").string(), "ok " + (root / "logs").string()},
        {(root / "logs/vostrelle.log").string(), "ok " + (root / "logs/vostrelle.log").string()},
        {other + "/notes.txt",
         "validation_error Refusing to open path outside Vostrelle sandbox: " + other + "/notes.txt"},
        {(root / "escape/notes.txt").string(),
         "validation_error Refusing to open path outside Vostrelle sandbox: " + other + "/notes.txt"},
        {(root / "bin/run.sh").string(),
         "validation_error Refusing to open a file that is neither a folder nor a document: " +
             (root / "bin/run.sh").string()},
        {(root / "missing.txt").string(), "filesystem_error Could not resolve path '" +
                                              (root / "missing.txt").string() + "': No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(settings_outcome(settings::openable_path(c.path, root)), c.want);
    }

    RecordingDesktop desktop;
    ASSERT_TRUE(settings::open_path(desktop, (root / "logs").string()).has_value());
    ASSERT_TRUE(settings::open_logs_dir(desktop).has_value());
    EXPECT_EQ(desktop.opened, (std::vector<std::string>{(root / "logs").string(), (root / "logs").string()}));
    EXPECT_FALSE(settings::open_path(desktop, "/etc/hostname").has_value());
    EXPECT_EQ(desktop.opened.size(), 2u);
}

TEST(OpenPath, ACrashLogOfHoudinisTemporaryFolderOpensButNothingElseThere) {
    vo::test::TempHome home;
    home.set_env("HOUDINI_TEMP_DIR", (home.home() / "htemp").string());
    const fs::path crash = home.write("htemp/crash.shot_v3.txt", "Traceback");
    const fs::path scene = home.write("htemp/shot_v3_autosave.hip", "HIP");
    const fs::path other = home.write("htemp/notes.txt", "x");
    RecordingDesktop desktop;
    ASSERT_TRUE(settings::open_path(desktop, crash.string()).has_value());
    // A scene is recovered by copying, never opened from there; a file the scan does not list stays closed.
    EXPECT_FALSE(settings::open_path(desktop, scene.string()).has_value());
    EXPECT_FALSE(settings::open_path(desktop, other.string()).has_value());
    EXPECT_FALSE(settings::open_path(desktop, (home.home() / "htemp/../htemp/crash.shot_v3.txt").string()).has_value());
    EXPECT_EQ(desktop.opened, (std::vector<std::string>{crash.string()}));
}

TEST(OpenPath, LogFolderIsCreatedWhenAbsent) {
    vo::test::TempHome home;
    RecordingDesktop desktop;
    ASSERT_TRUE(settings::open_logs_dir(desktop).has_value());
    EXPECT_TRUE(fs::is_directory(home.vostrelle() / "logs"));
}

TEST(Autostart, UnderAnAppImageTheEntryStartsTheAppImageFile) {
    vo::test::TempHome home;
    const fs::path appimage = home.write("Apps/Vostrelle Desktop.AppImage", "ELF");
    home.set_env("APPIMAGE", appimage.string());
    ASSERT_TRUE(settings::autostart::enable().has_value());
    auto entry = settings::autostart::entry_path();
    ASSERT_TRUE(entry.has_value());
    // TryExec names the file as a plain string: a moved or deleted program is
    // skipped at login.
    EXPECT_NE(
        vo::test::read_file(*entry).find("\nTryExec=" + appimage.string() + "\nExec=\"" + appimage.string() + "\"\n"),
        std::string::npos)
        << vo::test::read_file(*entry);
    const fs::path slashed = home.write("Apps/back\\slash.AppImage", "ELF");
    home.set_env("APPIMAGE", slashed.string());
    ASSERT_TRUE(settings::autostart::enable().has_value());
    const std::string parent = slashed.parent_path().string();
    EXPECT_NE(vo::test::read_file(*entry).find("\nTryExec=" + parent + "/back\\\\slash.AppImage\nExec=\"" + parent +
                                               "/back\\\\\\\\slash.AppImage\"\n"),
              std::string::npos)
        << vo::test::read_file(*entry);

    // A variable naming no file falls back to the running executable.
    home.set_env("APPIMAGE", (home.home() / "gone.AppImage").string());
    ASSERT_TRUE(settings::autostart::enable().has_value());
    EXPECT_EQ(vo::test::read_file(*entry).find("AppImage"), std::string::npos);
}

// The launch-at-login entry names the program as the desktop entry format
// says, and exactly as scripts/install-desktop-entry does when it points that
// entry at a moved program: a path quoted only where it holds a reserved
// character; inside the quotes ", `, $ and \ escaped by a backslash; then
// every backslash doubled once more for the key file. Both refuse the same
// paths.
TEST(Autostart, ExecNamesTheProgramAsTheInstallScriptDoes) {
    vo::test::TempHome home;
    struct Case {
        std::string dir;   // the program's folder, under the home
        std::string exec;  // with <home> for the home
        std::string try_exec;
    };
    const Case cases[] = {
        {"plain/build-1.0_x+y", "Exec=<home>/plain/build-1.0_x+y/vostrelle-desktop",
         "TryExec=<home>/plain/build-1.0_x+y/vostrelle-desktop"},
        {"100=done,@here", "Exec=<home>/100=done,@here/vostrelle-desktop",
         "TryExec=<home>/100=done,@here/vostrelle-desktop"},
        {"with space", R"(Exec="<home>/with space/vostrelle-desktop")", "TryExec=<home>/with space/vostrelle-desktop"},
        {R"(say "hi")", R"(Exec="<home>/say \\"hi\\"/vostrelle-desktop")",
         R"(TryExec=<home>/say "hi"/vostrelle-desktop)"},
        {R"(back\slash)", R"(Exec="<home>/back\\\\slash/vostrelle-desktop")",
         R"(TryExec=<home>/back\\slash/vostrelle-desktop)"},
        {"$HOME", R"(Exec="<home>/\\$HOME/vostrelle-desktop")", "TryExec=<home>/$HOME/vostrelle-desktop"},
        {"`id`", R"(Exec="<home>/\\`id\\`/vostrelle-desktop")", "TryExec=<home>/`id`/vostrelle-desktop"},
        {R"(all "\$` ')", R"(Exec="<home>/all \\"\\\\\\$\\` '/vostrelle-desktop")",
         R"(TryExec=<home>/all "\\$` '/vostrelle-desktop)"},
    };
    const auto entry = settings::autostart::entry_path();
    ASSERT_TRUE(entry.has_value());
    const auto line_of = [](const std::string& text, const std::string& key) {
        const auto at = text.find("\n" + key + "=");
        if (at == std::string::npos) return std::string("(no " + key + " line)");
        return text.substr(at + 1, text.find('\n', at + 1) - at - 1);
    };
    const auto with_home = [&](std::string text) { return text.replace(text.find("<home>"), 6, home.home().string()); };
    const std::vector<std::string> env{
        "HOME=" + home.home().string(), "XDG_CONFIG_HOME=" + (home.home() / ".config").string(),
        "XDG_DATA_HOME=" + (home.home() / ".local/share").string(), "PATH=/usr/bin:/bin"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dir);
        const fs::path program = home.write(fs::path(c.dir) / "vostrelle-desktop", "#!/bin/sh\nexit 0\n");
        fs::permissions(program, fs::perms::owner_all);
        home.set_env("APPIMAGE", program.string());
        ASSERT_TRUE(settings::autostart::enable().has_value());
        const std::string written = vo::test::read_file(*entry);
        EXPECT_EQ(line_of(written, "Exec"), with_home(c.exec));
        EXPECT_EQ(line_of(written, "TryExec"), with_home(c.try_exec));

        // The script, given the same program for an entry that named another,
        // writes the entry the program wrote.
        std::string stale = written;
        for (const std::string key : {"TryExec", "Exec"}) {
            const std::string line = line_of(stale, key);
            stale.replace(stale.find("\n" + line + "\n") + 1, line.size(), key + "=/old/vostrelle-desktop");
        }
        vo::test::write_file(*entry, stale);
        ASSERT_EQ(vo::test::run_to_end({VO_SOURCE_DIR "/scripts/install-desktop-entry", program.string()}, env, 30s),
                  0);
        EXPECT_EQ(vo::test::read_file(*entry), written);
    }

    // Paths no launcher could start from the entry: both refuse them and
    // leave the entry as it was. A control character cannot stand in a key's
    // value; the "%%" the format writes for a "%" is taken by GLib's launcher
    // and xdg-open as part of the program's name.
    const std::string before = vo::test::read_file(*entry);
    const std::pair<std::string_view, std::string_view> refusals[] = {
        {"bell\a", "executable path holds a control character"},
        {"100%=done", "executable path holds a %, which desktop launchers cannot start"},
        {"50% off", "executable path holds a %, which desktop launchers cannot start"},
    };
    for (const auto& [dir, message] : refusals) {
        SCOPED_TRACE(dir);
        const fs::path program = home.write(fs::path(dir) / "vostrelle-desktop", "#!/bin/sh\nexit 0\n");
        fs::permissions(program, fs::perms::owner_all);
        home.set_env("APPIMAGE", program.string());
        const auto refused = settings::autostart::enable();
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(), message);
        EXPECT_EQ(vo::test::run_to_end({VO_SOURCE_DIR "/scripts/install-desktop-entry", program.string()}, env, 30s),
                  1);
        EXPECT_EQ(vo::test::read_file(*entry), before);
    }
}
