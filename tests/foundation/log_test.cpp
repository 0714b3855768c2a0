#include "foundation/log/log.hpp"
#include "foundation/io/app_dirs.hpp"
#include "foundation/log/line_cut.hpp"
#include "foundation/log/log_file.hpp"

#include "support/files.hpp"
#include "support/temp_home.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>

#include <fstream>
#include <optional>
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

// The full files are moved aside under their local date and time, a count
// telling apart those of one second; only the newest few of that exact name
// form stay, and no other file of the folder is touched.
TEST(FileLog, FullFilesGoAsideUnderTheirTimeAndOnlyTheNewestStay) {
    TempHome home;
    const fs::path dir = home.vostrelle() / "logs";
    // A look-alike of every kind, the last run's log and the files of an
    // older naming: none of them is a file this run moved aside.
    const std::vector<std::string> lookalikes = {
        "vostrelle.1.log",
        "vostrelle.2.log",
        "vostrelle.2000-01-01_00-00-00.old.log",
        "vostrelle.2000-01-01_00-00-00.02.log",
        "vostrelle.2000-01-01_00-00-00.1.log",
        "vostrelle.2000-01-01_00-00-00.100.log",
        "vostrelle.2000-01-01_00-00-0.log",
        "vostrelle.2000-01-01 00-00-00.log",
        "vostrelle.2000-01-01_00-00-00.LOG",
        "other.2000-01-01_00-00-00.log",
        "vostrelle.previous.log",
    };
    for (const auto& name : lookalikes) home.write(".vostrelle/logs/" + name, name);
    // Of the name form, but no file: neither counted nor removed.
    vo::test::write_file(dir / "vostrelle.2000-01-01_00-00-01.log" / "kept", "kept");
    fs::create_symlink(home.root() / "nowhere", dir / "vostrelle.2000-01-01_00-00-02.log");
    home.write(".vostrelle/logs/vostrelle.log", "last run\n");

    const auto local_now = [] {
        const std::time_t now = std::time(nullptr);
        std::tm tm{};
        ::localtime_r(&now, &tm);
        char text[32];
        return std::string(text, std::strftime(text, sizeof text, "%Y-%m-%d_%H-%M-%S", &tm));
    };
    const std::string started = local_now();
    constexpr std::size_t kKept = 4;
    ASSERT_TRUE(vlog::start_file_logging(
        dir, {.console = false, .max_file_bytes = 250, .rotated_files = kKept, .home = home.home().string()}));
    // 100 bytes a line, two to a file: 30 files within well under a second.
    constexpr int kLines = 60;
    for (int i = 0; i < kLines; ++i) vlog::info("vostrelle_desktop_lib", "line {:02} {}", i, std::string(39, 'x'));
    vlog::stop_file_logging();
    const std::string ended = local_now();

    struct Rotated {
        std::string stamp;
        int count;
        fs::path path;
    };
    std::vector<Rotated> rotated;
    const std::regex made(R"(vostrelle\.(\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2})(?:\.([2-9]|[1-9]\d))?\.log)");
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        std::smatch m;
        if (!std::regex_match(name, m, made) || m[1].str() < started) continue;
        rotated.push_back({m[1], m[2].matched ? std::stoi(m[2]) : 1, entry.path()});
        EXPECT_LE(m[1].str(), ended) << name;
    }
    ASSERT_EQ(rotated.size(), kKept);
    std::ranges::sort(rotated, [](const Rotated& a, const Rotated& b) {
        return a.stamp != b.stamp ? a.stamp < b.stamp : a.count < b.count;
    });
    // Files made within the same second are told apart by their count.
    EXPECT_TRUE(std::ranges::any_of(rotated, [](const Rotated& r) { return r.count > 1; }));

    // In the order of their names, the kept files and the current one hold
    // the last lines written, each once.
    std::vector<std::string> kept;
    for (const auto& r : rotated)
        for (auto& line : lines_of(read_file(r.path))) kept.push_back(std::move(line));
    for (auto& line : lines_of(read_file(dir / vlog::kLogFileName))) kept.push_back(std::move(line));
    ASSERT_FALSE(kept.empty());
    const int first = kLines - static_cast<int>(kept.size());
    for (std::size_t i = 0; i < kept.size(); ++i)
        EXPECT_NE(kept[i].find(fmt::format("] line {:02} ", first + static_cast<int>(i))), std::string::npos)
            << kept[i];

    for (const auto& name : lookalikes)
        EXPECT_EQ(read_file(dir / name), name == "vostrelle.previous.log" ? "last run\n" : name);
    EXPECT_EQ(read_file(dir / "vostrelle.2000-01-01_00-00-01.log" / "kept"), "kept");
    EXPECT_TRUE(fs::is_symlink(dir / "vostrelle.2000-01-01_00-00-02.log"));
}

