#include "foundation/io/app_dirs.hpp"
#include "foundation/io/atomic_file.hpp"
#include "foundation/io/unique_fd.hpp"

#include "support/files.hpp"
#include "support/kept_modes.hpp"
#include "support/temp_home.hpp"
#include "support/unprivileged.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>  // renameat2, RENAME_EXCHANGE
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
namespace paths = vo::foundation::paths;
using vo::test::TempHome;

namespace {

using vo::test::read_file;

mode_t checked_mode(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

struct ScopedUmask {
    mode_t old;
    explicit ScopedUmask(mode_t mask) : old(::umask(mask)) {}
    ~ScopedUmask() { ::umask(old); }
};

}  // namespace

TEST(HomeDirectory, FollowsHomeAndFallsBackToTheAccount) {
    TempHome home;
    EXPECT_EQ(paths::vostrelle_dir().value(), home.home() / ".vostrelle");

    struct passwd* entry = ::getpwuid(::getuid());
    ASSERT_NE(entry, nullptr);
    fs::path account = entry->pw_dir;
    home.set_env("HOME", "");
    EXPECT_EQ(paths::vostrelle_dir().value(), account / ".vostrelle");
    home.set_env("HOME", std::nullopt);
    EXPECT_EQ(paths::vostrelle_dir().value(), account / ".vostrelle");
}

TEST(HomeDirectory, SubFoldersAreComputedNotCreated) {
    TempHome home;
    const fs::path base = home.vostrelle();
    EXPECT_EQ(paths::archives_dir().value(), base / "archives");
    EXPECT_EQ(paths::logs_dir().value(), base / "logs");
    EXPECT_EQ(paths::profiles_dir().value(), base / "logs" / "profiles");  // inside logs, not beside it
    EXPECT_EQ(paths::downloads_dir().value(), base / "downloads");
    EXPECT_EQ(paths::get_projects_dir().value(), base / "projects");
    EXPECT_FALSE(fs::exists(base));
}

TEST(WriteAtomic0600, ReplacesAWiderTargetAndLeavesNoTemporaryFile) {
    TempHome home;
    fs::path target = home.write(".vostrelle/credentials.json", "old");
    fs::permissions(target, fs::perms(0644));
    // A crash of an earlier version left its fixed-name temporary copy, world-readable.
    fs::path stale = home.write(".vostrelle/credentials.json.tmp", "old secret");
    fs::permissions(stale, fs::perms(0644));

    ASSERT_TRUE(paths::write_atomic_0600(target, "new secret"));
    EXPECT_EQ(read_file(target), "new secret");
    EXPECT_EQ(checked_mode(target), 0600u);
    EXPECT_EQ(entries(target.parent_path()), std::vector<std::string>{"credentials.json"});
}

TEST(WriteAtomic0600, AStaleTemporaryLinkIsRemovedNotFollowed) {
    TempHome home;
    fs::path outside = home.write("elsewhere.txt", "keep me");
    fs::path target = home.vostrelle() / "remote-api-token";
    fs::create_directories(target.parent_path());
    fs::create_symlink(outside, home.vostrelle() / "remote-api-token.tmp");

    ASSERT_TRUE(paths::write_atomic_0600(target, "token"));
    EXPECT_EQ(read_file(target), "token");
    EXPECT_EQ(read_file(outside), "keep me");
    EXPECT_EQ(entries(home.vostrelle()), std::vector<std::string>{"remote-api-token"});
}

// Every file that appears in the folder during the write is looked at the
// moment it is created: none may be readable by others, whatever the umask.
TEST(WriteAtomic0600, ContentsAreNeverUnderAWiderMode) {
    TempHome home;
    ScopedUmask open_umask(0);
    fs::path dir = home.vostrelle();
    fs::create_directories(dir);
    int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_GE(::inotify_add_watch(fd, dir.c_str(), IN_CREATE | IN_MOVED_TO), 0);

    std::atomic<bool> done{false};
    std::set<mode_t> seen;
    std::thread watcher([&] {
        alignas(inotify_event) char buffer[4096];
        const auto drain = [&] {
            for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
                for (ssize_t at = 0; at < n;) {
                    auto* event = reinterpret_cast<inotify_event*>(buffer + at);
                    struct stat st {};
                    if (event->len > 0 && ::stat((dir / event->name).c_str(), &st) == 0)
                        seen.insert(st.st_mode & 07777);
                    at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                }
            }
        };
        while (!done) drain();
        // What a busy machine let queue up is still looked at: the last rename
        // at least names the file in place.
        drain();
    });
    const std::string big(32 << 20, 's');  // a long write keeps a wide-mode window open if there is one
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(paths::write_atomic_0600(dir / "sessions.json", big));
    done = true;
    watcher.join();
    ::close(fd);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen, std::set<mode_t>{0600});
}

