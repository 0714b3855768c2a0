// The Linux layer of the Houdini installations: install roots under /opt, the
// home folder and the search paths, their programs, and their removal under
// the desktop's prompt when the folder is not the user's.

#include "commands/houdini/discovery.hpp"
#include "commands/houdini/privileged.hpp"
#include "commands/houdini/uninstall.hpp"
#include "db/houdini.hpp"
#include "houdini_fixture.hpp"
#include "support/fake_linux_installer.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/mount_namespace.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace houdini = vo::commands::houdini;
namespace discovery = vo::commands::houdini::discovery;
using vo::db::HoudiniEdition;
using vo::test::FakeHoudiniTree;
using vo::test::FakeLinuxInstallSpec;

namespace {

using Found = vo::test::FoundInstall;

struct LinuxDiscovery : vo::test::LinuxHoudiniSandbox {
    std::vector<Found> discover() {
        auto out = vo::test::discover_installs("linux");
        std::sort(out.begin(), out.end(), [](const Found& a, const Found& b) { return a.path < b.path; });
        return out;
    }
};

TEST_F(LinuxDiscovery, InstallRootsUnderOptHomeAndSearchPathsAreListedOncePerCanonicalPath) {
    FakeHoudiniTree optional(opt);
    const auto hfs = optional.add_linux_install("hfs20.5.332", {.header_version = "20.5.332"});
    optional.add_link("hfs20.5", "hfs20.5.332");
    // The header without a version: the folder name gives it.
    optional.add_linux_install("hfs19.5.605", {});
    // Not install roots: no version header, no program, a program without
    // execute bits, a name that is neither houdini… nor hfs… under a fixed root.
    optional.add_linux_install("hfs18.0.1", {.header_version = "18.0.1", .with_header = false});
    optional.add_linux_install("hfs18.5.1", {.header_version = "18.5.1", .programs = {"hython"}});
    FakeHoudiniTree::write_program(optional.add_linux_install("hfs17.0.1", {.programs = {}}) / "bin" / "houdini",
                                   false);
    optional.add_linux_install("sidefx20.0.1", {.header_version = "20.0.1"});

    FakeHoudiniTree in_home(home.home());
    const auto home_install = in_home.add_linux_install("hfs21.0.440", {.header_version = "21.0.440"});
    // A search path naming an install itself, and one naming a folder of
    // installs whatever they are called; the /opt link as a search path too.
    FakeHoudiniTree studio(home.root() / "studio");
    const auto named = studio.add_linux_install("h20", {.header_version = "20.0.625"});
    FakeHoudiniTree single(home.root() / "single");
    const auto itself = single.add_linux_install("houdini-core", {.header_version = "20.5.410"});
    set_search_paths({studio.root().string(), itself.string() + "/", (opt / "hfs20.5").string()});

    EXPECT_EQ(discover(), (std::vector<Found>{
                              {"21.0.440", "440", home_install},
                              {"19.5.605", "605", opt / "hfs19.5.605"},
                              {"20.5.332", "332", hfs},
                              {"20.5.410", "410", itself},
                              {"20.0.625", "625", named},
                          }));
}

TEST_F(LinuxDiscovery, ValidationAcceptsAnInstallRootOrAFolderHoldingOne) {
    FakeHoudiniTree optional(opt);
    const auto hfs = optional.add_linux_install("hfs20.5.332", {.header_version = "20.5.332"});
    const auto link = optional.add_link("hfs20.5", "hfs20.5.332");

    auto through_link = houdini::validate_houdini_installation(link.string());
    ASSERT_TRUE(through_link.has_value()) << through_link.error().message;
    EXPECT_EQ(through_link->path, hfs.string());
    EXPECT_EQ(through_link->version, "20.5.332");
    EXPECT_EQ(through_link->platform, "linux");
    auto folder = houdini::validate_houdini_installation(opt.string());
    ASSERT_TRUE(folder.has_value());
    EXPECT_EQ(folder->path, hfs.string());

    const auto bare = optional.add_linux_install("hfs19.0.1", {.header_version = "19.0.1", .with_header = false});
    auto refused = houdini::validate_houdini_installation(bare.string());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "Not a Houdini installation: " + bare.string());
}

