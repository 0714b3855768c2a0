// Per-session staging of developer-linked packages, on real folders.

#include "session/packages.hpp"
#include "session/watcher/common.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>

namespace vo::session::packages {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Lists everything below root as sorted relative paths, so a whole layout compares as one vector.
// Directories end in a slash and are listed even when empty, which shows that a folder was copied
// without its contents. The sort is needed because directory iteration has no fixed order. A
// missing root throws.
std::vector<std::string> tree(const fs::path& root) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        out.push_back(e.path().lexically_relative(root).string() + (e.is_directory() ? "/" : ""));
    std::sort(out.begin(), out.end());
    return out;
}

class Staging : public ::testing::Test {
protected:
    fs::path root() const { return home_.root(); }
    fs::path packages() const { return root() / "project" / ".quarn" / "packages"; }
    fs::path staging() const { return root() / "staging"; }
    test::TempHome home_;
};

TEST_F(Staging, CopiesDevPackagesAndRewritesTheirPackageFiles) {
    const fs::path dev = root() / "store" / "_dev" / "wave@1.0.0";
    test::write_file(dev / "python" / "wave.py", "print('w')");
    test::write_file(dev / "otls-src" / "a" / "x.txt", "x");
    // The expected tree below has none of these files. Skipping by name also works further down:
    // deep/build goes although deep itself is copied, and so does the state file inside sub.
    // Folders left with nothing still appear, as deep/ and sub/.
    for (const auto* skipped : {".git/HEAD", "build/o", "node_modules/m/i.js", "deep/build/kept.txt", ".DS_Store",
                                "sub/.vo_install_state.json"})
        test::write_file(dev / skipped, "s");
    // A symbolic link in the dev folder is not carried over: link.py is absent from the expected
    // tree, while the file it points to is copied.
    fs::create_symlink(dev / "python" / "wave.py", dev / "link.py");
    const std::string dev_text = dev.string();
    json manifest;
    manifest["hpath"] = json::array({"/opt/other", dev_text});
    // The dev path is only the start of this value, so the rewrite has to replace it inside a
    // longer string and keep the /python tail.
    manifest["env"] = json::array({json::object({{"WAVE", dev_text + "/python"}})});
    test::write_file(packages() / "wave.json", manifest.dump());
    // Has a _dev segment, but the test creates no such folder. The file must come through byte for
    // byte, spacing included, and add no entry to the package list.
    const std::string plain = R"({"hpath": "/x/_dev/y@1", "z": 1})";
    test::write_file(packages() / "plain.json", plain);
    const fs::path workspace = root() / "ws";

    auto staged = stage_for_session("s1", packages(), staging(), {{"wave@1.0.0", workspace}});
    ASSERT_TRUE(staged) << staged.error().message;
    // Two layers: the outer result says whether staging failed, the inner optional whether there
    // was anything to stage.
    ASSERT_TRUE(*staged);
    const fs::path copy = staging() / "s1" / "content" / "wave";
    EXPECT_EQ((*staged)->packages_dir, staging() / "s1" / "packages");
    ASSERT_EQ((*staged)->packages.size(), 1u);
    EXPECT_EQ((*staged)->packages[0].name, "wave");
    EXPECT_EQ((*staged)->packages[0].workspace, workspace);
    EXPECT_EQ((*staged)->packages[0].staging, copy);
    EXPECT_EQ(tree(copy), (std::vector<std::string>{"deep/", "otls-src/", "otls-src/a/", "otls-src/a/x.txt", "python/",
                                                    "python/wave.py", "sub/"}));
    EXPECT_EQ(test::read_file(staging() / "s1" / "packages" / "plain.json"), plain);
    json want;
    want["hpath"] = json::array({"/opt/other", copy.string()});
    want["env"] = json::array({json::object({{"WAVE", copy.string() + "/python"}})});
    // A rewritten file is serialized anew with an indent of two, although the input was written
    // compact; the untouched one above keeps its own text.
    EXPECT_EQ(test::read_file(staging() / "s1" / "packages" / "wave.json"), want.dump(2));

    // Staging the session again replaces its folder whole.
    test::write_file(staging() / "s1" / "stale.txt", "old");
    ASSERT_TRUE(stage_for_session("s1", packages(), staging(), {}));
    EXPECT_FALSE(fs::exists(staging() / "s1" / "stale.txt"));
}