TEST(WriteAtomic, ConcurrentWritersNeverShareATemporaryFile) {
    TempHome home;
    fs::path target = home.vostrelle() / "sessions.json";
    std::atomic<int> failures{0};
    std::vector<std::thread> writers;
    for (std::size_t w = 0; w < 8; ++w) {
        writers.emplace_back([&, w] {
            std::string body(4096 + w, static_cast<char>('a' + w));
            for (int i = 0; i < 50; ++i)
                if (!paths::write_atomic_0600(target, body)) ++failures;
        });
    }
    for (auto& t : writers) t.join();
    EXPECT_EQ(failures, 0);
    std::string final = read_file(target);
    ASSERT_FALSE(final.empty());
    EXPECT_EQ(final, std::string(final.size(), final[0]));  // one writer's whole contents, nothing mixed
    EXPECT_EQ(final.size(), 4096u + static_cast<size_t>(final[0] - 'a'));
    EXPECT_EQ(entries(target.parent_path()), std::vector<std::string>{"sessions.json"});
}

TEST(WriteAtomic, CreatesParentsAndTakesTheDefaultMode) {
    TempHome home;
    ScopedUmask mask(022);
    fs::path target = home.home() / ".claude" / "nested" / "settings.json";
    ASSERT_TRUE(paths::write_atomic(target, "{}"));
    EXPECT_EQ(read_file(target), "{}");

    fs::permissions(target, fs::perms(0600));
    ASSERT_TRUE(paths::write_atomic(target, "{\"a\":1}"));
    EXPECT_EQ(checked_mode(target), 0644u);  // the old mode is not carried over
}

