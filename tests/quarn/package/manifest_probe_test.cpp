// Runs the fixture corpus through `manifest-probe` and compares the exact
// output. Set VO_UPDATE_FIXTURES=1 to rewrite the expected files (then review
// the diff).

#include "support/files.hpp"
#include "support/run_capture.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

namespace fs = std::filesystem;
using vo::test::read_file;

namespace {

const fs::path kProbeFixtures = fs::path(VO_SOURCE_DIR) / "tests/quarn/package/fixtures";
// The tests start this binary as a child process, so it has to be built into `VO_TOOLS_DIR` before
// they run.
const std::string kProbe = std::string(VO_TOOLS_DIR) + "/manifest-probe";

// Runs the probe with `args` in `dir` and compares its output and exit code
// with the file `expected_path`.
void expect_output(const std::vector<std::string>& args, const fs::path& dir, const fs::path& expected_path) {
    std::vector<std::string> argv{kProbe};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto got = vo::test::run_capture(argv, dir);
    // The exit code becomes the last line of the compared text, so one expected file pins both the
    // output and the status.
    const std::string actual = got.out + "exit " + std::to_string(got.exit_code) + "\n";
    if (std::getenv("VO_UPDATE_FIXTURES") != nullptr) {
        std::ofstream(expected_path, std::ios::binary) << actual;
        return;
    }
    // A new case without an expected file fails and prints what the probe gave. The assertion
    // leaves only this helper, so a corpus loop goes on to its next case.
    ASSERT_TRUE(fs::exists(expected_path)) << actual;
    EXPECT_EQ(actual, read_file(expected_path));
    // Holds for failing cases too: the probe has to report its errors on standard output.
    EXPECT_EQ(got.err, "");
}

// Every "<case>.<ext>" of a folder, with the arguments each case needs.
void run_corpus(const std::string& folder, const std::string& ext,
                const std::function<std::vector<std::string>(const std::string& file)>& args_for) {
    const auto dir = kProbeFixtures / folder;
    std::vector<fs::path> cases;
    for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().extension() == ext) cases.push_back(e.path());
    }
    // Directory iteration has no fixed order; sorting keeps the order of failures the same between
    // runs.
    std::sort(cases.begin(), cases.end());
    // A wrong folder or extension would otherwise pass without running a single case.
    ASSERT_FALSE(cases.empty());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filename().string());
        auto expected_path = c;
        expected_path.replace_extension(".out");
        // Only the bare file name is passed, because the probe runs with `dir` as its working
        // directory.
        expect_output(args_for(c.filename().string()), dir, expected_path);
    }
}

}  // namespace

// A first line "# args: ..." gives the case's extra arguments.
std::vector<std::string> args_from_first_line(const std::string& file) {
    // The folder is fixed here, so this function suits the `lower` corpus only.
    std::ifstream in(kProbeFixtures / "lower" / file);
    std::string line;
    std::getline(in, line);
    std::vector<std::string> out{"lower", file};
    if (!line.starts_with("# args:")) return out;
    // Skips the seven characters of "# args:". A line "# args: --os linux" adds two arguments, and
    // since words are split on whitespace, no argument can contain a space.
    std::istringstream words(line.substr(7));
    for (std::string w; words >> w;) out.push_back(w);
    return out;
}

TEST(ManifestProbe, LowerCorpusGivesExactOutput) { run_corpus("lower", ".toml", args_from_first_line); }

TEST(ManifestProbe, CheckCorpusGivesExactOutput) {
    run_corpus("check", ".toml", [](const std::string& file) { return std::vector<std::string>{"check", file}; });
}