TEST_F(Staging, NothingDevLinkedCreatesNothing) {
    EXPECT_EQ(stage_for_session("s1", packages(), staging(), {}).value(), std::nullopt);
    test::write_file(packages() / "a.json", R"({"hpath": "/x/_dev/a@1"})");
    test::write_file(packages() / "b.json", R"({"hpath": ["/x/_devel/b@1"]})");
    EXPECT_EQ(stage_for_session("s1", packages(), staging(), {}).value(), std::nullopt);
    EXPECT_FALSE(fs::exists(staging()));
}

// A package file nested past the program's JSON bound is read as one that
// does not parse: it links no dev package, and nothing walks its tree.
TEST_F(Staging, APackageFileNestedTooDeepLinksNothing) {
    const fs::path dev = root() / "store" / "_dev" / "wave@1.0.0";
    test::write_file(dev / "python" / "wave.py", "print('w')");
    // The hpath names a real dev folder and the brackets balance, so the 60,000 nested arrays are
    // the only thing that keeps this file from linking the package.
    const std::string deep =
        R"({"hpath": [")" + dev.string() + R"("], "x": )" + std::string(60'000, '[') + std::string(60'000, ']') + "}";
    test::write_file(packages() / "deep.json", deep);
    EXPECT_EQ(stage_for_session("s1", packages(), staging(), {}).value(), std::nullopt);

    // Beside a dev package that is staged, it is kept as written.
    test::write_file(packages() / "wave.json", json{{"hpath", {dev.string()}}}.dump());
    auto staged = stage_for_session("s1", packages(), staging(), {});
    ASSERT_TRUE(staged) << staged.error().message;
    ASSERT_TRUE(*staged);
    EXPECT_EQ(test::read_file(staging() / "s1" / "packages" / "deep.json"), deep);
}

// Whatever stands in the project's packages folder under a package file's
// name and is no file to read whole is left out with a warning that says why;
// staging never waits on it and the dev package is staged all the same.
TEST_F(Staging, APackageFileThatIsNoRegularFileOrTooBigIsLeftOutAndSaidSo) {
    const test::LogCapture log(root() / "logs");
    const fs::path dev = root() / "store" / "_dev" / "wave@1.0.0";
    test::write_file(dev / "python" / "wave.py", "print('w')");
    test::write_file(packages() / "wave.json", json{{"hpath", {dev.string()}}}.dump());
    // These would hurt a plain read to the end: opening a FIFO with no writer blocks, /dev/zero
    // has no end, and the sparse file is far too large to load.
    test::place_unreadable(packages() / "x.json", test::Unreadable::Fifo);
    test::place_unreadable(packages() / "zero.json", test::Unreadable::LinkToDevZero);
    test::place_unreadable(packages() / "big.json", test::Unreadable::SparseTerabyte);
    fs::create_directories(packages() / "folder.json");

    auto staged = stage_for_session("s1", packages(), staging(), {});
    ASSERT_TRUE(staged) << staged.error().message;
    ASSERT_TRUE(*staged);
    EXPECT_EQ(tree(staging() / "s1" / "packages"), std::vector<std::string>{"wave.json"});
    auto warned = log.messages("vostrelle_desktop_lib::session::packages", "Skipping unreadable manifest");
    std::ranges::sort(warned);
    const auto said = [&](const char* name, const std::string& why) {
        // Only the folder is made canonical. Resolving the whole path would follow the zero.json
        // link and name its target instead of the package file.
        return "WARN Skipping unreadable manifest " + (fs::canonical(packages()) / name).string() + ": " + why;
    };
    EXPECT_EQ(warned,
              (std::vector<std::string>{
                  said("big.json", "larger than 16777216 bytes"), said("folder.json", "Is a directory (os error 21)"),
                  said("x.json", "not a regular file"), said("zero.json", "not a regular file")}));
}

TEST_F(Staging, ContentCopiesNeverLeaveTheSessionFolder) {
    test::write_file(root() / "src" / "_dev" / "p@1" / "f.txt", "f");
    // "...json" has the stem "..": its copy would land in the session folder itself.
    test::write_file(packages() / "...json", json{{"hpath", {(root() / "src" / "_dev" / "p@1").string()}}}.dump());
    auto staged = stage_for_session("s1", packages(), staging(), {});
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error().message, "Manifest has no JSON stem: " + (packages() / "...json").string());
    // The copy goes to a folder under content named after the stem, so a stem of .. would put
    // f.txt straight into s1. The whole call fails instead of skipping the package.
    EXPECT_FALSE(fs::exists(staging() / "s1" / "f.txt"));
    EXPECT_FALSE(fs::exists(staging() / "f.txt"));
    // A session id is one plain folder name.
    test::write_file(packages() / "...json", json{{"hpath", {(root() / "src" / "_dev" / "p@1").string()}}}.dump());
    EXPECT_FALSE(stage_for_session("..", packages(), staging() / "x", {}));
}

