/*
 * Checks how execute permission is restored to files under a package folder, judged by their first
 * bytes, and how a stamp beside the folder saves repeating the work. The tests build real trees in
 * a temporary home with put_mode, call ensure_repaired, and compare the count it returns with the
 * modes entry_mode reads back. Two tests take the content check and the stamp's name alone. The
 * rest turn on order: a sweep leaves a stamp, and later calls answer 0 until it is removed or no
 * longer reads as done.
 */
#include "quarn/core/store/exec_mode.hpp"

#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/open_fds.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

namespace em = quarn::core::exec_mode;
namespace fs = std::filesystem;

namespace {

// chmod comes after the write because the umask would trim a mode given at creation. The temporary
// stream closes at the end of its statement, so the contents are written out before the mode
// changes.
void put_mode(const fs::path& path, std::string_view contents, mode_t mode = 0644) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << contents;
    ::chmod(path.c_str(), mode);
}

// lstat makes a link report itself, and the mask keeps the set-uid bit that the 04755 check needs.
mode_t entry_mode(const fs::path& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

using vo::test::read_file;

}  // namespace

TEST(ExecMode, LooksExecutableByContentAlone) {
    vo::test::TempHome home;
    struct Case {
        std::string_view bytes;
        bool executable;
    };
    using namespace std::string_view_literals;
    // The literals are split because \x7F would otherwise take the E of ELF as a further hex
    // digit. Near misses, such as a lone # or three bytes of a four-byte mark, show that a partial
    // match does not count.
    const Case cases[] = {
        {"#!\n", true},
        {"#!", true},
        {"#", false},
        {"", false},
        {"#!/bin/sh\necho hi\n", true},
        {"\x7F"
         "ELF\x02\x01",
         true},
        {"\x7F"
         "ELG",
         false},
        {"\xFE\xED\xFA\xCE"sv, true},
        {"\xFE\xED\xFA\xCF"sv, true},
        {"\xCE\xFA\xED\xFE"sv, true},
        {"\xCF\xFA\xED\xFE"sv, true},
        {"\xCA\xFE\xBA\xBE"sv, true},
        {"\xBE\xBA\xFE\xCA"sv, true},
        {"\xCA\xFE\xBA"sv, false},
        {"plain text, mode 0755 does not matter", false},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(i);
        const auto path = home.root() / ("f" + std::to_string(i++) + ".txt");
        // Name ending and mode are the same for every case, so neither can account for a different
        // answer.
        put_mode(path, c.bytes, 0755);
        EXPECT_EQ(em::looks_executable(path), c.executable);
    }
    // A missing path and a folder both give false rather than an error.
    EXPECT_FALSE(em::looks_executable(home.root() / "missing"));
    EXPECT_FALSE(em::looks_executable(home.root()));
}

TEST(ExecMode, StampPath) {
    struct Case {
        fs::path dir;
        std::optional<fs::path> stamp;
    };
    // The stamp sits beside the folder, not among the package's own files. A trailing slash or dot
    // still names the same folder, while a path without a usable last name, or with one that is
    // not UTF-8, has no stamp.
    const Case cases[] = {
        {"/pkgs/mytool", fs::path("/pkgs/mytool.exec-modes")},
        {"/pkgs/mytool/", fs::path("/pkgs/mytool.exec-modes")},
        {"/pkgs/mytool/.", fs::path("/pkgs/mytool.exec-modes")},
        {"mytool", fs::path("mytool.exec-modes")},
        {"/", std::nullopt},
        {"/pkgs/..", std::nullopt},
        {"", std::nullopt},
        {"/pkgs/\xff", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dir.string());
        EXPECT_EQ(em::stamp_path(c.dir), c.stamp);
    }
}

