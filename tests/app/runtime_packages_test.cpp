// The README's run-time package list against what the shipped files link.

#include "support/files.hpp"
#include "support/run_capture.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

// The words of the README's "sudo apt-get install" block.
std::set<std::string> readme_packages() {
    const std::string readme = vo::test::read_file(fs::path(VO_SOURCE_DIR) / "README.md");
    const auto at = readme.find("sudo apt-get install ");
    if (at == std::string::npos) return {};
    std::istringstream block(readme.substr(at, readme.find("\n\n", at) - at));
    std::set<std::string> out;
    for (std::string word; block >> word;)
        if (word != "sudo" && word != "apt-get" && word != "install" && word != "\\") out.insert(word);
    return out;
}

// The Debian package that holds the library, without its architecture. With
// /lib a link to /usr/lib, dpkg knows a file by the folder its package put it in.
std::string package_of(const fs::path& library) {
    const fs::path real = fs::canonical(library);
    const std::string text = real.string();
    const std::string other = text.starts_with("/usr/") ? text.substr(4) : "/usr" + text;
    for (const std::string& candidate : {text, other}) {
        const auto owner = vo::test::run_capture({"/usr/bin/dpkg", "-S", candidate});
        if (owner.exit_code == 0) return owner.out.substr(0, owner.out.find(':'));
    }
    return "(no package holds " + text + ")";
}

// What a package depends on directly, by name.
std::set<std::string> depends_of(const std::string& package) {
    const auto query = vo::test::run_capture({"/usr/bin/dpkg-query", "-W", "-f=${Depends}", package});
    std::set<std::string> out;
    std::istringstream list(query.out);
    for (std::string item; std::getline(list, item, ',');) {
        const auto first = item.find_first_not_of(' ');
        if (first == std::string::npos) continue;
        const auto end = item.find_first_of(" :(", first);
        out.insert(item.substr(first, end == std::string::npos ? std::string::npos : end - first));
    }
    return out;
}

}  // namespace

// Every library the executable, the image helper and the image module link
// directly comes from a listed package, or from one that a listed package
// depends on directly: a workstation set up by the README starts the program.
TEST(RuntimePackages, TheReadmeListHoldsEveryLibraryTheShippedFilesLink) {
    const auto listed = readme_packages();
    ASSERT_FALSE(listed.empty());
    std::set<std::string> brought = listed;
    for (const auto& package : listed) brought.merge(depends_of(package));

    const fs::path build = fs::path(VO_APP_EXE).parent_path();
    for (const fs::path& file : {fs::path(VO_APP_EXE), build / "vo-image-helper", build / "vo-image.so"}) {
        SCOPED_TRACE(file.filename().string());
        ASSERT_TRUE(fs::exists(file));
        // ldd resolves every library, readelf names the direct ones.
        std::map<std::string, fs::path> resolved;
        std::istringstream ldd(vo::test::run_capture({"/usr/bin/ldd", file.string()}).out);
        for (std::string line; std::getline(ldd, line);) {
            std::istringstream words(line);
            std::string name, arrow, path;
            if (words >> name >> arrow >> path && arrow == "=>") resolved[name] = path;
        }
        std::istringstream dynamic(vo::test::run_capture({"/usr/bin/readelf", "-d", file.string()}).out);
        for (std::string line; std::getline(dynamic, line);) {
            const auto open = line.find("(NEEDED)");
            if (open == std::string::npos) continue;
            const auto from = line.find('[') + 1;
            const std::string needed = line.substr(from, line.find(']') - from);
            ASSERT_TRUE(resolved.count(needed)) << needed;
            const std::string package = package_of(resolved[needed]);
            EXPECT_TRUE(brought.count(package)) << needed << " comes from " << package << ", which the README omits";
        }
    }
}
