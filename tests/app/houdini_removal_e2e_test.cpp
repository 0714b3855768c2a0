// Houdini installs and uninstalls through the running application that never
// lose data: a folder dressed up as an installation that holds the home
// folder is refused, an install whose folder name is not UTF-8 is removed by
// its own bytes and not the sibling its listed text names, an install named
// through its link goes with the link, and an install killed part-way is
// never listed, is cleared away at the next start and replaced by a new one;
// so is an uninstall that Quit cuts short. With the SideFX Launcher present,
// its uninstall is handed the installation itself. A file system mounted
// inside a build or an earlier uninstall's remains is left in place and named
// in the log, and the uninstall of a build that went answers success; one
// that stays at its path, itself a mount point, answers the removal's failure.

#include "db/db.hpp"
#include "db/houdini.hpp"
#include "support/app_calls.hpp"
#include "support/desktop_session.hpp"
#include "support/fake_houdini_tree.hpp"
#include "support/fake_linux_installer.hpp"
#include "support/files.hpp"
#include "support/mount_namespace.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> listed_paths(const json& reply) {
    std::vector<std::string> out;
    for (const auto& h : reply["body"]) out.push_back(h["path"]);
    return out;
}

TEST(HoudiniRemovalE2E, UninstallRefusesProtectedFoldersAndRemovesExactlyWhatWasListed) {
    vo::test::TempHome home;
    // The temp root holds the home folder; dressed up as an install root it
    // is listed through a search path.
    vo::test::FakeHoudiniTree(home.root().parent_path())
        .add_linux_install(home.root().filename().string(), {.header_version = "20.0.1"});
    // An install whose folder name is not UTF-8, listed under the name of a
    // sibling folder that is UTF-8.
    vo::test::FakeHoudiniTree studio(home.root() / "studio");
    const auto odd = studio.add_linux_install(
        "hfs\xff"
        "20.5.1",
        {.header_version = "20.5.1"});
    const fs::path lookalike = studio.root() /
                               "hfs\xef\xbf\xbd"
                               "20.5.1";
    fs::create_directories(lookalike);
    vo::test::write_file(lookalike / "notes.txt", "kept");
    // An install in the (sandboxed) /opt with its series link.
    vo::test::FakeHoudiniTree opt(home.root() / "opt");
    const auto hfs = opt.add_linux_install("hfs20.5.332", {.header_version = "20.5.332"});
    const auto link = opt.add_link("hfs20.5", "hfs20.5.332");

    vo::test::Xvfb x;
    vo::test::WebDriver driver(VO_APP_EXE, {"--automation"},
                               vo::test::app_env(home, x, {"VO_PLATFORM_ROOT=" + home.root().string()}));
    ASSERT_TRUE(vo::test::page_rendered(driver));
    auto remote = [&](const std::string& cmd, const json& args) { return vo::test::remote_call(driver, cmd, args); };
    ASSERT_TRUE(
        vo::test::ipc_call(driver, "set_houdini_search_paths", {{"paths", {home.root().string()}}}).contains("ok"));

    auto found = remote("discover_houdini_installations", json::object());
    ASSERT_EQ(found["status"], 200) << found;
    const auto paths = listed_paths(found);
    for (const auto& p : {hfs, home.root(), lookalike})
        EXPECT_NE(std::find(paths.begin(), paths.end(), p.string()), paths.end()) << p << "\n" << found;

    // The folder that holds the home folder: refused, nothing removed.
    auto refused = remote("uninstall_houdini", {{"path", home.root().string()}});
    EXPECT_NE(refused["status"], 200) << refused;
    EXPECT_EQ(refused["body"]["error"]["message"], "Refusing to uninstall " + home.root().string() +
                                                       ": it is or holds the protected folder " + home.home().string())
        << refused;
    auto refused_batch = remote("uninstall_houdini_batch", {{"paths", {home.root().string(), hfs.string()}}});
    EXPECT_NE(refused_batch["status"], 200) << refused_batch;
    EXPECT_TRUE(fs::exists(home.root() / "bin" / "houdini"));
    EXPECT_TRUE(fs::exists(home.vostrelle() / "projects.db"));
    EXPECT_TRUE(fs::exists(hfs / "bin" / "houdini"));

    // The listed text of the oddly named install removes that install alone.
    auto exact = remote("uninstall_houdini", {{"path", lookalike.string()}});
    ASSERT_EQ(exact["status"], 200) << exact;
    EXPECT_FALSE(fs::exists(odd));
    EXPECT_EQ(vo::test::read_file(lookalike / "notes.txt"), "kept");

    // Named through its link: the install and the link go, nothing dangles.
    auto through_link = remote("uninstall_houdini_batch", {{"paths", {link.string()}}});
    ASSERT_EQ(through_link["status"], 200) << through_link;
    EXPECT_FALSE(fs::exists(hfs));
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
    EXPECT_TRUE(fs::exists(home.root() / "opt"));

    auto left = remote("discover_houdini_installations", json::object());
    EXPECT_EQ(listed_paths(left), std::vector<std::string>{home.root().string()}) << left;
}

