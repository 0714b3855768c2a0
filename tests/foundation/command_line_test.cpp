// The command-line grammar, checked end to end: each line is spawned and the
// argv-echo tool reports what it received.
#include "foundation/process/spawn.hpp"
#include "process_test_util.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace process = vo::foundation::process;

namespace {

// The result of one dispatched line. `spawned` tells the two readings of `out` apart, so a spawn
// error can be compared through the same field as real output.
struct Ran {
    std::string out;  // what the child printed, or the spawn error's message
    bool spawned = false;
    // Stays -1 when nothing was spawned, when the wait failed, or when the status carries no code,
    // so a check for 0 fails in each of those cases.
    int exit_code = -1;
};

// Spawns `line` and gathers its output and exit code. `env` is taken by value, so setting PATH
// here leaves the caller's map alone and replaces a PATH it may hold.
Ran dispatch(std::string_view line, const std::filesystem::path& cwd, process::Environment env = {}) {
    env["PATH"] = vo::test::tools_path();
    auto child = process::spawn_dispatch(line, cwd, env, "test", "script");
    if (!child) return {child.error().message(), false};
    auto out = child->take_stdout();
    auto err = child->take_stderr();
    // Both pipes are read to their end before the wait, since a child blocked on a full pipe would
    // not exit. Stdout goes first, which suits children that print little on stderr.
    Ran ran{vo::test::read_all(out), true};
    (void)vo::test::read_all(err);
    auto status = child->wait();
    ran.exit_code = status ? status->code().value_or(-1) : -1;
    return ran;
}

}  // namespace

