// Finding and recovering Houdini's autosaves in a temp home.

#include "session/recovery.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace vo::session::recovery {
namespace {

namespace fs = std::filesystem;

// Checks how autosaves, backups and crash logs are recognised by name, listed newest first and
// copied beside their originals. The tests that touch the disk build a TempHome, set or clear
// HOUDINI_TEMP_DIR and lay out their files before calling scan(), then hand paths to
// recover_copy(). The helper here stamps whole-second times without following links, so the
// expected order rests on fixed numbers and not on how fast files were written. Its ASSERT leaves
// just the helper, so a failed stamp is reported while the calling test runs on.
void set_mtime(const fs::path& p, std::time_t secs) {
    const timespec times[2] = {{secs, 0}, {secs, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

TEST(Recovery, ClassifiesByName) {
    struct Case {
        const char* name;
        const char* kind;
    };
    // An empty kind means the name is no candidate. The rows show that case is ignored (AutoSave,
    // HIPNC), that "crash" in a name is not enough with an .md ending, and that autosave wins when
    // a name carries both markers, as autosave_bak.hip does.
    const Case cases[] = {
        {"scene_AutoSave_3.HIPNC", "autosave"},
        {"scene.hip", ""},
        {"crash_notes.md", ""},
        {"traceback.log", "crash"},
        {"autosave_bak.hip", "autosave"},
        {"shot.bak.hiplc", "backup"},
        {"houdini_crash_x.txt", "crash"},
        {"shot_bak1.hip", "backup"},
    };
    for (const auto& c : cases) EXPECT_EQ(classify(c.name), c.kind) << c.name;
}

TEST(Recovery, ScansEveryRootOnceNewestFirstAndRecoversBeside) {
    test::TempHome home;
    const fs::path temp = home.tmp() / "houdini_temp";
    home.set_env("HOUDINI_TEMP_DIR", temp.string());  // also reached through TMPDIR: listed once
    test::write_file(temp / "a_autosave.hip", "old");
    test::write_file(temp / "b_autosave.hipnc", "new");
    // Neither this file nor the directory below may be listed: the scan does not descend into
    // subfolders, and a matching name on a directory does not count.
    test::write_file(temp / "nested" / "c_autosave.hip", "deep");
    fs::create_directories(temp / "d_autosave.hip");
    test::write_file(home.home() / "houdini20.5" / "backup" / "shot_bak1.hip", "bak");
    test::write_file(home.home() / "Houdini21.0" / "backup" / "shot_bak2.hip", "ignored");
    // The backup's time falls between the two autosaves, 0 < 50 < 100 seconds after the first, so
    // the newest-first order must mix both roots: b, shot_bak1, a.
    set_mtime(temp / "a_autosave.hip", 1700000000);
    set_mtime(temp / "b_autosave.hipnc", 1700000100);
    set_mtime(home.home() / "houdini20.5" / "backup" / "shot_bak1.hip", 1700000050);

    const auto found = scan();
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].path, (temp / "b_autosave.hipnc").string());
    EXPECT_EQ(found[0].modified, "2023-11-14T22:15:00+00:00");
    EXPECT_EQ(found[0].size_bytes, 3u);
    EXPECT_EQ(found[1].kind, "backup");
    EXPECT_EQ(found[2].path, (temp / "a_autosave.hip").string());

    const std::string source = (temp / "a_autosave.hip").string();
    auto copy = recover_copy(source);
    ASSERT_TRUE(copy) << copy.error().message;
    // The middle of the name depends on the clock, so just its fixed start and its extension are
    // compared.
    EXPECT_TRUE(copy->starts_with((temp / "a_autosave-recovered-").string()) && copy->ends_with(".hip")) << *copy;
    EXPECT_EQ(test::read_file(*copy), "old");
    EXPECT_EQ(test::read_file(source), "old");

    struct Case {
        std::string path;
        std::string want;
    };
    // The first two files exist, yet are refused: one is in a folder the scan skips, the other is
    // a listed file spelled with a double slash. A path has to match the listed spelling.
    const Case refused[] = {
        {(temp / "nested" / "c_autosave.hip").string(), "path is not a recognized recovery candidate"},
        {temp.string() + "//a_autosave.hip", "path is not a recognized recovery candidate"},
        {"/etc/passwd", "path is not a recognized recovery candidate"},
    };
    for (const auto& c : refused) EXPECT_EQ(recover_copy(c.path).error().message, c.want) << c.path;
    // A second recovery within the same second finds its name taken; one a
    // second later gets a name of its own.
    auto again = recover_copy(source);
    // The clock may have moved to a new second between the two calls, so success is accepted too.
    // Waiting 1100 ms is sure to cross into another second.
    if (!again) {
        EXPECT_EQ(again.error().message, "recovered file already exists");
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        EXPECT_TRUE(recover_copy(source));
    }
}

// The temporary folder is world-writable: a link, a FIFO or another user's
// file under a crash log's name is never listed nor opened through.
TEST(Recovery, OnlyTheUsersOwnRegularFilesAreListed) {
    test::TempHome home;
    home.set_env("HOUDINI_TEMP_DIR", std::nullopt);
    const fs::path tmp = home.tmp();
    test::write_file(tmp / "houdini_crash_real.txt", "trace");
    test::write_file(home.root() / "private.txt", "secret");
    // The target is a readable file of the same user, so being a link is the sole ground for
    // leaving this entry out.
    fs::create_symlink(home.root() / "private.txt", tmp / "houdini_crash_link.txt");
    fs::create_symlink(home.root() / "gone.txt", tmp / "dangling_crash.log");
    // Opening a FIFO for reading blocks until a writer appears, so a scan that opened this entry
    // would hang here.
    ASSERT_EQ(::mkfifo((tmp / "fifo_crash.log").c_str(), 0600), 0);
    // Giving a file to another user needs root; in other runs this case is left out and the
    // expected count stays one.
    if (::geteuid() == 0) {
        test::write_file(tmp / "other_crash.log", "theirs");
        ASSERT_EQ(::chown((tmp / "other_crash.log").c_str(), 65534, 65534), 0);
    }

    const auto found = scan();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].path, (tmp / "houdini_crash_real.txt").string());
    EXPECT_EQ(found[0].size_bytes, 5u);
    // Recovery has to refuse the link by itself, or the contents of private.txt would be copied
    // into a new file.
    auto through_link = recover_copy((tmp / "houdini_crash_link.txt").string());
    ASSERT_FALSE(through_link);
    EXPECT_EQ(through_link.error().message, "path is not a recognized recovery candidate");
}

TEST(Recovery, NothingAnywhereGivesAnEmptyList) {
    test::TempHome home;
    home.set_env("HOUDINI_TEMP_DIR", std::nullopt);
    EXPECT_TRUE(scan().empty());
}

}  // namespace
}  // namespace vo::session::recovery