TEST_F(LinuxDiscovery, EditionProgramsHythonAndHotlComeFromBin) {
    FakeHoudiniTree optional(opt);
    const auto hfs = optional.add_linux_install("hfs20.5.332", {.header_version = "20.5.332"});
    EXPECT_EQ(discovery::executable_for_install(hfs, HoudiniEdition::Auto).value(), hfs / "bin" / "houdini");
    EXPECT_EQ(discovery::executable_for_install(hfs, HoudiniEdition::Fx).value(), hfs / "bin" / "houdinifx");
    EXPECT_EQ(discovery::executable_for_install(hfs, HoudiniEdition::Core).value(), hfs / "bin" / "houdinicore");
    auto indie = discovery::executable_for_install(hfs, HoudiniEdition::Indie);
    ASSERT_FALSE(indie.has_value());
    EXPECT_EQ(indie.error().message, "Houdini Indie is not installed for this Houdini version (looked under " +
                                         (hfs / "bin").string() +
                                         "). Install it from the SideFX launcher, or pick a different edition.");
    EXPECT_EQ(discovery::hython_for_install(hfs).value(), hfs / "bin" / "hython");

    const auto bare = optional.add_linux_install("hfs19.0.1", {.header_version = "19.0.1", .programs = {"houdinifx"}});
    EXPECT_EQ(discovery::executable_for_install(bare, HoudiniEdition::Auto).value(), bare / "bin" / "houdinifx");
    auto hython = discovery::hython_for_install(bare);
    ASSERT_FALSE(hython.has_value());
    EXPECT_EQ(hython.error().message, "Could not find hython for the Houdini install at " + bare.string() +
                                          " (looked for " + (bare / "bin" / "hython").string() + ")");
}

struct LinuxUninstall : vo::test::LinuxHoudiniSandbox {
    vo::test::FakeLinuxInstaller prompt{home.root() / "prompt", bin};

    void SetUp() override {
        LinuxHoudiniSandbox::SetUp();
        for (const auto& [name, value] : prompt.env()) home.set_env(name, value);
    }

    // The folder and everything in it handed to another user ("nobody").
    static void give_away(const fs::path& p) {
        ASSERT_EQ(::lchown(p.c_str(), 65534, 65534), 0);
        for (const auto& entry : fs::recursive_directory_iterator(p))
            ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0);
    }
};

