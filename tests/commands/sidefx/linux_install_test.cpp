// Installing a Linux build: the archive unpacked with the package manager's
// reader, its installer run into "<install target>/hfs<version>" (through
// pkexec only when the target is not the user's), the same progress steps and
// failure texts as the disk-image route, and nothing left behind on failure.

#include "../houdini/houdini_fixture.hpp"
#include "commands/houdini/discovery.hpp"
#include "commands/sidefx/download.hpp"
#include "commands/sidefx/install.hpp"
#include "commands/sidefx/install_linux.hpp"
#include "commands/sidefx/install_macos.hpp"
#include "commands/sidefx/launcher.hpp"
#include "db/houdini.hpp"
#include "foundation/events.hpp"
#include "support/deep_tree.hpp"
#include "support/event_recorder.hpp"
#include "support/fake_linux_installer.hpp"
#include "support/files.hpp"
#include "support/mount_namespace.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;
namespace sidefx = vo::commands::sidefx;
using vo::test::FakeHoudiniTree;
using Steps = std::vector<std::pair<std::string, std::string>>;

namespace {

struct LinuxInstall : vo::test::LinuxHoudiniSandbox {
    vo::test::FakeLinuxInstaller installer{home.root() / "linux", bin};
    std::shared_ptr<vo::test::EventRecorder> recorder = std::make_shared<vo::test::EventRecorder>();
    vo::commands::table::ManagedState state;
    vo::commands::table::Context ctx{nullptr, &state};
    fs::path archive = home.root() / "downloads" / vo::test::FakeLinuxInstaller::archive_name("20.5.332");
    fs::path install_dir = opt / "hfs20.5.332";
    fs::path staging = opt / ".vostrelle-install-hfs20.5.332";

    void SetUp() override {
        LinuxHoudiniSandbox::SetUp();
        for (const auto& [name, value] : installer.env()) home.set_env(name, value);
        auto registry = std::make_shared<vo::foundation::events::EventRegistry>();
        registry->add("SideFxProgressEvent", "side-fx-progress-event");
        state.manage(std::make_shared<vo::foundation::events::AppEvents>(registry, recorder));
        FakeHoudiniTree payload(home.root() / "payload");
        payload.add_linux_install("hfs20.5.332", {.header_version = "20.5.332"});
        vo::test::write_file(archive, installer.archive("20.5.332", payload.root() / "hfs20.5.332"));
    }
    void TearDown() override {
        sidefx::set_install_prompt_limit(std::chrono::hours(1));
        LinuxHoudiniSandbox::TearDown();
    }

    std::expected<void, vo::model::AppError> install() {
        return sidefx::sidefx_install_build(ctx, {"houdini-20.5-332", archive.string(), true, "20.5", "332"});
    }

    Steps steps() const {
        Steps out;
        for (const auto& p : recorder->payloads("side-fx-progress-event")) {
            const auto e = nlohmann::json::parse(p);
            out.emplace_back(e["phase"], e["message"]);
        }
        return out;
    }

    std::vector<std::string> managed_ids() const {
        auto conn = vo::db::open_connection();
        std::vector<std::string> ids;
        const auto rows = vo::db::houdini::list_managed_installations(*conn).value();
        for (const auto& row : rows) ids.push_back(row.id);
        return ids;
    }

