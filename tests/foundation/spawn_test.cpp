// Spawning package commands: program resolution, the one-time repair of a
// missing executable bit, and the error texts users see.
#include "foundation/process/spawn.hpp"
#include "foundation/process/run_process.hpp"
#include "process_test_util.hpp"
#include "support/log_capture.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

namespace fs = std::filesystem;
namespace process = vo::foundation::process;

namespace {

// The temporary stream is destroyed at the end of its own statement, so the text is flushed and
// the file closed before the mode is set and before a test runs it. On Linux, executing a file
// that is still open for writing fails with "Text file busy". The mode replaces the one the file
// was created with, so the umask has no say in the result.
void write_file(const fs::path& path, std::string_view text, fs::perms mode) {
    std::ofstream(path) << text;
    fs::permissions(path, mode);
}

// Masks off the file type and keeps the permission, setuid, setgid and sticky bits. If stat fails,
// the zeroed struct yields 0, which matches none of the modes expected here.
mode_t spawned_mode(const fs::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// Turns a success into the word "spawned", so a command that should have failed shows up as a
// plain text mismatch in the comparison.
std::string spawn_error(std::string_view line, const fs::path& cwd) {
    auto child = process::spawn_dispatch(line, cwd, {}, "test", "hook");
    return child ? "spawned" : child.error().message();
}

}  // namespace

TEST(Spawn, RepairsAScriptShippedWithoutItsExecutableBitAndRunsIt) {
    vo::test::TempHome dir;
    vo::test::LogCapture log(dir.root() / "logs");
    const fs::path script = dir.root() / "build.sh";
    write_file(script, "#!/bin/sh\necho \"built $1 in $(pwd)\"\n",
               fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    // The start state has to be exactly 0644, or finding 0755 at the end would not prove a repair.
    ASSERT_EQ(spawned_mode(script), 0644U);

    auto child = process::spawn_dispatch("./build.sh release", dir.root(), {}, "test", "build");
    ASSERT_TRUE(child) << child.error().message();
    // The output is read to its end before the wait, so the child cannot stall on a full pipe
    // while the parent waits for it to exit.
    auto out = child->take_stdout();
    // One line checks two things: "release" arrived as the script's first argument, and the
    // working directory is the one passed in.
    EXPECT_EQ(vo::test::read_all(out), "built release in " + dir.root().string() + "\n");
    EXPECT_TRUE(child->wait()->success());
    EXPECT_EQ(spawned_mode(script), 0755U);
    // Comparing the whole list means a second warning would fail too. The path contains "/./"
    // because the folder is joined to "./build.sh" without being normalised.
    EXPECT_EQ(log.messages("vostrelle_desktop_lib::utils::process", "executable"),
              std::vector<std::string>{"WARN " + dir.root().string() +
                                       "/./build.sh was not executable (mode 0644); restored to 0755 and retrying. The "
                                       "package shipped it without the executable bit."});
}

TEST(Spawn, NamesTheFileInTheErrorWhenAPathCannotRun) {
    vo::test::TempHome dir;
    fs::create_directory(dir.root() / "subdir");
    const std::string d = dir.root().string();
    // A program with a slash is explained with its full path, without its arguments: "bin/tool
    // --flag" is reported as bin/tool under the folder. An absolute path is not joined to the
    // folder. A directory exists but cannot be executed, hence "Permission denied". A bare name
    // has no single path to blame, so the system's text stands alone.
    const std::pair<std::string, std::string> cases[] = {
        {"./missing", "Failed to spawn hook: No such file or directory — no such file: " + d + "/./missing"},
        {"bin/tool --flag", "Failed to spawn hook: No such file or directory — no such file: " + d + "/bin/tool"},
        {"/nonexistent/vo-tool",
         "Failed to spawn hook: No such file or directory — no such file: /nonexistent/vo-tool"},
        {"./subdir", "Failed to spawn hook: Permission denied — could not execute " + d + "/./subdir"},
        {"vo-no-such-program-anywhere", "Failed to spawn hook: No such file or directory"},
    };
    for (const auto& [line, want] : cases) {
        SCOPED_TRACE(line);
        EXPECT_EQ(spawn_error(line, dir.root()), want);
    }
}

TEST(Spawn, BlamesTheWorkingDirectoryNotTheProgramWhenItCannotBeEntered) {
    // The child fails to enter its folder with the error a missing program
    // gives, on every path: a bare name, a relative path, the shell.
    vo::test::TempHome dir;
    // This folder is not created, so entering it gives "No such file or directory", while entering
    // the plain file gives "Not a directory".
    const fs::path gone = dir.root() / "gone";
    const fs::path file = dir.root() / "plain-file";
    write_file(file, "", fs::perms(0644));
    // The script exists and is executable, so in the rows that use it the working directory is the
    // one thing that can fail.
    write_file(dir.root() / "run.sh", "#!/bin/sh\n", fs::perms(0755));
    const std::string missing = " — working directory does not exist: " + gone.string();
    struct Case {
        std::string line;
        fs::path cwd;
        std::string want;
    };
    const Case cases[] = {
        {"sh -c true", gone, "Failed to spawn hook: No such file or directory" + missing},
        {"./run.sh", gone, "Failed to spawn hook: No such file or directory" + missing},
        {dir.root().string() + "/run.sh", gone, "Failed to spawn hook: No such file or directory" + missing},
        {"echo a | wc", gone, "Failed to spawn hook: No such file or directory" + missing},
        {"sh -c true", file,
         "Failed to spawn hook: Not a directory — working directory is not a directory: " + file.string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(spawn_error(c.line, c.cwd), c.want);
    }
}

// The tool exists in a folder this test has just made, so it is found only if the lookup uses the
// PATH handed to the child and not the test's own.
TEST(Spawn, FindsBareNamesOnThePathGivenToTheChild) {
    vo::test::TempHome dir;
    fs::create_directory(dir.root() / "venv-bin");
    write_file(dir.root() / "venv-bin" / "vo-venv-tool", "#!/bin/sh\necho from-venv\n", fs::perms(0755));
    const process::Environment env{{"PATH", (dir.root() / "venv-bin").string() + ":/usr/bin:/bin"}};

    auto child = process::spawn_dispatch("vo-venv-tool", dir.root(), env, "test", "script");
    ASSERT_TRUE(child) << child.error().message();
    auto out = child->take_stdout();
    EXPECT_EQ(vo::test::read_all(out), "from-venv\n");
    EXPECT_TRUE(child->wait()->success());
}

// Field 5 of /proc/<pid>/stat is the process group, and $$ is the shell's own pid. The printed
// number equals the child's pid only when the child leads its own group.
TEST(Spawn, StartsChildrenWithNullStdinAndTheirOwnProcessGroup) {
    vo::test::TempHome dir;
    // `cat` ends at once on the null device; `ps`-free check of the group via /proc.
    auto child = process::spawn_dispatch("sh -c 'cat; cut -d\" \" -f5 /proc/$$/stat'", dir.root(), {}, "t", "script");
    ASSERT_TRUE(child) << child.error().message();
    auto out = child->take_stdout();
    EXPECT_EQ(vo::test::read_all(out), std::to_string(child->pid()) + "\n");
    EXPECT_TRUE(child->wait()->success());
}

TEST(Spawn, ExplainsAScriptThatCannotBeMadeExecutable) {
    // The repair needs the right to chmod; as another user it fails, the mode
    // stays and the error tells the user why.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the subject as another user";
    vo::test::TempHome dir;
    // The unprivileged user must be able to enter the folder and see the script, or the spawn
    // would fail for a different reason.
    fs::permissions(dir.root(), fs::perms(0755));
    const fs::path script = dir.root() / "build.sh";
    write_file(script, "#!/bin/sh\necho built\n", fs::perms(0644));

    // Root could change the mode of the script, so the spawn happens in a helper process that has
    // dropped its user, group and supplementary groups. The helper prints the spawn error on
    // standard output and still exits normally, which is why the text is looked for in r->out.
    auto r = process::run({.program = "setpriv",
                           .args = {"--reuid=65534", "--regid=65534", "--clear-groups",
                                    std::string(VO_TOOLS_DIR) + "/dispatch-once", dir.root().string(), "./build.sh"}});
    ASSERT_TRUE(r) << r.error().message();
    const std::string joined = dir.root().string() + "/./build.sh";
    EXPECT_EQ(r->out, "Failed to spawn script: Permission denied — " + joined +
                          " exists but is not executable (mode 0644); the package shipped it without the executable "
                          "bit and it could not be marked executable here. Check whether that file is writable — a "
                          "read-only install location or a file owned by another user is the usual cause.\n");
    EXPECT_NE(r->err.find(joined + " is not executable (mode 0644) and could not be repaired: Operation not permitted"),
              std::string::npos)
        << r->err;
    EXPECT_EQ(spawned_mode(script), 0644U);
}
