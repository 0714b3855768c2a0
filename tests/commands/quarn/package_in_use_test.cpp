#include "commands/quarn/access.hpp"
#include "commands/quarn/in_use.hpp"
#include "commands/quarn/packages.hpp"
#include "foundation/io/app_dirs.hpp"
#include "foundation/json/bounded_parse.hpp"
#include "foundation/process/child_process.hpp"
#include "quarn/core/project/project_houdini_packages.hpp"
#include "quarn_fixture.hpp"
#include "session/hub.hpp"
#include "session/launch_holds.hpp"
#include "session/registry.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
namespace q = vo::commands::quarn;
using vo::session::SessionState;

constexpr std::string_view kInUse =
    "package_error: Failed to remove package: Package {}@{} is in use by another process; close any running Houdini "
    "that depends on it and try again (Device or resource busy (os error 16))";

class PackageInUse : public vo::test::QuarnTest {
protected:
    std::shared_ptr<vo::session::SessionRegistry> registry = std::make_shared<vo::session::SessionRegistry>();
    vo::session::SessionRegistry& sessions = *registry;
    vo::session::SessionHub hub{registry, nullptr};

    fs::path project_dir(const std::string& id) const { return *vo::foundation::paths::get_projects_dir() / id; }

    // The project's package file of store version `version`, as the sync writes it.
    void sync_package_file(const fs::path& project, const std::string& version) {
        auto handles = q::storage();
        ASSERT_TRUE(handles);
        auto installed = handles->second->list_installed();
        ASSERT_TRUE(installed);
        for (const auto& pkg : *installed) {
            if (pkg.version != version) continue;
            const auto paths = ::quarn::config::ProjectPaths::for_root(project);
            ASSERT_TRUE(paths.ensure_directories());
            ASSERT_TRUE(
                ::quarn::core::houdini_emit::generate_houdini_manifest_with_python(paths, pkg, std::nullopt, {}));
            return;
        }
        FAIL() << "tool@" << version << " is not installed";
    }

    // The versions of tool among `versions` that something holds.
    std::vector<std::string> in_use(const std::vector<std::string>& versions) {
        std::vector<std::string> out;
        for (const auto& version : versions) {
            const auto folder = store_dir() / ("tool@" + version);
            if (fs::exists(folder) && q::live_session_using(hub, folder)) out.push_back("tool@" + version);
        }
        return out;
    }

    std::string remove(const std::string& version) {
        auto removed = q::quarn_remove_package(&hub, "tool", version);
        if (removed) return "removed";
        return fmt::format("{}: {}", vo::model::to_string(removed.error().code), removed.error().message);
    }
};

TEST_F(PackageInUse, ALiveSessionsPackageFileKeepsItsVersionUntilTheSessionEnds) {
    install("acme/tool", "1.0");
    install("acme/tool", "1.0.1");
    install("acme/tool", "2.0");
    // A python folder, so the package file names a path below the version's root too.
    vo::test::write_file(store_dir() / "tool@1.0" / "python" / "tool.py", "");
    sync_package_file(project_dir("p-live"), "1.0");
    // A project whose session has ended points into 2.0.
    sync_package_file(project_dir("p-ended"), "2.0");

    const auto live = sessions.create_starting("p-live", vo::session::SessionSource::Spawned);
    sessions.mutate(live.session_id, [](auto& s) { s.state = SessionState::Running; });
    const auto ended = sessions.create_starting("p-ended", vo::session::SessionSource::Spawned);
    sessions.mutate(ended.session_id, [](auto& s) { s.state = SessionState::Exited; });

    EXPECT_EQ(remove("1.0"), fmt::format(kInUse, "tool", "1.0"));
    EXPECT_TRUE(fs::exists(store_dir() / "tool@1.0" / "quarn.toml"));
    EXPECT_TRUE(fs::exists(store_dir() / "tool@1.0" / "python" / "tool.py"));
    // Its neighbour with a longer version is no part of it.
    EXPECT_EQ(remove("1.0.1"), "removed");
    EXPECT_FALSE(fs::exists(store_dir() / "tool@1.0.1"));
    EXPECT_EQ(remove("2.0"), "removed");
    // A version that is not installed is still not found, in use or not.
    EXPECT_EQ(remove("9.9"), "package_error: Failed to remove package: Package not found: tool@9.9");

    // Every state short of the end holds it.
    for (auto state : {SessionState::Starting, SessionState::Unresponsive, SessionState::BridgeUnavailable}) {
        sessions.mutate(live.session_id, [state](auto& s) { s.state = state; });
        EXPECT_EQ(remove("1.0"), fmt::format(kInUse, "tool", "1.0"));
    }
    sessions.mutate(live.session_id, [](auto& s) { s.state = SessionState::Crashed; });
    EXPECT_EQ(remove("1.0"), "removed");
    EXPECT_FALSE(fs::exists(store_dir() / "tool@1.0"));
}