    // Nothing of the archive stays unpacked beside it.
    void expect_only_the_archive() const {
        std::vector<fs::path> left;
        for (const auto& entry : fs::directory_iterator(archive.parent_path())) left.push_back(entry.path());
        EXPECT_EQ(left, std::vector<fs::path>{archive});
    }
};

TEST_F(LinuxInstall, IntoTheUsersOwnFolderTheInstallerRunsWithoutAPromptAndIsRecorded) {
    auto done = install();
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(steps(), (Steps{{"installing", "Unpacking " + archive.filename().string() + "..."},
                              {"installing", "Installing Houdini 20.5.332..."},
                              {"installing", "Removing installer files..."},
                              {"install_complete", "Installation complete"}}));
    EXPECT_EQ(installer.installer_runs(),
              std::vector<std::string>{"--auto-install --accept-EULA 2021-10-13 --make-dir --no-install-menus "
                                       "--no-install-bin-symlink --no-install-license " +
                                       (staging / "hfs20.5.332").string()});
    EXPECT_TRUE(installer.pkexec_runs().empty());
    EXPECT_FALSE(fs::exists(staging));
    EXPECT_TRUE(fs::exists(install_dir / "bin" / "houdini"));
    expect_only_the_archive();
    // Recorded under the version the command was given (a series row, which
    // names no discovered build) and, by the route itself, under the build's
    // own version, so the build lists as the application's own.
    auto ids = managed_ids();
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"20.5.332_linux", "20.5_linux"}));
    auto found = vo::commands::houdini::discover_houdini_installations().value();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].path, install_dir.string());
    EXPECT_TRUE(found[0].managed);

    // The same build again: its folder is there, nothing runs.
    auto again = install();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "Houdini is already installed at " + install_dir.string());
    EXPECT_EQ(installer.installer_runs().size(), 1u);
}

TEST_F(LinuxInstall, IntoAFolderThatIsNotTheUsersTheInstallerRunsUnderOnePrompt) {
    if (::geteuid() != 0) GTEST_SKIP() << "handing a folder to another user needs root";
    ASSERT_EQ(::chown(opt.c_str(), 65534, 65534), 0);

    installer.dismiss_prompt();
    auto dismissed = install();
    ASSERT_FALSE(dismissed);
    EXPECT_EQ(dismissed.error().message, "Installation cancelled by user");
    EXPECT_FALSE(fs::exists(install_dir));
    EXPECT_TRUE(managed_ids().empty());
    expect_only_the_archive();
    fs::remove(home.root() / "linux" / "pkexec.dismiss");

    ASSERT_TRUE(install());
    const auto runs = installer.pkexec_runs();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_TRUE(runs[1].starts_with("/bin/sh -c umask 022")) << runs[1];
    // Every removal of the staging folder stays on its file system.
    std::size_t removals = 0;
    for (auto at = runs[1].find("rm -r"); at != std::string::npos; at = runs[1].find("rm -r", at + 1), ++removals)
        EXPECT_EQ(runs[1].compare(at, 56, "rm -rf --one-file-system --preserve-root=all -- \"$stage\""), 0)
            << runs[1].substr(at, 60);
    EXPECT_EQ(removals, 4u) << runs[1];
    EXPECT_EQ(installer.installer_runs().size(), 1u);
    EXPECT_TRUE(fs::exists(install_dir / "bin" / "hython"));
    // Root ran the installer from its own copy, in the staging folder only it
    // may change, and the build went into place only once it had succeeded.
    ASSERT_EQ(installer.installer_folders().size(), 1u);
    EXPECT_TRUE(installer.installer_folders()[0].starts_with((staging / "unpacked").string()))
        << installer.installer_folders()[0];
    EXPECT_FALSE(fs::exists(staging));
    expect_only_the_archive();
}

TEST_F(LinuxInstall, AFailedOrStuckInstallerRemovesWhatItWroteAndSaysWhy) {
    installer.fail_with(3);
    auto failed = install();
    ASSERT_FALSE(failed);
    const std::string message =
        "Houdini installer exited with code 3.\n\nInstaller output:\nInstallation failed: not enough space in " +
        (staging / "hfs20.5.332").string();
    EXPECT_EQ(failed.error().message, message);
    EXPECT_EQ(steps().back(), (std::pair<std::string, std::string>{"installing", "Removing installer files..."}));
    EXPECT_EQ(steps().at(2), (std::pair<std::string, std::string>{"error", message}));
    EXPECT_FALSE(fs::exists(install_dir));
    EXPECT_TRUE(managed_ids().empty());
    expect_only_the_archive();

    fs::remove(home.root() / "linux" / "installer.fail");
    installer.hang();
    sidefx::set_install_prompt_limit(std::chrono::seconds(1));
    auto stuck = install();
    ASSERT_FALSE(stuck);
    EXPECT_EQ(stuck.error().message, "Houdini installer did not finish within 1 seconds");
    EXPECT_FALSE(fs::exists(install_dir));
    EXPECT_FALSE(fs::exists(staging));
    expect_only_the_archive();
}