// With the SideFX Launcher's installer present, an uninstall hands it the
// installation where it lies (so the Launcher can clear its own records of
// it), then removes what it left; the same run deletes what an earlier
// uninstall left beside the installation.
TEST(HoudiniRemovalE2E, TheLauncherIsHandedTheInstallationItselfAndEarlierRemainsGoWithIt) {
    vo::test::TempHome home;
    vo::test::FakeHoudiniTree opt(home.root() / "opt");
    const auto hfs = opt.add_linux_install("hfs21.0.440", {.header_version = "21.0.440"});
    // The stand-in records its arguments and whether the path it was handed
    // held the build; it deletes only the build's programs, as an installer
    // that leaves files of its own would.
    const auto installer = home.root() / "opt" / "sidefx" / "launcher" / "bin" / "houdini_installer";
    const auto calls = home.root() / "installer-calls";
    vo::test::write_file(installer, "#!/bin/sh\nprintf '%s|' \"$@\" >> '" + calls.string() +
                                        "'\n[ -x \"$2/bin/houdini\" ] && echo found >> '" + calls.string() +
                                        "'\nrm -rf \"$2/bin\"\n");
    fs::permissions(installer, fs::perms(0755));

    vo::test::Xvfb x;
    vo::test::WebDriver driver(VO_APP_EXE, {"--automation"},
                               vo::test::app_env(home, x, {"VO_PLATFORM_ROOT=" + home.root().string()}));
    ASSERT_TRUE(vo::test::page_rendered(driver));
    // Left by an earlier uninstall after this start's sweep.
    const auto remains = home.root() / "opt" / ".hfs20.5.332.removing-0123456789abcdef";
    vo::test::write_file(remains / "houdini" / "big", "x");

    auto removed = vo::test::remote_call(driver, "uninstall_houdini", {{"path", hfs.string()}});
    ASSERT_EQ(removed["status"], 200) << removed;
    EXPECT_EQ(vo::test::read_file(calls), "uninstall|" + hfs.string() + "|found\n");
    EXPECT_FALSE(fs::exists(hfs));
    EXPECT_FALSE(fs::exists(remains));
    for (const auto& entry : fs::directory_iterator(home.root() / "opt"))
        EXPECT_EQ(entry.path().filename(), "sidefx") << entry.path();
    auto left = vo::test::remote_call(driver, "discover_houdini_installations", json::object());
    EXPECT_EQ(left["body"], json::array()) << left;
}

