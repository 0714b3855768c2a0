// The install step that makes the desktop hand vostrelle:// links to the program.

#include "support/desktop_session.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A stand-in for the program: it writes no icons and records the arguments
// a link starts it with.
fs::path stand_in(const fs::path& dir, const fs::path& record) {
    const auto exe = dir / "vostrelle-desktop";
    vo::test::write_file(
        exe, "#!/bin/sh\n[ \"$1\" = --write-icons ] && exit 0\nprintf '%s\\n' \"$@\" > \"" + record.string() + "\"\n");
    fs::permissions(exe, fs::perms::owner_all);
    return exe;
}

std::string exec_line(const fs::path& data) {
    const std::string entry = vo::test::read_file(data / "applications" / "vostrelle-desktop.desktop");
    const auto at = entry.find("\nExec=");
    if (at == std::string::npos) return entry;
    return entry.substr(at + 1, entry.find('\n', at + 1) - at - 1);
}

}  // namespace

TEST(DesktopEntry, ClaimsTheSchemeAndRegistersItselfAsItsHandler) {
    vo::test::TempHome home;
    const auto exe = stand_in(home.root() / "build", home.root() / "argv.txt");
    const auto bin = home.root() / "bin";
    vo::test::write_file(bin / "xdg-mime",
                         "#!/bin/sh\necho \"$@\" >> \"" + (home.root() / "mime.txt").string() + "\"\n");
    fs::permissions(bin / "xdg-mime", fs::perms::owner_all);
    const std::vector<std::string> env{"HOME=" + home.home().string(),
                                       "XDG_DATA_HOME=" + (home.home() / ".local/share").string(),
                                       "PATH=" + bin.string() + ":/usr/bin:/bin"};

    for (int run = 0; run < 2; ++run) {  // running it again changes nothing
        ASSERT_EQ(vo::test::run_to_end({VO_SOURCE_DIR "/scripts/install-desktop-entry", exe.string()}, env, 30s), 0);
    }
    EXPECT_EQ(vo::test::read_file(home.home() / ".local/share/applications/vostrelle-desktop.desktop"),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=Vostrelle Desktop\n"
              "Comment=Projects and packages for Houdini\n"
              "Exec=" +
                  exe.string() +
                  " %u\n"
                  "Icon=vostrelle-desktop\n"
                  "Terminal=false\n"
                  "Categories=Graphics;3DGraphics;\n"
                  "MimeType=x-scheme-handler/vostrelle;\n");
    EXPECT_EQ(vo::test::read_file(home.root() / "mime.txt"),
              "default vostrelle-desktop.desktop x-scheme-handler/vostrelle\n"
              "default vostrelle-desktop.desktop x-scheme-handler/vostrelle\n");
}

// A relative path is the caller's: run from the program's own folder, from a
// folder beside it, and with a path that is not there.
TEST(DesktopEntry, ARelativePathIsTakenFromWhereTheScriptIsRun) {
    vo::test::TempHome home;
    const auto exe = stand_in(home.root() / "opt" / "vostrelle", home.root() / "argv.txt");
    fs::create_directories(home.root() / "elsewhere");
    const std::vector<std::string> env{"HOME=" + home.home().string(),
                                       "XDG_DATA_HOME=" + (home.home() / ".local/share").string(),
                                       "PATH=/usr/bin:/bin"};
    const auto run_in = [&](const fs::path& dir, const std::string& arg) {
        return vo::test::run_to_end({"/bin/sh", "-c", "cd \"$1\" && exec \"$2\" \"$3\"", "sh", dir.string(),
                                     VO_SOURCE_DIR "/scripts/install-desktop-entry", arg},
                                    env, 30s);
    };
    const auto entry = home.home() / ".local/share/applications/vostrelle-desktop.desktop";
    for (const auto& [dir, arg] : std::vector<std::pair<fs::path, std::string>>{
             {exe.parent_path(), "./vostrelle-desktop"},
             {home.root() / "elsewhere", "../opt/vostrelle/vostrelle-desktop"}}) {
        SCOPED_TRACE(arg);
        fs::remove(entry);
        ASSERT_EQ(run_in(dir, arg), 0);
        EXPECT_NE(vo::test::read_file(entry).find("\nExec=" + exe.string() + " %u\n"), std::string::npos)
            << vo::test::read_file(entry);
    }
    fs::remove(entry);
    EXPECT_EQ(run_in(home.root() / "elsewhere", "./vostrelle-desktop"), 1);
    EXPECT_FALSE(fs::exists(entry));
}