// An unfinished install left a staging folder that a file system is now
// mounted inside: the install stops before anything is unpacked, the mount
// keeps its files, and the answer names the folder left and why.
TEST_F(LinuxInstall, AStagingFolderHoldingAMountIsLeftInPlaceAndNamed) {
    const int code = vo::test::exit_code_in_mount_namespace([&] {
        vo::test::write_file(staging / "installer.tar.gz", "x");
        vo::test::TmpfsMount mounted(staging / "unpacked");
        if (!mounted.mounted()) return vo::test::kNoMountNamespace;
        vo::test::write_file(staging / "unpacked" / "studio.txt", "kept");
        auto failed = install();
        EXPECT_FALSE(failed);
        if (!failed) {
            const std::string& message = failed.error().message;
            EXPECT_TRUE(message.starts_with("Failed to prepare the Houdini install (stage): rm: ")) << message;
            EXPECT_TRUE(message.ends_with("; " + staging.string() +
                                          " was left in place: another file system is mounted inside it at " +
                                          (staging / "unpacked").string()))
                << message;
        }
        EXPECT_EQ(vo::test::read_file(staging / "unpacked" / "studio.txt"), "kept");
        EXPECT_EQ(installer.installer_runs().size(), 0u);
        EXPECT_FALSE(fs::exists(install_dir));
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    if (code == vo::test::kNoMountNamespace)
        GTEST_SKIP() << "this process may not make a mount namespace of its own (as root or in a user namespace)";
    EXPECT_EQ(code, 0) << "the failures above came from the child that mounted";
}

TEST_F(LinuxInstall, AnArchiveThatIsNotTheOneDownloadedIsNeverRun) {
    sidefx::remember_download_checksum(archive, "0123456789abcdef0123456789abcdef");
    auto changed = install();
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().message, "The Houdini installer " + archive.filename().string() +
                                           " does not match its download's checksum (expected MD5 "
                                           "0123456789abcdef0123456789abcdef); download it again");
    EXPECT_TRUE(installer.installer_runs().empty());
    EXPECT_FALSE(fs::exists(staging));
    EXPECT_FALSE(fs::exists(install_dir));

    sidefx::remember_download_checksum(archive, sidefx::compute_file_md5(archive).value());
    ASSERT_TRUE(install());
    EXPECT_TRUE(fs::exists(install_dir / "bin" / "houdini"));
}

TEST_F(LinuxInstall, AnInstallKilledPartWayIsNeverListedAndIsReplacedOrClearedAway) {
    // What a killed install leaves: the build half-written in its staging
    // folder (programs and version header already there), and an installer
    // unpacked beside the download by an earlier version.
    FakeHoudiniTree left(staging);
    left.add_linux_install("hfs20.5.332", {.header_version = "20.5.332"});
    const fs::path unpacked = home.vostrelle() / "downloads" / (archive.filename().string() + ".unpacked");
    vo::test::write_file(unpacked / "houdini.install", "#!/bin/sh\n");
    set_search_paths({opt.string()});
    EXPECT_TRUE(vo::commands::houdini::discover_houdini_installations().value().empty());

    // A new install of that build replaces it.
    ASSERT_TRUE(install());
    EXPECT_FALSE(fs::exists(staging));
    ASSERT_EQ(vo::commands::houdini::discover_houdini_installations().value().size(), 1u);

    // Start-up removes what is left, and nothing else.
    FakeHoudiniTree(opt / ".vostrelle-install-hfs21.0.1").add_linux_install("hfs21.0.1", {.header_version = "21.0.1"});
    sidefx::remove_install_leftovers();
    EXPECT_FALSE(fs::exists(opt / ".vostrelle-install-hfs21.0.1"));
    EXPECT_FALSE(fs::exists(unpacked));
    EXPECT_TRUE(fs::exists(install_dir / "bin" / "houdini"));
    expect_only_the_archive();
}

// The start-up sweep takes leftovers of any depth in a process allowed few
// descriptors, removes a link inside one as a link, and leaves a link that
// merely carries a leftover's name.
TEST_F(LinuxInstall, TheLeftoverSweepRemovesDeepTreesAndNeverFollowsLinks) {
    const fs::path outside = home.root() / "outside";
    vo::test::write_file(outside / "kept.txt", "kept");
    const fs::path deep = opt / ".vostrelle-install-hfs21.0.2";
    vo::test::make_deep_tree(deep, 3000, outside);
    const fs::path planted = opt / ".vostrelle-install-hfs21.0.3";
    fs::create_symlink(outside, planted);

    EXPECT_EQ(vo::test::exit_code_in_child(64,
                                           [] {
                                               sidefx::remove_install_leftovers();
                                               return 0;
                                           }),
              0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(deep)));
    EXPECT_TRUE(fs::is_symlink(planted));
    EXPECT_EQ(vo::test::read_file(outside / "kept.txt"), "kept");
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
}