// A replacement that keeps what stands at the name: a file's bits (its
// owner too, as root), a linked file's bits but not its owner; nothing there,
// or a write that sets its own mode, gives the writer's mode.
TEST(ReplaceFile, KeepingTheExistingModeNeverWidensIt) {
    namespace af = vo::foundation::atomic_file;
    TempHome home;
    ScopedUmask mask(022);
    const bool root = ::geteuid() == 0;
    const fs::path dir = home.home() / "other";
    const fs::path linked = home.home() / "linked.json";
    struct Case {
        std::string_view what;
        std::function<void(const fs::path&)> plant;
        af::Options options;
        mode_t want;
        bool owner_kept;
    };
    const auto file_at = [&](mode_t mode) {
        return [&, mode](const fs::path& target) {
            vo::test::write_file(target, "old");
            fs::permissions(target, fs::perms(mode));
            if (root) {
                ASSERT_EQ(::chown(target.c_str(), 4321, 4322), 0);
            }
        };
    };
    const af::Options keep{.existing = af::ExistingTarget::KeepItsOwnershipAndMode};
    const Case cases[] = {
        {"a file at 0600", file_at(0600), keep, 0600, true},
        {"a file at 0640", file_at(0640), keep, 0640, true},
        {"a file at 0755", file_at(0755), keep, 0755, true},
        {"nothing", [](const fs::path&) {}, keep, 0644, false},
        {"a link to a file at 0600",
         [&](const fs::path& target) {
             file_at(0600)(linked);
             fs::create_symlink(linked, target);
         },
         keep, 0600, false},
        // As root the linked file is another group's, whose bits the new
        // file, in root's group, does not take.
        {"a link to a file at 0640",
         [&](const fs::path& target) {
             file_at(0640)(linked);
             fs::create_symlink(linked, target);
         },
         keep, root ? 0600u : 0640u, false},
        {"a dangling link", [&](const fs::path& target) { fs::create_symlink(dir / "gone", target); }, keep, 0644,
         false},
        {"a file, replaced without keeping", file_at(0600), {}, 0644, false},
        {"a file, written at an exact mode",
         file_at(0644),
         {.mode = 0600, .exact_mode = true, .existing = af::ExistingTarget::KeepItsOwnershipAndMode},
         0600,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir);
        fs::create_directories(dir);
        const fs::path target = dir / "settings.json";
        c.plant(target);
        ASSERT_TRUE(af::replace_file(target, "new", c.options));
        struct stat st {};
        ASSERT_EQ(::lstat(target.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, c.want);
        EXPECT_EQ(read_file(target), "new");
        if (root) {
            EXPECT_EQ(st.st_uid, c.owner_kept ? 4321u : 0u);
            EXPECT_EQ(st.st_gid, c.owner_kept ? 4322u : 0u);
        }
    }
    // The file a link led to is left as it was.
    EXPECT_EQ(read_file(linked), "old");
}

// Root writes through a folder a user owns while that user swaps one of its
// folders, again and again, between their own folder (their own 0666 file
// in it) and a link to another user's 0700 folder. Whichever folder a write
// lands in, the file there keeps its own owner and bits: the other user's is
// never handed over nor left wider.
TEST(ReplaceFile, AFolderSwappedDuringRootsWriteNeverHandsAFileOver) {
    namespace af = vo::foundation::atomic_file;
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to write as root for another user";
    TempHome home;
    const vo::test::Identity mallory{4351, 4351, {}};
    const uid_t victim = 4352;
    ::chmod(home.root().c_str(), 0755);
    const fs::path theirs = home.root() / "victim";
    const fs::path mine = home.root() / "mallory";
    const auto own_file = [](const fs::path& file, const std::string& text, uid_t uid, mode_t mode) {
        vo::test::write_file(file, text);
        ASSERT_EQ(::chown(file.c_str(), uid, uid), 0);
        ASSERT_EQ(::chmod(file.c_str(), mode), 0);
    };
    own_file(theirs / "settings.json", "theirs", victim, 0600);
    ASSERT_EQ(::chown(theirs.c_str(), victim, victim), 0);
    ASSERT_EQ(::chmod(theirs.c_str(), 0700), 0);
    own_file(mine / "d" / "settings.json", "mine", mallory.uid, 0666);
    fs::create_symlink(theirs, mine / "other");
    for (const auto& p : {mine, mine / "d"}) ASSERT_EQ(::chown(p.c_str(), mallory.uid, mallory.gid), 0);
    ASSERT_EQ(::lchown((mine / "other").c_str(), mallory.uid, mallory.gid), 0);

    // Mallory's folder, wherever the swapper will have it.
    const vo::foundation::UniqueFd own_folder(::open((mine / "d").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(own_folder);
    int started[2];
    ASSERT_EQ(::pipe(started), 0);
    const std::string d = (mine / "d").string();
    const std::string other = (mine / "other").string();
    const pid_t swapper = vo::test::start_as(mallory, [&] {
        for (bool told = false;;) {
            if (::renameat2(AT_FDCWD, d.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE) != 0) return 1;
            if (!told) told = ::write(started[1], "s", 1) == 1;
        }
    });
    ::close(started[1]);
    ASSERT_GT(swapper, 0);
    // Whatever ends the test, the swapper ends with it.
    const std::unique_ptr<const pid_t, void (*)(const pid_t*)> stop(&swapper, [](const pid_t* pid) {
        ::kill(*pid, SIGKILL);
        (void)vo::test::wait_for_child(*pid);
    });
    char byte = 0;
    ASSERT_EQ(::read(started[0], &byte, 1), 1);
    ::close(started[0]);

    constexpr int kWrites = 10000;
    int failed = 0;
    int into_theirs = 0;
    int handed_over = 0;
    int widened = 0;
    const fs::path target = mine / "d" / "settings.json";
    for (int i = 0; i < kWrites; ++i) {
        const std::string text = "root's " + std::to_string(i);
        if (!af::replace_file(target, text, {.existing = af::ExistingTarget::KeepItsOwnershipAndMode})) ++failed;
        struct stat st {};
        ASSERT_EQ(::lstat((theirs / "settings.json").c_str(), &st), 0);
        if (st.st_uid != victim || st.st_gid != victim) ++handed_over;
        if ((st.st_mode & 07777) != 0600) ++widened;
        if (read_file(theirs / "settings.json") == text) ++into_theirs;
        // Nor does Mallory's file become the other user's.
        ASSERT_EQ(::fstatat(own_folder.get(), "settings.json", &st, AT_SYMLINK_NOFOLLOW), 0);
        if (st.st_uid != mallory.uid || (st.st_mode & 07777) != 0666) ++handed_over;
    }
    EXPECT_EQ(handed_over, 0);
    EXPECT_EQ(widened, 0);
    EXPECT_EQ(failed, 0);
    // The race ran: writes landed in both folders.
    EXPECT_GT(into_theirs, 0);
    EXPECT_LT(into_theirs, kWrites);
}

// As root the temporary belongs to root until it is handed to the old file's
// owner: until then it carries no more than the owner's bits, so no one else
// can open it in that moment, whatever the old file let them do. Every file
// that appears in the folder is looked at as soon as it is created; the
// writer and the watcher share one processor, so that the watcher, woken by
// the creation, mostly runs before the writer takes its next step.
TEST(ReplaceFile, RootsTemporaryIsItsOwnersAloneUntilItIsHandedOn) {
    namespace af = vo::foundation::atomic_file;
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to write for another user";
    TempHome home;
    ScopedUmask open_umask(0);
    const fs::path dir = home.root() / "shared";
    fs::create_directories(dir);
    const fs::path target = dir / "settings.json";
    vo::test::write_file(target, "old");
    ASSERT_EQ(::chown(target.c_str(), 4391, 4392), 0);
    ASSERT_EQ(::chmod(target.c_str(), 0666), 0);

    const int cpu = ::sched_getcpu();
    ASSERT_GE(cpu, 0);
    cpu_set_t one{};
    CPU_ZERO(&one);
    CPU_SET(static_cast<std::size_t>(cpu), &one);
    cpu_set_t before{};
    ASSERT_EQ(::sched_getaffinity(0, sizeof before, &before), 0);
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    const std::unique_ptr<cpu_set_t, std::function<void(cpu_set_t*)>> restore(
        &before, [](cpu_set_t* set) { ::sched_setaffinity(0, sizeof *set, set); });

    const int fd = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_GE(::inotify_add_watch(fd, dir.c_str(), IN_CREATE), 0);
    std::atomic<bool> done{false};
    int before_handed_on = 0;  // temporaries seen while still root's
    int wider = 0;
    std::string first_wider;
    std::thread watcher([&] {
        ::sched_setaffinity(0, sizeof one, &one);
        alignas(inotify_event) char buffer[4096];
        while (!done) {
            pollfd ready{fd, POLLIN, 0};
            if (::poll(&ready, 1, 50) <= 0) continue;
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            for (ssize_t at = 0; at < n;) {
                auto* event = reinterpret_cast<inotify_event*>(buffer + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                struct stat st {};
                if (event->len == 0 || ::stat((dir / event->name).c_str(), &st) != 0 || st.st_uid != 0) continue;
                ++before_handed_on;
                if ((st.st_mode & 077) == 0) continue;
                if (wider++ == 0) first_wider = fmt::format("{} at {:04o}", event->name, st.st_mode & 07777);
            }
        }
    });
    constexpr int kWrites = 2000;
    int failed = 0;
    for (int i = 0; i < kWrites; ++i)
        if (!af::replace_file(target, "new", {.existing = af::ExistingTarget::KeepItsOwnershipAndMode})) ++failed;
    done = true;
    watcher.join();
    ::close(fd);
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(wider, 0) << "first: " << first_wider;
    // The moment before the hand-over was seen, so the check looked at it.
    EXPECT_GT(before_handed_on, 0);
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(std::tuple(st.st_uid, st.st_gid, st.st_mode & 07777), std::tuple(4391u, 4392u, 0666u));
}

// Without root a replacement keeps the old file's group when the user is in
// it (a user's own group in a setgid studio folder, a team's group), and
// where the user is not (any longer), the group loses its bits rather than
// pass them to another group.
TEST(ReplaceFile, AUsersReplacementKeepsTheGroupItMay) {
    namespace af = vo::foundation::atomic_file;
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a user of chosen groups";
    TempHome home;
    constexpr gid_t kOwn = 4361;
    constexpr gid_t kStudio = 4362;
    constexpr gid_t kFormer = 4363;
    const vo::test::Identity user{4361, kOwn, {kOwn, kStudio}};
    ::chmod(home.root().c_str(), 0755);
    struct Case {
        std::string_view what;
        bool setgid_studio_folder;
        gid_t group;
        gid_t want_group;
        mode_t want_mode;
    };
    const Case cases[] = {
        {"the user's own group in a setgid studio folder", true, kOwn, kOwn, 0640},
        {"a team's group in the user's folder", false, kStudio, kStudio, 0640},
        {"a group the user is no longer in", false, kFormer, kOwn, 0600},
        {"a group the user is no longer in, in a setgid studio folder", true, kFormer, kStudio, 0600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path dir = home.root() / "shared";
        fs::remove_all(dir);
        fs::create_directories(dir);
        ASSERT_EQ(::chown(dir.c_str(), 0, c.setgid_studio_folder ? kStudio : kOwn), 0);
        ASSERT_EQ(::chmod(dir.c_str(), c.setgid_studio_folder ? 02777 : 0777), 0);
        const fs::path target = dir / "scene.json";
        vo::test::write_file(target, "old");
        ASSERT_EQ(::chown(target.c_str(), user.uid, c.group), 0);
        ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
        EXPECT_EQ(vo::test::run_as(user,
                                   [&] {
                                       return af::replace_file(
                                                  target, "new",
                                                  {.existing = af::ExistingTarget::KeepItsOwnershipAndMode})
                                                  ? 0
                                                  : 1;
                                   }),
                  0);
        struct stat st {};
        ASSERT_EQ(::lstat(target.c_str(), &st), 0);
        EXPECT_EQ(read_file(target), "new");
        EXPECT_EQ(st.st_uid, user.uid);
        EXPECT_EQ(st.st_gid, c.want_group);
        EXPECT_EQ(st.st_mode & 07777, c.want_mode);
    }
}

// Where the owner or the group cannot be kept, whoever falls to the new
// file's group or others' bits gets no more than the old file gave them: a
// mode that gives its group less than the others (0604, 0646) does not let
// the old group in, and an owner who is not kept gets no more than it had.
// The same whether a user outside the group writes the file or a link to it,
// or root writes through a link.
TEST(ReplaceFile, NoOneGetsARightTheOldBitsDenied) {
    namespace af = vo::foundation::atomic_file;
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as users and groups of its choosing";
    TempHome home;
    constexpr uid_t kOtherUser = 4381;
    constexpr gid_t kTeam = 4382;
    const vo::test::Identity user{4383, 4383, {4383}};
    ::chmod(home.root().c_str(), 0755);
    enum class Writer { User, UserThroughALink, RootThroughALink, UserOwningIt };
    const fs::path dir = home.root() / "shared";
    const fs::path elsewhere = home.root() / "elsewhere";
    const std::pair<Writer, std::string_view> writers[] = {
        {Writer::User, "a user outside the group"},
        {Writer::UserThroughALink, "a user outside the group, through a link"},
        {Writer::RootThroughALink, "root, through a link"},
        {Writer::UserOwningIt, "the owner, outside the group"},
    };
    for (const auto& [writer, who] : writers) {
        for (const auto& row : vo::test::kKeptModes) {
            SCOPED_TRACE(fmt::format("{}, {:04o}", who, row.old_mode));
            for (const auto& d : {dir, elsewhere}) {
                fs::remove_all(d);
                fs::create_directories(d);
                ASSERT_EQ(::chmod(d.c_str(), 0777), 0);
            }
            const bool linked = writer == Writer::UserThroughALink || writer == Writer::RootThroughALink;
            const fs::path target = dir / "scene.json";
            const fs::path file = linked ? elsewhere / "scene.json" : target;
            vo::test::write_file(file, "old");
            ASSERT_EQ(::chown(file.c_str(), writer == Writer::UserOwningIt ? user.uid : kOtherUser, kTeam), 0);
            ASSERT_EQ(::chmod(file.c_str(), row.old_mode), 0);
            if (linked) fs::create_symlink(file, target);
            const auto replace = [&] {
                return af::replace_file(target, "new", {.existing = af::ExistingTarget::KeepItsOwnershipAndMode}) ? 0
                                                                                                                  : 1;
            };
            ASSERT_EQ(writer == Writer::RootThroughALink ? replace() : vo::test::run_as(user, replace), 0);
            struct stat st {};
            ASSERT_EQ(::lstat(target.c_str(), &st), 0);
            ASSERT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(read_file(target), "new");
            const uid_t writer_uid = writer == Writer::RootThroughALink ? 0 : user.uid;
            EXPECT_EQ(std::pair(st.st_uid, st.st_gid), std::pair(writer_uid, gid_t{writer_uid}));
            EXPECT_EQ(fmt::format("{:04o}", st.st_mode & 07777),
                      fmt::format("{:04o}", writer == Writer::UserOwningIt ? row.own_file : row.others_file));
        }
    }
}

TEST(WriteAtomic, FailuresLeaveTheTargetAndNoTemporaryFile) {
    TempHome home;
    // The target is a folder with contents: the rename step fails.
    fs::path folder = home.vostrelle() / "taken";
    home.write(".vostrelle/taken/inside", "x");
    auto commit = paths::write_atomic_0600(folder, "data");
    ASSERT_FALSE(commit);
    EXPECT_EQ(commit.error().step, vo::foundation::atomic_file::Step::Commit);
    EXPECT_EQ(commit.error().path, folder);
    EXPECT_EQ(entries(home.vostrelle()), std::vector<std::string>{"taken"});
    EXPECT_EQ(read_file(folder / "inside"), "x");

    // A parent that is a file: creating the parents fails before anything is written.
    home.write("plain", "file");
    auto parents = paths::write_atomic(home.home() / "plain" / "child.json", "data");
    ASSERT_FALSE(parents);
    EXPECT_EQ(parents.error().step, vo::foundation::atomic_file::Step::CreateParents);
    EXPECT_NE(parents.error().message().find("plain/child.json"), std::string::npos);
}

TEST(StaleTemporaries, StartUpRemovesTheCopiesACrashLeftInTheHome) {
    TempHome home;
    home.write(".vostrelle/credentials.json", "secret");
    // Left by writes that died before their rename: this version's unique
    // names and an older version's fixed name, all copies of a secret.
    home.write(".vostrelle/credentials.json.0123456789abcdef.tmp", "secret");
    home.write(".vostrelle/credentials.json.tmp", "old secret");
    const fs::path outside = home.write("elsewhere.txt", "keep me");
    fs::create_symlink(outside, home.vostrelle() / "token.tmp");
    // Only files directly in the home.
    home.write(".vostrelle/logs/vostrelle.log.0123456789abcdef.tmp", "a sub-folder is not searched");
    fs::create_directories(home.vostrelle() / "dir.tmp");

    EXPECT_EQ(paths::remove_stale_temporaries(), 3u);
    EXPECT_EQ(entries(home.vostrelle()), (std::vector<std::string>{"credentials.json", "dir.tmp", "logs"}));
    EXPECT_EQ(read_file(outside), "keep me");
    EXPECT_EQ(read_file(home.vostrelle() / "credentials.json"), "secret");
}

TEST(StaleTemporaries, OnlyTheWritersOwnNamesWhereOtherFilesMayLive) {
    namespace atomic_file = vo::foundation::atomic_file;
    TempHome home;
    const fs::path dir = home.home() / "shared";
    const std::string made = atomic_file::unique_tmp_sibling(dir / "a.json").filename().string();
    for (const std::string& name : {made, std::string("b.json.fedcba9876543210.tmp"), std::string("keep.tmp"),
                                    std::string("c.0123456789ABCDEF.tmp"), std::string("d.0123456789abcde.tmp"),
                                    std::string(".0123456789abcdef.tmp"), std::string("e.0123456789abcdefX.tmp")})
        home.write(fs::path("shared") / name, "x");
    EXPECT_EQ(atomic_file::remove_stale_tmp_siblings(dir), 2u);
    EXPECT_EQ(entries(dir), (std::vector<std::string>{".0123456789abcdef.tmp", "c.0123456789ABCDEF.tmp",
                                                      "d.0123456789abcde.tmp", "e.0123456789abcdefX.tmp", "keep.tmp"}));
}

TEST(ValidateUserPath, ResolvesOrExplains) {
    TempHome home;
    fs::path real = home.home() / "Houdini 20.5";
    fs::create_directories(real);
    fs::create_symlink(real, home.home() / "current");
    std::string root = home.home().string();

    struct Case {
        std::string input;
        std::string want;  // the canonical path, or the error text
    };
    const Case cases[] = {
        {root + "/current", real.string()},
        {root + "/current/../Houdini 20.5/.", real.string()},
        {"home", "Path must be absolute: home"},
        {".", "Path must be absolute: ."},  // refused even though it exists
        {root + "/missing", "Path does not exist or is inaccessible: " + root + "/missing (No such file or directory)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto got = paths::validate_user_path(c.input);
        EXPECT_EQ(got ? got->string() : got.error(), c.want);
    }
}
