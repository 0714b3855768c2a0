/*
 * Stands in for the macOS tools that mount a disk image and install its package. The constructor
 * writes a pretend mounted volume and puts fake commands in `bin`, which must come before the
 * system tools on PATH. The fakes take their paths from the variables env() returns and leave logs
 * in the scratch directory, where installer_runs() reads them back.
 */
#include "support/fake_disk_image.hpp"

#include "support/files.hpp"

#include <pwd.h>
#include <unistd.h>

#include <sstream>

namespace vo::test {

namespace fs = std::filesystem;

namespace {

void script(const fs::path& path, const std::string& body) {
    write_file(path, "#!/bin/sh\n" + body);
    fs::permissions(path, fs::perms::owner_all);
}

}  // namespace

FakeDiskImage::FakeDiskImage(const fs::path& scratch, const fs::path& bin, const fs::path& home)
    : scratch_(scratch), mount_(scratch / "Volumes" / "Houdini"), home_(home), user_(::getpwuid(::geteuid())->pw_name) {
    fs::create_directories(mount_);
    fs::create_directories(bin);
    write_file(mount_ / "Houdini.pkg", "package");
    fs::create_directories(home_ / "Library" / "Preferences" / "houdini");
    // Only "attach" prints anything; other subcommands such as "detach" match no case and exit 0
    // silently.
    script(bin / "hdiutil",
           "case \"$1\" in\n"
           "attach) printf '<plist>\\n<dict>\\n\\t<key>mount-point</key>\\n\\t<string>%s</string>\\n</dict>\\n' "
           "\"$FAKE_HDIUTIL_MOUNT\" ;;\n"
           "esac\n");
    // Logs one line per run, then copies the payload if one is set. If the target directory
    // already exists, cp -R puts the payload inside it.
    script(bin / "installer",
           "echo \"$*\" >> \"$FAKE_INSTALLER_LOG\"\n"
           "if [ -n \"$FAKE_INSTALLER_PAYLOAD\" ]; then mkdir -p \"$(dirname \"$FAKE_INSTALLER_TARGET\")\" && "
           "cp -R \"$FAKE_INSTALLER_PAYLOAD\" \"$FAKE_INSTALLER_TARGET\"; fi\n");
    std::error_code ec;
    // create_symlink fails on an existing name, so an earlier link is removed first.
    fs::remove(bin / "osascript", ec);
    fs::create_symlink(fs::path(VO_TOOLS_DIR) / "fake-osascript", bin / "osascript");
    // The full command text, quotes included, that env() passes on through FAKE_OSASCRIPT_EXPECT;
    // a change to the command the application builds must be repeated here.
    write_file(scratch_ / "expected", "installer -pkg '" + (mount_ / "Houdini.pkg").string() +
                                          "' -target / && chown -R " + user_ + " '" +
                                          (home_ / "Library/Preferences/houdini").string() + "'");
}

// Call before env(), which reads this file back as two lines: source, then target.
void FakeDiskImage::install_payload(const fs::path& from, const fs::path& to) {
    write_file(scratch_ / "payload", from.string() + "\n" + to.string());
}

std::vector<std::pair<std::string, std::string>> FakeDiskImage::env() const {
    std::vector<std::pair<std::string, std::string>> out{
        {"USER", user_},
        {"FAKE_HDIUTIL_MOUNT", mount_.string()},
        {"FAKE_INSTALLER_LOG", (scratch_ / "installer.log").string()},
        {"FAKE_OSASCRIPT_LOG", (scratch_ / "osascript.jsonl").string()},
        {"FAKE_OSASCRIPT_EXPECT", (scratch_ / "expected").string()},
    };
    std::error_code ec;
    if (fs::exists(scratch_ / "payload", ec)) {
        std::istringstream in(read_file(scratch_ / "payload"));
        std::string from, to;
        std::getline(in, from);
        std::getline(in, to);
        out.emplace_back("FAKE_INSTALLER_PAYLOAD", from);
        out.emplace_back("FAKE_INSTALLER_TARGET", to);
    }
    return out;
}

std::vector<std::string> FakeDiskImage::installer_runs() const {
    std::vector<std::string> out;
    std::error_code ec;
    // The log appears with the first installer run, so no file means no runs.
    if (!fs::exists(scratch_ / "installer.log", ec)) return out;
    std::istringstream in(read_file(scratch_ / "installer.log"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

}  // namespace vo::test
