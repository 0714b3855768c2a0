// Files set aside under stamped names: a name shorter than the form it is
// matched against (the log's own "vostrelle.log" beside
// "vostrelle.<stamp>.log") is no name of the form, and the files set aside
// last are the ones kept, whichever way their stamps run and whatever touched
// their status since.

#include "foundation/io/stamped_names.hpp"

#include "support/files.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace {

const vo::foundation::StampedNames kStampedLogNames{
    .prefix = "vostrelle.", .stamp_form = "####-##-##_##-##-##", .separator = '.', .suffix = ".log"};
const vo::foundation::StampedNames kStampedAsideNames{
    .prefix = "launch-holds.json.bad-", .stamp_form = "########T######Z", .separator = '-', .suffix = ""};

std::set<std::string> stamped_folder_names(const std::filesystem::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}

}  // namespace

// Names as short as the prefix and suffix together, or shorter, or with the
// two overlapping, are no names of the form: neither counted nor removed.
TEST(StampedNames, NamesShorterThanTheFormAreNeitherCountedNorRemoved) {
    struct Case {
        const vo::foundation::StampedNames* names;
        std::vector<std::string> others;
        std::vector<std::string> stamped;  // oldest first
    };
    const Case cases[] = {
        {&kStampedLogNames,
         {"vostrelle.log", "vostrelle.previous.log", "vostrelle..log", "vostrelle.", ".log", "v", "vostrelle.lo",
          "vostrelle.1.log"},
         {"vostrelle.2026-10-25_01-00-00.log", "vostrelle.2026-10-25_01-00-00.2.log",
          "vostrelle.2026-10-25_01-00-01.log"}},
        {&kStampedAsideNames,
         {"launch-holds.json", "launch-holds.json.bad-", "launch-holds.json.bad", "l"},
         {"launch-holds.json.bad-20261025T010000Z", "launch-holds.json.bad-20261025T010001Z"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.names->prefix);
        vo::test::TempHome home;
        const auto dir = home.root() / "aside";
        for (const auto& name : c.others) vo::test::write_file(dir / name, name);
        for (const auto& name : c.stamped) {
            // One after another, each seen apart by the file system's clock.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            vo::test::write_file(dir / name, name);
        }
        EXPECT_TRUE(vo::foundation::remove_older_stamped(dir, *c.names, 1).empty());
        std::set<std::string> want(c.others.begin(), c.others.end());
        want.insert(c.stamped.back());
        EXPECT_EQ(stamped_folder_names(dir), want);
        for (const auto& name : c.others) EXPECT_EQ(vo::test::read_file(dir / name), name);
    }
}

// The local clock steps back an hour at the end of daylight-saving time:
// files set aside after it carry earlier stamps than the ones before. The
// files set aside last are kept all the same, whether the caller passes its
// own record of what it set aside or the files came from an earlier run.
TEST(StampedNames, TheFilesSetAsideLastAreKeptWhateverTheirStamps) {
    // Local stamps around a fall-back: 02:50 and 02:55, then 02:05 and 02:10 of the hour repeated.
    const std::vector<std::string> stamps = {"2026-10-25_02-50-00", "2026-10-25_02-55-00", "2026-10-25_02-05-00",
                                             "2026-10-25_02-10-00", "2026-10-25_02-10-00"};
    for (const bool with_record : {true, false}) {
        SCOPED_TRACE(with_record ? "with the caller's record" : "from an earlier run");
        vo::test::TempHome home;
        const auto dir = home.root() / "logs";
        const auto current = dir / "vostrelle.log";
        std::vector<std::filesystem::path> record;  // newest first, as a caller keeps it
        constexpr std::size_t kKeep = 2;
        for (std::size_t i = 0; i < stamps.size(); ++i) {
            vo::test::write_file(current, "file " + std::to_string(i));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            const auto aside = vo::foundation::move_to_stamped(current, dir, kStampedLogNames, stamps[i]);
            ASSERT_TRUE(aside) << aside.error().message();
            record.insert(record.begin(), *aside);
            EXPECT_TRUE(vo::foundation::remove_older_stamped(
                            dir, kStampedLogNames, kKeep, with_record ? record : std::vector<std::filesystem::path>{})
                            .empty());
            if (record.size() > kKeep) record.resize(kKeep);
            // The file just set aside is never the one removed.
            EXPECT_EQ(vo::test::read_file(*aside), "file " + std::to_string(i));
        }
        std::set<std::string> kept;
        for (const auto& name : stamped_folder_names(dir)) kept.insert(vo::test::read_file(dir / name));
        EXPECT_EQ(kept, (std::set<std::string>{"file 3", "file 4"}));
        // A second file of one stamp takes the next count.
        EXPECT_EQ(stamped_folder_names(dir),
                  (std::set<std::string>{"vostrelle.2026-10-25_02-10-00.log", "vostrelle.2026-10-25_02-10-00.2.log"}));
    }
}

// An earlier run's set-aside files whose status something touched since (a
// chmod -R, a chown, a restore from a backup that gives the old times back)
// keep the order in which they were set aside: the next run keeps the newer.
TEST(StampedNames, AnEarlierRunsFilesKeepTheirOrderWhateverTouchedTheirStatus) {
    namespace fs = std::filesystem;
    struct Case {
        std::string_view what;
        std::function<void(const fs::path&)> touch;
    };
    const Case cases[] = {
        {"a chmod", [](const fs::path& file) { fs::permissions(file, fs::perms(0600)); }},
        {"a chown", [](const fs::path& file) { ASSERT_EQ(::chown(file.c_str(), ::geteuid(), ::getegid()), 0); }},
        {"a restore",
         [](const fs::path& file) {
             struct stat st {};
             ASSERT_EQ(::stat(file.c_str(), &st), 0);
             const auto copy = fs::path(file.native() + ".restored");
             vo::test::write_file(copy, vo::test::read_file(file));
             const timespec times[2] = {st.st_atim, st.st_mtim};
             ASSERT_EQ(::utimensat(AT_FDCWD, copy.c_str(), times, 0), 0);
             fs::rename(copy, file);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        vo::test::TempHome home;
        const auto dir = home.root() / "logs";
        const auto older = dir / "vostrelle.2026-12-01_09-00-00.log";
        const auto newer = dir / "vostrelle.2026-12-01_10-00-00.log";
        vo::test::write_file(older, "older");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        vo::test::write_file(newer, "newer");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        c.touch(older);

        // This run sets aside a file of its own.
        const auto current = dir / "vostrelle.log";
        vo::test::write_file(current, "this run");
        const auto aside = vo::foundation::move_to_stamped(current, dir, kStampedLogNames, "2026-12-01_11-00-00");
        ASSERT_TRUE(aside) << aside.error().message();
        EXPECT_TRUE(vo::foundation::remove_older_stamped(dir, kStampedLogNames, 2, std::span(&*aside, 1)).empty());
        std::set<std::string> kept;
        for (const auto& name : stamped_folder_names(dir)) kept.insert(vo::test::read_file(dir / name));
        EXPECT_EQ(kept, (std::set<std::string>{"newer", "this run"}));
    }
}
