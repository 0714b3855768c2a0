// The log viewer's tails and the error report, on real files in a temp home.

#include "commands/diagnostics/logs.hpp"
#include "quarn/core/archive/zip_reader.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <array>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace logs = vo::commands::logs;
namespace fs = std::filesystem;
using vo::test::write_file;

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Puts text and failure into one string for the tables. The "error: " prefix keeps a failure apart
// from a log that is merely empty.
std::string logs_outcome(const std::expected<std::string, vo::model::AppError>& r) {
    return r ? *r : "error: " + r.error().message;
}

// Gives a file an explicit age, larger meaning older. Files written in quick succession could
// otherwise share a timestamp and leave the newest one undecided.
void set_mtime(const fs::path& path, int seconds_ago) {
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(seconds_ago));
}

struct ZipEntry {
    std::string name;
    std::uint32_t mode = 0;
    std::string text;
    bool operator==(const ZipEntry&) const = default;
};

// Reads a finished report back through the zip reader, in the archive's own order, so callers can
// check the order too. It uses EXPECT because ASSERT cannot be used in a function that returns a
// value.
std::vector<ZipEntry> reopen(const fs::path& path) {
    auto zip = quarn::core::zip::ZipArchive::open(path);
    EXPECT_TRUE(zip.has_value());
    std::vector<ZipEntry> out;
    if (!zip) return out;
    for (std::size_t i = 0; i < zip->entries().size(); ++i) {
        const auto& e = zip->entries()[i];
        // An entry without a Unix mode becomes 0 and so fails the 0644 check. The mask drops the
        // file type bits.
        ZipEntry entry{e.name, e.unix_mode().value_or(0) & 07777, ""};
        auto reader = zip->open_entry(i);
        EXPECT_TRUE(reader.has_value());
        std::array<char, 4096> buf{};
        for (;;) {
            auto n = (*reader)->read(buf);
            EXPECT_TRUE(n.has_value()) << n.error();
            // Zero bytes read means the end of the entry. A read error also ends the loop, after
            // the line above has recorded it.
            if (!n || *n == 0) break;
            entry.text.append(buf.data(), *n);
        }
        out.push_back(entry);
    }
    return out;
}

std::vector<std::string> names(const std::vector<ZipEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.name);
    return out;
}

}  // namespace

