/*
 * Runs the package store, its dev installs, its tree copier and its source fingerprint against
 * real folders in a temporary home. Store tests build package sources with the fixture, or plant
 * trees under the packages folder by hand, call the store, and compare its answer with what is on
 * disk. The harder ones set an install or a removal against a second thread, a kill, or folders
 * being swapped for links, over several rounds. Unfinished work sits under _dev in names that
 * carry the writer's pid, so tests that may leave some call remove_stale_work before they expect
 * _dev to be empty.
 */
#include "quarn/core/store/store.hpp"
#include "foundation/io/file_read.hpp"
#include "foundation/io/os_error.hpp"
#include "foundation/io/unique_fd.hpp"
#include "package_manifest_fixture.hpp"
#include "quarn/core/store/dev_install.hpp"
#include "quarn/core/store/tree_copy.hpp"
#include "support/deep_tree.hpp"
#include "support/files.hpp"
#include "support/link_swapper.hpp"
#include "support/open_fds.hpp"
#include "support/temp_home.hpp"
#include "support/unprivileged.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

namespace {
namespace fs = std::filesystem;
using quarn::core::InstallMode;
using quarn::core::StorageError;
using quarn::core::StorageManager;
using quarn::test::manifest;
using vo::test::read_file;
using vo::test::write_file;

// Sorted because a directory iterator gives entries in no set order, and callers compare against
// literal lists. It looks one level deep and throws if the folder is missing.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Members are built in the order they are declared: home gives the root, config the paths under
// it, and store and packages come from config. Moving one above what it needs would read an
// unbuilt member. The test framework builds a new fixture for each test, so installs do not carry
// over.
class Store : public ::testing::Test {
protected:
    vo::test::TempHome home;
    quarn::config::StorageConfig config = quarn::config::StorageConfig::under(home.root() / "q");
    StorageManager store = *StorageManager::create(config);
    fs::path packages = config.packages_dir;

    // A package source folder with a manifest and one script.
    fs::path source(std::string_view name, std::string_view path, std::string_view version,
                    std::string_view extra = "") {
        // The folder is named by name while the manifest carries path, so two sources can claim
        // the same package, as the old and new sources of the kill test do. A second call with the
        // same name overwrites the manifest in place.
        const fs::path dir = home.root() / "src" / name;
        write_file(dir / "quarn.toml", manifest(path, version, extra));
        write_file(dir / "bin" / "run.sh", "#!/bin/sh\n");
        // A mode a plain new file would not get, so a copy that drops modes shows up.
        fs::permissions(dir / "bin" / "run.sh", fs::perms(0750));
        return dir;
    }
};

TEST_F(Store, ListsInstallsInGroupingFoldersAndSkipsTheRest) {
    write_file(packages / "tool@1.0.0" / "quarn.toml", manifest("acme/tool", "1.0.0"));
    write_file(packages / "acme" / "wave@2.0.0" / "quarn.toml", manifest("acme/wave", "2.0.0"));
    write_file(packages / "_dev" / "dev@1.0.0" / "quarn.toml", manifest("acme/dev", "1.0.0"));
    write_file(packages / "empty@1.0.0" / "README", "no manifest");
    write_file(packages / "broken@1.0.0" / "quarn.toml", "[package\n");
    write_file(packages / "file@1.0.0", "a plain file");
    // The outer folder looks like an install but has no manifest, and the search does not go on
    // into it to find the inner one.
    write_file(packages / "deep@1.0.0" / "inner@2.0.0" / "quarn.toml", manifest("acme/inner", "2.0.0"));

    auto listed = store.list_installed();
    ASSERT_TRUE(listed) << listed.error().message();
    std::vector<std::string> refs;
    for (const auto& p : *listed) {
        refs.push_back(p.venv_ref() + " " + fs::relative(p.path, packages).string());
        EXPECT_FALSE(p.dev);
    }
    std::sort(refs.begin(), refs.end());
    EXPECT_EQ(refs, (std::vector<std::string>{"acme/tool@1.0.0 tool@1.0.0", "acme/wave@2.0.0 acme/wave@2.0.0"}));

    EXPECT_TRUE(store.package_exists("tool", "1.0.0"));
    // The folder is there, but without a manifest it does not count as a package.
    EXPECT_FALSE(store.package_exists("empty", "1.0.0"));
    EXPECT_FALSE(store.package_exists("tool", "2.0.0"));

    // With the whole packages folder gone, listing succeeds with nothing and the mode repair
    // reports two zeros, rather than either failing.
    fs::remove_all(packages);
    EXPECT_TRUE(store.list_installed()->empty());
    EXPECT_EQ(store.repair_exec_modes(), (std::pair<std::size_t, std::size_t>{0, 0}));
}

TEST_F(Store, CopyInstallReplacesOldVersionsAndRemoves) {
    const fs::path src = source("tool", "acme/tool", "1.0.0");
    auto pkg = store.install_inner(src, InstallMode::Copy);
    ASSERT_TRUE(pkg) << pkg.error().message();
    EXPECT_EQ(pkg->path, packages / "tool@1.0.0");
    EXPECT_FALSE(pkg->dev);
    EXPECT_EQ(fs::status(pkg->path / "bin" / "run.sh").permissions(), fs::perms(0750));

    // Reinstalling replaces the tree; a stale file disappears.
    write_file(pkg->path / "stale.txt", "old");
    ASSERT_TRUE(store.install_inner(src, InstallMode::Copy));
    EXPECT_FALSE(fs::exists(pkg->path / "stale.txt"));

    // Over a link, only the link goes.
    const fs::path elsewhere = home.root() / "elsewhere";
    write_file(elsewhere / "keep.txt", "keep");
    // The installed tree has to go first, since a link cannot be created at a name that is taken.
    fs::remove_all(pkg->path);
    fs::create_directory_symlink(elsewhere, pkg->path);
    ASSERT_TRUE(store.install_inner(src, InstallMode::Copy));
    EXPECT_FALSE(fs::is_symlink(pkg->path));
    EXPECT_EQ(read_file(elsewhere / "keep.txt"), "keep");

    ASSERT_TRUE(store.remove_package("tool", "1.0.0"));
    EXPECT_FALSE(fs::exists(pkg->path));
    auto gone = store.remove_package("tool", "1.0.0");
    // A second removal is an error, not a silent success, and names the package without its acme
    // prefix.
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message(), "Package not found: tool@1.0.0");