TEST_F(LinuxUninstall, TheUsersOwnInstallGoesWithoutAPromptAndAnotherUsersUnderOne) {
    FakeHoudiniTree in_home(home.home());
    const auto own = in_home.add_linux_install("hfs21.0.440", {.header_version = "21.0.440"});
    ASSERT_TRUE(houdini::uninstall_houdini(own.string()).has_value());
    EXPECT_FALSE(fs::exists(own));
    EXPECT_TRUE(prompt.pkexec_runs().empty());
    // A batch naming one install twice, by its link and by its own path.
    const auto again = in_home.add_linux_install("hfs21.0.441", {.header_version = "21.0.441"});
    const auto series = in_home.add_link("hfs21.0", "hfs21.0.441");
    auto twice = houdini::uninstall_houdini_batch({series.string(), again.string()});
    ASSERT_TRUE(twice.has_value()) << twice.error().message;
    EXPECT_FALSE(fs::exists(again));
    EXPECT_FALSE(fs::exists(fs::symlink_status(series)));

    if (::geteuid() != 0) GTEST_SKIP() << "handing a folder to another user needs root";
    FakeHoudiniTree optional(opt);
    const auto hfs = optional.add_linux_install("hfs20.5.332", {.header_version = "20.5.332"});
    const auto link = optional.add_link("hfs20.5", "hfs20.5.332");
    const auto other = optional.add_linux_install("hfs19.5.605", {.header_version = "19.5.605"});
    give_away(hfs);
    {
        auto conn = vo::db::open_connection();
        ASSERT_TRUE(vo::db::houdini::insert_managed_installation(*conn, "20.5_linux", "20.5", "332", "linux"));
    }

    // Dismissed: nothing removed, the record kept.
    prompt.dismiss_prompt();
    auto dismissed = houdini::uninstall_houdini(link.string());
    ASSERT_FALSE(dismissed.has_value());
    EXPECT_EQ(dismissed.error().message, "Uninstall cancelled by user");
    EXPECT_TRUE(fs::exists(hfs / "bin" / "houdini"));
    fs::remove(home.root() / "prompt" / "pkexec.dismiss");

    // Named through its link: the install goes under one prompt, and with it
    // the link discovery listed it through; its neighbour and everything else stay.
    ASSERT_TRUE(houdini::uninstall_houdini(link.string()).has_value());
    EXPECT_FALSE(fs::exists(hfs));
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
    EXPECT_TRUE(fs::exists(other / "bin" / "houdini"));
    // Moved aside under the prompt too, the link removed, then deleted there.
    auto aside = [&](const fs::path& p, std::string_view random) {
        return (opt / ("." + p.filename().string() + ".removing-" + std::string(random))).string();
    };
    const std::string removal = "/bin/sh -c " + vo::test::linux_move_aside(hfs.string(), aside(hfs, "<RANDOM>")) +
                                " && if [ -L '" + link.string() + "' ]; then rm -f '" + link.string() + "'; fi && { " +
                                vo::test::linux_tree_removal("'" + aside(hfs, "<RANDOM>") + "'") + "; }";
    ASSERT_EQ(prompt.pkexec_runs().size(), 2u);
    for (const auto& run : prompt.pkexec_runs()) EXPECT_EQ(vo::test::with_random_names_masked(run), removal);
    auto conn = vo::db::open_connection();
    EXPECT_TRUE(vo::db::houdini::list_managed_installations(*conn).value().empty());

    // Only what discovery lists ever reaches the shell.
    auto refused = houdini::uninstall_houdini(opt.string());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "Not a Houdini installation: " + opt.string());
    EXPECT_EQ(prompt.pkexec_runs().size(), 2u);

    // A batch with one folder that is not the user's: one prompt for both,
    // which also deletes what an earlier uninstall left in that folder.
    const auto newer = optional.add_linux_install("hfs21.0.440", {.header_version = "21.0.440"});
    give_away(newer);
    const fs::path remains = opt / ".hfs18.0.1.removing-0123456789abcdef";
    vo::test::write_file(remains / "bin" / "houdini", "#!/bin/sh\n");
    give_away(remains);
    ASSERT_TRUE(houdini::uninstall_houdini_batch({other.string(), newer.string(), hfs.string()}).has_value());
    EXPECT_FALSE(fs::exists(other));
    EXPECT_FALSE(fs::exists(newer));
    EXPECT_FALSE(fs::exists(remains));
    ASSERT_EQ(prompt.pkexec_runs().size(), 3u);
    auto one_of_batch = [&](const fs::path& p, std::string_view random) {
        return "{ " + vo::test::linux_move_aside(p.string(), aside(p, random)) + " && { " +
               vo::test::linux_tree_removal("'" + aside(p, random) + "'") + "; }; } || failed=1";
    };
    EXPECT_EQ(vo::test::with_random_names_masked(prompt.pkexec_runs()[2]),
              "/bin/sh -c " + vo::test::remains_sweep(opt.string(), "linux") + "failed=0; " +
                  one_of_batch(other, "<RANDOM>") + "; " + one_of_batch(newer, "<RANDOM2>") + "; exit $failed");
    EXPECT_TRUE(std::none_of(fs::directory_iterator(opt), fs::directory_iterator(), [](const auto& entry) {
        return entry.path().filename().string().find(".removing-") != std::string::npos;
    }));
}

// One rule for both commands: the managed record that goes is the newest one
// whose version the path as given holds, not the one discovery's own text for
// the folder (reached through a link) would name.
TEST_F(LinuxUninstall, OneAndABatchTakeTheManagedRecordThePathAsGivenNames) {
    FakeHoudiniTree in_home(home.home());
    in_home.add_linux_install("hfs20.5.332", {.header_version = "20.5.332"});
    in_home.add_linux_install("hfs21.0.440", {.header_version = "21.0.440"});
    const auto h20 = in_home.add_link("hfs20.5", "hfs20.5.332");
    const auto h21 = in_home.add_link("hfs21.0", "hfs21.0.440");
    {
        auto conn = vo::db::open_connection();
        const std::pair<const char*, const char*> rows[] = {
            {"20.5", "2026-01-01 10:00:00"},
            {"21.0", "2026-01-01 10:00:00"},
            {"20.5.332", "2026-02-01 10:00:00"},
            {"21.0.440", "2026-02-01 10:00:00"},
        };
        for (const auto& [version, at] : rows)
            ASSERT_TRUE(
                conn->execute("INSERT INTO managed_houdini_installations (id, version, build_number, "
                              "platform, installed_at) VALUES (?1, ?1, '1', 'linux', ?2)",
                              version, at));
    }
    ASSERT_TRUE(houdini::uninstall_houdini(h20.string()).has_value());
    ASSERT_TRUE(houdini::uninstall_houdini_batch({h21.string()}).has_value());
    auto conn = vo::db::open_connection();
    std::vector<std::string> kept;
    const auto rows = vo::db::houdini::list_managed_installations(*conn).value();
    for (const auto& row : rows) kept.push_back(row.id);
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, (std::vector<std::string>{"20.5.332", "21.0.440"}));
    EXPECT_TRUE(prompt.pkexec_runs().empty());
}