TEST_F(PackageInUse, ASessionsStagedPackageFilesHoldToo) {
    install("acme/tool", "1.0");
    const auto live = sessions.create_starting(std::nullopt, vo::session::SessionSource::Adopted);
    const auto staged = home.vostrelle() / "session-staging" / live.session_id;
    sync_package_file(staged.parent_path() / "scratch", "1.0");
    fs::create_directories(staged);
    fs::rename(staged.parent_path() / "scratch" / ".quarn" / "packages", staged / "packages");

    EXPECT_EQ(remove("1.0"), fmt::format(kInUse, "tool", "1.0"));
    sessions.remove(live.session_id);
    EXPECT_EQ(remove("1.0"), "removed");
}

// A launched Houdini keeps what its package files named when it started,
// whatever its project's files say later: rewritten for another version, or
// gone with the project.
TEST_F(PackageInUse, ALaunchedSessionHoldsWhatItWasLaunchedWithUntilItEnds) {
    install("acme/tool", "1.0");
    install("acme/tool", "2.0");
    install("acme/tool", "3.0");
    const auto project = project_dir("p-edit");
    sync_package_file(project, "1.0");
    const auto packages = project / ".quarn" / "packages";

    // Recorded as the launch records it, from the folders it gives Houdini.
    const auto launched = sessions.create_starting("p-edit", vo::session::SessionSource::Spawned);
    const auto held = q::paths_named_by_package_dirs(packages.string() + ":" + (project / "missing").string());
    ASSERT_FALSE(held.empty());
    EXPECT_TRUE(std::ranges::all_of(held, [](const std::string& p) { return fs::path(p).is_absolute(); }));
    sessions.mutate(launched.session_id, [&](auto& s) { s.launch_package_paths = held; });

    // Prepared again for 2.0: the files name 2.0 alone now.
    fs::remove_all(packages);
    sync_package_file(project, "2.0");
    const auto in_use = [&] { return PackageInUse::in_use({"1.0", "2.0", "3.0"}); };
    EXPECT_EQ(in_use(), std::vector<std::string>{"tool@1.0"});
    EXPECT_EQ(remove("1.0"), fmt::format(kInUse, "tool", "1.0"));
    EXPECT_TRUE(fs::exists(store_dir() / "tool@1.0" / "quarn.toml"));
    // What the files name since is no part of what this Houdini loaded.
    EXPECT_EQ(remove("2.0"), "removed");

    // A session found again after a restart has no record: its files as they are now hold.
    sync_package_file(project_dir("p-found"), "3.0");
    const auto found = sessions.create_starting("p-found", vo::session::SessionSource::Adopted);
    EXPECT_EQ(in_use(), (std::vector<std::string>{"tool@1.0", "tool@3.0"}));

    // The project deleted: the launched Houdini still holds its version.
    fs::remove_all(project);
    EXPECT_EQ(remove("1.0"), fmt::format(kInUse, "tool", "1.0"));
    // A launch without any package files holds nothing, whatever its project names later.
    sessions.mutate(found.session_id, [](auto& s) { s.launch_package_paths = std::vector<std::string>{}; });
    EXPECT_EQ(remove("3.0"), "removed");

    sessions.mutate(launched.session_id, [](auto& s) { s.state = SessionState::Exited; });
    EXPECT_TRUE(in_use().empty());
    EXPECT_EQ(remove("1.0"), "removed");
}