    // A link to a directory inside the source cannot be copied.
    fs::create_directory_symlink(elsewhere, src / "linked");
    auto failed = store.install_inner(src, InstallMode::Copy);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message().starts_with("failed to copy file to ")) << failed.error().message();
    // The path in the message is the destination entry, which ends in the same name as the link in
    // the source.
    EXPECT_TRUE(failed.error().message().ends_with("/linked")) << failed.error().message();
    // Nothing half-copied is left where it would count as installed.
    EXPECT_FALSE(fs::exists(packages / "tool@1.0.0"));
    EXPECT_FALSE(store.package_exists("tool", "1.0.0"));
    // _dev must be empty as well, so the failed copy cleaned up after itself without waiting for a
    // later sweep.
    EXPECT_TRUE(fs::is_empty(packages / "_dev"));
}

TEST_F(Store, RemovalRefusedByPermissionsSaysThePackageIsInUse) {
    // Root passes over permission bits, so the refusal can only be seen from a child that has
    // given root up, and only root can start such a child.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop privileges";
    ASSERT_TRUE(store.install_inner(source("tool", "acme/tool", "1.0.0"), InstallMode::Copy));
    // The unprivileged child may reach the store but not delete in it.
    for (fs::path p = packages / "tool@1.0.0";; p = p.parent_path()) {
        ::chmod(p.c_str(), 0755);
        // The climb ends at the temporary home. Each folder on the way has by then been opened for
        // others to enter and read, but not to write.
        if (p == home.root()) break;
    }
    // The child reports through its exit code: 0 for the expected refusal, 1 for a removal that
    // worked or failed with another kind, 2 for the wrong wording.
    const int status = vo::test::run_unprivileged([&] {
        auto r = store.remove_package("tool", "1.0.0");
        if (r || r.error().kind != StorageError::Kind::PackageInUse) return 1;
        return r.error().message().starts_with(
                   "Package tool@1.0.0 is in use by another process; close any running Houdini that depends on it "
                   "and try again (Permission denied")
                   ? 0
                   : 2;
    });
    EXPECT_EQ(status, 0);
    // A refused removal must leave the package in place, manifest included.
    EXPECT_TRUE(fs::exists(packages / "tool@1.0.0" / "quarn.toml"));
}