TEST(ExecMode, RepairsOnceAndRemembers) {
    vo::test::TempHome home;
    vo::test::LogCapture log(home.root() / "logs");
    const auto pkgs = home.root() / "pkgs";
    const auto dir = pkgs / "mytool";
    // Each read bit is to gain the matching execute bit: 0640 becomes 0750, with nothing for
    // others, and 04644 keeps its set-uid bit. Left alone are a file nobody may read, one that
    // already has an execute bit, plain text, and the target of a link leading out of the folder.
    put_mode(dir / "bin" / "run", "#!/bin/sh\n", 0644);
    put_mode(dir / "bin" / "group", "#!/bin/sh\n", 0640);
    put_mode(dir / "lib" / "tool",
             "\x7F"
             "ELF",
             04644);
    put_mode(dir / "writeonly", "#!/bin/sh\n", 0200);
    put_mode(dir / "owner-only-x", "#!/bin/sh\n", 0744);
    put_mode(dir / "README", "text", 0644);
    put_mode(pkgs / "outside.sh", "#!/bin/sh\n", 0644);
    fs::create_symlink(pkgs / "outside.sh", dir / "linked.sh");

    EXPECT_EQ(em::ensure_repaired(dir), 3u);
    EXPECT_EQ(entry_mode(dir / "bin" / "run"), 0755u);
    EXPECT_EQ(entry_mode(dir / "bin" / "group"), 0750u);
    EXPECT_EQ(entry_mode(dir / "lib" / "tool"), 04755u);
    EXPECT_EQ(entry_mode(dir / "writeonly"), 0200u);
    EXPECT_EQ(entry_mode(dir / "owner-only-x"), 0744u);
    EXPECT_EQ(entry_mode(dir / "README"), 0644u);
    EXPECT_EQ(entry_mode(pkgs / "outside.sh"), 0644u);
    EXPECT_EQ(read_file(pkgs / "mytool.exec-modes"), "1");

    const auto lines = log.messages("quarn_core::exec_mode");
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "DEBUG Restored executable bit on \"" + (dir / "bin" / "run").string() + "\" (0644 -> 0755)"),
              lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "DEBUG Restored the executable bit on 3 file(s) under \"" + dir.string() + "\""),
              lines.end());

    // The stamp short-cuts the next call, even when something changed since.
    put_mode(dir / "late.sh", "#!/bin/sh\n", 0644);
    EXPECT_EQ(em::ensure_repaired(dir), 0u);
    EXPECT_EQ(entry_mode(dir / "late.sh"), 0644u);

    // With the stamp gone the folder is swept again. The count is 1, not 4, because the three
    // files repaired earlier still have their execute bits.
    em::forget_repair(dir);
    EXPECT_FALSE(fs::exists(pkgs / "mytool.exec-modes"));
    EXPECT_EQ(em::ensure_repaired(dir), 1u);
    EXPECT_EQ(entry_mode(dir / "late.sh"), 0755u);
}

TEST(ExecMode, StampContent) {
    struct Case {
        std::string_view stamp;
        bool done;
    };
    const Case cases[] = {{"1", true},   {"1\n", true}, {" 1 ", true},  {"0", false},
                          {"11", false}, {"", false},   {"\xff", false}};
    vo::test::TempHome home;
    const auto dir = home.root() / "p" / "tool";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stamp);
        // Resetting the mode in each round gives the sweep something to repair; otherwise a 0
        // could come from the previous round's work instead of the stamp.
        put_mode(dir / "s.sh", "#!\n", 0644);
        put_mode(home.root() / "p" / "tool.exec-modes", c.stamp);
        // Whitespace around the 1 is accepted, but 11, an empty stamp and a byte that is not UTF-8
        // lead to a new sweep, which then writes the stamp afresh.
        EXPECT_EQ(em::ensure_repaired(dir), c.done ? 0u : 1u);
        if (!c.done) {
            EXPECT_EQ(read_file(home.root() / "p" / "tool.exec-modes"), "1");
        }
    }
}

