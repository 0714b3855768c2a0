/*
 * Exercises a package registry kept in a git repository, from first clone to lookup, search and
 * refresh, by running real git commands. A test writes JSON lines into a local index and commits
 * them; the registry clones that index into a cache folder and answers from the files there.
 * IndexFixture holds this set-up, and GitSpy stands in front of git on PATH to show when clones
 * and pulls happen. A change to the index has to be committed before the clone or pull that is to
 * bring it in.
 */
#include "quarn/core/registry/git_registry.hpp"

#include "foundation/process/child_process.hpp"
#include "quarn/package/path_util.hpp"
#include "support/files.hpp"
#include "support/git_index.hpp"
#include "support/temp_home.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

using namespace quarn::core;
using vo::test::GitIndex;
using vo::test::read_file;
using vo::test::TempHome;
namespace fs = std::filesystem;

namespace {

// Makes one index line for one build. `extra` is spliced in before the closing brace, so it has to
// start with its own comma; the doubled braces are fmt's escape for literal ones.
std::string line(std::string_view name, std::string_view vers, std::string_view extra = "") {
    return fmt::format(R"({{"name":"{}","vers":"{}","dl":"https://x/{}.zip"{}}})", name, vers, vers, extra);
}

// Puts a `git` first on PATH that records each call's arguments before running
// the real one, so a test can count clones and pulls.
class GitSpy {
public:
    // The real git is looked up before PATH changes, since the script could otherwise find and run
    // itself. exec passes the arguments on unchanged and lets git's output and exit status through
    // to the caller.
    explicit GitSpy(TempHome& home) : log_(home.root() / "git-calls.log") {
        const char* path = std::getenv("PATH");
        auto real = vo::foundation::process::find_on_path("git", path ? path : "");
        if (!real) throw std::runtime_error("git is not installed");
        const fs::path bin = home.root() / "spy-bin";
        fs::create_directories(bin);
        std::ofstream(bin / "git") << "#!/bin/sh\necho \"$*\" >> '" << log_.string() << "'\nexec '" << real->string()
                                   << "' \"$@\"\n";
        fs::permissions(bin / "git", fs::perms::owner_all);
        home.set_env("PATH", bin.string() + ":" + (path ? path : ""));
    }
    // The clones and pulls so far, in order.
    [[nodiscard]] std::vector<std::string> calls() const {
        std::vector<std::string> out;
        std::istringstream in(read_file(log_));
        for (std::string l; std::getline(in, l);) {
            // The verb is the text before the first space, or the whole line if there is none.
            std::string verb = l.substr(0, l.find(' '));
            if (verb == "clone" || verb == "pull") out.push_back(verb);  // not the index's own commits
        }
        return out;
    }

private:
    fs::path log_;
};

// Turns success and failure into text, so one string comparison covers both and a failed check
// prints the registry's message.
template <typename T>
std::string git_outcome(const RegistryResult<T>& r) {
    return r ? "ok" : r.error().message();
}

// Members are built from top to bottom and later ones use earlier ones, so their order matters.
// The cache folder is not created here; the first lookup clones into it. The fixed platform keeps
// the choice among builds independent of the machine running the tests.
struct IndexFixture : ::testing::Test {
    TempHome home;
    GitIndex index{home.root() / "index"};
    fs::path cache = home.root() / "cache" / "idx";
    GitRegistry registry{"idx", index.url(), cache, quarn::package::Platform::MacosX86_64};
};

}  // namespace

TEST_F(IndexFixture, LooksUpPackageFilesByLowerCasedName) {
    // Five lines hold three builds; the empty line and the one of blanks are passed over, as the
    // size of 3 confirms. The file is in lower case though the package name is not.
    index.add_line("alice/tool", line("Alice/Tool", "1.0.0", R"(,"platform":"linux-x86_64")"));
    index.add_line("alice/tool", "");
    index.add_line("alice/tool", line("Alice/Tool", "1.0.0", R"(,"platform":"universal")") + "\r");
    index.add_line("alice/tool", " \t ");
    index.add_line("alice/tool", line("Alice/Tool", "1.0.0", R"(,"platform":"macos-x86_64")"));
    index.commit("tool");

    auto all = registry.get_versions("Alice/Tool");
    ASSERT_TRUE(all) << git_outcome(all);
    ASSERT_EQ(all->size(), 3u);
    EXPECT_EQ((*all)[1].platform, PlatformTag::from_text("universal"));  // the "\r\n" line reads like the rest

    // Several builds of one version go to the host choice together.
    auto build = registry.get_version("alice/tool", "1.0.0");
    // The macOS build is last in the file, after a universal one, so getting it shows that the
    // exact platform decides and not the first line.
    ASSERT_TRUE(build) << git_outcome(build);
    EXPECT_EQ(build->platform, PlatformTag::from_text("macos-x86_64"));

    struct Case {
        std::string name, version, error;
    };
    const Case cases[] = {
        {"Alice/Missing", "", "Package 'Alice/Missing' not found in registry"},
        {"alice", "",
         "Failed to parse registry data: Package name 'alice' is not a scoped path (expected 'creator/slug')"},
        {"alice/tool", "1.0", "Version '1.0' of package 'alice/tool' not found in registry"},
        // A name cannot climb out of the cache to read another JSON file.
        {"../index/alice/tool", "", "Package '../index/alice/tool' not found in registry"},
    };
    // An empty version in the table selects get_versions. The request for 1.0 fails although 1.0.0
    // exists, so a version has to match in full.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.version.empty() ? git_outcome(registry.get_versions(c.name))
                                    : git_outcome(registry.get_version(c.name, c.version)),
                  c.error);
    }
}