// One manifest using every staging, script and operator form; each row's
// expected output is kept in staging/<name>.out.
TEST(ManifestProbe, ProfilesAndCommandsOfOneManifest) {
    struct Case {
        std::string name;
        std::vector<std::string> args;
    };
    // `Release` and `Build` differ from the names used in other rows only by their capital letter,
    // so their expected files pin how case is treated. The row without `--os` is compared with the
    // same file on whatever system runs the tests.
    const Case cases[] = {
        {"check", {"check", "full.toml"}},
        {"profile_debug", {"profile", "full.toml", "debug"}},
        {"profile_release", {"profile", "full.toml", "release"}},
        {"profile_unknown", {"profile", "full.toml", "Release"}},
        {"cmd_build", {"cmd", "full.toml", "build"}},
        {"cmd_test_macos", {"cmd", "full.toml", "test", "--os", "macos"}},
        {"cmd_test_windows", {"cmd", "full.toml", "test", "--os", "windows"}},
        {"cmd_test_host", {"cmd", "full.toml", "test"}},
        {"cmd_unknown_script", {"cmd", "full.toml", "Build"}},
    };
    const auto dir = kProbeFixtures / "staging";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_output(c.args, dir, dir / (c.name + ".out"));
    }
}

TEST(ManifestProbe, FormatsAndBuildsPackageFiles) {
    const auto staging = kProbeFixtures / "staging";
    const auto fmt = vo::test::run_capture({kProbe, "fmt", "full.toml"}, staging);
    EXPECT_EQ(fmt.exit_code, 0);
    // The formatter must give back its input unchanged, so `full.toml` itself has to stay in
    // formatted form.
    EXPECT_EQ(fmt.out, read_file(staging / "full.toml"));

    const auto houdini = kProbeFixtures / "houdini";
    const auto library = vo::test::run_capture({kProbe, "houdini-package", "sample.toml"}, houdini);
    // The golden files hold the bare JSON text, to which the probe adds a newline. This test never
    // rewrites them, even in update mode; the package tests do.
    EXPECT_EQ(library.out, read_file(houdini / "sample.library.json") + "\n");
    const auto native = vo::test::run_capture({kProbe, "houdini-package", "sample.toml", "--native"}, houdini);
    EXPECT_EQ(native.out, "my-tool.json\n" + read_file(houdini / "sample.native.json") + "\n");
}

TEST(ManifestProbe, NewWritesTheTemplateTreeThatLoadsBack) {
    vo::test::TempHome home;
    const auto dir = home.root() / "wave";
    const auto made = vo::test::run_capture({kProbe, "new", dir.string(), "--path", "acme/wave-tools", "--full"});
    ASSERT_EQ(made.exit_code, 0) << made.out << made.err;
    // Directories come first in a fixed order of their own, then the files sorted by byte value,
    // which puts `README.md` before the lowercase names.
    EXPECT_EQ(made.out,
              "otls/\npython/\nscripts/\npresets/\nconfig/\ntests/\n.gitignore\nREADME.md\nconfig/.gitkeep\n"
              "otls/.gitkeep\npackage.json\npresets/.gitkeep\npython/__init__.py\nquarn.toml\nscripts/.gitkeep\n"
              "tests/.gitkeep\n");
    EXPECT_TRUE(fs::is_regular_file(dir / "python/__init__.py"));
    // `python` already holds a real file, so it needs no placeholder to be kept by Git.
    EXPECT_FALSE(fs::exists(dir / "python/.gitkeep"));

    const auto check = vo::test::run_capture({kProbe, "check", (dir / "quarn.toml").string()});
    EXPECT_EQ(check.exit_code, 0) << check.out;
    EXPECT_NE(check.out.find("\"houdini\": \"^21\""), std::string::npos);

    // A second run in the same directory must stop at the existing manifest with exit code 1, not
    // write over it.
    const auto again = vo::test::run_capture({kProbe, "new", dir.string(), "--path", "acme/wave-tools"});
    EXPECT_EQ(again.exit_code, 1);
    EXPECT_EQ(again.out, "quarn.toml already exists in " + dir.string() + "\n");
    EXPECT_EQ(vo::test::run_capture({kProbe, "new", dir.string(), "--path", "Acme/x"}).exit_code, 1);
}