// Exec= quotes only a path that holds a character the format reserves; a
// quoted path is escaped by the format's rules. Since xdg-open of xdg-utils
// 1.1.3 cannot start a quoted path, such a program is named through a link
// whose own path needs no quotes, when there is one.
TEST(DesktopEntry, ExecQuotesOnlyWhatNeedsQuotesAndEscapesItByTheFormatsRules) {
    vo::test::TempHome home;
    struct Case {
        std::string build_dir;  // under the test's root
        std::string data_dir;   // XDG_DATA_HOME, under the test's root
        std::string want;       // with <root> for the test's root
    };
    const Case cases[] = {
        {"plain/build-1.0_x+y", "data", "Exec=<root>/plain/build-1.0_x+y/vostrelle-desktop %u"},
        {"100%=done,@here", "data", "Exec=<root>/100%%=done,@here/vostrelle-desktop %u"},
        {"with space", "data", "Exec=<root>/data/vostrelle-desktop/vostrelle-desktop %u"},
        {"odd'(dir)", "data", "Exec=<root>/data/vostrelle-desktop/vostrelle-desktop %u"},
        // The link's own path needs quotes: the format's escapes, then the
        // key file's doubling of every backslash.
        {"odd dir", R"(data "q" $x `y` \z 5% ~)",
         R"(Exec="<root>/data \\"q\\" \\$x \\`y\\` \\\\z 5%% ~/vostrelle-desktop/vostrelle-desktop" %u)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.build_dir + " | " + c.data_dir);
        const auto exe = stand_in(home.root() / c.build_dir, home.root() / "argv.txt");
        const auto data = home.root() / c.data_dir;
        const std::vector<std::string> env{"HOME=" + home.home().string(), "XDG_DATA_HOME=" + data.string(),
                                           "XDG_CONFIG_HOME=" + (home.home() / ".config").string()};
        ASSERT_EQ(vo::test::run_to_end({VO_SOURCE_DIR "/scripts/install-desktop-entry", exe.string()}, env, 30s), 0);
        std::string want = c.want;
        want.replace(want.find("<root>"), 6, home.root().string());
        EXPECT_EQ(exec_line(data), want);
        const auto link = data / "vostrelle-desktop" / "vostrelle-desktop";
        if (want.find("/vostrelle-desktop/vostrelle-desktop") != std::string::npos) {
            EXPECT_EQ(fs::read_symlink(link), exe);
        }
    }
}

// On a desktop xdg-open knows nothing about (no XDG_CURRENT_DESKTOP: i3, sway,
// a bare X session) it reads the entry itself and runs its Exec= line.
TEST(DesktopEntry, XdgOpenOnAnUnknownDesktopHandsTheLinkToTheProgram) {
    ASSERT_TRUE(fs::exists("/usr/bin/xdg-open")) << "scripts/setup installs xdg-utils";
    vo::test::TempHome home;
    const auto record = home.root() / "argv.txt";
    const std::string link = "vostrelle://callback?code=c1&state=s1";
    for (const std::string dir : {"build", "my builds/vostrelle 0.49"}) {
        SCOPED_TRACE(dir);
        const auto exe = stand_in(home.root() / dir, record);
        const std::vector<std::string> env{"HOME=" + home.home().string(),
                                           "XDG_DATA_HOME=" + (home.home() / ".local/share").string(),
                                           "XDG_CONFIG_HOME=" + (home.home() / ".config").string(), "DISPLAY=:99"};
        ASSERT_EQ(vo::test::run_to_end({VO_SOURCE_DIR "/scripts/install-desktop-entry", exe.string()}, env, 30s), 0);
        fs::remove(record);
        // Nothing tells xdg-open which desktop this is, and no browser stands in.
        EXPECT_EQ(
            vo::test::run_to_end({"/usr/bin/env", "-u", "XDG_CURRENT_DESKTOP", "-u", "DESKTOP_SESSION", "-u",
                                  "KDE_FULL_SESSION", "-u", "GNOME_DESKTOP_SESSION_ID", "-u", "MATE_DESKTOP_SESSION_ID",
                                  "-u", "DBUS_SESSION_BUS_ADDRESS", "-u", "BROWSER", "/usr/bin/xdg-open", link},
                                 env, 30s),
            0);
        EXPECT_EQ(vo::test::read_file(record), link + "\n");
    }
}

// The entry names the program's icon, which the program writes into the
// user's hicolor theme at the sizes its windows use.
TEST(DesktopEntry, PutsTheWindowsIconIntoTheUsersIconThemeAndNamesIt) {
    vo::test::TempHome home;
    const auto data = home.home() / ".local/share";
    const std::vector<std::string> env{"HOME=" + home.home().string(), "XDG_DATA_HOME=" + data.string(),
                                       "XDG_CONFIG_HOME=" + (home.home() / ".config").string()};
    ASSERT_EQ(vo::test::run_to_end({VO_SOURCE_DIR "/scripts/install-desktop-entry", VO_APP_EXE}, env, 30s), 0);
    EXPECT_NE(vo::test::read_file(data / "applications/vostrelle-desktop.desktop").find("\nIcon=vostrelle-desktop\n"),
              std::string::npos);
    for (const int size : {32, 48, 64, 128, 256}) {
        SCOPED_TRACE(size);
        const std::string png =
            vo::test::read_file(data / "icons/hicolor" / (std::to_string(size) + "x" + std::to_string(size)) / "apps" /
                                "vostrelle-desktop.png");
        ASSERT_GE(png.size(), 24u);
        EXPECT_EQ(png.substr(1, 3), "PNG");
        // The header's width and height, big-endian.
        auto at = [&](std::size_t i) {
            return (static_cast<unsigned>(static_cast<unsigned char>(png[i])) << 24) |
                   (static_cast<unsigned>(static_cast<unsigned char>(png[i + 1])) << 16) |
                   (static_cast<unsigned>(static_cast<unsigned char>(png[i + 2])) << 8) |
                   static_cast<unsigned>(static_cast<unsigned char>(png[i + 3]));
        };
        EXPECT_EQ(at(16), static_cast<unsigned>(size));
        EXPECT_EQ(at(20), static_cast<unsigned>(size));
    }
    EXPECT_TRUE(fs::is_empty(home.home() / ".config") || !fs::exists(home.home() / ".config" / "autostart"));
}