TEST_F(IndexFixture, ABadLineFailsTheWholeFileWithItsNumber) {
    // The blank third line is counted, which makes the broken one number 4. The two good lines
    // before it do not rescue the result.
    index.write("acme/broken.json", line("acme/broken", "1") + "\n" + line("acme/broken", "2") + "\n\n{\"name\":1}\n");
    index.commit("broken");
    auto r = registry.get_versions("acme/broken");
    ASSERT_FALSE(r);
    // Searching backwards from position 0 tests for a prefix, which leaves the rest of the
    // parser's wording open.
    EXPECT_EQ(r.error().message().rfind("Failed to parse registry data: Failed to parse line 4 of " +
                                            (cache / "acme" / "broken.json").string() + ": invalid type",
                                        0),
              0u)
        << r.error().message();
}

TEST_F(IndexFixture, SearchKeepsOneBuildPerPackageFile) {
    index.add_line("acme/wave", line("acme/wave", "1.9.0"));
    index.add_line("acme/wave", line("acme/wave", "1.10.0"));
    index.add_line("acme/wave", line("acme/wave", "1.9.0", R"(,"author":"second")"));
    index.add_line("bob/rigger", line("bob/rigger", "0.1.0", R"(,"description":"Makes WAVES of bones")"));
    index.add_line("bob/other", line("bob/other", "2.0.0"));
    index.write("bob/config.json", "not json\n");  // never a package file
    index.commit("three packages");

    // The three acme/wave lines give one hit, the first of them: neither 1.10.0 nor the later
    // 1.9.0, whose author would add a plus sign below. bob/rigger matches through its description,
    // and upper or lower case makes no difference.
    auto found = registry.search("Wave");
    ASSERT_TRUE(found) << git_outcome(found);
    std::vector<std::string> names;
    for (const auto& e : found->packages) names.push_back(e.name + "@" + e.vers + (e.author ? "+" : ""));
    std::sort(names.begin(), names.end());  // walk order is the file system's
    EXPECT_EQ(names, (std::vector<std::string>{"acme/wave@1.9.0", "bob/rigger@0.1.0"}));
    EXPECT_EQ(found->total, 2u);

    auto everything = registry.search("");
    ASSERT_TRUE(everything) << git_outcome(everything);
    EXPECT_EQ(everything->total, 3u);
    EXPECT_EQ(everything->packages.size(), 3u);
}

