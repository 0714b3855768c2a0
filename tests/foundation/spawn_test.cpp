// Spawning package commands: program resolution, the one-time repair of a
// missing executable bit, and the error texts users see.
#include "foundation/process.hpp"
#include "process_test_util.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

namespace fs = std::filesystem;
namespace process = vo::foundation::process;

namespace {

void write_file(const fs::path& path, std::string_view text, fs::perms mode) {
    std::ofstream(path) << text;
    fs::permissions(path, mode);
}

mode_t mode_of(const fs::path& path) {
    struct stat st{};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

std::string spawn_error(std::string_view line, const fs::path& cwd) {
    auto child = process::spawn_dispatch(line, cwd, {}, "test", "hook");
    return child ? "spawned" : child.error().message;
}

}  // namespace

TEST(Spawn, RepairsAScriptShippedWithoutItsExecutableBitAndRunsIt) {
    vo::test::ScratchDir dir;
    const fs::path script = dir.path() / "build.sh";
    write_file(script, "#!/bin/sh\necho \"built $1 in $(pwd)\"\n",
               fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    ASSERT_EQ(mode_of(script), 0644U);

    auto child = process::spawn_dispatch("./build.sh release", dir.path(), {}, "test", "build");
    ASSERT_TRUE(child) << child.error().message;
    auto out = child->take_stdout();
    EXPECT_EQ(vo::test::read_all(out), "built release in " + dir.path().string() + "\n");
    EXPECT_TRUE(child->wait()->success());
    EXPECT_EQ(mode_of(script), 0755U);
}

TEST(Spawn, NamesTheFileInTheErrorWhenAPathCannotRun) {
    vo::test::ScratchDir dir;
    fs::create_directory(dir.path() / "subdir");
    const std::string d = dir.path().string();
    const std::pair<std::string, std::string> cases[] = {
        {"./missing", "Failed to spawn hook: No such file or directory — no such file: " + d + "/./missing"},
        {"bin/tool --flag", "Failed to spawn hook: No such file or directory — no such file: " + d + "/bin/tool"},
        {"/nonexistent/vo-tool", "Failed to spawn hook: No such file or directory — no such file: /nonexistent/vo-tool"},
        {"./subdir", "Failed to spawn hook: Permission denied — could not execute " + d + "/./subdir"},
        {"vo-no-such-program-anywhere", "Failed to spawn hook: No such file or directory"},
    };
    for (const auto& [line, want] : cases) {
        SCOPED_TRACE(line);
        EXPECT_EQ(spawn_error(line, dir.path()), want);
    }
}

TEST(Spawn, FindsBareNamesOnThePathGivenToTheChild) {
    vo::test::ScratchDir dir;
    fs::create_directory(dir.path() / "venv-bin");
    write_file(dir.path() / "venv-bin" / "vo-venv-tool", "#!/bin/sh\necho from-venv\n", fs::perms(0755));
    const process::Environment env{{"PATH", (dir.path() / "venv-bin").string() + ":/usr/bin:/bin"}};

    auto child = process::spawn_dispatch("vo-venv-tool", dir.path(), env, "test", "script");
    ASSERT_TRUE(child) << child.error().message;
    auto out = child->take_stdout();
    EXPECT_EQ(vo::test::read_all(out), "from-venv\n");
    EXPECT_TRUE(child->wait()->success());
}

TEST(Spawn, StartsChildrenWithNullStdinAndTheirOwnProcessGroup) {
    vo::test::ScratchDir dir;
    // `cat` ends at once on the null device; `ps`-free check of the group via /proc.
    auto child = process::spawn_dispatch("sh -c 'cat; cut -d\" \" -f5 /proc/$$/stat'", dir.path(), {}, "t", "script");
    ASSERT_TRUE(child) << child.error().message;
    auto out = child->take_stdout();
    EXPECT_EQ(vo::test::read_all(out), std::to_string(child->pid()) + "\n");
    EXPECT_TRUE(child->wait()->success());
}