TEST_F(Store, NamesThatLeaveTheStoreAreRefused) {
    const fs::path victim = home.root() / "victim";
    write_file(victim / "precious.txt", "keep");
    // The empty version is refused along with those holding dots and slashes. Install, removal and
    // lookup are each tried, because each takes the version by its own route.
    for (const char* version : {"../../victim", "..", "1.0/../..", ""}) {
        SCOPED_TRACE(version);
        auto got = store.install_inner(source("evil", "acme/evil", version), InstallMode::Copy);
        ASSERT_FALSE(got);
        // The kind is checked so that a copy failing for some other reason does not pass as a
        // refusal.
        EXPECT_EQ(got.error().kind, StorageError::Kind::InvalidName);
        EXPECT_FALSE(store.remove_package("evil", version));
        EXPECT_FALSE(store.package_exists("evil", version));
    }
    // The name is checked too, not just the version.
    EXPECT_FALSE(store.remove_package("..", "x"));
    EXPECT_EQ(read_file(victim / "precious.txt"), "keep");
    // Not even _dev may be there, so the refusal has to come before any work folder is made.
    EXPECT_TRUE(fs::is_empty(packages));
}

TEST_F(Store, DevCopiesAreAddressedByFingerprintAndLinksReplaceThem) {
    const fs::path src = source("tool", "acme/tool", "1.0.0");
    // One container per name and version. It is either a folder holding copies, each named by its
    // source's fingerprint, or itself a link to the source.
    const fs::path container = packages / "_dev" / "tool@1.0.0";

    auto first = store.install_inner(src, InstallMode::DevCopy);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_TRUE(first->dev);
    EXPECT_EQ(first->path.parent_path(), container);
    // An unchanged source gives the same fingerprint, so the copy already in place is the answer
    // and no second one appears.
    auto again = store.install_inner(src, InstallMode::DevCopy);
    EXPECT_EQ(again->path, first->path);
    EXPECT_EQ(names_in(container).size(), 1u);

    // A changed file makes a second copy beside the first.
    write_file(src / "bin" / "run.sh", "#!/bin/sh\necho changed\n");
    auto changed = store.install_inner(src, InstallMode::DevCopy);
    EXPECT_NE(changed->path, first->path);
    EXPECT_EQ(names_in(container).size(), 2u);
    EXPECT_EQ(read_file(changed->path / "bin" / "run.sh"), "#!/bin/sh\necho changed\n");

    // A link replaces every copy and points at the resolved source.
    auto link = store.install_inner(home.root() / "src" / "." / "tool", InstallMode::DevLink);
    ASSERT_TRUE(link) << link.error().message();
    EXPECT_EQ(link->path, container);
    // The container itself is now the link, so the two copies that lay in it are gone.
    EXPECT_TRUE(fs::is_symlink(container));
    EXPECT_EQ(fs::read_symlink(container), fs::canonical(src));

    // A copy after a link turns the container back into a folder.
    auto copy = store.install_inner(src, InstallMode::DevCopy);
    ASSERT_TRUE(copy);
    EXPECT_FALSE(fs::is_symlink(container));
    // Taking the link away must not delete through it: the source still has its manifest.
    EXPECT_TRUE(fs::exists(src / "quarn.toml"));

    // Dev installs stay out of the listing and out of plain removal.
    EXPECT_TRUE(store.list_installed()->empty());
    // Plain removal looks only at plain installs, so it reports failure here although a dev copy
    // of the same name and version exists.
    EXPECT_FALSE(store.remove_package("tool", "1.0.0"));

    // A package with native builds is copied even when a link is asked for.
    const fs::path native = source("native", "acme/native", "1.0.0", "[compat]\nplatforms = [\"linux-x86_64\"]\n");
    auto forced = store.install_inner(native, InstallMode::DevLink);
    ASSERT_TRUE(forced);
    EXPECT_FALSE(fs::is_symlink(packages / "_dev" / "native@1.0.0"));
    // The result lies one level below the container, in the layout of a copy.
    EXPECT_EQ(forced->path.parent_path(), packages / "_dev" / "native@1.0.0");
}