TEST_F(LinuxUninstall, AFolderThatIsHoldsOrLiesInAProtectedOneIsNeverRemoved) {
    // Each "installation" is a folder dressed up as one and listed through a
    // search path: bin/houdini and the version header are all it takes.
    FakeHoudiniTree tmp(home.root().parent_path());
    FakeHoudiniTree data(home.home() / ".vostrelle");
    FakeHoudiniTree store(home.home() / ".quarn");
    constexpr std::string_view kHolds = "it is or holds the protected folder ";
    constexpr std::string_view kInside = "it lies inside the protected folder ";
    struct Case {
        fs::path folder;
        std::string_view relation;
        fs::path named;
    };
    const Case cases[] = {
        {tmp.add_linux_install(home.root().filename().string(), {.header_version = "20.0.1"}), kHolds, home.home()},
        {FakeHoudiniTree(home.root()).add_linux_install("home", {.header_version = "20.0.2"}), kHolds, home.home()},
        {data.add_linux_install("hfs20.0.3", {.header_version = "20.0.3"}), kInside, home.vostrelle()},
        {store.add_linux_install("packages", {.header_version = "20.0.4"}), kInside, home.home() / ".quarn"},
        {FakeHoudiniTree(home.root()).add_linux_install("opt", {.header_version = "20.0.5"}), kHolds, opt},
    };
    std::vector<std::string> search;
    for (const auto& c : cases) search.push_back(c.folder.string());
    set_search_paths(search);
    const auto listed = houdini::discover_houdini_installations().value();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        ASSERT_TRUE(std::any_of(listed.begin(), listed.end(), [&](const auto& h) { return h.path == c.folder; }));
        const std::string message =
            "Refusing to uninstall " + c.folder.string() + ": " + std::string(c.relation) + c.named.string();
        auto one = houdini::uninstall_houdini(c.folder.string());
        ASSERT_FALSE(one.has_value());
        EXPECT_EQ(one.error().code, vo::model::ErrorCode::HoudiniError);
        EXPECT_EQ(one.error().message, message);
        auto batch = houdini::uninstall_houdini_batch({c.folder.string()});
        ASSERT_FALSE(batch.has_value());
        EXPECT_EQ(batch.error().message, message);
        EXPECT_TRUE(fs::exists(c.folder / "bin" / "houdini"));
    }
    EXPECT_TRUE(fs::exists(home.vostrelle() / "projects.db"));
    EXPECT_TRUE(prompt.pkexec_runs().empty());
}

TEST_F(LinuxUninstall, AFolderNameThatIsNotUtf8IsRemovedByItsOwnBytesAndNoOther) {
    // Listed as "hfs\uFFFD20.5.1"; a sibling is really called that.
    FakeHoudiniTree studio(home.root() / "studio");
    const auto odd = studio.add_linux_install(
        "hfs\xff"
        "20.5.1",
        {.header_version = "20.5.1"});
    const fs::path lookalike = studio.root() /
                               "hfs\xef\xbf\xbd"
                               "20.5.1";
    fs::create_directories(lookalike);
    vo::test::write_file(lookalike / "notes.txt", "kept");
    set_search_paths({studio.root().string()});
    const auto listed = houdini::discover_houdini_installations().value();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].path, lookalike.string());

    ASSERT_TRUE(houdini::uninstall_houdini(listed[0].path).has_value());
    EXPECT_FALSE(fs::exists(odd));
    EXPECT_TRUE(fs::exists(lookalike / "notes.txt"));

    // Two installations listed under one text (one reached through a link to
    // its oddly named folder): neither is guessed at.
    FakeHoudiniTree bad(home.root() / "p\xff");
    FakeHoudiniTree good(home.root() / "p\xef\xbf\xbd");
    const auto first = bad.add_linux_install("hfs20.5.1", {.header_version = "20.5.1"});
    const auto second = good.add_linux_install("hfs20.5.1", {.header_version = "20.5.1"});
    fs::create_directory_symlink(bad.root(), home.root() / "via");
    set_search_paths({(home.root() / "via").string(), good.root().string()});
    const auto twice = houdini::discover_houdini_installations().value();
    ASSERT_EQ(twice.size(), 2u);
    EXPECT_EQ(twice[0].path, second.string());
    EXPECT_EQ(twice[1].path, second.string());
    auto ambiguous = houdini::uninstall_houdini_batch({second.string()});
    ASSERT_FALSE(ambiguous.has_value());
    EXPECT_EQ(ambiguous.error().message, "More than one installation is listed at " + second.string() +
                                             "; rename one of the folders to uninstall it");
    EXPECT_TRUE(fs::exists(first / "bin" / "houdini"));
    EXPECT_TRUE(fs::exists(second / "bin" / "houdini"));
}

