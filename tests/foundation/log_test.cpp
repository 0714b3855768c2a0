#include "foundation/log/log.hpp"
#include "foundation/io/app_dirs.hpp"
#include "foundation/log/line_cut.hpp"
#include "foundation/log/log_file.hpp"

#include "support/files.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
namespace vlog = vo::foundation::log;
using vo::test::TempHome;

namespace {

using vo::test::read_file;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

const std::string kStamp = R"(\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\])";

// Starts the file logger in the temp home's log folder, quiet on stdout, and
// stops it at the end of the test.
struct FileLog {
    TempHome home;
    fs::path dir = vo::foundation::paths::logs_dir().value();
    explicit FileLog(vlog::FileLogOptions options = {}) {
        options.console = false;
        options.home = home.home().string();
        EXPECT_TRUE(vlog::start_file_logging(dir, options));
    }
    ~FileLog() { vlog::stop_file_logging(); }
    std::string current() const { return read_file(dir / vlog::kLogFileName); }
};

}  // namespace

TEST(LogEscape, BreaksNoLine) {
    EXPECT_EQ(vlog::escape_line("a\r\nb"), "a\\r\\nb");
    EXPECT_EQ(vlog::escape_line("plain"), "plain");
}

TEST(FileLog, WritesTheLineFormatWithOnlyMarkersForSecrets) {
    FileLog logger;
    const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.c2ln";
    vlog::info("vostrelle_desktop_lib::commands::auth", "open {}/proj for {} with Bearer {} then {} api_key={}",
               logger.home.home().string(), "jane@example.com", "tok123", jwt, "s3cr3t");
    // Text from outside cannot forge a second line.
    vlog::warn("vostrelle_desktop_lib::x", "name {}", "evil\n[2020-01-01][00:00:00][frontend][ERROR] forged");

    auto lines = lines_of(logger.current());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(kStamp + R"(\[vostrelle_desktop_lib::commands::auth\]\[INFO\] )"
                                                               R"(open <HOME>/proj for <EMAIL> with Bearer <REDACTED> )"
                                                               R"(then <REDACTED> api_key=<REDACTED>)")))
        << lines[0];
    EXPECT_TRUE(std::regex_match(
        lines[1], std::regex(kStamp + R"(\[vostrelle_desktop_lib::x\]\[WARN\] name evil\\n\[2020.*forged)")))
        << lines[1];
}

TEST(FileLog, LevelsFollowTheTarget) {
    struct Case {
        vlog::Level level;
        std::string_view target;
        bool written;
    };
    const Case cases[] = {
        {vlog::Level::Debug, "vostrelle_desktop_lib::setup", true},
        {vlog::Level::Debug, "quarn_core::registry", true},
        {vlog::Level::Debug, "quarn_config", true},
        {vlog::Level::Debug, "quarn_package::manifest", true},
        {vlog::Level::Trace, "quarn_core::registry", false},
        {vlog::Level::Debug, "frontend", false},
        {vlog::Level::Info, "frontend", true},
        {vlog::Level::Error, "anything", true},
    };
    FileLog logger;
    size_t expected = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(vlog::enabled(c.level, c.target), c.written);
        vlog::logf(c.level, c.target, "line");
        expected += c.written;
    }
    EXPECT_EQ(lines_of(logger.current()).size(), expected);
}

TEST(LogLevels, TheLongestPrefixDecides) {
    vlog::set_target_level("noisy", vlog::Level::Warn);
    vlog::set_target_level("vostrelle_desktop_lib::chatty", vlog::Level::Trace);
    EXPECT_FALSE(vlog::enabled(vlog::Level::Info, "noisy::cache"));
    EXPECT_TRUE(vlog::enabled(vlog::Level::Warn, "noisy::cache"));
    EXPECT_TRUE(vlog::enabled(vlog::Level::Trace, "vostrelle_desktop_lib::chatty::io"));
    EXPECT_FALSE(vlog::enabled(vlog::Level::Trace, "vostrelle_desktop_lib::setup"));
    // Back to what every other test expects.
    vlog::set_target_level("noisy", vlog::Level::Info);
    vlog::set_target_level("vostrelle_desktop_lib::chatty", vlog::Level::Debug);
}