// A share mounted inside the remains of an earlier uninstall, or inside a
// build, keeps every file: the uninstall removes the rest, leaves the folders
// that hold the mounts under their hidden names, names each in a warning in
// the log, and answers success, for the build is gone. A build that is itself
// a mount point stays whole at its path with its record, is named in the log,
// and the answer is the removal's failure saying why, alone or in a batch
// whose other build goes with its record. The mounts live in a mount namespace
// of the test's own, which the application runs in too, and end with it.
TEST(HoudiniRemovalE2E, AnUninstallWhoseBuildWentSucceedsAndNamesWhatMountsKeptInTheLog) {
    vo::test::TempHome home;
    vo::test::FakeHoudiniTree opt(home.root() / "opt");
    const auto beside = opt.add_linux_install("hfs20.5.332", {.header_version = "20.5.332"});
    const auto holding = opt.add_linux_install("hfs21.0.440", {.header_version = "21.0.440"});
    const auto mounted = opt.add_linux_install("hfs19.5.605", {.header_version = "19.5.605"});
    const auto clean = opt.add_linux_install("hfs20.0.625", {.header_version = "20.0.625"});
    const auto remains = opt.root() / ".hfs19.0.removing-0123456789abcdef";
    const fs::path log = home.vostrelle() / "logs" / "vostrelle.log";
    const int code = vo::test::exit_code_in_mount_namespace([&] {
        vo::test::TmpfsMount in_build(holding / "houdini" / "shared");
        if (!in_build.mounted() || ::mount(mounted.c_str(), mounted.c_str(), nullptr, MS_BIND, nullptr) != 0)
            return vo::test::kNoMountNamespace;
        vo::test::write_file(holding / "houdini" / "shared" / "studio.txt", "kept");

        vo::test::Xvfb x;
        vo::test::WebDriver driver(VO_APP_EXE, {"--automation"},
                                   vo::test::app_env(home, x, {"VO_PLATFORM_ROOT=" + home.root().string()}));
        if (!vo::test::page_rendered(driver)) return 2;
        // Left by an earlier uninstall after this start's sweep.
        vo::test::write_file(remains / "houdini" / "big", "x");
        vo::test::TmpfsMount in_remains(remains / "houdini" / "shared");
        if (!in_remains.mounted()) return 3;
        vo::test::write_file(remains / "houdini" / "shared" / "studio.txt", "kept");
        {
            auto conn = vo::db::open_connection();
            for (const auto* version : {"20.5.332", "21.0.440", "19.5.605", "20.0.625"})
                EXPECT_TRUE(vo::db::houdini::insert_managed_installation(*conn, version, version, "1", "linux"));
        }
        const std::string why = " was left in place: another file system is mounted inside it at ";
        const auto logged = [&](const fs::path& folder, const fs::path& mount) {
            const std::string line = "[WARN] " + folder.string() + why + mount.string() + "\n";
            return vo::test::poll_until([&] { return vo::test::read_file(log).find(line) != std::string::npos; }, 10s);
        };
        const auto mount_point_warnings = [&] {
            const std::string line = "[WARN] " + mounted.string() + " was left in place: it is a mount point\n";
            const std::string text = vo::test::read_file(log);
            std::size_t count = 0;
            for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++count;
            return count;
        };

        // Earlier remains hold a mount: the build goes, the remains stay.
        auto first = vo::test::remote_call(driver, "uninstall_houdini", {{"path", beside.string()}});
        EXPECT_EQ(first["status"], 200) << first;
        EXPECT_FALSE(fs::exists(beside));
        EXPECT_TRUE(logged(remains, remains / "houdini" / "shared")) << vo::test::read_file(log);

        // The build holds a mount: what is not on it goes, under the hidden name.
        auto second = vo::test::remote_call(driver, "uninstall_houdini", {{"path", holding.string()}});
        EXPECT_EQ(second["status"], 200) << second;
        EXPECT_FALSE(fs::exists(holding));
        std::vector<fs::path> asides;
        for (const auto& entry : fs::directory_iterator(opt.root()))
            if (entry.path().filename().string().starts_with(".hfs21.0.440.")) asides.push_back(entry.path());
        if (asides.size() != 1u) return 4;
        const fs::path aside = asides.front();
        EXPECT_EQ(vo::test::with_random_names_masked(aside.filename().string()), ".hfs21.0.440.removing-<RANDOM>");
        EXPECT_EQ(vo::test::read_file(aside / "houdini" / "shared" / "studio.txt"), "kept");
        EXPECT_FALSE(fs::exists(aside / "bin"));
        EXPECT_FALSE(fs::exists(aside / "toolkit"));
        EXPECT_TRUE(logged(aside, aside / "houdini" / "shared")) << vo::test::read_file(log);

        // The build is a mount point: it stays whole, with its record, and
        // the answer is the removal's failure.
        const std::string stays = "cannot remove '" + mounted.string() + "': it is a mount point\n";
        auto third = vo::test::remote_call(driver, "uninstall_houdini", {{"path", mounted.string()}});
        EXPECT_NE(third["status"], 200) << third;
        EXPECT_EQ(third["body"]["error"]["code"], "houdini_error") << third;
        EXPECT_EQ(third["body"]["error"]["message"], "Failed to delete installation: " + stays) << third;
        EXPECT_TRUE(fs::exists(mounted / "bin" / "houdini"));
        EXPECT_EQ(vo::test::read_file(remains / "houdini" / "shared" / "studio.txt"), "kept");
        EXPECT_TRUE(vo::test::poll_until([&] { return mount_point_warnings() == 1; }, 10s)) << vo::test::read_file(log);

        // With a build that goes, in one batch: the batch's failure, the
        // build that went loses its record, the mount point keeps its own.
        auto fourth =
            vo::test::remote_call(driver, "uninstall_houdini_batch", {{"paths", {clean.string(), mounted.string()}}});
        EXPECT_NE(fourth["status"], 200) << fourth;
        EXPECT_EQ(fourth["body"]["error"]["code"], "houdini_error") << fourth;
        EXPECT_EQ(fourth["body"]["error"]["message"], "Failed to delete installations: " + stays) << fourth;
        EXPECT_FALSE(fs::exists(clean));
        EXPECT_TRUE(fs::exists(mounted / "bin" / "houdini"));
        EXPECT_TRUE(vo::test::poll_until([&] { return mount_point_warnings() == 2; }, 10s)) << vo::test::read_file(log);

        auto left = vo::test::remote_call(driver, "discover_houdini_installations", json::object());
        EXPECT_EQ(listed_paths(left), std::vector<std::string>{mounted.string()}) << left;
        if (left["body"].size() == 1u) {
            EXPECT_EQ(left["body"][0]["managed"], true) << left;
        }
        auto conn = vo::db::open_connection();
        const auto rows = vo::db::houdini::list_managed_installations(*conn).value();
        EXPECT_EQ(rows.size(), 1u);
        for (const auto& row : rows) EXPECT_EQ(row.version, "19.5.605");
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    if (code == vo::test::kNoMountNamespace)
        GTEST_SKIP() << "this process may not make a mount namespace of its own (as root or in a user namespace) "
                        "to mount a tmpfs in";
    EXPECT_EQ(code, 0) << "the failures above came from the child that mounted";
}

// However many remains earlier uninstalls left beside a build, and however
// long their names, they never fail the next uninstall: they go with it.
// Where the test may hand folders to another user, the build is not the
// user's and goes under the (stand-in) administrator prompt.
TEST(HoudiniRemovalE2E, HundredsOfLongNamedRemainsGoWithTheNextUninstall) {
    vo::test::TempHome home;
    const auto bin = home.root() / "bin";
    vo::test::FakeLinuxInstaller prompt(home.root() / "prompt", bin);
    vo::test::FakeHoudiniTree studio(home.root() / "studio");
    const auto hfs = studio.add_linux_install("hfs21.0.440", {.header_version = "21.0.440"});
    const bool as_root = ::geteuid() == 0;
    if (as_root) {
        ASSERT_EQ(::lchown(hfs.c_str(), 65534, 65534), 0);
        for (const auto& entry : fs::recursive_directory_iterator(hfs))
            ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0);
    }

    vo::test::Xvfb x;
    std::vector<std::string> env{vo::test::path_before(bin), "VO_PLATFORM_ROOT=" + home.root().string()};
    for (const auto& [name, value] : prompt.env()) env.push_back(name + "=" + value);
    vo::test::WebDriver driver(VO_APP_EXE, {"--automation"}, vo::test::app_env(home, x, env));
    ASSERT_TRUE(vo::test::page_rendered(driver));
    ASSERT_TRUE(
        vo::test::ipc_call(driver, "set_houdini_search_paths", {{"paths", {studio.root().string()}}}).contains("ok"));
    // 600 names of 247 bytes: more than 128 KiB, which is all one argument may hold.
    for (int i = 0; i < 600; ++i) {
        char suffix[40];
        std::snprintf(suffix, sizeof suffix, "%03d.removing-%016x", i, static_cast<unsigned>(i));
        vo::test::write_file(studio.root() / ("." + std::string(217, 'h') + suffix) / "houdini" / "f", "x");
    }

    auto removed = vo::test::remote_call(driver, "uninstall_houdini", {{"path", hfs.string()}});
    ASSERT_EQ(removed["status"], 200) << removed;
    EXPECT_TRUE(fs::is_empty(studio.root()));
    EXPECT_EQ(prompt.pkexec_runs().size(), as_root ? 1u : 0u);
    auto left = vo::test::remote_call(driver, "discover_houdini_installations", json::object());
    EXPECT_EQ(left["body"], json::array()) << left;
}

// The application's own pid: the installer's nearest ancestor that runs it.
std::optional<pid_t> application_above(pid_t pid) {
    const fs::path app = fs::canonical(VO_APP_EXE);
    for (int depth = 0; depth < 8 && pid > 1; ++depth) {
        std::error_code ec;
        if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == app) return pid;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        const auto close = text.rfind(')');
        if (close == std::string::npos) return std::nullopt;
        std::istringstream rest(text.substr(close + 2));
        char state = 0;
        rest >> state >> pid;
    }
    return std::nullopt;
}