// A build's worth of files (two thousand) below the install's own, as a
// real build has them.
std::size_t add_many_files(const fs::path& install) {
    for (int d = 0; d < 20; ++d)
        for (int f = 0; f < 100; ++f)
            vo::test::write_file(install / "houdini" / ("d" + std::to_string(d)) / ("f" + std::to_string(f)), "x");
    return 2000;
}

std::size_t files_below(const fs::path& folder) {
    std::size_t n = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) ++n;
    return n;
}

std::vector<fs::path> remains_in(const fs::path& folder) {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(folder))
        if (houdini::is_uninstall_remains_name(entry.path().filename().native())) out.push_back(entry.path());
    return out;
}

// Quit ends the deleting program part-way: here `rm` deletes half the files
// and is killed, leaving the programs and the version header that made the
// folder an installation. The build was moved out of discovery's sight
// first, so nothing of it is listed; the call says how it ended; the next
// start removes the remains, wherever discovery looks, and nothing else.
TEST_F(LinuxUninstall, AnUninstallCutShortLeavesNothingListedAndTheNextStartRemovesItsRemains) {
    FakeHoudiniTree studio(home.root() / "studio");
    const auto hfs = studio.add_linux_install("hfs21.0.440", {.header_version = "21.0.440"});
    const auto kept = studio.add_linux_install("hfs20.5.332", {.header_version = "20.5.332"});
    const std::size_t planted = add_many_files(hfs);
    // A search path lists every entry of its folder, hidden ones too.
    set_search_paths({studio.root().string()});
    vo::test::write_file(bin / "rm",
                         "#!/bin/sh\nfor last; do :; done\n"
                         "find \"$last/houdini\" -type f | head -n 1000 | xargs /bin/rm -f\nkill -9 $$\n");
    fs::permissions(bin / "rm", fs::perms(0755));

    auto cut = houdini::uninstall_houdini(hfs.string());
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(cut.error().code, vo::model::ErrorCode::HoudiniError);
    EXPECT_TRUE(cut.error().message.starts_with("Failed to delete installation: ")) << cut.error().message;
    // The shell's own word for it, or how the program ended when it says none.
    EXPECT_NE(cut.error().message.find("Killed"), std::string::npos) << cut.error().message;

    EXPECT_FALSE(fs::exists(hfs));
    const auto remains = remains_in(studio.root());
    ASSERT_EQ(remains.size(), 1u);
    EXPECT_TRUE(fs::exists(remains[0] / "bin" / "houdini"));
    const std::size_t left = files_below(remains[0] / "houdini");
    EXPECT_GT(left, 0u);
    EXPECT_LT(left, planted);
    const std::vector<Found> listed{{"20.5.332", "332", kept}};
    EXPECT_EQ(vo::test::discover_installs("linux"), listed);
    EXPECT_FALSE(houdini::validate_houdini_installation(remains[0].string()).has_value());

    // Remains in every place discovery looks: the fixed roots, a search
    // path's folder, and the folder holding a search path that names a build.
    fs::remove(bin / "rm");
    FakeHoudiniTree single(home.root() / "single");
    const auto named = single.add_linux_install("h19", {.header_version = "19.5.605"});
    set_search_paths({studio.root().string(), named.string()});
    const std::string random = "0123456789abcdef";
    std::vector<fs::path> planted_remains{remains[0]};
    for (const auto& folder : {opt, home.home(), single.root()}) {
        planted_remains.push_back(folder / (".hfs18.0.1.removing-" + random));
        vo::test::write_file(planted_remains.back() / "bin" / "houdini", "#!/bin/sh\n");
    }
    // Not remains: another shape of name, and a link of the right name
    // (neither it nor the folder it leads to is touched).
    const fs::path odd = studio.root() / ".hfs18.0.1.removing-0123";
    vo::test::write_file(odd / "keep", "x");
    const fs::path elsewhere = home.root() / "elsewhere";
    vo::test::write_file(elsewhere / "keep", "x");
    const fs::path link = studio.root() / (".hfs17.removing-" + random);
    fs::create_directory_symlink(elsewhere, link);

    houdini::remove_uninstall_remains(houdini::find_uninstall_remains());
    for (const auto& p : planted_remains) EXPECT_FALSE(fs::exists(p)) << p;
    EXPECT_TRUE(fs::exists(odd / "keep"));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(fs::exists(elsewhere / "keep"));
    EXPECT_TRUE(fs::exists(kept / "bin" / "houdini"));
    EXPECT_TRUE(fs::exists(named / "bin" / "houdini"));
}

