// The install step that makes the desktop hand vostrelle:// links to the program.

#include "support/desktop_session.hpp"
#include "support/files.hpp"
#include "support/kept_modes.hpp"
#include "support/run_capture.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <utility>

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

// The shell lines of the README's removal steps, as a user copies them.
std::string readme_removal_steps() {
    std::ifstream readme(VO_SOURCE_DIR "/README.md");
    std::string line, steps;
    bool in_section = false;
    while (std::getline(readme, line)) {
        if (line.starts_with("## ")) in_section = line == "## Removing the program";
        else if (in_section && line.starts_with("    ")) steps += line.substr(4) + "\n";
    }
    return steps;
}

// update-desktop-database as desktop-file-utils has it, for what these tests
// read: the MIME types each entry of the folder claims, in mimeinfo.cache.
void fake_update_desktop_database(const fs::path& bin) {
    vo::test::write_file(bin / "update-desktop-database",
                         "#!/bin/sh\n"
                         "dir=\"$1\"\n"
                         "{ echo '[MIME Cache]'\n"
                         "  for f in \"$dir\"/*.desktop; do [ -f \"$f\" ] || continue\n"
                         "    sed -n 's/^MimeType=//p' \"$f\" | tr ';' '\\n' | sed '/^$/d' |\n"
                         "      while read -r m; do echo \"$m=$(basename \"$f\");\"; done\n"
                         "  done; } > \"$dir/mimeinfo.cache\"\n");
    fs::permissions(bin / "update-desktop-database", fs::perms::owner_all);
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
        {"100=done,@here", "data", "Exec=<root>/100=done,@here/vostrelle-desktop %u"},
        {"with space", "data", "Exec=<root>/data/vostrelle-desktop/vostrelle-desktop %u"},
        {"odd'(dir)", "data", "Exec=<root>/data/vostrelle-desktop/vostrelle-desktop %u"},
        // The link's own path needs quotes: the format's escapes, then the
        // key file's doubling of every backslash.
        {"odd dir", R"(data "q" $x `y` \z ~)",
         R"(Exec="<root>/data \\"q\\" \\$x \\`y\\` \\\\z ~/vostrelle-desktop/vostrelle-desktop" %u)"},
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

// A "%" in the path Exec= names is written "%%", which GLib's launcher and
// xdg-open take as part of the program's name: such a program, or a link to
// it that would hold one, is refused with a message and nothing is written.
TEST(DesktopEntry, APathHoldingAPercentSignIsRefused) {
    vo::test::TempHome home;
    struct Case {
        std::string build_dir;  // under the test's root
        std::string data_dir;   // XDG_DATA_HOME, under the test's root
        std::string message;    // with <path> for the path refused
    };
    const Case cases[] = {
        {"100%", "data", "the path holds a %"},
        {"50% off", "data", "the path holds a %"},
        {"odd dir", "5%", "the link <path> holds a %"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.build_dir + " | " + c.data_dir);
        const auto exe = stand_in(home.root() / c.build_dir, home.root() / "argv.txt");
        const auto data = home.root() / c.data_dir;
        const auto run = vo::test::run_capture(
            {"/usr/bin/env", "-i", "HOME=" + home.home().string(), "XDG_DATA_HOME=" + data.string(),
             "XDG_CONFIG_HOME=" + (home.home() / ".config").string(), "PATH=/usr/bin:/bin",
             VO_SOURCE_DIR "/scripts/install-desktop-entry", exe.string()});
        EXPECT_EQ(run.exit_code, 1);
        std::string message = c.message;
        if (const auto at = message.find("<path>"); at != std::string::npos)
            message.replace(at, 6, (data / "vostrelle-desktop" / "vostrelle-desktop").string());
        EXPECT_EQ(run.err, "install-desktop-entry: " + message + ", which desktop launchers cannot start\n");
        EXPECT_FALSE(fs::exists(data));
        EXPECT_FALSE(fs::exists(home.home() / ".config"));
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

// Copied beside the program, the script needs no argument: it takes the
// program next to it.
TEST(DesktopEntry, CopiedBesideTheProgramItTakesTheProgramThere) {
    vo::test::TempHome home;
    const auto tools = home.root() / "opt" / "vostrelle";
    const auto exe = stand_in(tools, home.root() / "argv.txt");
    fs::copy_file(VO_SOURCE_DIR "/scripts/install-desktop-entry", tools / "install-desktop-entry");
    fs::create_directories(home.root() / "elsewhere");
    const auto data = home.home() / ".local/share";
    const std::vector<std::string> env{"HOME=" + home.home().string(), "XDG_DATA_HOME=" + data.string(),
                                       "PATH=/usr/bin:/bin"};
    ASSERT_EQ(vo::test::run_to_end({"/bin/sh", "-c", "cd \"$1\" && exec \"$2\"", "sh",
                                    (home.root() / "elsewhere").string(), (tools / "install-desktop-entry").string()},
                                   env, 30s),
              0);
    EXPECT_EQ(exec_line(data), "Exec=" + exe.string() + " %u");
}

// What the desktop's own libraries keep in any home they run in, shared with
// every other program that uses them; the README names them.
const std::vector<std::string> kLibraryCaches = {".cache/fontconfig", ".cache/mesa_shader_cache"};

// What a home holds: each path below it, not following links, with a file's
// contents and a link's target.
std::map<std::string, std::string> home_listing(const fs::path& home) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(home); it != fs::recursive_directory_iterator(); ++it) {
        const std::string at = fs::relative(it->path(), home).string();
        if (it->is_symlink()) out[at] = "-> " + fs::read_symlink(it->path()).string();
        else if (it->is_directory()) out[at] = "(folder)";
        else out[at] = vo::test::read_file(it->path());
    }
    return out;
}

// The README's removal steps, after the install script and a first start of
// the program that ended as Quit does, in either order, leave the home as it
// was before either, but for the caches of the desktop's own libraries the
// README names: every folder and file the program or the script made goes (no
// empty icon folders, launch-at-login folder, association file or handler
// cache, nor the folders that held the program's settings and caches), and
// everything the user had stays as it was, also where the install added to
// it. No handler for vostrelle:// links is left, also where
// update-desktop-database keeps a cache of the handlers.
TEST(DesktopEntry, TheReadmesRemovalStepsLeaveTheHomeAsItWas) {
    const std::string steps = readme_removal_steps();
    ASSERT_NE(steps.find("rm -rf ~/.vostrelle"), std::string::npos) << steps;
    // A fresh account, and one lived in: launch at login, icons, a handler
    // cache and an association of other programs' already there. The install
    // comes first (as scripts/run does it) or after the program's first start.
    for (const auto& [lived_in, program_first] :
         std::vector<std::pair<bool, bool>>{{false, false}, {true, false}, {false, true}, {true, true}}) {
        SCOPED_TRACE(std::string(lived_in ? "a home lived in" : "a fresh home") +
                     (program_first ? ", the program started before the install" : ", the install first"));
        vo::test::TempHome home;
        const auto bin = home.root() / "bin";
        fake_update_desktop_database(bin);
        vo::test::Xvfb x;
        auto env = vo::test::app_env(home, x, {vo::test::path_before(bin)});
        const auto apps = home.home() / ".local/share/applications";
        if (lived_in) {
            fs::create_directories(home.home() / ".config/autostart");
            home.write(".config/mimeapps.list", "[Default Applications]\ntext/plain=editor.desktop\n");
            home.write(".local/share/icons/hicolor/48x48/apps/editor.png", "png");
            fs::create_directories(home.home() / ".local/share/icons/hicolor/64x64/apps");
            home.write(".local/share/applications/editor.desktop",
                       "[Desktop Entry]\nType=Application\nName=Editor\nExec=editor %f\nMimeType=text/plain;\n");
            ASSERT_EQ(vo::test::run_to_end({(bin / "update-desktop-database").string(), apps.string()}, env, 30s), 0);
            fs::create_directories(home.home() / ".cache");
        }
        const auto before = home_listing(home.home());

        const auto install = [&] {
            ASSERT_EQ(vo::test::run_to_end({VO_SOURCE_DIR "/scripts/install-desktop-entry", VO_APP_EXE}, env, 30s), 0);
            ASSERT_NE(vo::test::read_file(apps / "mimeinfo.cache")
                          .find("x-scheme-handler/vostrelle=vostrelle-desktop.desktop;"),
                      std::string::npos);
        };
        const auto first_start = [&] {
            vo::test::Child app({VO_APP_EXE}, env);
            ASSERT_TRUE(vo::test::poll_until(
                [&] {
                    for (const auto& w : vo::test::list_x_windows(x.display()))
                        if (w.title == "Vostrelle Desktop" && w.viewable) return true;
                    return false;
                },
                60s));
            ::kill(app.pid(), SIGTERM);
            ASSERT_EQ(app.wait_for(30s), 0);
        };
        if (program_first) {
            ASSERT_NO_FATAL_FAILURE(first_start());
            ASSERT_NO_FATAL_FAILURE(install());
        } else {
            ASSERT_NO_FATAL_FAILURE(install());
            ASSERT_NO_FATAL_FAILURE(first_start());
        }
        ASSERT_TRUE(fs::exists(home.home() / ".config/com.vostrelle.desktop/.window-state.json"));
        ASSERT_TRUE(fs::exists(home.home() / ".config/autostart/vostrelle-desktop.desktop"));

        // As a user runs them, from a checkout.
        ASSERT_EQ(vo::test::run_to_end({"/bin/bash", "-c", "cd \"$0\" && eval \"$1\"", VO_SOURCE_DIR, steps}, env, 30s),
                  0)
            << steps;

        auto after = home_listing(home.home());
        std::erase_if(after, [&](const auto& entry) {
            for (const std::string& cache : kLibraryCaches)
                if ((entry.first == cache || entry.first.starts_with(cache + "/")) && !before.contains(entry.first))
                    return true;
            return false;
        });
        EXPECT_EQ(after, before);
        // xdg-open's own question, as on a desktop it knows nothing about.
        const auto answer = home.root() / "handler.txt";
        ASSERT_EQ(vo::test::run_to_end({"/bin/sh", "-c", "xdg-mime query default x-scheme-handler/vostrelle > \"$1\"",
                                        "sh", answer.string()},
                                       env, 30s),
                  0);
        EXPECT_EQ(vo::test::read_file(answer), "");
    }
}

// Runs `script` of this checkout in `dir` with `env`; its exit status.
std::optional<int> run_script_in(const fs::path& dir, const std::string& script, const std::vector<std::string>& env,
                                 const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv{"/bin/sh", "-c",         "cd \"$1\" && shift && exec \"$@\"",
                                  "sh",      dir.string(), VO_SOURCE_DIR "/scripts/" + script};
    argv.insert(argv.end(), args.begin(), args.end());
    return vo::test::run_to_end(argv, env, 30s);
}

// Of the lines in the install's record, the removal takes only those naming a
// folder at or below the data, configuration or cache folder (or a folder of
// the home that holds one of them): a line that climbs out with "..", passes a
// link on the way or names the home itself takes nothing, wherever it leads,
// and the good line beside it is still taken.
TEST(DesktopEntry, TheRemovalTakesOnlyFoldersBelowTheXdgFoldersFromItsRecord) {
    struct Case {
        std::string line;
        std::string link;  // a link to <root>/outside made first at this path under the root, if any
    };
    const Case cases[] = {
        {"home/../x", ""}, {"data/../../../x", ""}, {"home/link/sub", "home/link"}, {"data/link/sub", "a/b/data/link"},
        {"home/", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        vo::test::TempHome home;
        const auto& root = home.root();
        const auto data = root / "a/b/data";
        const auto record = data / "applications/.vostrelle-desktop.made";
        vo::test::write_file(record, c.line + "\ndata/good\n");
        for (const char* folder : {"a/b/data/good", "x", "outside/sub", "config"})
            fs::create_directories(root / folder);
        if (!c.link.empty()) fs::create_directory_symlink(root / "outside", root / c.link);
        const auto before = home_listing(root);
        ASSERT_EQ(before.count("home"), 1u);

        const std::vector<std::string> env{"HOME=" + home.home().string(), "XDG_DATA_HOME=" + data.string(),
                                           "XDG_CONFIG_HOME=" + (root / "config").string(),
                                           "XDG_CACHE_HOME=" + (root / "cache").string(), "PATH=/usr/bin:/bin"};
        ASSERT_EQ(run_script_in(root, "uninstall-desktop-entry", env), 0);

        auto want = before;
        want.erase("a/b/data/good");
        want.erase("a/b/data/applications/.vostrelle-desktop.made");
        EXPECT_EQ(home_listing(root), want);
    }
}

// The first install writes its record under a name nothing else holds: a link
// planted where the record's temporary copy once was written leads nowhere,
// and no temporary copy is left.
TEST(DesktopEntry, TheRecordIsNotWrittenThroughALinkPlantedBesideIt) {
    vo::test::TempHome home;
    const auto exe = stand_in(home.root() / "build", home.root() / "argv.txt");
    const auto apps = home.home() / ".local/share/applications";
    const auto outside = home.root() / "outside.txt";
    vo::test::write_file(outside, "kept\n");
    fs::create_directories(apps);
    fs::create_symlink(outside, apps / ".vostrelle-desktop.made.tmp");
    const std::vector<std::string> env{"HOME=" + home.home().string(),
                                       "XDG_DATA_HOME=" + (home.home() / ".local/share").string(),
                                       "PATH=/usr/bin:/bin"};

    ASSERT_EQ(vo::test::run_to_end({VO_SOURCE_DIR "/scripts/install-desktop-entry", exe.string()}, env, 30s), 0);
    EXPECT_EQ(vo::test::read_file(outside), "kept\n");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(apps / ".vostrelle-desktop.made")));
    EXPECT_NE(vo::test::read_file(apps / ".vostrelle-desktop.made").find("config/autostart\n"), std::string::npos);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(apps))
        if (e.path().filename().string().starts_with(".vostrelle-desktop.made")) names.push_back(e.path().filename());
    std::ranges::sort(names);
    EXPECT_EQ(names, (std::vector<std::string>{".vostrelle-desktop.made", ".vostrelle-desktop.made.tmp"}));
}