// The Linux Launcher is told the folder discovery looks in, and is used only
// where it may write as the user.
TEST_F(LinuxInstall, TheLauncherInstallsIntoTheInstallTarget) {
    const fs::path log = home.root() / "launcher.log";
    vo::test::write_file(launcher, "#!/bin/sh\necho \"$*\" >> '" + log.string() + "'\n");
    fs::permissions(launcher, fs::perms(0755), fs::perm_options::replace);
    ASSERT_TRUE(sidefx::sidefx_has_launcher_cli());
    ASSERT_TRUE(sidefx::sidefx_install_via_launcher(ctx, "d", "20.5", "332"));
    EXPECT_EQ(vo::test::read_file(log),
              "install --product Houdini --version 20.5.332 --accept-EULA=SideFX-2021-10-13 --installdir " +
                  install_dir.string() + " -v\nlist\n");
    EXPECT_EQ(managed_ids(), std::vector<std::string>{"20.5.332_linux"});
    auto steered = sidefx::sidefx_install_via_launcher(ctx, "d", "20.5", "332/../x");
    ASSERT_FALSE(steered);
    EXPECT_EQ(steered.error().message, "Invalid Houdini version: 20.5.332/../x");

    if (::geteuid() != 0) return;
    ASSERT_EQ(::chown(opt.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(sidefx::sidefx_has_launcher_cli());
}

TEST_F(LinuxInstall, RefusalsBeforeAnythingIsUnpacked) {
    const auto zip = home.root() / "houdini-20.5.332-linux.zip";
    vo::test::write_file(zip, "PK");
    auto wrong = sidefx::sidefx_install_build(ctx, {"d", zip.string(), true, "20.5", "332"});
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message, "Expected a .tar.gz file, got: houdini-20.5.332-linux.zip");

    const auto junk = home.root() / "houdini-20.5.332-linux_x86_64_gcc11.2.tar.gz";
    vo::test::write_file(junk, "not an archive");
    auto unreadable = sidefx::sidefx_install_build(ctx, {"d", junk.string(), true, "20.5", "332"});
    ASSERT_FALSE(unreadable);
    EXPECT_TRUE(unreadable.error().message.starts_with("Failed to unpack the Houdini installer: "))
        << unreadable.error().message;
    EXPECT_FALSE(fs::exists(junk.string() + ".unpacked"));
    EXPECT_TRUE(installer.installer_runs().empty());

    // A version that would steer the install folder elsewhere never reaches a shell.
    auto steered = sidefx::sidefx_install_build(ctx, {"d", archive.string(), true, "20.5/../../etc", "332"});
    ASSERT_FALSE(steered);
    EXPECT_EQ(steered.error().message, "Invalid Houdini version: 20.5/../../etc.332");
    EXPECT_TRUE(installer.installer_runs().empty());
    EXPECT_FALSE(sidefx::is_plain_version("20..5"));
    EXPECT_FALSE(sidefx::is_plain_version("20.5."));

    EXPECT_EQ(sidefx::version_of_linux_archive("houdini-21.0.440-linux_x86_64_gcc11.2.tar.gz"), "21.0.440");
    EXPECT_EQ(sidefx::sidefx_get_platform_id(), "linux");
}

}  // namespace