// Marks `path` immutable, or no longer; false where the file system or this
// process cannot (it takes root).
bool set_immutable(const fs::path& path, bool on) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
}

// A folder whose parent takes no change (read-only to the user; as root,
// marked immutable) is left whole, and the call says why.
TEST_F(LinuxUninstall, AnUninstallThatCannotMoveTheBuildAsideNamesWhyAndLeavesItWhole) {
    FakeHoudiniTree studio(home.root() / "studio");
    const auto hfs = studio.add_linux_install("hfs21.0.440", {.header_version = "21.0.440"});
    const std::size_t planted = add_many_files(hfs) + files_below(hfs / "bin") + 1;
    set_search_paths({studio.root().string()});
    struct Locked {
        fs::path folder;
        bool immutable = false;
        bool locked = false;
        explicit Locked(fs::path f) : folder(std::move(f)) {
            if (::geteuid() != 0) {
                fs::permissions(folder, fs::perms(0555));
                locked = true;
                return;
            }
            immutable = set_immutable(folder, true);
            locked = immutable;
        }
        ~Locked() {
            if (immutable) (void)set_immutable(folder, false);
            else fs::permissions(folder, fs::perms(0755));
        }
    } locked(studio.root());
    if (!locked.locked) GTEST_SKIP() << "this file system cannot mark a folder immutable";

    auto failed = houdini::uninstall_houdini(hfs.string());
    ASSERT_FALSE(failed.has_value());
    const std::string& message = failed.error().message;
    EXPECT_TRUE(message.starts_with("Failed to delete installation: mv: cannot move '" + hfs.string() + "'"))
        << message;
    EXPECT_TRUE(message.ends_with(": Operation not permitted\n") || message.ends_with(": Permission denied\n"))
        << message;
    EXPECT_EQ(files_below(hfs), planted);
    const std::vector<Found> listed{{"21.0.440", "440", hfs}};
    EXPECT_EQ(vo::test::discover_installs("linux"), listed);
}

// A build moved aside whose deletion then fails for a reason no mount
// explains (a file marked immutable) answers the run's failure, and, as
// for any failed run, its record stays, though the build is gone from its
// path and from the list.
TEST_F(LinuxUninstall, ABuildMovedAsideThatCouldNotBeDeletedAnswersTheFailureAndKeepsItsRecord) {
    FakeHoudiniTree studio(home.root() / "studio");
    const auto hfs = studio.add_linux_install("hfs21.0.440", {.header_version = "21.0.440"});
    const fs::path stuck = hfs / "houdini" / "stuck.txt";
    vo::test::write_file(stuck, "x");
    set_search_paths({studio.root().string()});
    {
        auto conn = vo::db::open_connection();
        ASSERT_TRUE(vo::db::houdini::insert_managed_installation(*conn, "21.0", "21.0", "440", "linux"));
    }
    if (!set_immutable(stuck, true)) GTEST_SKIP() << "this file system or process cannot mark a file immutable";

    auto failed = houdini::uninstall_houdini(hfs.string());
    std::vector<fs::path> asides;
    for (const auto& entry : fs::directory_iterator(studio.root()))
        if (entry.path().filename().string().starts_with(".hfs21.0.440.removing-")) asides.push_back(entry.path());
    for (const auto& aside : asides) EXPECT_TRUE(set_immutable(aside / "houdini" / "stuck.txt", false));
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().message.starts_with("Failed to delete installation: rm: cannot remove '"))
        << failed.error().message;
    EXPECT_FALSE(fs::exists(hfs));
    ASSERT_EQ(asides.size(), 1u);
    EXPECT_EQ(vo::test::read_file(asides.front() / "houdini" / "stuck.txt"), "x");
    EXPECT_EQ(vo::test::discover_installs("linux"), std::vector<Found>{});
    // A failed script touches no record.
    auto conn = vo::db::open_connection();
    EXPECT_EQ(vo::db::houdini::list_managed_installations(*conn).value().size(), 1u);
}

