#include "commands/launch/launch_log.hpp"
#include "commands/launch/dev_build/console.hpp"

#include "support/files.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vo::commands::launch {
namespace {

using vo::test::read_file;

TEST(LaunchSummary, ShowsOnlyHarmlessValuesAndTheLengthOfEveryOther) {
    const EnvMap env{
        {"VO_PROJECT_NAME", "secret"},
        {"VO_DEBUG", "1"},
        {"API_TOKEN", "tok-\xc3\xa9"},  // 6 bytes, 5 characters
        {"HOUDINI_PACKAGE_DIR", "/p/.quarn/packages"},
        {"VO_USER_EMAIL", "ann@example.com"},
    };
    EXPECT_EQ(format_launch_summary("p-1", "20.5", "/apps/Houdini FX", "/p", env),
              "  project: p-1\n  houdini: 20.5\n  executable: /apps/Houdini FX\n  project_dir: /p\n  env:\n"
              "  API_TOKEN=<redacted len=6>\n"
              "  HOUDINI_PACKAGE_DIR=/p/.quarn/packages\n"
              "  VO_DEBUG=1\n"
              "  VO_PROJECT_NAME=<redacted len=6>\n"
              "  VO_USER_EMAIL=<redacted len=15>");
    EXPECT_TRUE(format_launch_summary("p", "v", "e", "d", {}).ends_with("  env:\n"));
}

TEST(LaunchLog, RotatesOnceAndKeepsTheRunBefore) {
    test::TempHome home;
    const auto dir = home.vostrelle() / "logs" / "houdini";
    for (int run = 1; run <= 3; ++run) {
        auto log = rotate_and_open_launch_log("p-1", "  run " + std::to_string(run));
        ASSERT_TRUE(log.has_value()) << log.error().message;
        EXPECT_EQ(log->path, dir / "houdini-p-1.log");
        const std::string out = "houdini says " + std::to_string(run) + "\n";
        ASSERT_EQ(::write(log->file.get(), out.data(), out.size()), static_cast<ssize_t>(out.size()));
        if (run == 1) {
            EXPECT_FALSE(std::filesystem::exists(dir / "houdini-p-1.previous.log"));
        }
    }
    const auto current = read_file(dir / "houdini-p-1.log");
    EXPECT_TRUE(current.starts_with("=== Vostrelle launch @ ")) << current;
    EXPECT_TRUE(current.ends_with("===\n  run 3\n=== Houdini stdout/stderr below ===\nhoudini says 3\n")) << current;
    EXPECT_NE(read_file(dir / "houdini-p-1.previous.log").find("houdini says 2"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "houdini-p-1.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(LaunchLog, HeaderMasksTheHomeFolderAndRefusesIdsThatAreNotOneName) {
    test::TempHome home;
    const auto project_dir = home.vostrelle() / "projects" / "p-1";
    auto log = rotate_and_open_launch_log("p-1", format_launch_summary("p-1", "20.5", "/h", project_dir, {}));
    ASSERT_TRUE(log.has_value());
    const auto text = read_file(log->path);
    EXPECT_EQ(text.find(home.home().string()), std::string::npos) << text;
    EXPECT_NE(text.find("project_dir: <HOME>/.vostrelle/projects/p-1"), std::string::npos) << text;

    // Values masked by the summary are masked once, never taken for secrets again.
    const EnvMap env{{"API_KEY", "secret"}, {"AUTH_TOKEN", "bearer-xyz"}};
    auto masked = rotate_and_open_launch_log("p-2", format_launch_summary("p-2", "20.5", "/h", project_dir, env));
    ASSERT_TRUE(masked.has_value());
    const auto masked_text = read_file(masked->path);
    EXPECT_NE(masked_text.find("\n  API_KEY=<redacted len=6>\n  AUTH_TOKEN=<redacted len=10>\n"), std::string::npos)
        << masked_text;

    auto escape = rotate_and_open_launch_log("../p-1", "");
    ASSERT_FALSE(escape.has_value());
    EXPECT_EQ(escape.error().code, model::ErrorCode::ValidationError);
}

TEST(LaunchLog, TheLastLineHoudiniWroteIsItsLastNonBlankOneAndNeverTheHeaders) {
    test::TempHome home;
    auto log = rotate_and_open_launch_log("p-1", "  env:\n  VO_DEBUG=1");
    ASSERT_TRUE(log.has_value()) << log.error().message;
    const auto written = read_file(log->path);
    const auto header = written.substr(0, written.find("below ===\n") + std::string_view("below ===\n").size());
    // The file keeps its place on disk, so the launch's reader sees each rewrite.
    const auto said = [&](const std::string& output) {
        vo::test::write_file(log->path, header + output);
        return last_houdini_line(log->reader);
    };
    struct Case {
        std::string output;
        std::optional<std::string> want;
    };
    const std::string long_line(400, 'x');
    const Case cases[] = {
        {"No licenses could be found to run this application.\nPlease check for a valid license server host.\n",
         "Please check for a valid license server host."},
        {"No licenses could be found.\r\n\n   \n\t\n", "No licenses could be found."},
        {"  indented and unterminated  ", "indented and unterminated"},
        {"caf\xe9 \xff\n", "caf\xef\xbf\xbd \xef\xbf\xbd"},
        {long_line + "\n", std::string(300, 'x') + "\xe2\x80\xa6"},
        // The cut falls inside a character: the whole character goes.
        {std::string(299, 'x') + "\xc3\xa9" + long_line, std::string(299, 'x') + "\xe2\x80\xa6"},
        {std::string(298, 'x') + "\xe2\x82\xac" + long_line, std::string(298, 'x') + "\xe2\x80\xa6"},
        {std::string(298, 'x') + "\xc3\xa9", std::string(298, 'x') + "\xc3\xa9"},
        // Houdini wrote nothing: the header's own lines are not Houdini's.
        {"", std::nullopt},
        {"\n \n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        EXPECT_EQ(said(c.output), c.want);
    }
    // Past the part read from the end, the header is out of sight and everything counts as Houdini's.
    EXPECT_EQ(said(std::string(100 * 1024, '.') + "\nlast words\n"), "last words");
    EXPECT_EQ(last_houdini_line(foundation::UniqueFd()), std::nullopt);
}

// A second launch of the project rotates the first one's log while the first
// Houdini still runs: each session reads the file it wrote.
TEST(LaunchLog, EachSessionReadsItsOwnLogAfterTheNextLaunchRotatedIt) {
    test::TempHome home;
    auto first = rotate_and_open_launch_log("p-1", "  run 1");
    ASSERT_TRUE(first.has_value()) << first.error().message;
    auto second = rotate_and_open_launch_log("p-1", "  run 2");
    ASSERT_TRUE(second.has_value()) << second.error().message;
    ASSERT_EQ(first->path, second->path);
    for (const auto& [log, line] :
         {std::pair{&*first, "first Houdini: no licence\n"}, std::pair{&*second, "second Houdini: started\n"}}) {
        const std::string_view out(line);
        ASSERT_EQ(::write(log->file.get(), out.data(), out.size()), static_cast<ssize_t>(out.size()));
    }
    EXPECT_EQ(last_houdini_line(first->reader), "first Houdini: no licence");
    EXPECT_EQ(last_houdini_line(second->reader), "second Houdini: started");
}

// Whatever is put at the log's name meanwhile, a FIFO included, the end of a
// session reads its own file and never waits.
TEST(LaunchLog, AFifoAtTheLogsNameNeitherBlocksNorAnswersForTheSession) {
    test::TempHome home;
    auto log = rotate_and_open_launch_log("p-1", "  run 1");
    ASSERT_TRUE(log.has_value()) << log.error().message;
    const std::string_view out = "Houdini said this\n";
    ASSERT_EQ(::write(log->file.get(), out.data(), out.size()), static_cast<ssize_t>(out.size()));
    ASSERT_EQ(::unlink(log->path.c_str()), 0);
    ASSERT_EQ(::mkfifo(log->path.c_str(), 0600), 0);

    std::promise<std::optional<std::string>> read;
    auto answer = read.get_future();
    std::thread reader([&] { read.set_value(last_houdini_line(log->reader)); });
    const bool answered = answer.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    // A reader stuck opening the FIFO is let go by a writer, so the test ends either way.
    if (!answered) foundation::UniqueFd(::open(log->path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    reader.join();
    ASSERT_TRUE(answered) << "the end of the session waited on the FIFO";
    EXPECT_EQ(answer.get(), "Houdini said this");

    // A new launch over the FIFO moves it aside and writes a file of its own.
    auto next = rotate_and_open_launch_log("p-1", "  run 2");
    ASSERT_TRUE(next.has_value()) << next.error().message;
    EXPECT_TRUE(next->reader.valid());
}

// When the log cannot be moved aside (a folder stands at the name it would
// take), whatever stands at its own name is refused as it is, and nothing
// waits or writes through a link.
TEST(LaunchLog, WhatCannotBeMovedAsideIsRefusedWithoutWaitingOrWritingOutside) {
    test::TempHome home;
    const auto dir = home.vostrelle() / "logs" / "houdini";
    const auto outside = home.write("outside.log", "outside");
    test::plant(dir / "houdini-p-1.previous.log", test::Planted::Folder, outside);
    const test::Planted kinds[] = {test::Planted::Fifo, test::Planted::LinkOutside, test::Planted::Folder,
                                   test::Planted::LinkDangling};
    const std::string why[] = {"not a regular file", "a symbolic link", "Is a directory", "a symbolic link"};
    for (std::size_t i = 0; i < std::size(kinds); ++i) {
        const auto kind = kinds[i];
        SCOPED_TRACE(test::describe(kind));
        test::plant(dir / "houdini-p-1.log", kind, outside);
        ::alarm(20);  // an open that waits ends the binary here
        auto log = rotate_and_open_launch_log("p-1", "  run");
        ::alarm(0);
        ASSERT_FALSE(log.has_value());
        EXPECT_EQ(log.error().message,
                  "Failed to create launch log '" + (dir / "houdini-p-1.log").string() + "': " + why[i]);
        EXPECT_EQ(read_file(outside), "outside");
        EXPECT_TRUE(test::still_planted(dir / "houdini-p-1.log", kind));
    }
}

// Whatever stands at a launch or build log's name, a link that leads nowhere
// included, is moved aside by the next run, which then goes with a log of its
// own; whatever stands at the previous log's name gives way to the log before
// (a folder there keeps its place, and the run appends to the log before).
// Nothing is written through a link.
TEST(ProjectLogs, WhateverStandsAtEitherNameLetsTheNextRunGo) {
    test::TempHome home;
    const auto outside = home.write("outside.log", "outside");
    // The path opened, or the error's message.
    const auto path_of = [](auto&& opened) -> std::expected<std::filesystem::path, std::string> {
        if (!opened) return std::unexpected(opened.error().message);
        return opened->path;
    };
    struct Log {
        std::string folder;
        std::function<std::expected<std::filesystem::path, std::string>()> open;
    };
    const Log logs[] = {
        {"houdini", [&] { return path_of(rotate_and_open_launch_log("p-1", "  run")); }},
        {"build", [&] { return path_of(dev_build::rotate_and_open_build_log("p-1", "dev")); }},
    };
    for (const auto& log : logs) {
        const auto dir = home.vostrelle() / "logs" / log.folder;
        const auto current = dir / (log.folder + "-p-1.log");
        const auto previous = dir / (log.folder + "-p-1.previous.log");
        for (const auto kind :
             {test::Planted::Fifo, test::Planted::LinkOutside, test::Planted::Folder, test::Planted::LinkDangling}) {
            for (const bool at_current : {true, false}) {
                SCOPED_TRACE(log.folder + ", " + test::describe(kind) + (at_current ? " at the log" : " before it"));
                std::filesystem::remove_all(dir);
                if (at_current) {
                    test::plant(current, kind, outside);
                } else {
                    test::write_file(current, "the run before\n");
                    test::plant(previous, kind, outside);
                }
                ::alarm(20);  // an open that waits ends the binary here
                auto opened = log.open();
                ::alarm(0);
                ASSERT_TRUE(opened.has_value()) << opened.error();
                EXPECT_EQ(*opened, current);
                EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(current)));
                EXPECT_EQ(read_file(outside), "outside");
                if (at_current) {
                    EXPECT_TRUE(test::still_planted(previous, kind));
                } else if (kind == test::Planted::Folder) {
                    EXPECT_TRUE(test::still_planted(previous, kind));
                    EXPECT_TRUE(read_file(current).starts_with("the run before\n"));
                } else {
                    EXPECT_EQ(read_file(previous), "the run before\n");
                    EXPECT_EQ(read_file(current).find("the run before"), std::string::npos);
                }
            }
        }
    }
}

}  // namespace
}  // namespace vo::commands::launch