TEST(FileLog, KeepsThePreviousRunAndLocksTheFolder) {
    TempHome home;
    fs::path dir = home.vostrelle() / "logs";
    home.write(".vostrelle/logs/vostrelle.log", "last run\n");
    home.write(".vostrelle/logs/vostrelle.previous.log", "run before\n");
    fs::permissions(dir, fs::perms(0755));

    ASSERT_TRUE(vlog::start_file_logging(dir, {.console = false}));
    vlog::info("vostrelle_desktop_lib", "this run");
    vlog::stop_file_logging();

    EXPECT_EQ(read_file(dir / "vostrelle.previous.log"), "last run\n");
    auto current = read_file(dir / "vostrelle.log");
    EXPECT_EQ(current.find("last run"), std::string::npos);
    EXPECT_NE(current.find("this run"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(FileLog, FirstLaunchCreatesTheFolderQuietly) {
    TempHome home;
    fs::path dir = home.vostrelle() / "logs";
    testing::internal::CaptureStderr();
    ASSERT_TRUE(vlog::start_file_logging(dir, {.console = false}));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    vlog::stop_file_logging();
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_FALSE(fs::exists(dir / "vostrelle.previous.log"));
}

// When the last run's log cannot be moved aside (a folder stands at the name
// it would take), whatever stands at the log's own name is refused as it
// is: the logger stays on standard error, never waits on a FIFO there and
// never writes through a link.
TEST(FileLog, WhatStandsAtTheLogsNameIsRefusedAsItIs) {
    TempHome home;
    const fs::path dir = home.vostrelle() / "logs";
    const fs::path outside = home.write("outside.log", "outside");
    vo::test::plant(dir / "vostrelle.previous.log", vo::test::Planted::Folder, outside);
    const std::string why[] = {"not a regular file", "a symbolic link", "Is a directory"};
    for (std::size_t i = 0; i < std::size(vo::test::kPlanted); ++i) {
        const auto kind = vo::test::kPlanted[i];
        SCOPED_TRACE(vo::test::describe(kind));
        vo::test::plant(dir / "vostrelle.log", kind, outside);
        testing::internal::CaptureStderr();
        ::alarm(20);  // a logger that waits on the FIFO ends the binary here
        const bool started = vlog::start_file_logging(dir, {.console = false});
        ::alarm(0);
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(started);
        EXPECT_NE(said.find("Failed opening file " + (dir / "vostrelle.log").string() + " for writing: " + why[i]),
                  std::string::npos)
            << said;
        EXPECT_EQ(read_file(outside), "outside");
        EXPECT_TRUE(vo::test::still_planted(dir / "vostrelle.log", kind));
    }
}

TEST(FileLog, NoFileExceedsTheCap) {
    FileLog logger;
    const std::string chunk(10'000, 'x');
    for (int i = 0; i < 600; ++i) vlog::info("vostrelle_desktop_lib", "{} {}", i, chunk);  // about 6 MB
    vlog::stop_file_logging();

    size_t lines = 0;
    size_t files = 0;
    for (const auto& entry : fs::directory_iterator(logger.dir)) {
        ++files;
        EXPECT_LE(fs::file_size(entry.path()), 5'000'000u) << entry.path();
        lines += lines_of(read_file(entry.path())).size();
    }
    EXPECT_GE(files, 2u);
    EXPECT_EQ(lines, 600u);
    EXPECT_NE(logger.current().find("599 x"), std::string::npos);
}

TEST(FileLog, OneHugeMessageIsCutAndKeepsTheCap) {
    FileLog logger;
    const std::string huge(6'000'000, 'y');
    vlog::info("vostrelle_desktop_lib", "big {} end", huge);
    vlog::info("vostrelle_desktop_lib", "after");
    vlog::stop_file_logging();

    const auto lines = lines_of(logger.current());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_LE(fs::file_size(logger.dir / vlog::kLogFileName), 5'000'000u);
    const std::string marker = fmt::format(" \u2026 [cut {} bytes]", 6'000'008 - vlog::kMaxMessageBytes);
    EXPECT_TRUE(lines[0].ends_with("[INFO] big " + std::string(vlog::kMaxMessageBytes - 4, 'y') + marker))
        << lines[0].substr(lines[0].size() - 80);
    EXPECT_TRUE(lines[1].ends_with("[INFO] after"));
}

TEST(LogCut, KeepsWholeCharactersAndCountsWhatWasLeftOut) {
    struct Case {
        std::string_view text;
        std::size_t limit;
        std::uint64_t already;
        std::string_view want;
    };
    const Case cases[] = {
        {"short", 8, 0, "short"},
        {"exactly8", 8, 0, "exactly8"},
        {"ninebytes", 8, 0, "ninebyte \u2026 [cut 1 bytes]"},
        {"ab\u20acd", 3, 0, "ab \u2026 [cut 4 bytes]"},  // never half of the euro sign
        {"kept", 8, 100, "kept \u2026 [cut 100 bytes]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(vlog::cut_text(c.text, c.limit, c.already), c.want);
    }
}

TEST(FileLog, ConcurrentLinesStayWhole) {
    FileLog logger;
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 300; ++i) vlog::info("vostrelle_desktop_lib::t", "thread {} line {} end", t, i);
        });
    for (auto& t : threads) t.join();
    auto lines = lines_of(logger.current());
    ASSERT_EQ(lines.size(), 1800u);
    const std::regex whole(kStamp + R"(\[vostrelle_desktop_lib::t\]\[INFO\] thread \d line \d+ end)");
    for (const auto& line : lines) ASSERT_TRUE(std::regex_match(line, whole)) << line;
}

TEST(EarlyLog, GoesToStandardErrorRedacted) {
    testing::internal::CaptureStderr();
    vlog::error("vostrelle_desktop_lib::setup", "token={}", "abc");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(
        std::regex_match(err, std::regex(kStamp + R"(\[vostrelle_desktop_lib::setup\]\[ERROR\] token=<REDACTED>\n)")))
        << err;
}