TEST_F(IndexFixture, ClonesOnceAndPullsOnlyOnRefresh) {
    // Set up before the first lookup so that the initial clone is recorded.
    GitSpy spy(home);
    index.add_line("acme/tools", line("acme/tools", "1.0.0"));
    index.commit("tools 1.0.0");

    ASSERT_TRUE(registry.get_versions("acme/tools"));
    ASSERT_TRUE(registry.get_version("acme/tools", "1.0.0"));
    ASSERT_TRUE(registry.search("tools"));
    EXPECT_EQ(spy.calls(), std::vector<std::string>{"clone"});

    index.add_line("acme/tools", line("acme/tools", "1.1.0"));
    index.commit("tools 1.1.0");
    // The index already holds 1.1.0, but the earlier clone still has one line.
    EXPECT_EQ(registry.get_versions("acme/tools")->size(), 1u);  // the cache answers until a refresh
    auto refreshed = registry.refresh();
    ASSERT_TRUE(refreshed) << git_outcome(refreshed);
    EXPECT_EQ(registry.get_versions("acme/tools")->size(), 2u);
    EXPECT_EQ(spy.calls(), (std::vector<std::string>{"clone", "pull"}));
}

TEST(GitRegistry, AnIndexWithoutConfigPullsOnEveryLookup) {
    TempHome home;
    GitSpy spy(home);
    GitIndex index(home.root() / "index", /*with_config=*/false);
    index.add_line("acme/tools", line("acme/tools", "1.0.0"));
    index.commit("tools");
    GitRegistry registry("idx", index.url(), home.root() / "cache" / "idx");
    // Two equal lookups, yet the second one pulls: without the config file the existing clone does
    // not satisfy it. In the test above, three lookups got by with one clone.
    ASSERT_TRUE(registry.get_versions("acme/tools"));
    ASSERT_TRUE(registry.get_versions("acme/tools"));
    EXPECT_EQ(spy.calls(), (std::vector<std::string>{"clone", "pull"}));
}

TEST(GitRegistry, ReportsGitFailures) {
    TempHome home;
    // A URL that looks like an option stays a repository location.
    const fs::path marker = home.root() / "injected";
    // Read as an option, this text would have git run touch and create the marker. The expected
    // message quotes all of it as a repository instead.
    GitRegistry injected("idx", "--upload-pack=touch " + marker.string(), home.root() / "cache" / "idx");
    auto clone = injected.get_versions("acme/tools");
    ASSERT_FALSE(clone);
    EXPECT_EQ(clone.error().message(),
              "Git operation failed: Git clone failed: fatal: repository '--upload-pack=touch " + marker.string() +
                  "' does not exist\n");
    EXPECT_FALSE(fs::exists(marker));

    // The parent of the cache cannot be created: a file stands in its way.
    home.write("blocker", "x");
    // This fails before git is started, so the message has no "Git operation failed" prefix,
    // unlike the other two cases.
    GitRegistry blocked("idx", "file:///nowhere", home.home() / "blocker" / "idx");
    EXPECT_EQ(git_outcome(blocked.search("x")),
              "failed to create registry cache parent " + quarn::package::path_util::display(home.home() / "blocker"));

    // Comes last because the first case needs a working git. The folder is not created here, so
    // PATH leads to no git at all, and a separate cache path keeps this case apart from the
    // earlier ones.
    home.set_env("PATH", (home.root() / "empty-bin").string());
    GitRegistry missing("idx", "file:///nowhere", home.root() / "cache" / "other");
    EXPECT_EQ(git_outcome(missing.get_versions("acme/tools")),
              "Git operation failed: Failed to run git clone: No such file or directory (os error 2)");
}