// A Houdini the launch started holds what it was started with for as long as
// that very process runs, across a restart of the application: listed again
// (restored from sessions.json, or opened again by its bridge under another
// id) or not at all (it had not checked in before the Quit), whatever its
// project's files name since.
TEST_F(PackageInUse, AHoudiniTheLaunchStartedHoldsItsVersionsAcrossARestart) {
    install("acme/tool", "1.0");
    install("acme/tool", "2.0");
    const auto project = project_dir("p-pin");
    const auto packages = project / ".quarn" / "packages";
    sync_package_file(project, "1.0");
    vo::foundation::process::Command sleep_cmd;
    sleep_cmd.program = std::string(VO_TOOLS_DIR) + "/fake_houdini";
    sleep_cmd.args = {"sleep"};
    auto houdini = vo::foundation::process::spawn(sleep_cmd);
    ASSERT_TRUE(houdini);
    const auto pid = static_cast<std::uint32_t>(houdini->pid());
    const auto holds_file = home.vostrelle() / "launch-holds.json";
    vo::session::LaunchHolds(holds_file)
        .record({"s-first", *vo::session::process_key(pid), q::paths_named_by_package_dirs(packages.string())});

    // Launched again with another pin, then the application restarted.
    fs::remove_all(packages);
    sync_package_file(project, "2.0");
    hub.holds = std::make_shared<vo::session::LaunchHolds>(holds_file);
    hub.holds->drop_ended();
    EXPECT_EQ(in_use({"1.0", "2.0"}), std::vector<std::string>{"tool@1.0"});
    EXPECT_EQ(remove("1.0"), fmt::format(kInUse, "tool", "1.0"));

    vo::session::Session restored;
    restored.session_id = "s-first";
    restored.launch_nonce = "n";
    restored.pid = pid;
    restored.project_id = "p-pin";
    restored.state = SessionState::Unresponsive;
    restored.source = vo::session::SessionSource::Adopted;
    restored.started_at = "2024-05-01T10:00:00+00:00";
    sessions.restore({restored});
    EXPECT_EQ(in_use({"1.0", "2.0"}), std::vector<std::string>{"tool@1.0"});
    sessions.remove("s-first");
    const auto reopened = sessions.create_starting("p-pin", vo::session::SessionSource::Adopted);
    sessions.mutate(reopened.session_id, [pid](auto& s) {
        s.pid = pid;
        s.state = SessionState::Running;
    });
    EXPECT_EQ(in_use({"1.0", "2.0"}), std::vector<std::string>{"tool@1.0"});

    // Ended, it holds nothing, though a pid used again may run.
    ASSERT_FALSE(houdini->kill(SIGKILL));
    ASSERT_TRUE(houdini->wait());
    sessions.mutate(reopened.session_id, [](auto& s) { s.state = SessionState::Exited; });
    EXPECT_TRUE(in_use({"1.0", "2.0"}).empty());
    EXPECT_EQ(remove("1.0"), "removed");
}

// A launch holds what its project's package files name from the moment it
// writes them until its Houdini has a record of its own.
TEST_F(PackageInUse, ALaunchUnderWayHoldsWhatItsProjectsPackageFilesName) {
    install("acme/tool", "1.0");
    install("acme/tool", "2.0");
    hub.holds = std::make_shared<vo::session::LaunchHolds>(std::nullopt);
    const auto project = project_dir("p-launching");
    const auto packages = project / ".quarn" / "packages";
    sync_package_file(project, "1.0");
    {
        const auto launching = hub.holds->hold_while_launching("p-launching", {packages});
        EXPECT_EQ(q::live_session_using(hub, store_dir() / "tool@1.0"), "the launch of project p-launching");
        EXPECT_EQ(remove("1.0"), fmt::format(kInUse, "tool", "1.0"));
        // Its sync wrote them again for 2.0: that is what its Houdini will load.
        fs::remove_all(packages);
        sync_package_file(project, "2.0");
        EXPECT_EQ(in_use({"1.0", "2.0"}), std::vector<std::string>{"tool@2.0"});
    }
    EXPECT_TRUE(in_use({"1.0", "2.0"}).empty());
    EXPECT_EQ(remove("2.0"), "removed");
}