TEST(HoudiniRemovalE2E, AnInstallKilledPartWayIsNeverListedAndTheNextStartClearsItForANewOne) {
    vo::test::TempHome home;
    const auto bin = home.root() / "bin";
    vo::test::FakeLinuxInstaller installer(home.root() / "linux", bin);
    vo::test::FakeHoudiniTree payload(home.root() / "payload");
    payload.add_linux_install("hfs20.5.999", {.header_version = "20.5.999"});
    const auto archive = home.write(".vostrelle/downloads/" + vo::test::FakeLinuxInstaller::archive_name("20.5.999"),
                                    installer.archive("20.5.999", payload.root() / "hfs20.5.999"));
    const auto opt = home.root() / "opt";
    fs::create_directories(opt);
    const auto installed = opt / "hfs20.5.999";
    const auto staging = opt / ".vostrelle-install-hfs20.5.999";
    const json install_args = {{"downloadId", "houdini-20.5-999"},
                               {"installerPath", archive.string()},
                               {"acceptEula", true},
                               {"version", "20.5"},
                               {"buildNumber", "999"}};

    vo::test::Xvfb x;
    std::vector<std::string> env{vo::test::path_before(bin), "VO_PLATFORM_ROOT=" + home.root().string()};
    for (const auto& [name, value] : installer.env()) env.push_back(name + "=" + value);
    installer.hang();
    {
        vo::test::WebDriver driver(VO_APP_EXE, {"--automation"}, vo::test::app_env(home, x, env));
        ASSERT_TRUE(vo::test::page_rendered(driver));
        driver.execute(
            "window.webkit.messageHandlers.vo_ipc.postMessage({kind: 'invoke', cmd: 'sidefx_install_build', "
            "args: arguments[0]}); return true;",
            json::array({install_args}));
        ASSERT_TRUE(vo::test::poll_until([&] { return installer.hanging(); }, 20s));
        // Mid-install: the application and the installer die at once.
        const pid_t script = installer.installer_pid();
        const auto app = application_above(script);
        ASSERT_TRUE(app.has_value());
        const pid_t group = ::getpgid(script);
        ASSERT_GT(group, 1);
        ASSERT_EQ(::kill(*app, SIGKILL), 0);
        ASSERT_EQ(::kill(-group, SIGKILL), 0);
        ASSERT_TRUE(vo::test::poll_until([&] { return ::kill(script, 0) != 0; }, 5s));
    }
    // The build is half-written in its staging folder, never in place.
    EXPECT_TRUE(fs::exists(staging / "hfs20.5.999" / "bin" / "houdini"));
    EXPECT_FALSE(fs::exists(installed));

    fs::remove(home.root() / "linux" / "installer.hang");
    fs::remove(home.root() / "linux" / "installer.hanging");
    vo::test::WebDriver driver(VO_APP_EXE, {"--automation"}, vo::test::app_env(home, x, env));
    ASSERT_TRUE(vo::test::page_rendered(driver));
    EXPECT_TRUE(vo::test::poll_until([&] { return !fs::exists(staging); }, 10s)) << "the start left the staging folder";
    auto remote = [&](const std::string& cmd, const json& args) { return vo::test::remote_call(driver, cmd, args); };
    ASSERT_TRUE(vo::test::ipc_call(driver, "set_houdini_search_paths", {{"paths", {opt.string()}}}).contains("ok"));
    auto before = remote("discover_houdini_installations", json::object());
    ASSERT_EQ(before["status"], 200) << before;
    EXPECT_EQ(before["body"], json::array()) << before;

    // A new install goes through and is listed as the application's own: the Linux
    // route records the build under the version discovery reads.
    EXPECT_EQ(vo::test::ipc_call(driver, "sidefx_install_build", install_args), json({{"ok", nullptr}}));
    EXPECT_TRUE(fs::exists(installed / "bin" / "houdini"));
    EXPECT_FALSE(fs::exists(staging));
    auto after = remote("discover_houdini_installations", json::object());
    ASSERT_EQ(after["body"].size(), 1u) << after;
    EXPECT_EQ(after["body"][0]["path"], installed.string());
    EXPECT_EQ(after["body"][0]["managed"], true);
    EXPECT_EQ(installer.installer_runs().size(), 2u);
}