// How every script of these deletes and searches a tree, on each platform:
// on Linux never off the file system it starts on (rm compares each folder's
// device with its argument's; find -xdev descends onto no other) and never a
// tree that is itself a mount point (--preserve-root=all).
TEST(PrivilegedScripts, EveryTreeRemovalAndSearchStaysOnItsFileSystemOnLinux) {
    namespace privileged = houdini::privileged;
    vo::test::TempHome home;
    struct Row {
        const char* platform;
        std::string word;
        std::string removal;
        std::string search;
    };
    const Row rows[] = {
        {"linux", "'/opt/.hfs21.0.removing-x'",
         "rm -rf --one-file-system --preserve-root=all -- '/opt/.hfs21.0.removing-x'",
         "find '/opt/.hfs21.0.removing-x' -xdev"},
        {"linux", "\"$stage\"", "rm -rf --one-file-system --preserve-root=all -- \"$stage\"", "find \"$stage\" -xdev"},
        {"linux", "{}", "rm -rf --one-file-system --preserve-root=all -- {}", "find {} -xdev"},
        // The uninstall script macOS runs keeps its text.
        {"macos", "'/Applications/x'", "rm -rf '/Applications/x'", "find '/Applications/x'"},
    };
    for (const auto& row : rows) {
        home.set_env("VO_HOST_PLATFORM", row.platform);
        EXPECT_EQ(privileged::tree_removal(row.word), row.removal) << row.platform;
        EXPECT_EQ(privileged::tree_search(row.word), row.search) << row.platform;
    }
}