TEST_F(Store, ConcurrentDevCopiesLeaveOneCompleteCopyAndNoStage) {
    const fs::path src = source("tool", "acme/tool", "1.0.0");
    // Many small files stretch the copy, so that the two threads are likely to overlap.
    for (int i = 0; i < 200; ++i) write_file(src / "data" / fmt::format("f{}.txt", i), std::string(100, 'x'));
    for (int round = 0; round < 5; ++round) {
        // Each round starts with no copy; otherwise later rounds would only find the one made in
        // the first.
        fs::remove_all(packages / "_dev");
        // Both slots exist before the threads start and each thread writes its own, so no lock is
        // needed. They are read only after both joins.
        std::vector<std::expected<quarn::core::InstalledPackage, StorageError>> results(2);
        std::thread a([&] { results[0] = store.install_inner(src, InstallMode::DevCopy); });
        std::thread b([&] { results[1] = store.install_inner(src, InstallMode::DevCopy); });
        a.join();
        b.join();
        ASSERT_TRUE(results[0]) << results[0].error().message();
        ASSERT_TRUE(results[1]) << results[1].error().message();
        // Both calls succeed with one path: whichever install comes second to the name takes the
        // copy that is already there.
        EXPECT_EQ(results[0]->path, results[1]->path);
        const auto names = names_in(packages / "_dev" / "tool@1.0.0");
        ASSERT_EQ(names.size(), 1u) << testing::PrintToString(names);
        // 64 characters is the length of a source fingerprint, so the one entry left is a finished
        // copy and not a stage.
        EXPECT_EQ(names[0].size(), 64u);
        EXPECT_EQ(names_in(results[0]->path / "data").size(), 200u);
    }
}

TEST_F(Store, AReinstallKilledAtAnyMomentLeavesTheOldOrTheNewPackage) {
    // A large old version replaced by a small new one: most of a reinstall
    // is then the deletion of the old tree, where a kill used to leave a
    // partial package that still listed as installed.
    constexpr std::size_t kOld = 2000;
    // The two counts must differ, since the number of files under data is what tells the old
    // version from the new.
    constexpr std::size_t kNew = 5;
    const fs::path old_src = source("old", "acme/tool", "1.0.0");
    for (std::size_t i = 0; i < kOld; ++i) write_file(old_src / "data" / fmt::format("f{}.txt", i), "x");
    const fs::path new_src = source("new", "acme/tool", "1.0.0");
    for (std::size_t i = 0; i < kNew; ++i) write_file(new_src / "data" / fmt::format("f{}.txt", i), "y");
    const fs::path target = packages / "tool@1.0.0";

    ASSERT_TRUE(store.install_inner(old_src, InstallMode::Copy));
    // Only the replacement of the old tree by the new one is timed, because that is the step the
    // trials cut short.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(store.install_inner(new_src, InstallMode::Copy));
    const auto took = std::chrono::steady_clock::now() - start;

    constexpr int kTrials = 8;
    for (int trial = 0; trial < kTrials; ++trial) {
        SCOPED_TRACE(trial);
        // Puts the old version back, since the trial before may have ended with the new one in
        // place.
        ASSERT_TRUE(store.install_inner(old_src, InstallMode::Copy));
        const pid_t child = ::fork();
        // The child leaves through _exit, so it runs neither the rest of the test nor the
        // fixture's destructors, which belong to the parent.
        if (child == 0) {
            (void)store.install_inner(new_src, InstallMode::Copy);
            ::_exit(0);
        }
        ASSERT_GT(child, 0);
        // Aims the kills at the middles of eight equal slices of the measured time: trial 0 waits
        // 1/16 of it, trial 1 waits 3/16, trial 7 waits 15/16.
        std::this_thread::sleep_for(took * (2 * trial + 1) / (2 * kTrials));
        ::kill(child, SIGKILL);
        // The child must be reaped before the sweep below: until then its pid still exists, and
        // leftovers are judged by whether their writer's pid does.
        ASSERT_EQ(::waitpid(child, nullptr, 0), child);

        // The package must be there after a kill at any point, so the old tree cannot be taken
        // away before the new one is ready to stand in its place.
        ASSERT_TRUE(store.package_exists("tool", "1.0.0"));
        std::size_t files = 0;
        for (const auto& e : fs::directory_iterator(target / "data")) files += e.is_regular_file() ? 1u : 0u;
        // Any count other than 2000 or 5 means a partly deleted or partly filled tree was left
        // under the installed name.
        EXPECT_TRUE(files == kOld || files == kNew) << files;
        // Start-up takes away whatever the killed install left behind.
        (void)store.remove_stale_work();
        EXPECT_EQ(names_in(packages / "_dev"), std::vector<std::string>{});
    }
}