// A relative XDG_DATA_HOME, XDG_CONFIG_HOME or XDG_CACHE_HOME is ignored for
// the default, by the install, the programs it runs and the removal alike:
// nothing is written or taken away in the folder they run in, and the removal
// takes back what the install put into the home.
TEST(DesktopEntry, RelativeXdgFoldersAreIgnored) {
    vo::test::TempHome home;
    const auto exe = stand_in(home.root() / "build", home.root() / "argv.txt");
    const auto work = home.root() / "work";
    vo::test::write_file(work / "rel/data/applications/vostrelle-desktop.desktop", "another's\n");
    vo::test::write_file(work / "rel/config/autostart/vostrelle-desktop.desktop", "another's\n");
    vo::test::write_file(work / "rel/config/mimeapps.list",
                         "[Default Applications]\nx-scheme-handler/vostrelle=another.desktop\n");
    const auto work_before = home_listing(work);
    const std::vector<std::string> env{"HOME=" + home.home().string(), "XDG_DATA_HOME=rel/data",
                                       "XDG_CONFIG_HOME=rel/config", "XDG_CACHE_HOME=rel/cache", "PATH=/usr/bin:/bin"};

    ASSERT_EQ(run_script_in(work, "install-desktop-entry", env, {exe.string()}), 0);
    EXPECT_EQ(exec_line(home.home() / ".local/share"), "Exec=" + exe.string() + " %u");
    EXPECT_EQ(home_listing(work), work_before);

    ASSERT_EQ(run_script_in(work, "uninstall-desktop-entry", env), 0);
    EXPECT_EQ(home_listing(work), work_before);
    EXPECT_EQ(home_listing(home.home()), (std::map<std::string, std::string>{}));
}