// Whatever else stands in a package folder under a package file's name (a
// FIFO, a link to an endless device, a file of a terabyte) names nothing and
// is skipped with a line that says why: the paths a launch records and the
// removal check that reads a session's folder answer, and the other files
// still hold.
TEST_F(PackageInUse, APackageFolderEntryThatIsNoRegularFileOrTooBigIsSkippedAndSaidSo) {
    const vo::test::LogCapture log(home.root() / "logs");
    install("acme/tool", "1.0");
    const auto project = project_dir("p-odd");
    sync_package_file(project, "1.0");
    const auto packages = project / ".quarn" / "packages";
    vo::test::place_unreadable(packages / "x.json", vo::test::Unreadable::Fifo);
    vo::test::place_unreadable(packages / "zero.json", vo::test::Unreadable::LinkToDevZero);
    vo::test::place_unreadable(packages / "big.json", vo::test::Unreadable::SparseTerabyte);

    const auto held = q::paths_named_by_package_dirs(packages.string());
    EXPECT_EQ(held, std::vector<std::string>{(store_dir() / "tool@1.0").string()});
    // A session found again after a restart reads its project's folder at every check.
    sessions.create_starting("p-odd", vo::session::SessionSource::Adopted);
    EXPECT_EQ(remove("1.0"), fmt::format(kInUse, "tool", "1.0"));

    // Each line names the file (the log writes the home folder its own way) and why.
    const auto said = [&](const char* name, const std::string& why) {
        const auto lines = log.messages("vostrelle_desktop_lib::quarn", std::string("/.quarn/packages/") + name + ": ");
        // Said by the collection a launch records and again by the check that read the folder.
        EXPECT_EQ(lines.size(), 2u) << name;
        return std::ranges::all_of(lines, [&](const std::string& line) {
            return line.starts_with("WARN Skipping package file ") && line.ends_with(std::string(name) + ": " + why);
        });
    };
    EXPECT_TRUE(said("x.json", "not a regular file"));
    EXPECT_TRUE(said("zero.json", "not a regular file"));
    EXPECT_TRUE(said("big.json", "larger than 16777216 bytes"));
}

TEST(PackageFilePaths, NamesAFolderOnlyByWholeComponents) {
    vo::test::TempHome home;
    const auto store = home.root() / "store";
    fs::create_directories(store / "tool@1.0" / "python");
    fs::create_directories(store / "tool@1.0.1");
    fs::create_symlink(store, home.root() / "linked");
    const auto in = (store / "tool@1.0").string();
    struct Case {
        std::string json;
        bool points;
    };
    const Case cases[] = {
        {fmt::format(R"({{"hpath": ["{}"]}})", in), true},
        {fmt::format(R"({{"hpath": "{}/"}})", in), true},
        {fmt::format(R"({{"env": [{{"PYTHONPATH": {{"value": "{}/python", "method": "prepend"}}}}]}})", in), true},
        {fmt::format(R"({{"env": [{{"TOOL_PATH": "/opt/x:{}/bin;/opt/y"}}]}})", in), true},
        {fmt::format(R"({{"hpath": ["{}/linked/tool@1.0/otls"]}})", home.root().string()), true},
        {fmt::format(R"({{"hpath": ["{}.1"]}})", in), false},
        {fmt::format(R"({{"hpath": ["{}/../tool@1.0.1"]}})", in), false},
        {fmt::format(R"({{"hpath": ["{}"]}})", store.string()), false},
        {fmt::format(R"({{"{}": "x"}})", in), false},
        {R"({"hpath": ["tool@1.0"], "enable": "houdini_version >= '20.5'"})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(q::package_file_points_into(nlohmann::json::parse(c.json), store / "tool@1.0"), c.points);
    }
}

// Whoever writes a package file chooses its depth: one nested past the
// program's bound names nothing (as one that does not parse), the other
// files of its folder still count, and a tree of any depth is walked
// without running out of stack.
TEST(PackageFilePaths, AFileNestedTooDeepNamesNothingAndNeverEndsTheProgram) {
    vo::test::TempHome home;
    const auto packages = home.root() / "packages";
    fs::create_directories(packages);
    const auto deep = [](std::size_t levels, const std::string& path) {
        return std::string(levels, '[') + "\"" + path + "\"" + std::string(levels, ']');
    };
    const std::string held = (home.root() / "store" / "tool@1.0").string();
    const std::string hidden = (home.root() / "store" / "tool@2.0").string();
    vo::test::write_file(packages / "a.json", deep(60'000, hidden));
    vo::test::write_file(packages / "b.json", fmt::format(R"({{"hpath": "{}"}})", held));
    vo::test::write_file(packages / "c.json", deep(vo::foundation::json::kMaxJsonDepth - 1, held + "/bin"));
    EXPECT_EQ(q::paths_named_by_package_dirs(packages.string()), (std::vector<std::string>{held, held + "/bin"}));

    EXPECT_TRUE(
        q::package_file_points_into(nlohmann::json::parse(deep(60'000, hidden)), home.root() / "store" / "tool@2.0"));
}

}  // namespace