TEST(CommandLine, SplitsQuotesEscapesAndExpandsLikeTheGrammarSays) {
    vo::test::TempHome dir;
    // The same name gets one value here and another in `env`; the "from-extra" case shows that the
    // map passed to the spawn wins over the process environment.
    dir.set_env("VO_TEST_BOTH", "from-process");
    dir.set_env("VO_TEST_UNSET", std::nullopt);
    const process::Environment env{{"VO_TEST_BOTH", "from-extra"}, {"VO_T", "/opt/t"}};
    // Read after `dir` is built, so it is the value in force while the cases run. The null check
    // matters because building a std::string from a null pointer is undefined.
    const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";

    struct Case {
        std::string line;
        std::string want;  // argv-echo's JSON line, or the error message
    };
    // Outside raw strings the C++ compiler strips one level of backslashes: `a\\&b` reaches the
    // grammar as `a\&b` and comes out as `a&b`. An unset variable gives an empty argument in
    // argument position, but as the first word it leaves an empty program name, which is an error.
    const Case cases[] = {
        {"argv-echo hello", R"(["hello"])"},
        {"argv-echo \t a \t\t b  ", R"(["a","b"])"},
        {"argv-echo a\fb", R"(["a\fb"])"},  // only space and tab separate
        {"argv-echo 'a|b' 'c;d'", R"(["a|b","c;d"])"},
        {"argv-echo a\\&b \\'x\\\" \\$HOME", R"(["a&b","'x\"","$HOME"])"},
        {"argv-echo x \"\" y ''", R"(["x","","y",""])"},
        {"argv-echo a\"b c\"'d'", R"(["ab cd"])"},
        {"argv-echo \"a\\qb\" 'a\\qb'", R"(["aqb","a\\qb"])"},
        {"argv-echo $VO_TEST_UNSET", R"([""])"},
        {"argv-echo $VO_T/bin ${VO_T}x \"$VO_T\" '$VO_T'", R"(["/opt/t/bin","/opt/tx","/opt/t","$VO_T"])"},
        {"argv-echo $VO_TEST_BOTH", R"(["from-extra"])"},
        {"argv-echo $HOME/bin", "[\"" + home + "/bin\"]"},
        {"argv-echo $5 $$ \"$\" $ a$", R"(["$5","$$","$","$","a$"])"},
        {"argv-echo ${1x} ${} ${A B}", R"(["${1x}","${}","${A B}"])"},
        {"argv-echo ${ABC def", R"(["${ABC def"])"},
        {"argv-echo ~/bin *.txt #c a=b {x}", R"(["~/bin","*.txt","#c","a=b","{x}"])"},
        {"argv-echo \"line\nfeed\" 'cr\rhere'", R"(["line\nfeed","cr\rhere"])"},
        // Parse errors.
        {"argv-echo a\\", "Failed to parse script: trailing backslash"},
        {"argv-echo 'abc", "Failed to parse script: unterminated single-quoted string"},
        {"argv-echo \"abc\\", "Failed to parse script: trailing backslash inside double-quoted string"},
        {"argv-echo \"abc", "Failed to parse script: unterminated double-quoted string"},
        {"argv-echo \"${ABC\"", "Failed to parse script: unterminated double-quoted string"},
        {"argv-echo 'a | b", "Failed to parse script: unterminated single-quoted string"},
        // No program.
        {"", "Failed to spawn script: command parsed to empty program name"},
        {"   \t", "Failed to spawn script: command parsed to empty program name"},
        {"\"\"", "Failed to spawn script: command parsed to empty program name"},
        {"$VO_TEST_UNSET argv-echo", "Failed to spawn script: command parsed to empty program name"},
        // No assignment prefix: the program is named "FOO=1", a bare name, so no suffix.
        {"FOO=1 argv-echo", "Failed to spawn script: No such file or directory"},
        // A metacharacter hands the whole line to sh, even when the grammar
        // would fail on what follows (sh keeps a trailing backslash).
        {"argv-echo 'a;b'; argv-echo c", "[\"a;b\"]\n[\"c\"]"},
        {"argv-echo a; argv-echo b\\", "[\"a\"]\n[\"b\\\\\"]"},
        {"argv-echo a\nargv-echo b", "[\"a\"]\n[\"b\"]"},
        {"argv-echo a\\|b", R"(["a|b"])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        Ran ran = dispatch(c.line, dir.root(), env);
        // Takes off a single newline, the one that ends the last output line. Cases that run two
        // commands keep the newline between their lines, as in `["a"]`, newline, `["b"]`.
        if (!ran.out.empty() && ran.out.back() == '\n') ran.out.pop_back();
        EXPECT_EQ(ran.out, c.want);
        // An expected spawn error leaves the exit code at -1, so the code is checked only for
        // lines that started a child.
        if (ran.spawned) {
            EXPECT_EQ(ran.exit_code, 0);
        }
    }
}

// The unquoted `|` sends the line to sh. `echo a` writes two bytes, the letter and its newline,
// hence the count of 2.
TEST(CommandLine, ShellFallbackRunsPipelinesThroughSh) {
    vo::test::TempHome dir;
    Ran ran = dispatch("echo a | wc -c", dir.root());
    ASSERT_TRUE(ran.spawned) << ran.out;
    EXPECT_EQ(ran.out, "2\n");
    EXPECT_EQ(ran.exit_code, 0);
}

// Parses without spawning. The last case has an unterminated quote after the `;` and still asks
// for the shell, so the first metacharacter decides before later text can fail. A carriage return
// counts as one when unquoted, though the quoted one in the grammar table passes through as text.
TEST(CommandLine, ReportsWhichMetacharacterNeedsTheShell) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"a | b", "|"}, {"a&b", "&"}, {"a>b", ">"}, {"(a)", "("}, {"a `b`", "`"}, {"a\rb", "\r"}, {"'x' ; \"y", ";"},
    };
    for (const auto& [line, ch] : cases) {
        SCOPED_TRACE(line);
        auto outcome = process::parse_command_line(line, {});
        // Has to stop the test here, since std::get below throws when the outcome holds another
        // alternative.
        ASSERT_TRUE(std::holds_alternative<process::ShellNeeded>(outcome));
        EXPECT_EQ(std::get<process::ShellNeeded>(outcome).reason,
                  "unquoted shell metacharacter '" + std::string(ch) + "' in source");
    }
}