// Daylight-saving time ends while the log is written: the local clock steps
// back an hour, so the files set aside after it carry earlier stamps than the
// ones before. The files kept are still the ones set aside last: every line
// from the last kept files on reads in the order written, the newest included.
TEST(FileLog, FilesSetAsideAfterTheClockStepsBackAreKept) {
    TempHome home;
    const fs::path dir = home.vostrelle() / "logs";
    // The local time the logger reads is one hour ahead of UTC, then UTC: the
    // step a fall-back makes, at a moment the test chooses.
    const char* before = std::getenv("TZ");
    struct RestoreZone {
        TempHome& home;
        std::optional<std::string> zone;
        ~RestoreZone() {
            home.set_env("TZ", zone);
            ::tzset();
        }
    } restore{home, before != nullptr ? std::optional<std::string>(before) : std::nullopt};
    const auto zone = [&](const char* tz) {
        home.set_env("TZ", tz);
        ::tzset();
    };
    zone("AAA-1");

    ASSERT_TRUE(vlog::start_file_logging(
        dir, {.console = false, .max_file_bytes = 250, .rotated_files = 2, .home = home.home().string()}));
    const auto line = [](int n) { vlog::info("vostrelle_desktop_lib", "line {:02} {}", n, std::string(39, 'x')); };
    // 100 bytes a line, two to a file.
    int n = 0;
    for (; n < 10; ++n) line(n);
    zone("AAA0");
    for (; n < 14; ++n) line(n);
    vlog::stop_file_logging();

    std::vector<int> kept;
    for (const auto& entry : fs::directory_iterator(dir)) {
        for (const auto& text : lines_of(read_file(entry.path()))) {
            const auto at_line = text.find("] line ");
            ASSERT_NE(at_line, std::string::npos) << text;
            kept.push_back(std::stoi(text.substr(at_line + 7, 2)));
        }
    }
    std::ranges::sort(kept);
    // Two full files set aside after the change, and the current one.
    EXPECT_EQ(kept, (std::vector<int>{8, 9, 10, 11, 12, 13}));
}

// When no descriptor is free as the full file goes aside, the lines meanwhile
// reach only standard output, and the first line after one is free again
// opens the file anew: the log does not stay silent for the rest of the run.
TEST(FileLog, AFileThatCouldNotBeOpenedAgainIsOpenedAtALaterLine) {
    TempHome home;
    const fs::path dir = home.vostrelle() / "logs";
    ASSERT_TRUE(vlog::start_file_logging(
        dir, {.console = false, .max_file_bytes = 250, .rotated_files = 2, .home = home.home().string()}));
    const auto line = [](std::string_view what) {
        vlog::info("vostrelle_desktop_lib", "{:<47}", what);  // 100 bytes with its stamp, target and level
    };
    line("first");
    line("second");
    ASSERT_EQ(fs::file_size(dir / vlog::kLogFileName), 200u);

    // From here no new descriptor can be opened: the limit is the lowest free one.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lowest, 0);
    ::close(lowest);
    rlimit none = saved;
    none.rlim_cur = static_cast<rlim_t>(lowest);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
    line("third, which fills the file");
    // The full file's descriptor was let go; another user takes it at once.
    const int taken = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    line("fourth, with no descriptor free");
    line("fifth, with no descriptor free");
    const bool absent = !fs::exists(dir / vlog::kLogFileName);
    if (taken >= 0) ::close(taken);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_GE(taken, 0);
    EXPECT_TRUE(absent);

    line("sixth, with descriptors again");
    line("seventh");
    vlog::stop_file_logging();

    const auto current = lines_of(read_file(dir / vlog::kLogFileName));
    ASSERT_EQ(current.size(), 2u) << read_file(dir / vlog::kLogFileName);
    EXPECT_NE(current[0].find("] sixth, with descriptors again"), std::string::npos);
    EXPECT_NE(current[1].find("] seventh"), std::string::npos);
    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().filename() != vlog::kLogFileName) aside.push_back(entry.path());
    ASSERT_EQ(aside.size(), 1u);
    const auto before = lines_of(read_file(aside[0]));
    ASSERT_EQ(before.size(), 2u);
    EXPECT_NE(before[1].find("] second"), std::string::npos);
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