// Mounts inside what an uninstall removes, made in a mount namespace of the
// test's own: a folder of the build's own file system bound inside it (which
// rm cannot tell apart) refuses the uninstall before anything runs; remains
// of an earlier uninstall that hold such a mount are left out of the sweep
// by their name, however it reads as a pattern. A build gone from its path is
// uninstalled, with its record, whatever mounts kept beside it or inside it
// (each kept folder named in a warning); a build that is itself a mount point
// is left whole with its record, named in a warning, and the answer is the
// script's failure saying why, in a batch too.
TEST_F(LinuxUninstall, MountsInsideABuildOrRemainsAreNeverEmptied) {
    FakeHoudiniTree in_home(home.home());
    const auto bound = in_home.add_linux_install("hfs20.5.332", {.header_version = "20.5.332"});
    const auto beside = in_home.add_linux_install("hfs21.0.440", {.header_version = "21.0.440"});
    const auto mounted = in_home.add_linux_install("hfs19.5.605", {.header_version = "19.5.605"});
    const auto holding = in_home.add_linux_install("hfs18.5.759", {.header_version = "18.5.759"});
    const fs::path remains = home.home() / ".hfs[1]*.removing-0123456789abcdef";
    vo::test::write_file(remains / "bin" / "houdini", "#!/bin/sh\n");
    const fs::path share = home.root() / "share";  // the same file system as the builds
    vo::test::write_file(share / "studio.txt", "kept");
    {
        auto conn = vo::db::open_connection();
        for (const auto* version : {"21.0", "19.5", "18.5"})
            ASSERT_TRUE(vo::db::houdini::insert_managed_installation(*conn, version, version, "1", "linux"));
    }
    const auto records = [] {
        auto conn = vo::db::open_connection();
        std::vector<std::string> versions;
        for (const auto& row : vo::db::houdini::list_managed_installations(*conn).value())
            versions.push_back(row.version);
        std::sort(versions.begin(), versions.end());
        return versions;
    };

    const int code = vo::test::exit_code_in_mount_namespace([&] {
        const auto bind = [&](const fs::path& at) {
            fs::create_directories(at);
            return ::mount(share.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) == 0;
        };
        // The third build is bound onto itself: a mount point of its own.
        if (!bind(bound / "houdini" / "studio") || !bind(remains / "houdini" / "studio") ||
            ::mount(mounted.c_str(), mounted.c_str(), nullptr, MS_BIND, nullptr) != 0)
            return vo::test::kNoMountNamespace;
        vo::test::TmpfsMount scratch(holding / "houdini" / "scratch");
        if (!scratch.mounted()) return vo::test::kNoMountNamespace;
        vo::test::write_file(holding / "houdini" / "scratch" / "cache.txt", "kept");
        vo::test::LogCapture log(home.root() / "logs");
        const std::string why = " was left in place: another file system is mounted inside it at ";
        // The warnings that name a folder kept for a mount, those whose mount
        // ends in `mount` (the log writes paths in the home folder shortened).
        const auto warned = [&](std::string_view mount = "") {
            const auto said = log.messages("vostrelle_desktop_lib::commands::houdini::uninstall", why);
            return std::ranges::count_if(
                said, [&](const std::string& m) { return m.starts_with("WARN ") && m.ends_with(mount); });
        };

        auto refused = houdini::uninstall_houdini(bound.string());
        EXPECT_FALSE(refused.has_value());
        if (!refused) {
            EXPECT_EQ(refused.error().message, "Refusing to uninstall " + bound.string() +
                                                   ": a folder of its own file system is mounted inside it at " +
                                                   (bound / "houdini" / "studio").string() + "; unmount it first");
        }
        EXPECT_TRUE(fs::exists(bound / "bin" / "houdini"));

        auto went = houdini::uninstall_houdini(beside.string());
        EXPECT_TRUE(went.has_value()) << went.error().message;
        EXPECT_FALSE(fs::exists(beside));
        EXPECT_TRUE(fs::exists(remains / "bin" / "houdini"));
        EXPECT_EQ(warned("/houdini/studio"), 1);
        EXPECT_EQ(warned(), 1);
        EXPECT_EQ(records(), (std::vector<std::string>{"18.5", "19.5"}));

        // The warnings that name a build kept for being a mount point (only
        // the third build is one).
        const auto warned_mount_point = [&] {
            const auto said = log.messages("vostrelle_desktop_lib::commands::houdini::uninstall",
                                           " was left in place: it is a mount point");
            return std::ranges::count_if(said, [](const std::string& m) { return m.starts_with("WARN "); });
        };
        const std::string stays = "cannot remove '" + mounted.string() + "': it is a mount point\n";
        auto whole_left = houdini::uninstall_houdini(mounted.string());
        EXPECT_FALSE(whole_left.has_value());
        if (!whole_left) {
            EXPECT_EQ(whole_left.error().code, vo::model::ErrorCode::HoudiniError);
            EXPECT_EQ(whole_left.error().message, "Failed to delete installation: " + stays);
        }
        EXPECT_EQ(warned_mount_point(), 1);
        EXPECT_TRUE(fs::exists(mounted / "bin" / "houdini"));
        EXPECT_EQ(records(), (std::vector<std::string>{"18.5", "19.5"}));

        // One batch: the build holding a mount goes with its record, the
        // mount point stays with its own, and the batch answers the script's
        // failure, which names it.
        auto batch = houdini::uninstall_houdini_batch({holding.string(), mounted.string()});
        EXPECT_FALSE(batch.has_value());
        if (!batch) {
            // The script's own words: rm on what the mount kept of the
            // build that went (in rm's wording), then why the mount point stayed.
            const std::string& message = batch.error().message;
            EXPECT_TRUE(message.starts_with("Failed to delete installations: rm: ")) << message;
            EXPECT_NE(message.find("/houdini/scratch'"), std::string::npos) << message;
            EXPECT_TRUE(message.ends_with("\n" + stays)) << message;
        }
        EXPECT_EQ(warned_mount_point(), 2);
        EXPECT_FALSE(fs::exists(holding));
        EXPECT_TRUE(fs::exists(mounted / "bin" / "houdini"));
        EXPECT_EQ(records(), std::vector<std::string>{"19.5"});
        std::vector<fs::path> asides;
        for (const auto& entry : fs::directory_iterator(home.home()))
            if (entry.path().filename().string().starts_with(".hfs18.5.759.removing-")) asides.push_back(entry.path());
        EXPECT_EQ(asides.size(), 1u);
        for (const auto& aside : asides) {
            EXPECT_EQ(vo::test::read_file(aside / "houdini" / "scratch" / "cache.txt"), "kept");
            EXPECT_FALSE(fs::exists(aside / "bin"));
        }
        // Each run named the remains; the batch the folder moved aside.
        EXPECT_EQ(warned("/houdini/studio"), 3);
        EXPECT_EQ(warned("/houdini/scratch"), 1);
        EXPECT_EQ(warned(), 4);
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    if (code == vo::test::kNoMountNamespace)
        GTEST_SKIP() << "this process may not make a mount namespace of its own (as root or in a user namespace)";
    EXPECT_EQ(code, 0) << "the failures above came from the child that mounted";
    EXPECT_EQ(vo::test::read_file(share / "studio.txt"), "kept");
}

}  // namespace