TEST(ExecMode, NoStampWhereNoneCanBeOrNothingWasSwept) {
    vo::test::TempHome home;
    // A name that is not UTF-8 has no stamp: every call sweeps.
    const auto odd = home.root() / "p" / "\xff";
    put_mode(odd / "s.sh", "#!\n", 0644);
    EXPECT_EQ(em::ensure_repaired(odd), 1u);
    ::chmod((odd / "s.sh").c_str(), 0644);
    // A stamp left by the first call would make this 0.
    EXPECT_EQ(em::ensure_repaired(odd), 1u);
    em::forget_repair(odd);
    EXPECT_TRUE(fs::exists(odd));
    // The single entry is the odd folder itself, so no stamp was written under some altered name.
    EXPECT_EQ(std::distance(fs::directory_iterator(home.root() / "p"), fs::directory_iterator()), 1);

    // A missing folder is not recorded as swept: a package installed there
    // later must still be repaired.
    const auto missing = home.root() / "p" / "later";
    EXPECT_EQ(em::ensure_repaired(missing), 0u);
    EXPECT_FALSE(fs::exists(home.root() / "p" / "later.exec-modes"));
    put_mode(missing / "s.sh", "#!\n", 0644);
    EXPECT_EQ(em::ensure_repaired(missing), 1u);

    em::forget_repair(home.root() / "p" / "never-swept");  // nothing to do, nothing reported
}

TEST(ExecMode, SweepClosesEveryDescriptor) {
    vo::test::TempHome home;
    const auto dir = home.root() / "pkgs" / "deep";
    put_mode(dir / "a" / "b" / "c" / "run", "#!/bin/sh\n");
    put_mode(dir / "a" / "tool",
             "\x7F"
             "ELF");
    put_mode(dir / "x" / "notes", "text");
    put_mode(home.root() / "pkgs" / "single", "#!/bin/sh\n");

    // Counted after the set-up so that the sweeps alone are measured. The three calls take
    // different routes: a nested tree, a single file given as the root, and a path that does not
    // exist.
    const auto before = vo::test::open_fd_count();
    EXPECT_EQ(em::ensure_repaired(dir), 2u);
    EXPECT_EQ(em::ensure_repaired(home.root() / "pkgs" / "single"), 1u);
    EXPECT_EQ(em::ensure_repaired(home.root() / "missing"), 0u);
    EXPECT_EQ(vo::test::open_fd_count(), before);
}

// Whatever another process put at the stamp's name, the sweep answers and
// nothing outside the store changes: a FIFO or a link there is replaced by
// the stamp (a link to a file saying "1" says nothing), and a folder there
// is left as it is with a warning: the stamp is only a shortcut.
TEST(ExecMode, AStampNameHoldingSomethingElseNeitherStallsTheSweepNorLeadsOutside) {
    vo::test::TempHome home;
    vo::test::LogCapture log(home.root() / "logs");
    const auto outside = home.root() / "outside";
    // StampContent shows that this text counts as a finished sweep. If a planted link to it were
    // followed, the call below would return 0 instead of 1.
    vo::test::write_file(outside, "1\n");
    const auto dir = home.root() / "pkgs" / "tool";
    const auto stamp = home.root() / "pkgs" / "tool.exec-modes";
    for (const auto kind : vo::test::kPlanted) {
        SCOPED_TRACE(vo::test::describe(kind));
        // The previous round repaired this file, so it needs its old mode back.
        put_mode(dir / "s.sh", "#!\n", 0644);
        vo::test::plant(stamp, kind, outside);
        ::alarm(20);  // a sweep that waits on the FIFO ends the binary here
        EXPECT_EQ(em::ensure_repaired(dir), 1u);
        ::alarm(0);
        EXPECT_EQ(entry_mode(dir / "s.sh"), 0755u);
        EXPECT_EQ(read_file(outside), "1\n");
        if (kind == vo::test::Planted::Folder) {
            EXPECT_TRUE(vo::test::still_planted(stamp, kind));
            const auto lines = log.messages("quarn_core::exec_mode");
            EXPECT_NE(std::find(lines.begin(), lines.end(),
                                "WARN Could not record the executable-mode sweep at \"" + stamp.string() +
                                    "\": Is a directory (harmless; the sweep will run again)"),
                      lines.end());
        } else {
            // symlink_status looks at the name itself; plain status would follow a link to the
            // outside file and pass.
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(stamp)));
            EXPECT_EQ(read_file(stamp), "1");
            // The 0 shows that what replaced the planted entry works as a stamp.
            EXPECT_EQ(em::ensure_repaired(dir), 0u);
        }
    }
}
