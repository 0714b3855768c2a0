/*
 * Builds folders on disk that look like Houdini installations, made of small shell scripts, short
 * version files and, for the checking-in variants, a compiled program copied from VO_TOOLS_DIR.
 * The larger builders rest on the smaller ones: a version folder is a set of bundles, and a
 * checking-in variant lays out an ordinary install first and then swaps a program in it. The root
 * path is the only state kept, so calls see each other's work only through the file system. The
 * free functions at the end turn logged text into a form that tests can compare.
 */
#include "support/fake_houdini_tree.hpp"

#include "support/files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>

namespace vo::test {

namespace fs = std::filesystem;

namespace {

// The programs each edition's bundle holds: the name discovery looks for and
// the name its edition is launched with.
const std::map<std::string, std::vector<std::string>, std::less<>>& edition_programs() {
    // The keys are the only application names add_version accepts, so a new edition needs an entry
    // here first.
    static const std::map<std::string, std::vector<std::string>, std::less<>> programs{
        {"Houdini FX", {"Houdini FX", "houdinifx"}},
        {"Houdini Core", {"Houdini Core", "houdinicore"}},
        {"Houdini Indie", {"Houdini Indie", "hindie"}},
        {"Houdini Apprentice", {"happrentice"}},
    };
    return programs;
}

}  // namespace

// The body reads root_ because the parameter has been moved from by then. Creating the root here
// lets add_link work in a tree that holds nothing yet.
FakeHoudiniTree::FakeHoudiniTree(fs::path root) : root_(std::move(root)) { fs::create_directories(root_); }

void FakeHoudiniTree::write_program(const fs::path& path, bool executable) {
    write_file(path, "#!/bin/sh\nexit 0\n");
    // Replacing the mode gives exactly these bits whatever the umask is. With 0644 the program is
    // present but cannot be run.
    fs::permissions(path, executable ? fs::perms(0755) : fs::perms(0644), fs::perm_options::replace);
}

fs::path FakeHoudiniTree::bundle(const fs::path& version_folder, std::string_view app, std::string_view version) {
    // Only computes the path and creates nothing: "Houdini FX" and "21.0.440" give "Houdini FX
    // 21.0.440.app" inside the folder.
    return version_folder / (std::string(app) + " " + std::string(version) + ".app");
}

fs::path FakeHoudiniTree::add_bundle(const fs::path& parent, const FakeBundleSpec& spec) {
    const fs::path b = parent / spec.name;
    fs::create_directories(b / "Contents" / "MacOS");
    for (const auto& program : spec.programs) write_program(b / "Contents" / "MacOS" / program, spec.executable);
    // Without a plist version no Info.plist is written at all, which is a different case from a
    // plist with an empty version.
    if (spec.plist_version)
        write_file(b / "Contents" / "Info.plist",
                   "<?xml version=\"1.0\"?>\n<plist><dict>\n  <key>CFBundleVersion</key>\n  <string>" +
                       *spec.plist_version + "</string>\n</dict></plist>\n");
    // The major number is 0 whatever the version, so only SYS_VERSION_FULL tells which build this
    // is.
    if (spec.header_version)
        write_file(b / "Contents" / "Resources" / "hfs" / "toolkit" / "include" / "SYS" / "SYS_Version.h",
                   "#define SYS_VERSION_MAJOR 0\n#define SYS_VERSION_FULL \"" + *spec.header_version + "\"\n");
    return b;
}

fs::path FakeHoudiniTree::add_version(std::string_view folder, std::string_view version,
                                      const std::vector<std::string>& apps) {
    const fs::path f = root_ / folder;
    for (const auto& app : apps) {
        auto programs = edition_programs().find(app);
        if (programs == edition_programs().end()) {
            // Marks the test as failed but does not stop it, so the remaining applications still
            // get their bundles.
            ADD_FAILURE() << "no such Houdini application: " << app;
            continue;
        }
        // add_bundle joins the name to the parent itself, so the full path from bundle() is cut
        // back to its last part.
        add_bundle(f, {.name = bundle(f, app, version).filename().string(), .programs = programs->second});
    }
    // Written even when no applications are asked for, so hython can be tested without a bundle.
    write_program(f / "Frameworks" / "Houdini.framework" / "Versions" / "Current" / "Resources" / "bin" / "hython");
    return f;
}

fs::path FakeHoudiniTree::add_checking_in_houdini_fx(std::string_view version) {
    const auto folder = add_version("Houdini" + std::string(version), version);
    const auto program = bundle(folder, "Houdini FX", version) / "Contents" / "MacOS" / "Houdini FX";
    // copy_file throws when the destination exists, so the placeholder script has to go first. The
    // copy takes over the permissions of the compiled program.
    fs::remove(program);
    fs::copy_file(fs::path(VO_TOOLS_DIR) / "fake_houdini", program);
    return program;
}

fs::path FakeHoudiniTree::add_linux_install(std::string_view name, const FakeLinuxInstallSpec& spec) {
    const fs::path install = root_ / name;
    fs::create_directories(install / "bin");
    for (const auto& program : spec.programs) write_program(install / "bin" / program);
    // Gives three cases: no header file, a header that names no version, and a header with the
    // full version.
    if (spec.with_header) {
        std::string header = "#define SYS_VERSION_MAJOR_INT 0\n";
        if (spec.header_version) header += "#define SYS_VERSION_FULL \"" + *spec.header_version + "\"\n";
        write_file(install / "toolkit" / "include" / "SYS" / "SYS_Version.h", header);
    }
    return install;
}

fs::path FakeHoudiniTree::add_checking_in_linux_houdini(std::string_view version) {
    const auto install = add_linux_install("hfs" + std::string(version), {.header_version = std::string(version)});
    const auto program = install / "bin" / "houdini";
    // As the real one: a script that execs the program of its own folder,
    // which goes to the background (the script starts it and ends) unless
    // told -foreground first.
    write_file(program,
               "#!/bin/sh\n"
               "bin=$(dirname \"$0\")\n"
               "if [ \"$1\" = -foreground ]; then exec \"$bin/houdini-bin\" \"$@\"; fi\n"
               "\"$bin/houdini-bin\" \"$@\" &\n"
               "exit 0\n");
    // The mode is set again so that the wrapper is executable however the file was rewritten.
    fs::permissions(program, fs::perms(0755), fs::perm_options::replace);
    // The usual programs include no houdini-bin, so nothing has to be removed before this copy.
    fs::copy_file(fs::path(VO_TOOLS_DIR) / "fake_houdini", install / "bin" / "houdini-bin");
    return program;
}

fs::path FakeHoudiniTree::add_link(std::string_view name, const fs::path& target) {
    const fs::path link = root_ / name;
    // A relative target is resolved from the folder of the link, so "hfs20.5.332" means the
    // sibling under the root.
    fs::create_directory_symlink(target, link);
    return link;
}

void FakeHoudiniTree::add_framework_header(const fs::path& version_folder, std::string_view entry,
                                           std::string_view version) {
    write_file(version_folder / "Frameworks" / "Houdini.framework" / "Versions" / std::string(entry) / "Resources" /
                   "toolkit" / "include" / "SYS" / "SYS_Version.h",
               "#define SYS_VERSION_FULL \"" + std::string(version) + "\"\n");
}

std::string with_random_names_masked(std::string text) {
    constexpr std::string_view kMarker = ".removing-";
    std::vector<std::string> seen;
    // The marker itself stays in the text, so the search has to move on by one or it would find
    // the same place for ever.
    for (auto at = text.find(kMarker); at != std::string::npos; at = text.find(kMarker, at + 1)) {
        const auto from = at + kMarker.size();
        // Fewer than 16 characters are left, so no later marker can be followed by a full random
        // part either.
        if (text.size() < from + 16) break;
        const std::string digits = text.substr(from, 16);
        // Anything but 16 lowercase hex digits is an ordinary name and stays as it is.
        if (digits.find_first_not_of("0123456789abcdef") != std::string::npos) continue;
        auto it = std::find(seen.begin(), seen.end(), digits);
        if (it == seen.end()) it = seen.insert(seen.end(), digits);
        // The index counts from 0, so the first distinct value becomes "<RANDOM>" and the second
        // "<RANDOM2>". A value seen before gets its earlier label again, which keeps visible that
        // two paths are the same.
        const auto n = static_cast<std::size_t>(it - seen.begin());
        text.replace(from, 16, n == 0 ? "<RANDOM>" : "<RANDOM" + std::to_string(n + 1) + ">");
    }
    return text;
}

std::map<std::string, std::string> logged_env(const std::string& log) {
    std::map<std::string, std::string> env;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        if (!line.starts_with("env: ")) continue;
        // The first equals sign ends the name: "env: A=b=c" gives "A" and "b=c". A variable logged
        // twice keeps its last value.
        const auto eq = line.find('=');
        env[line.substr(5, eq - 5)] = line.substr(eq + 1);
    }
    return env;
}

}  // namespace vo::test
