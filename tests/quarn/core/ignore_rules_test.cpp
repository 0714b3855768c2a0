// The packer's ignore lines against git's own answer: for each set of lines,
// `git check-ignore` and the rules judge every path of one generated tree.

#include "quarn/core/pack/ignore_rules.hpp"

#include "foundation/process/child_process.hpp"
#include "support/files.hpp"
#include "support/run_capture.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

using namespace quarn::core;
namespace fs = std::filesystem;

namespace {

// Names that exercise classes, escapes, blanks, bytes beyond ASCII and depth.
const std::vector<std::string> kFiles = {
    "a.txt",       "b.txt",       "^.txt",         "!.txt",      "1.txt",       "x.txt",           "ab.txt",
    "A.txt",       "-.txt",       "].txt",         "[.txt",      "=.txt",       "\xC3\xA9.txt",    "#notes",
    "!important",  "space ",      "sp ace",        "tab\t",      "back\\slash", "br[1].txt",       "star*",
    "q?",          "x.log",       "debug.log",     "trail\\",    "doc/a.txt",   "doc/deep/b.txt",  "doc/deep/er/c.log",
    "doc/foo",     "build/out.o", "src/build/x.o", "src/main.c", "src/a.txt",   "src/deep/main.c", "foo/bar/baz.txt",
    "foo/x/bar/y", "foox/bar/z",  "foobar/bar/x",  "a/b",        "ab/b",        "logs/today.log",  "node/node/x",
};

struct Entry {
    std::string path;
    bool dir;
    friend auto operator<=>(const Entry&, const Entry&) = default;
};

// Every file and every folder above one, parents before children.
std::set<Entry> tree_entries() {
    std::set<Entry> out;
    for (const auto& file : kFiles) {
        out.insert({file, false});
        for (auto slash = file.find('/'); slash != std::string::npos; slash = file.find('/', slash + 1)) {
            out.insert({file.substr(0, slash), true});
        }
    }
    out.insert({".gitignore", false});
    return out;
}

class GitTree {
public:
    GitTree() : root_(home_.root() / "tree"), list_(home_.root() / "paths") {
        const char* path = std::getenv("PATH");
        git_ = vo::foundation::process::find_on_path("git", path ? path : "").value_or("").string();
        fs::create_directories(root_);
        for (const auto& file : kFiles) vo::test::write_file(root_ / file, "x");
        vo::test::write_file(list_, "");
        run({"init", "-q"});
    }

    [[nodiscard]] bool has_git() const { return !git_.empty(); }
    [[nodiscard]] const fs::path& root() const { return root_; }

    // The paths git takes as ignored with `lines` as the only ignore file.
    std::set<std::string> git_ignored(std::string_view lines, const std::set<Entry>& entries) {
        vo::test::write_file(root_ / ".gitignore", lines);
        std::string list;
        for (const auto& e : entries) list += e.path + '\0';
        vo::test::write_file(list_, list);
        const auto out = run({"check-ignore", "--no-index", "--stdin", "-z"});
        std::set<std::string> ignored;
        for (std::size_t start = 0; start < out.size();) {
            const auto end = out.find('\0', start);
            ignored.insert(out.substr(start, end - start));
            start = end == std::string::npos ? out.size() : end + 1;
        }
        return ignored;
    }

private:
    // Runs git in the tree with the path list as its input.
    std::string run(const std::vector<std::string>& args) {
        // No user or system ignore file. (No name of the tree starts with
        // ':', which git would read as pathspec magic.)
        std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$@\" < \"$0\"",       list_.string(),
                                         git_,      "-c", "core.excludesFile=/dev/null"};
        argv.insert(argv.end(), args.begin(), args.end());
        const auto r = vo::test::run_capture(argv, root_);
        EXPECT_TRUE(r.exit_code == 0 || r.exit_code == 1) << r.err;
        return r.out;
    }

    vo::test::TempHome home_;
    fs::path root_;
    fs::path list_;  // the paths to ask about, each ended by NUL
    std::string git_;
};

}  // namespace

TEST(IgnoreRules, MatchLikeGitCheckIgnore) {
    GitTree tree;
    ASSERT_TRUE(tree.has_git()) << "git is not installed";
    const std::vector<std::string_view> cases = {
        // Bracket expressions: negation both ways, POSIX classes, ranges, escapes.
        "[^a].txt",
        "[!a].txt",
        "[[:digit:]].txt",
        "[[:alpha:]].txt",
        "[[:upper:][:punct:]].txt",
        "*[[:space:]]",
        "*[[:blank:]]",
        "[[:alnum:]][[:alnum:]].txt",
        "[[:xdigit:]].txt",
        "[[:lower:]]*.txt",
        "[[:cntrl:]]*\n[[:graph:]][[:print:]].txt",
        "[[:foo:]]*",
        "[[:digit:]",
        "[a-c].txt",
        "[]a].txt",
        "[!]a].txt",
        "[a-].txt",
        "[\\]].txt",
        "[z-a].txt",
        "[[].txt",
        "[[:].txt",
        "[\\a-c].txt",
        "[abc",
        // '?' and '*' count bytes and stop at '/'.
        "?.txt",
        "??.txt",
        "*.txt\n!a.txt",
        "doc/*",
        "*/",
        "x.txt/",
        // "**" as a component and glued to text.
        "doc/**",
        "**/deep",
        "doc/**/c.log",
        "**/build/",
        "foo**/bar",
        "foo/**/bar",
        "a**b",
        "**",
        "**/*.o",
        "/**/x.o",
        "src/**/main.c",
        "***/x.o",
        // Anchoring and folders.
        "/build",
        "build/",
        "build",
        "src/*.c",
        "/*.txt",
        "deep",
        "node/",
        "foo//",
        "/",
        "a/b/",
        // A later line decides; a "!" cannot bring a file back from an ignored folder in git.
        "doc/\n!doc/a.txt",
        "*.log\n!/logs/today.log",
        "doc/deep/\n!doc/deep/b.txt\n!doc/deep/",
        "*\n!*/\n!*.txt",
        // Escapes, comments and blanks.
        "\\#notes\n\\!important\nbr\\[1\\].txt\nstar\\*\nq\\?",
        "#notes\n!important",
        "back\\\\slash",
        "trail\\",
        "space\\ \nx.log   \nsp ace",
        "debug.log\t",
        "x.log \\ ",
        "  \n\n",
        // CRLF line ends and a byte-order mark.
        "*.log\r\n!debug.log\r\n",
        "\xEF\xBB\xBF*.txt\n",
    };
    const auto entries = tree_entries();
    for (const auto lines : cases) {
        SCOPED_TRACE(std::string(lines));
        const auto want = tree.git_ignored(lines, entries);
        const auto rules = IgnoreRules::build(tree.root());
        // git's parent rule: below an ignored folder everything is ignored.
        std::set<std::string> got;
        for (const auto& e : entries) {
            const auto slash = e.path.rfind('/');
            const bool parent_ignored = slash != std::string::npos && got.contains(e.path.substr(0, slash));
            if (parent_ignored || rules.matched(e.path, e.dir) == IgnoreVerdict::Ignored) got.insert(e.path);
        }
        EXPECT_EQ(got, want);
    }
}
