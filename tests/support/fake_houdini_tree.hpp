#pragma once
// FakeHoudiniTree: Houdini installations laid out on disk as macOS has them
// (bundles in version folders) or as Linux has them (install roots made by the
// SideFX installers), for discovery, executable lookup, hython, install and
// uninstall tests.
//
//   vo::test::FakeHoudiniTree tree(home.root() / "apps");
//   auto folder = tree.add_version("Houdini21.0.440", "21.0.440", {"Houdini FX", "Houdini Core"});
//   // folder/Houdini FX 21.0.440.app/Contents/MacOS/{Houdini FX, houdinifx}
//   // folder/Houdini Core 21.0.440.app/Contents/MacOS/{Houdini Core, houdinicore}
//   // folder/Frameworks/Houdini.framework/Versions/Current/Resources/bin/hython
//   tree.add_bundle(tree.root() / "odd", {.name = "Houdini FX.app", .programs = {"Houdini FX"},
//                                          .header_version = "20.5.100"});
//
//   vo::test::FakeHoudiniTree opt(home.root() / "opt");   // "/opt" under VO_PLATFORM_ROOT=home.root()
//   auto exe = opt.add_checking_in_linux_houdini("20.5.332");
//   // opt/hfs20.5.332/bin/{houdini (a wrapper script), houdini-bin (the compiled fake),
//   //                       houdinifx, houdinicore, hython, hotl}
//   // opt/hfs20.5.332/toolkit/include/SYS/SYS_Version.h
//   opt.add_link("hfs20.5", "hfs20.5.332");            // as the installers link a series to its build
//
// Programs are small shell scripts (exit 0) with mode 0755 unless a spec says
// otherwise. Pointing the application at the tree (the search-path setting)
// is the test's own step.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vo::test {

// The variables a checking-in Houdini was started with, from the "env: "
// lines it writes to its launch log (`log`, the log's text).
std::map<std::string, std::string> logged_env(const std::string& log);

// One Linux install root. Without `header_version` the version header is
// there but names no version (the folder name then gives it).
struct FakeLinuxInstallSpec {
    std::optional<std::string> header_version;
    std::vector<std::string> programs = {"houdini", "houdinifx", "houdinicore", "hython", "hotl"};
    bool with_header = true;
};

struct FakeBundleSpec {
    std::string name;                           // "Houdini FX 21.0.440.app"
    std::vector<std::string> programs;          // files in Contents/MacOS
    bool executable = true;                     // whether the programs get execute bits
    std::optional<std::string> plist_version;   // Contents/Info.plist CFBundleVersion
    std::optional<std::string> header_version;  // Contents/Resources/hfs/toolkit/include/SYS/SYS_Version.h
};

class FakeHoudiniTree {
public:
    explicit FakeHoudiniTree(std::filesystem::path root);

    [[nodiscard]] const std::filesystem::path& root() const { return root_; }

    // A version folder `root()/folder` with one bundle per application name
    // ("Houdini FX", "Houdini Core", "Houdini Indie", "Houdini Apprentice"),
    // each named "<app> <version>.app" and holding the programs that edition
    // is launched with, and hython under Frameworks. Returns the folder.
    std::filesystem::path add_version(std::string_view folder, std::string_view version,
                                      const std::vector<std::string>& apps = {"Houdini FX"});

    // A version folder "Houdini<version>" whose "Houdini FX" program is the
    // compiled fake Houdini, which checks in on the session socket as a
    // launched Houdini does. Returns that program's path.
    std::filesystem::path add_checking_in_houdini_fx(std::string_view version);

    // A Linux install root `root()/name` holding bin/<programs> and the
    // toolkit's version header. Returns the root.
    std::filesystem::path add_linux_install(std::string_view name, const FakeLinuxInstallSpec& spec);

    // "hfs<version>" with the version in its header and the usual programs,
    // bin/houdini being a wrapper script that execs bin/houdini-bin, the
    // compiled fake Houdini that checks in on the session socket. Like the
    // real one it goes to the background (the script starts the program and
    // exits 0) unless its first argument is -foreground. Returns the
    // wrapper's path.
    std::filesystem::path add_checking_in_linux_houdini(std::string_view version);

    // A symbolic link `root()/name` to `target` (kept relative when it is).
    std::filesystem::path add_link(std::string_view name, const std::filesystem::path& target);

    // One bundle inside `parent` (created as needed); returns its path.
    std::filesystem::path add_bundle(const std::filesystem::path& parent, const FakeBundleSpec& spec);

    // The toolkit version header under a version folder's framework entry
    // (`entry` "Current" or a version name).
    void add_framework_header(const std::filesystem::path& version_folder, std::string_view entry,
                              std::string_view version);

    // The bundle path of `app` in a folder made by add_version.
    [[nodiscard]] static std::filesystem::path bundle(const std::filesystem::path& version_folder, std::string_view app,
                                                      std::string_view version);

    // A program file: a shell script that exits 0, mode 0755 or 0644.
    static void write_program(const std::filesystem::path& path, bool executable = true);

private:
    std::filesystem::path root_;
};

// `text` with the random part of each hidden name an uninstall moves a build
// to written "<RANDOM>", "<RANDOM2>", … in order of first appearance.
[[nodiscard]] std::string with_random_names_masked(std::string text);

}  // namespace vo::test