TEST_F(Store, StartUpRemovesWhatInterruptedInstallsLeftAndNothingElse) {
    // A child that exits at once and is reaped gives a pid that was real and no longer runs.
    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
    const fs::path dev = packages / "_dev";
    write_file(dev / fmt::format(".stage-{}-0", gone) / "quarn.toml", "half");
    write_file(dev / fmt::format(".old-{}-3", gone) / "x", "replaced");
    write_file(dev / fmt::format(".stage-{}-1", ::getpid()) / "x", "an earlier run under this pid");
    // Pid 1 runs for as long as the system does, so this stage has a live writer and stays.
    write_file(dev / ".stage-1-0" / "x", "a live process may still be copying");
    write_file(dev / "tool@1.0.0" / fmt::format(".stage-{}-2", gone) / "x", "a dev copy's stage");
    write_file(dev / "tool@1.0.0" / "abc" / "quarn.toml", "a dev copy");
    write_file(packages / "tool@1.0.0" / "quarn.toml", manifest("acme/tool", "1.0.0"));
    // A dev link's source is the developer's, whatever its names.
    const fs::path stage_in_source = home.root() / "devsrc" / fmt::format(".stage-{}-0", gone) / "x";
    write_file(stage_in_source, "the developer's");
    fs::create_symlink(home.root() / "devsrc", dev / "linked@1.0.0");

    // The four are the stage and the replaced tree of the dead pid, the stage under this process's
    // own pid, and the stage inside the dev copy's container.
    EXPECT_EQ(store.remove_stale_work(), 4u);
    // Handed the link directly, the sweep still does not go through it, though a matching name
    // lies behind it.
    EXPECT_EQ(quarn::core::dev_install::remove_stale_work(dev / "linked@1.0.0"), 0u);
    EXPECT_EQ(names_in(dev), (std::vector<std::string>{".stage-1-0", "linked@1.0.0", "tool@1.0.0"}));
    EXPECT_EQ(names_in(dev / "tool@1.0.0"), std::vector<std::string>{"abc"});
    EXPECT_EQ(read_file(stage_in_source), "the developer's");
    EXPECT_TRUE(store.package_exists("tool", "1.0.0"));
}

// Removing a version, and the start-up sweep of interrupted work, take
// trees of any depth in a process allowed few descriptors; a link inside
// goes as a link.
TEST_F(Store, DeepTreesGoWholeWithFewDescriptorsAndLinksAreNotFollowed) {
    const fs::path outside = home.root() / "outside";
    write_file(outside / "kept.txt", "kept");
    write_file(packages / "tool@1.0.0" / "quarn.toml", manifest("acme/tool", "1.0.0"));
    // The depth is far above the 64 descriptors allowed below, so a removal holding one open for
    // each level would run out.
    vo::test::make_deep_tree(packages / "tool@1.0.0" / "data", 5000, outside);
    fs::create_symlink(outside, packages / "tool@1.0.0" / "out");
    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
    const fs::path leftover = packages / "_dev" / fmt::format(".old-{}-0", gone);
    vo::test::make_deep_tree(leftover, 5000, outside);

    // Runs in a child so that the descriptor limit does not stay on the test process. Exit code 1
    // means the removal failed, 2 that the sweep's count was wrong.
    EXPECT_EQ(vo::test::exit_code_in_child(64,
                                           [&] {
                                               if (!store.remove_package("tool", "1.0.0")) return 1;
                                               // A count of 1 is the planted leftover alone, so the
                                               // removal before it left nothing of its own behind.
                                               return store.remove_stale_work() == 1 ? 0 : 2;
                                           }),
              0);
    EXPECT_FALSE(fs::exists(packages / "tool@1.0.0"));
    EXPECT_EQ(names_in(packages / "_dev"), std::vector<std::string>{});
    EXPECT_EQ(names_in(outside), std::vector<std::string>{"kept.txt"});
}

// Folders of a removed version swapped for links while it is deleted: the
// links go, what they lead to stays.
TEST_F(Store, RemovalNeverFollowsFoldersSwappedForLinks) {
    const fs::path outside = home.root() / "outside";
    write_file(outside / "kept.txt", "kept");
    std::vector<std::string> folders;
    for (int d = 0; d < 8; ++d) folders.push_back(fmt::format("d{}", d));
    int swaps = 0;
    // Runs at least 10 rounds, then goes on, up to 40, only while no swap has landed yet.
    for (int round = 0; round < 40 && (round < 10 || swaps == 0); ++round) {
        SCOPED_TRACE(round);
        const fs::path version = packages / "tool@1.0.0";
        write_file(version / "quarn.toml", manifest("acme/tool", "1.0.0"));
        // Eight folders of 40 files make 320 deletions, which gives the swapper time to act.
        for (const auto& d : folders)
            for (int f = 0; f < 40; ++f) write_file(version / d / fmt::format("f{}", f), "x");
        {
            // The swapper works in _dev, not in the version's own folder, because that is where
            // the removed tree is while it is being deleted.
            vo::test::LinkSwapper swapper(packages / "_dev", outside, folders);
            EXPECT_TRUE(store.remove_package("tool", "1.0.0"));
            // Stopped before the count is read and the disk is checked, so no swap can land in the
            // middle of the checks.
            swapper.stop();
            swaps += swapper.swaps();
        }
        ASSERT_EQ(names_in(outside), std::vector<std::string>{"kept.txt"});
        (void)store.remove_stale_work();  // what the race left under this process's pid
        EXPECT_EQ(names_in(packages / "_dev"), std::vector<std::string>{});
    }
    // Without one swap that landed, the rounds would have tested an ordinary removal and proved
    // nothing.
    EXPECT_GT(swaps, 0);
}