// What another process puts where a copy goes is refused as it stands: the
// staging copy and the watchers' copy never wait on a FIFO there or write
// through a link, and the error says why.
TEST_F(Staging, ACopyOverWhatIsNoFileFailsWithoutWaitingOrWritingOutside) {
    const fs::path from = root() / "src" / "a.txt";
    test::write_file(from, "a");
    const fs::path outside = root() / "outside.txt";
    test::write_file(outside, "outside");
    const fs::path to = root() / "dst" / "a.txt";
    // Runs parallel to kPlanted: the reason at index i belongs to the kind at index i, so a change
    // in that order has to be made here too.
    const std::string why[] = {"not a regular file", "a symbolic link", "Is a directory"};
    for (std::size_t i = 0; i < std::size(test::kPlanted); ++i) {
        const auto kind = test::kPlanted[i];
        SCOPED_TRACE(test::describe(kind));
        test::plant(to, kind, outside);
        ::alarm(20);  // a copy that waits ends the binary here
        // Both copiers get the same source and target, one by folder and one by file. They share
        // one alarm, which is cancelled before the first ASSERT because a failing one returns from
        // the test and would leave it running.
        const auto staged = copy_dir_filtered(from.parent_path(), to.parent_path());
        const auto watched = watcher::copy_over(from, to);
        ::alarm(0);
        ASSERT_FALSE(staged);
        EXPECT_EQ(staged.error().message, "Failed to copy " + from.string() + " -> " + to.string() + ": " + why[i]);
        EXPECT_EQ(watched, std::unexpected("copy " + from.string() + " -> " + to.string() + ": " + why[i]));
        EXPECT_EQ(test::read_file(outside), "outside");
        EXPECT_TRUE(test::still_planted(to, kind));
    }
}

TEST(StagingHelpers, DevHpathAndSegment) {
    // The search passes over the number and over /a/b, which has no _dev segment, and returns the
    // third entry whole, tail included. Backslashes separate segments too.
    EXPECT_EQ(dev_hpath_in_value(json::parse(R"({"hpath": [1, "/a/b", "C:\\s\\_dev\\w@2\\x"]})")),
              "C:\\s\\_dev\\w@2\\x");
    EXPECT_EQ(dev_install_segment("C:\\s\\_dev\\w@2\\x"), "w@2");
    EXPECT_EQ(dev_install_segment("/s/_dev"), std::nullopt);
    // An empty segment after _dev gives nothing; the search does not move on to x.
    EXPECT_EQ(dev_install_segment("/s/_dev//x"), std::nullopt);
    // The array is the top-level value here, not the value of an hpath key, so it is not searched.
    EXPECT_EQ(dev_hpath_in_value(json::parse(R"(["/a/_dev/b"])")), std::nullopt);
}

TEST(StagingPrune, KeepsLiveSessionsAndRemovesTheRest) {
    test::TempHome home;
    const fs::path root = home.root() / "session-staging";
    for (const auto* id : {"A", "C"}) test::write_file(root / id / "packages" / "p.json", "{}");
    // B is live but has no folder: that is no error, and none is created for it.
    prune_stale_staging(root, {"A", "B"});
    EXPECT_EQ(tree(root), (std::vector<std::string>{"A/", "A/packages/", "A/packages/p.json"}));
    // With no live session the folders below go but the root stays, or tree would throw on the
    // next line.
    prune_stale_staging(root, {});
    EXPECT_TRUE(tree(root).empty());
}

}  // namespace
}  // namespace vo::session::packages