// Quit while an uninstall deletes a build of many files: Quit ends the
// deleting program part-way, as it ends every program the application
// started. The build had been moved out of discovery's sight first, so
// nothing of it is ever listed, and the next start removes the remains.
TEST(HoudiniRemovalE2E, QuitDuringAnUninstallLeavesNothingListedAndTheNextStartRemovesTheRemains) {
    vo::test::TempHome home;
    vo::test::FakeHoudiniTree studio(home.root() / "studio");
    const auto hfs = studio.add_linux_install("hfs21.0.440", {.header_version = "21.0.440"});
    for (int d = 0; d < 20; ++d)
        for (int f = 0; f < 100; ++f)
            vo::test::write_file(hfs / "houdini" / ("d" + std::to_string(d)) / ("f" + std::to_string(f)), "x");
    // The deleting program removes half the files, then takes its time.
    const auto bin = home.root() / "bin";
    const auto deleting = home.root() / "deleting";
    vo::test::write_file(bin / "rm",
                         "#!/bin/sh\nfor last; do :; done\n"
                         "find \"$last/houdini\" -type f | head -n 1000 | xargs /bin/rm -f\n"
                         "echo $$ > '" +
                             deleting.string() + ".part' && mv '" + deleting.string() + ".part' '" + deleting.string() +
                             "'\nsleep 30\n");
    fs::permissions(bin / "rm", fs::perms(0755));
    auto remains = [&] {
        std::vector<fs::path> out;
        for (const auto& entry : fs::directory_iterator(studio.root()))
            if (entry.path().filename().string().find(".removing-") != std::string::npos) out.push_back(entry.path());
        return out;
    };

    vo::test::Xvfb x;
    const auto env =
        vo::test::app_env(home, x, {vo::test::path_before(bin), "VO_PLATFORM_ROOT=" + home.root().string()});
    {
        vo::test::WebDriver driver(VO_APP_EXE, {"--automation"}, env);
        ASSERT_TRUE(vo::test::page_rendered(driver));
        ASSERT_TRUE(vo::test::ipc_call(driver, "set_houdini_search_paths", {{"paths", {studio.root().string()}}})
                        .contains("ok"));
        ASSERT_EQ(vo::test::ipc_call(driver, "discover_houdini_installations", json::object())["ok"].size(), 1u);
        driver.execute(
            "window.webkit.messageHandlers.vo_ipc.postMessage({kind: 'invoke', cmd: 'uninstall_houdini', "
            "args: arguments[0]}); return true;",
            json::array({json{{"path", hfs.string()}}}));
        ASSERT_TRUE(vo::test::poll_until([&] { return fs::exists(deleting); }, 20s));
        pid_t rm_pid = 0;
        std::istringstream(vo::test::read_file(deleting)) >> rm_pid;
        const auto app = application_above(rm_pid);
        ASSERT_TRUE(app.has_value());
        ASSERT_EQ(::kill(*app, SIGTERM), 0);
        ASSERT_TRUE(vo::test::poll_until([&] { return ::kill(*app, 0) != 0; }, 10s));
        EXPECT_TRUE(vo::test::poll_until([&] { return ::kill(rm_pid, 0) != 0; }, 5s)) << "Quit left rm running";
    }
    // Cut short: the build is neither in place nor whole.
    EXPECT_FALSE(fs::exists(hfs));
    ASSERT_EQ(remains().size(), 1u);
    EXPECT_TRUE(fs::exists(remains()[0] / "bin" / "houdini"));

    fs::remove(bin / "rm");
    vo::test::WebDriver driver(VO_APP_EXE, {"--automation"}, env);
    ASSERT_TRUE(vo::test::page_rendered(driver));
    EXPECT_TRUE(vo::test::poll_until([&] { return remains().empty(); }, 10s)) << "the start left the remains";
    EXPECT_EQ(vo::test::ipc_call(driver, "discover_houdini_installations", json::object()),
              json({{"ok", json::array()}}));
    const auto log = home.vostrelle() / "logs" / "vostrelle.log";
    EXPECT_TRUE(vo::test::poll_until(
        [&] {
            return vo::test::read_file(log).find("Removed 1 leftover(s) of interrupted Houdini uninstalls") !=
                   std::string::npos;
        },
        10s))
        << vo::test::read_file(log);
}

}  // namespace