// Stages are made new, private, at names no one can know beforehand: links
// planted at the names installs once took (pid and a count) are never used,
// and no two stages share a name.
TEST_F(Store, StagesAreNewPrivateFoldersAtNamesNoOneCanGuess) {
    const fs::path outside = home.root() / "outside";
    fs::create_directories(outside);
    const fs::path container = packages / "_dev" / "tool@1.0.0";
    fs::create_directories(container);
    // Plants 512 links, 256 in each of the two folders where stages are made, under this process's
    // own pid.
    for (const auto& in : {packages / "_dev", container})
        for (int seq = 0; seq < 256; ++seq)
            fs::create_directory_symlink(outside, in / fmt::format(".stage-{}-{}", ::getpid(), seq));

    const fs::path src = source("tool", "acme/tool", "1.0.0");
    auto copied = store.install_inner(src, InstallMode::Copy);
    ASSERT_TRUE(copied) << copied.error().message();
    auto dev = store.install_inner(src, InstallMode::DevCopy);
    ASSERT_TRUE(dev) << dev.error().message();
    // Anything written through a planted link would have ended up here.
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_EQ(read_file(copied->path / "bin" / "run.sh"), "#!/bin/sh\n");
    EXPECT_EQ(read_file(dev->path / "bin" / "run.sh"), "#!/bin/sh\n");
    // Private while filled; once in place, as any folder the process makes.
    const auto umask = ::umask(0);
    ::umask(umask);
    // The mask can only be read by setting it, hence the set and restore above. With a mask of 022
    // the folder must be 0755, not the 0700 it had as a stage.
    EXPECT_EQ(fs::status(copied->path).permissions(), fs::perms(0777 & ~umask));

    auto a = quarn::core::dev_install::make_stage(container);
    auto b = quarn::core::dev_install::make_stage(container);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->path, b->path);
    const std::string pid = std::to_string(::getpid());
    for (const auto* made : {&*a, &*b}) {
        const std::string name = made->path.filename().string();
        EXPECT_TRUE(name.starts_with(".stage-" + pid + "-")) << name;
        // The name is the prefix, the pid, a dash and 16 more characters: for pid 4321 that is 7 +
        // 4 + 1 + 16 = 28.
        EXPECT_EQ(name.size(), std::string(".stage-").size() + pid.size() + 1 + 16) << name;
        // Reads the entry itself without following links, so a link to a private folder would not
        // pass.
        EXPECT_EQ(fs::symlink_status(made->path).permissions(), fs::perms(0700));
    }
}

// Folders of the source swapped for links while it is copied in: the copy
// fails or takes what was there, never what the links lead to.
TEST_F(Store, ACopyNeverFollowsSourceFoldersSwappedForLinks) {
    // Many folders in each swapped one: a walk that reopens them by path
    // from the top meets the link for the rest of them.
    const fs::path outside = home.root() / "outside";
    // The subfolders have the same names as those in the source, so a walk that went through a
    // link would find what it expects and carry on. Only the file name secret gives it away.
    for (int f = 0; f < 200; ++f) write_file(outside / fmt::format("sub{}", f) / "secret", "secret");
    const std::vector<std::string> folders{"d0", "d1"};
    int swaps = 0;
    for (int round = 0; round < 40 && (round < 10 || swaps == 0); ++round) {
        SCOPED_TRACE(round);
        // The last round may have left links where folders were, so the source is built afresh.
        // Deleting it removes such links without following them.
        fs::remove_all(home.root() / "src");
        const fs::path src = source("tool", "acme/tool", "1.0.0");
        for (const auto& d : folders)
            for (int f = 0; f < 200; ++f) write_file(src / d / fmt::format("sub{}", f) / "f", "x");
        {
            vo::test::LinkSwapper swapper(src, outside, folders);
            (void)store.install_inner(src, InstallMode::Copy);
            swapper.stop();
            swaps += swapper.swaps();
        }
        // Searches all of the packages folder, _dev included, so what a failed copy left behind is
        // checked as well as a finished one.
        for (const auto& e : fs::recursive_directory_iterator(packages))
            ASSERT_NE(e.path().filename(), "secret") << e.path();
        ASSERT_EQ(names_in(outside / "sub0"), std::vector<std::string>{"secret"});
    }
    EXPECT_GT(swaps, 0);
}