TEST(TailFile, CutsAtAByteOffsetAndReplacesInvalidUtf8) {
    vo::test::TempHome home;
    struct Case {
        std::string_view label;
        std::string bytes;
        std::uint64_t limit;
        std::string want;
    };
    // The limit counts bytes from the end of the file: "first\nsecond\n" has 13, and the last 7
    // are "second\n". It bounds what is taken from the file, not the result: two bytes with a
    // stray A9 come back as four, since U+FFFD takes three. The literal with FF is split because
    // "b" would otherwise be read as part of the hex escape.
    const Case cases[] = {
        {"shorter than the file", "first\nsecond\n", 7, "second\n"},
        {"zero", "abc", 0, ""},
        {"larger than the file", "abc", 1000, "abc"},
        // "é" is C3 A9: a cut after C3 leaves a lone continuation byte.
        {"cut inside a character", "x\xC3\xA9z", 2, std::string(kReplacement) + "z"},
        {"invalid bytes anywhere",
         "a\xFF"
         "b",
         10, "a" + std::string(kReplacement) + "b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto path = home.write("f.log", c.bytes);
        EXPECT_EQ(logs_outcome(logs::tail_file(path, c.limit)), c.want);
    }
    // A file that does not exist yet counts as an empty log, while a folder in its place is an
    // error. The 22 characters compared are exactly the fixed text, leaving out the path and the
    // system's reason.
    EXPECT_EQ(logs_outcome(logs::tail_file(home.home() / "missing.log", 10)), "");
    EXPECT_EQ(logs_outcome(logs::tail_file(home.home(), 10)).substr(0, 22), "error: Failed to read ");
}

TEST(ReadAppLog, DefaultsToTheLast256KiB) {
    vo::test::TempHome home;
    EXPECT_EQ(logs_outcome(logs::read_app_log(std::nullopt)), "") << "before the log exists";
    std::string big(1 << 20, 'a');
    // A line break every 97 bytes shows that the cut ignores lines. The tail starts at 1,048,576 -
    // 262,144 = 786,432, which is 53 bytes after a break, and must not be moved to the next line.
    // The final 'Z' marks the true end of the file.
    for (std::size_t i = 0; i < big.size(); i += 97) big[i] = '\n';
    big.back() = 'Z';
    home.write(".vostrelle/logs/vostrelle.log", big);
    auto tail = logs::read_app_log(std::nullopt);
    ASSERT_TRUE(tail.has_value());
    EXPECT_EQ(*tail, big.substr(big.size() - 262'144));
    EXPECT_EQ(logs_outcome(logs::read_app_log(3)), big.substr(big.size() - 3));
}

TEST(NewestLog, PicksTheLatestDotLogFile) {
    vo::test::TempHome home;
    const fs::path build = home.home() / "build";
    // Two layers: the outer result tells whether the search failed, the inner optional whether a
    // log was found. A missing folder is a success without a log.
    EXPECT_FALSE(logs::newest_log(build, 100).value().has_value()) << "missing folder";
    set_mtime(home.write("build/build-a.log", "older"), 300);
    set_mtime(home.write("build/build-b.previous.log", "newer"), 200);
    // This file and the next are the newest in the folder, so picking by time alone would choose
    // one of them. The ".log" ending is required, in lower case.
    set_mtime(home.write("build/notes.txt", "not a log"), 10);
    set_mtime(home.write("build/SHOUT.LOG", "wrong case"), 10);
    fs::create_directory(build / "dir.log");
    set_mtime(build / "dir.log", 400);

    auto newest = logs::newest_log(build, 3);
    ASSERT_TRUE(newest.has_value());
    ASSERT_TRUE(newest->has_value());
    EXPECT_EQ((*newest)->path, build / "build-b.previous.log");
    // The limit of 3 applies to the tail: the last three bytes of "newer".
    EXPECT_EQ((*newest)->tail, "wer");

    const fs::path only_text = home.home() / "houdini";
    write_file(only_text / "notes.txt", "x");
    EXPECT_FALSE(logs::newest_log(only_text, 100).value().has_value());
}

TEST(ErrorReport, ZipHoldsRedactedLogsInOrderWithMode0644) {
    vo::test::TempHome home;
    const std::string home_text = home.home().string();
    home.write(".vostrelle/logs/vostrelle.log", "opened " + home_text + "/scene.hip for ann@example.com\n");
    // Made 100 seconds older than new.log, so the build entry has to come from new.log. Its text
    // is compared in full below.
    set_mtime(home.write(".vostrelle/logs/build/old.log", "old build"), 100);
    home.write(".vostrelle/logs/build/new.log", "built in " + home_text + "/dev\n");
    home.write(".vostrelle/logs/houdini/h.log", "");

    auto path = logs::create_error_report();
    ASSERT_TRUE(path.has_value()) << path.error().message;
    const fs::path report(*path);
    EXPECT_EQ(report.parent_path(), home.vostrelle() / "logs" / "error-reports");
    EXPECT_TRUE(report.filename().string().starts_with("vostrelle-report-"));
    // The time in the name varies, so the prefix and the total length are compared, using a sample
    // name of the same shape.
    EXPECT_EQ(report.filename().string().size(), std::string("vostrelle-report-20260101-101010.zip").size());

    const auto entries = reopen(report);
    EXPECT_EQ(names(entries),
              (std::vector<std::string>{"system-info.txt", "app.log", "build-latest.log", "houdini-latest.log"}));
    for (const auto& e : entries) EXPECT_EQ(e.mode, 0644u) << e.name;
    // Has to come before the indexing below, which would read past the end of a shorter list.
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_TRUE(
        entries[0].text.starts_with("Vostrelle Desktop error report\napp version: 0.49.3\nos: linux\n"
                                    "arch: x86_64\ngenerated: "))
        << entries[0].text;
    // Both directions are checked: the home path is gone, and <HOME> stands in its place with the
    // rest of the path still readable.
    EXPECT_EQ(entries[1].text.find(home_text), std::string::npos) << entries[1].text;
    EXPECT_NE(entries[1].text.find("<HOME>/scene.hip"), std::string::npos) << entries[1].text;
    EXPECT_EQ(entries[1].text.find("ann@example.com"), std::string::npos) << entries[1].text;
    EXPECT_EQ(entries[2].text, "built in <HOME>/dev\n");
    EXPECT_EQ(entries[3].text, "") << "an empty newest Houdini log still gets its entry";
}

TEST(ErrorReport, WithoutLogsHoldsOnlyTheSystemDescription) {
    vo::test::TempHome home;
    // The folder exists but holds no .log file, so the report must leave out the Houdini entry.
    // That differs from the empty log in the test above, which does get one.
    home.write(".vostrelle/logs/houdini/notes.txt", "not a log");
    auto first = logs::create_error_report();
    ASSERT_TRUE(first.has_value()) << first.error().message;
    EXPECT_EQ(names(reopen(*first)), std::vector<std::string>{"system-info.txt"});

    // Two reports within one second must not replace each other.
    auto second = logs::create_error_report();
    ASSERT_TRUE(second.has_value());
    EXPECT_NE(*first, *second);
    EXPECT_TRUE(fs::exists(*first));
}

TEST(ErrorReport, SystemInfoWritesLocalTimeWithAnOffset) {
    vo::test::TempHome home;
    // This zone is 5 hours 30 minutes ahead of UTC all year, so the expected offset does not
    // depend on the date and its minutes are tested too. The C library takes up a changed TZ
    // through tzset.
    home.set_env("TZ", "Asia/Kolkata");
    ::tzset();
    const std::string info = logs::system_info();
    // Undone before the first check, because a failing ASSERT would leave the test with the
    // changed zone still in force.
    home.set_env("TZ", std::nullopt);
    ::tzset();
    const auto at = info.find("generated: ");
    ASSERT_NE(at, std::string::npos);
    // Skips the 11 characters of "generated: " and drops the final newline, 12 in all. A stamp of
    // 25 characters leaves 37 from at to the end, and 37 - 12 = 25. This relies on the stamp being
    // the last line.
    const std::string stamp = info.substr(at + 11, info.size() - at - 12);
    EXPECT_TRUE(stamp.ends_with("+05:30")) << stamp;
    EXPECT_EQ(stamp[10], 'T') << stamp;
    EXPECT_TRUE(info.ends_with("\n"));
}

TEST(PruneErrorReports, KeepsTheFiveNewestZipsAndWarnsOnAFailedDelete) {
    vo::test::TempHome home;
    vo::test::LogCapture log(home.root() / "logs");
    const fs::path logs_dir = home.vostrelle() / "logs";
    const fs::path reports = logs_dir / "error-reports";
    logs::prune_error_reports(logs_dir);  // no folder: nothing to do

    // r1 is 10 seconds old and r7 is 70, so a higher number means an older report.
    for (int i = 1; i <= 7; ++i)
        set_mtime(home.write(".vostrelle/logs/error-reports/r" + std::to_string(i) + ".zip", "z"), i * 10);
    set_mtime(home.write(".vostrelle/logs/error-reports/notes.txt", "keep"), 1000);
    // The oldest "report" cannot be deleted (a folder with content).
    write_file(reports / "stuck.zip" / "inside", "x");
    // Set after the file inside was written, since adding an entry to a folder updates the
    // folder's own time.
    set_mtime(reports / "stuck.zip", 5000);

    logs::prune_error_reports(logs_dir);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(reports)) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    // Of the eight .zip names, r1 to r5 are the newest five. r6 and r7 are deleted, and stuck.zip
    // is due for deletion but cannot go, which must not stop the others. notes.txt is older than
    // the numbered reports and stays because it is no zip.
    EXPECT_EQ(left,
              (std::vector<std::string>{"notes.txt", "r1.zip", "r2.zip", "r3.zip", "r4.zip", "r5.zip", "stuck.zip"}));
    const auto warnings = log.messages("vostrelle_desktop_lib::commands::logs", "Failed to prune old error report");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with("WARN Failed to prune old error report ")) << warnings[0];
}

TEST(LogsWindow, OpenWithoutTheWindowFails) {
    auto opened = logs::logs_open(nullptr);
    // A null window has to come back as an error. The ASSERT guards the next line, since error()
    // may not be called on a success.
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().message, "Logs window not found");
    logs::logs_close(nullptr);  // never fails
}