// A copied or moved program: launch at login, where the program switched it
// on, starts the new one (Exec and TryExec), its other lines kept; where it
// is off (no entry) none is made.
TEST(DesktopEntry, AnExistingLaunchAtLoginEntryIsPointedAtTheProgram) {
    vo::test::TempHome home;
    const auto moved = stand_in(home.root() / "new place", home.root() / "argv.txt");
    const auto config = home.home() / ".config";
    const auto autostart = config / "autostart" / "vostrelle-desktop.desktop";
    const std::vector<std::string> env{"HOME=" + home.home().string(),
                                       "XDG_CONFIG_HOME=", "XDG_DATA_HOME=" + (home.home() / ".local/share").string(),
                                       "PATH=/usr/bin:/bin"};
    const auto install = [&] {
        return vo::test::run_to_end({VO_SOURCE_DIR "/scripts/install-desktop-entry", moved.string()}, env, 30s);
    };

    ASSERT_EQ(install(), 0);
    EXPECT_FALSE(fs::exists(autostart));

    // As the program writes it, for the build it ran from before.
    vo::test::write_file(autostart,
                         "[Desktop Entry]\n"
                         "Type=Application\n"
                         "Name=Vostrelle Desktop\n"
                         "TryExec=/old/build/vostrelle-desktop\n"
                         "Exec=/old/build/vostrelle-desktop\n"
                         "Terminal=false\n"
                         "X-GNOME-Autostart-enabled=true\n"
                         "Hidden=true\n");
    fs::permissions(autostart, fs::perms(0644));
    for (int run = 0; run < 2; ++run) ASSERT_EQ(install(), 0);
    EXPECT_EQ(vo::test::read_file(autostart),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=Vostrelle Desktop\n"
              "TryExec=" +
                  moved.string() +
                  "\n"
                  "Exec=\"" +
                  moved.string() +
                  "\"\n"
                  "Terminal=false\n"
                  "X-GNOME-Autostart-enabled=true\n"
                  "Hidden=true\n");
    EXPECT_EQ(fs::status(autostart).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    // Nothing else was left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(autostart.parent_path()), fs::directory_iterator()), 1);

    // An entry its owner restricted keeps its bits, and as root its owner, when it is pointed anew.
    vo::test::write_file(autostart, "[Desktop Entry]\nExec=/old/build/vostrelle-desktop\n");
    fs::permissions(autostart, fs::perms(0600));
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(autostart.c_str(), 4321, 4322), 0);
    }
    ASSERT_EQ(install(), 0);
    EXPECT_NE(vo::test::read_file(autostart).find("Exec=\"" + moved.string() + "\"\n"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::lstat(autostart.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    if (root) {
        EXPECT_EQ(std::pair(st.st_uid, st.st_gid), std::pair(uid_t{4321}, gid_t{4322}));
    }
}

// Run by a user, the rewrite of the launch-at-login entry keeps the entry's
// group where the user is in it. Where the user is not (any longer), or the
// entry is another user's, no one gets a right the old bits denied them: the
// new group and the others get what the old group and others both had, and
// no more than an owner who is not kept had.
TEST(DesktopEntry, AUsersRewriteOfTheLaunchAtLoginEntryKeepsTheGroupItMay) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the script as a user of chosen groups";
    vo::test::TempHome home;
    constexpr uid_t kUser = 4371;
    const auto moved = stand_in(home.root() / "new place", home.root() / "argv.txt");
    const auto autostart = home.home() / ".config" / "autostart" / "vostrelle-desktop.desktop";
    const std::vector<std::string> env{"HOME=" + home.home().string(),
                                       "XDG_CONFIG_HOME=", "XDG_DATA_HOME=" + (home.home() / ".local/share").string(),
                                       "PATH=/usr/bin:/bin"};
    constexpr uid_t kOtherUser = 4374;
    constexpr gid_t kNotTheUsers = 4373;
    struct Case {
        std::string what;
        uid_t owner;
        gid_t group;
        mode_t mode;
        gid_t want_group;
        mode_t want_mode;
    };
    std::vector<Case> cases = {
        {"a team's group the user is in", kUser, 4372, 0640, 4372, 0640},
        {"the user's own group", kUser, kUser, 0640, kUser, 0640},
    };
    // A group the user is not in (any longer), on the user's own entry and on
    // another user's, by the writer's table; an entry the user cannot read is
    // not the script's to rewrite.
    for (const auto& row : vo::test::kKeptModes) {
        if ((row.old_mode & 0400) != 0)
            cases.push_back({fmt::format("the user's entry in another group, {:04o}", row.old_mode), kUser,
                             kNotTheUsers, row.old_mode, kUser, row.own_file});
        if ((row.old_mode & 04) != 0)
            cases.push_back({fmt::format("another user's entry, {:04o}", row.old_mode), kOtherUser, kNotTheUsers,
                             row.old_mode, kUser, row.others_file});
    }
    // A copy the user can read wherever the checkout lies (a 0700 home too).
    const auto script = home.root() / "bin" / "install-desktop-entry";
    fs::create_directories(script.parent_path());
    fs::copy_file(VO_SOURCE_DIR "/scripts/install-desktop-entry", script);
    fs::permissions(script, fs::perms(0755));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        vo::test::write_file(autostart, "[Desktop Entry]\nExec=/old/build/vostrelle-desktop\n");
        ASSERT_EQ(::lchown(home.root().c_str(), kUser, kUser), 0);
        for (const auto& e : fs::recursive_directory_iterator(home.root()))
            ASSERT_EQ(::lchown(e.path().c_str(), kUser, kUser), 0) << e.path();
        ASSERT_EQ(::chown(autostart.c_str(), c.owner, c.group), 0);
        ASSERT_EQ(::chmod(autostart.c_str(), c.mode), 0);
        ASSERT_EQ(vo::test::run_to_end({"/usr/bin/setpriv", "--reuid=4371", "--regid=4371", "--groups=4371,4372", "--",
                                        script.string(), moved.string()},
                                       env, 30s),
                  0);
        EXPECT_NE(vo::test::read_file(autostart).find("Exec=\"" + moved.string() + "\"\n"), std::string::npos);
        struct stat st {};
        ASSERT_EQ(::lstat(autostart.c_str(), &st), 0);
        EXPECT_EQ(std::pair(st.st_uid, st.st_gid), std::pair(kUser, c.want_group));
        EXPECT_EQ(fmt::format("{:04o}", st.st_mode & 07777), fmt::format("{:04o}", c.want_mode));
    }
}