// Small split sizes so the ranges shared between workers are exercised on
// a fixture of test size.
const quarn::core::tree_copy::Options kManyWorkers{.threads = 4};

// Copies into the folder `to`, held open as the store's callers hold theirs.
std::expected<void, StorageError> copy_tree(const fs::path& from, const fs::path& to,
                                            const quarn::core::tree_copy::Options& options) {
    // O_PATH gives a handle that only marks the folder, enough to open entries relative to it. It
    // closes when this function returns, so the copy must be finished by then.
    const vo::foundation::UniqueFd to_fd(::open(to.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!to_fd) return std::unexpected(StorageError::io_op("open", to, vo::foundation::last_error()));
    // The path goes along with the descriptor, and failures name entries under it.
    return quarn::core::tree_copy::copy_into(from, to_fd.get(), to, options);
}

TEST(TreeCopy, CopiesEveryFileAndModeAcrossWorkers) {
    vo::test::TempHome home;
    const fs::path src = home.root() / "src";
    std::vector<std::pair<fs::path, std::string>> files;
    // File i holds i copies of one letter, so lengths run from 0 to 299: f30.py lands in d2/e0
    // with 30 times the letter e.
    for (int i = 0; i < 300; ++i)
        files.emplace_back(fmt::format("d{}/e{}/f{}.py", i % 7, i % 3, i),
                           std::string(static_cast<std::size_t>(i), 'a' + static_cast<char>(i % 26)));
    // The sizes are 65535, 65536 and 204807 bytes: one below 64 KiB, exactly 64 KiB, and a larger
    // one that is no multiple of it.
    for (std::size_t size : {(64u << 10) - 1, 64u << 10, (200u << 10) + 7}) {
        std::string bytes(size, '\0');
        // The pattern repeats every 251 bytes, which does not divide 64 KiB, so a block written at
        // the wrong multiple of 64 KiB differs from the source.
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + size) % 251);
        files.emplace_back(fmt::format("big/{}.bin", size), std::move(bytes));
    }
    files.emplace_back("empty", "");
    for (const auto& [rel, bytes] : files) write_file(src / rel, bytes);
    fs::permissions(src / "d1/e1/f1.py", fs::perms(0750));
    fs::permissions(src / "big/204807.bin", fs::perms(0600));
    // Bits a usual umask takes from new files are set all the same.
    fs::permissions(src / "d2/e2/f2.py", fs::perms(0777));
    // Fixed at 022 so the outcome does not hang on the caller's mask: a file merely created with
    // 0777 would end up 0755.
    const mode_t old_mask = ::umask(022);
    // Folders without files must arrive too.
    fs::create_directories(src / "hollow" / "inner");
    fs::create_symlink("f0.py", src / "d0/e0/linked.py");

    const fs::path dst = home.root() / "dst";
    fs::create_directories(dst);
    // The result is held and the mask restored before the assertion, which could otherwise leave
    // the test with the mask changed.
    auto copied = copy_tree(src, dst, kManyWorkers);
    ::umask(old_mask);
    ASSERT_TRUE(copied) << copied.error().message();
    for (const auto& [rel, bytes] : files) {
        SCOPED_TRACE(rel.string());
        EXPECT_EQ(read_file(dst / rel), bytes);
        EXPECT_EQ(vo::test::mode_of(dst / rel), vo::test::mode_of(src / rel));
    }
    EXPECT_EQ(vo::test::mode_of(dst / "d1/e1/f1.py"), 0750u);
    EXPECT_EQ(vo::test::mode_of(dst / "big/204807.bin"), 0600u);
    EXPECT_EQ(vo::test::mode_of(dst / "d2/e2/f2.py"), 0777u);
    EXPECT_TRUE(fs::is_directory(dst / "hollow" / "inner"));
    // A link to a file arrives as a file.
    EXPECT_FALSE(fs::is_symlink(dst / "d0/e0/linked.py"));
    EXPECT_EQ(read_file(dst / "d0/e0/linked.py"), files[0].second);
}

// More folders than are kept open at once, wide and deep: the walk waits for
// (or, alone, does) the copying of folders it has listed, and every
// descriptor it opened is closed again.
TEST(TreeCopy, TreesOfManyFoldersWithOneWorkerOrSeveral) {
    vo::test::TempHome home;
    const fs::path src = home.root() / "src";
    std::vector<std::string> files;
    fs::path deep;
    for (int i = 0; i < 150; ++i) {
        // The path grows by one folder each time, down to d149, with a file at every level, while
        // wide gets 150 folders side by side.
        deep /= fmt::format("d{}", i);
        files.push_back((deep / "f").string());
        files.push_back(fmt::format("wide/w{}/a", i));
        files.push_back(fmt::format("wide/w{}/b", i));
    }
    // Each file holds its own relative path, so contents that end up in the wrong file are
    // noticed.
    for (const auto& rel : files) write_file(src / rel, rel);
    for (std::size_t threads : {1u, 4u}) {
        SCOPED_TRACE(threads);
        const fs::path dst = home.root() / fmt::format("dst{}", threads);
        fs::create_directories(dst);
        // Counted just before the copy, so the comparison after it covers the walk, the workers
        // and the destination's own handle.
        const auto fds_before = vo::test::open_fd_count();
        auto copied = copy_tree(src, dst, {.threads = threads});
        ASSERT_TRUE(copied) << copied.error().message();
        EXPECT_EQ(vo::test::open_fd_count(), fds_before);
        for (const auto& rel : files) EXPECT_EQ(read_file(dst / rel), rel);
    }
}

TEST(TreeCopy, OneEntryThatCannotBeCopiedFailsTheWholeCopyByName) {
    vo::test::TempHome home;
    const fs::path src = home.root() / "src";
    for (int i = 0; i < 100; ++i) write_file(src / fmt::format("d{}/f{}.txt", i % 5, i), "x");
    write_file(src / "big.bin", std::string(std::size_t{300} << 10, 'b'));
    // A pipe with no writer would block a plain open for reading, so a copier that did not guard
    // against it would hang here.
    const fs::path fifo = src / "d3" / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    const fs::path dst = home.root() / "dst";
    fs::create_directories(dst);
    auto copied = copy_tree(src, dst, kManyWorkers);
    ASSERT_FALSE(copied);
    // The error names the destination entry, not the pipe in the source, and must be this one
    // although other workers are busy with good files.
    EXPECT_EQ(copied.error().io.path, dst / "d3" / "pipe");
    EXPECT_EQ(copied.error().io.source, vo::foundation::FileReadErrc::NotRegular);
    EXPECT_TRUE(copied.error().message().starts_with("failed to copy file to ")) << copied.error().message();
}

TEST(SourceHash, ReadsPathsSizesAndTimesOnly) {
    vo::test::TempHome home;
    const fs::path a = home.root() / "a";
    write_file(a / "x.txt", "hello");
    write_file(a / ".git" / "HEAD", "ref");
    const auto base = *quarn::core::dev_install::source_hash(a);
    EXPECT_EQ(base.size(), 64u);

    // An empty folder and a link add nothing to the fingerprint; only regular files count.
    fs::create_directories(a / "empty");
    fs::create_symlink("x.txt", a / "link");
    EXPECT_EQ(*quarn::core::dev_install::source_hash(a), base);

    // A copy elsewhere with the same sizes and times has the same fingerprint.
    const fs::path b = home.root() / "moved" / "b";
    fs::create_directories(b.parent_path());
    // A rename keeps the files' times, so only the root's path changes, and that is not part of
    // the fingerprint.
    fs::rename(a, b);
    EXPECT_EQ(*quarn::core::dev_install::source_hash(b), base);

    // Same size, new time: a new fingerprint; so does a hidden file's change.
    const auto t = fs::last_write_time(b / "x.txt");
    // Setting the time a full second ahead makes the change certain, whatever the file system's
    // clock step.
    fs::last_write_time(b / "x.txt", t + std::chrono::seconds(1));
    const auto touched = *quarn::core::dev_install::source_hash(b);
    EXPECT_NE(touched, base);
    write_file(b / ".git" / "HEAD", "ref2");
    // Compared with touched and not base, since the fingerprint had already left base before the
    // hidden file changed.
    EXPECT_NE(*quarn::core::dev_install::source_hash(b), touched);
}

}  // namespace
