// Preparing a project against the loopback web service (builds, download
// information and the installer's host), a registry whose packages write a
// marker from each lifecycle hook, and stand-ins for the disk-image install:
// the exact progress, the cached installer on a re-run, the hooks due after
// each change of the package list, and the project's Claude Code marketplace.

#include "commands/launch/prepare.hpp"

#include "../quarn/quarn_fixture.hpp"
#include "../teams/team_fixture.hpp"
#include "commands/houdini/platform_paths.hpp"
#include "commands/launch/claude_plugins.hpp"
#include "commands/launch/houdini_install.hpp"
#include "commands/launch/install_state.hpp"
#include "commands/launch/records.hpp"
#include "commands/settings/commands.hpp"
#include "commands/settings/settings_store.hpp"
#include "commands/teams/sync.hpp"
#include "db/db.hpp"
#include "db/houdini.hpp"
#include "db/projects.hpp"
#include "foundation/process/child_process.hpp"
#include "support/event_recorder.hpp"
#include "support/fake_disk_image.hpp"
#include "support/fake_houdini_tree.hpp"
#include "support/fake_sidefx.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

namespace vo::commands::launch {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// A hook that appends "<hook> <package>" to $PREP_LOG (and fails when asked).
std::string hook(std::string_view name, std::string_view package, bool fails = false) {
    // The echo comes before the exit, so a failing hook leaves its marker too. For example,
    // hook("vo_install", "acme/flaky", true) gives vo_install = "sh -c 'echo vo_install acme/flaky
    // >> $PREP_LOG; exit 7'".
    return fmt::format("{} = \"sh -c 'echo {} {} >> $PREP_LOG{}'\"\n", name, name, package, fails ? "; exit 7" : "");
}

// The table header is written once, ahead of the four keys. Text added after this must open a
// table of its own, as the runtime table of acme/tools does, or its keys would land among the
// scripts.
std::string all_hooks(std::string_view package) {
    return "[scripts]\n" + hook("vo_install", package) + hook("vo_enable", package) + hook("vo_disable", package) +
           hook("vo_uninstall", package);
}

// Begins the application's quit, as the runner does, once `marker` exists.
void quit_once_there(const fs::path& marker) {
    while (!fs::exists(marker)) std::this_thread::sleep_for(5ms);
    // New programs are barred before the running ones are ended. The other way round, the next
    // hook could start in between and outlive the quit.
    foundation::process::stop_starting_programs();
    (void)foundation::process::end_running_children(1s);
}

// Keeps a project both in project_ and in the database. Preparation is given just the id, so a
// change to project_ counts for prepare() once it is written, by store() or by hand. Events pile
// up in the recorder and are told apart by a start index, while the hook log is emptied by reading
// it.
class Preparation : public test::QuarnTest {
protected:
    void SetUp() override {
        QuarnTest::SetUp();
        ASSERT_TRUE(db::initialize_db().has_value());
        // Pins the platform whatever machine runs the tests; the build queries and the managed
        // rows below expect macosx.
        home.set_env("VO_HOST_PLATFORM", "macos");
        houdini::set_platform_paths({{apps_, apps_ / "Houdini"}, launcher_});
        fs::create_directories(search_);
        // The search folder starts empty, so Houdini counts as missing until a test puts a
        // FakeHoudiniTree there.
        ASSERT_TRUE(settings::set_houdini_search_paths({search_.string()}).has_value());
        const char* path = std::getenv("PATH");
        // The test's own tools come first and win over system tools of the same name. The rest of
        // the path stays, because the hooks need sh and touch.
        home.set_env("PATH", bin_.string() + ":" + (path ? path : "/usr/bin:/bin"));
        home.set_env("PREP_LOG", (home.root() / "hooks.log").string());
        for (const auto& [name, value] : image_.env()) home.set_env(name, value);

        // One series with one build: "21.0" resolves to 21.0.440, and a version such as 19.5 finds
        // nothing.
        sidefx_.set_builds(R"({"versions":{"21.0":{"pythonVersion":"3.11","builds":[{"build":"440",)"
                           R"("date":"2026-01-02","release":"gold","status":"ok"}]}},"platform":"macosx",)"
                           R"("cachedAt":"2026-01-02T00:00:00Z"})");
        // Two halves, the second after a pause longer than the report interval:
        // the download is reported once, when it is whole.
        const auto url = sidefx_.host().put("h.dmg", {.bytes = installer_, .chunk = 1500, .pause = 150ms});
        // The same 3000 bytes are given to the host and to the download entry, so the size and the
        // integrity check agree with what is fetched.
        sidefx_.add_download("houdini", "21.0", "440", {"houdini-21.0.440-macosx.dmg", url, installer_});

        auto registry = std::make_shared<foundation::events::EventRegistry>();
        // The event type is registered before AppEvents is built on the registry.
        registry->add<PreparationProgressEvent>();
        events_ = std::make_shared<foundation::events::AppEvents>(registry, recorder_);

        project_.id = "p-1";
        project_.name = "My Shot";
        project_.houdini_version = "21.0";
        project_.include_default_package = false;
        auto conn = db::open_connection();
        // The connection is tested first in the same expression, so a failed open fails the
        // assertion instead of being dereferenced.
        ASSERT_TRUE(conn && db::projects::db_insert_project(*conn, project_, std::nullopt).has_value());
    }
    // The platform paths outlive the fixture, so they are put back for whatever test runs next in
    // this process.
    void TearDown() override { houdini::set_platform_paths(houdini::default_platform_paths()); }

    // Publishes a package whose archive holds `files` beside its manifest.
    void publish_with(std::string_view path, std::string_view extra,
                      const std::vector<std::pair<std::string, std::string>>& files = {}) {
        // "acme/tools" becomes acme-tools.zip, since a slash would name a folder. The path must
        // contain a slash: replacing at a position that was not found throws.
        const auto file =
            home.root() / "zips" / fmt::format("{}.zip", std::string(path).replace(path.find('/'), 1, "-"));
        fs::create_directories(file.parent_path());
        auto zip = ::quarn::core::ZipWriter::create(file);
        ASSERT_TRUE(zip);
        ASSERT_TRUE(zip->start_entry("quarn.toml", 0644));
        ASSERT_TRUE(zip->write_entry(test::package_manifest(path, "1.0.0", extra)));
        for (const auto& [name, body] : files) {
            ASSERT_TRUE(zip->start_entry(name, 0644));
            ASSERT_TRUE(zip->write_entry(body));
        }
        // A zip's directory is written at its end, so the file is read back and hosted after
        // finish(), not before.
        ASSERT_TRUE(zip->finish());
        const auto url = host.put(file.filename().string(), test::read_file(file));
        product.publish({.name = std::string(path), .vers = "1.0.0", .dl = url});
    }

    void store(std::vector<std::string> packages, std::vector<std::string> disabled = {}) {
        project_.package_ids = std::move(packages);
        project_.disabled_package_ids = std::move(disabled);
        auto conn = db::open_connection();
        ASSERT_TRUE(db::projects::db_write_project_fields(*conn, project_).has_value());
    }

    // Marks the recorder's position first, so events() afterwards returns this run's reports and
    // not those of an earlier run.
    std::expected<void, model::AppError> prepare() {
        forget_events();
        return prepare_project(PreparationServices{events_.get(), &api_, &downloads_}, project_.id);
    }

    // Nothing is removed from the recorder; its present length becomes the index at which events()
    // starts.
    void forget_events() { seen_ = recorder_->payloads("preparation-progress-event").size(); }

    // The events since the last forget_events, without their project id.
    std::vector<json> events() const {
        std::vector<json> out;
        const auto all = recorder_->payloads("preparation-progress-event");
        // Reading does not move the start index, so a test may call events() repeatedly and get
        // the same list. The id is checked on each event and then dropped, which lets whole events
        // be compared with step().
        for (auto p = all.begin() + static_cast<std::ptrdiff_t>(seen_); p != all.end(); ++p) {
            auto j = json::parse(*p);
            EXPECT_EQ(j.at("projectId"), project_.id);
            j.erase("projectId");
            out.push_back(std::move(j));
        }
        return out;
    }

    // The hook markers written since the last call.
    std::vector<std::string> hooks_run() {
        const auto log = home.root() / "hooks.log";
        std::vector<std::string> out;
        // No file means that no hook has written since the last call, which is a valid answer and
        // not an error.
        if (!fs::exists(log)) return out;
        std::istringstream in(test::read_file(log));
        for (std::string line; std::getline(in, line);) out.push_back(line);
        // Removing the log is what limits the next call to newer markers; the next hook's >>
        // creates the file again.
        fs::remove(log);
        return out;
    }

    // Each managed row as "id version build platform".
    std::vector<std::string> managed_rows() const {
        auto conn = db::open_connection();
        std::vector<std::string> out;
        const auto rows = db::houdini::list_managed_installations(*conn).value();
        for (const auto& row : rows)
            out.push_back(row.id + " " + row.version + " " + row.build_number + " " + row.platform);
        return out;
    }

    fs::path project_dir() const { return home.vostrelle() / "projects" / project_.id; }

    // There are three forms because numbers that are absent are left out of the event's JSON. A
    // step without progress is therefore not equal to one with progress 0.
    static json step(std::string_view phase, std::string_view message) {
        return {{"phase", phase}, {"message", message}};
    }
    static json step(std::string_view phase, std::string_view message, double progress) {
        return {{"phase", phase}, {"message", message}, {"progress", progress}};
    }
    static json step(std::string_view phase, std::string_view message, double progress, std::uint64_t bytes,
                     std::uint64_t total) {
        return {{"phase", phase},
                {"message", message},
                {"progress", progress},
                {"bytesDownloaded", bytes},
                {"totalBytes", total}};
    }

    // The disk-image install's reports, as the installer stand-ins make it pass.
    static std::vector<json> disk_image_steps() {
        return {step("installing_houdini", "Mounting disk image..."),
                step("installing_houdini", "Installing Houdini.pkg..."),
                step("installing_houdini", "Unmounting disk image..."),
                step("installing_houdini", "Installation complete", 100.0)};
    }
    static std::vector<json> joined(std::initializer_list<std::vector<json>> parts) {
        std::vector<json> out;
        for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
        return out;
    }

    // Members are initialized in the order they are declared: bin_ must stand before image_, apps_
    // before launcher_, and recorder_ before its use in SetUp.
    fs::path bin_ = home.root() / "bin";
    fs::path apps_ = home.root() / "Applications";
    fs::path launcher_ = apps_ / "Houdini Launcher.app" / "Contents" / "MacOS" / "houdini_installer";
    fs::path search_ = home.root() / "houdini";
    test::FakeSideFx sidefx_{web};
    test::FakeDiskImage image_{home.root() / "dmg", bin_, home.home()};
    std::string installer_ = std::string(3000, 'h');
    std::shared_ptr<test::EventRecorder> recorder_ = std::make_shared<test::EventRecorder>();
    std::shared_ptr<foundation::events::AppEvents> events_;
    api::ApiClient api_;
    sidefx::SideFxDownloadManager downloads_;
    db::Project project_;
    std::size_t seen_ = 0;
};

// Three preparations share one home, each starting from what the last one left: a full download,
// then the cached installer, then a changed package list. Their order cannot be changed without
// changing the expected events and hooks.
TEST_F(Preparation, InstallsHoudiniSyncsRunsTheDueHooksAndPublishesTheMarketplace) {
    publish_with("acme/tools",
                 all_hooks("acme/tools") +
                     "[runtime.VO_CLAUDE_PLUGINS]\nmethod = \"prepend\"\n"
                     "value = \"$QUARN_PACKAGE_ROOT/claude/tools\"\n",
                 {{"claude/tools/.claude-plugin/plugin.json", R"({"name": "tools"})"},
                  {"claude/tools/skills/a/SKILL.md", "skill"}});
    publish_with("acme/fx", all_hooks("acme/fx"));
    store({"acme/tools@1.0.0", "acme/fx@1.0.0"});
    ASSERT_TRUE(settings::set_bool_setting(settings::kClaudePluginsDiscovery, true));
    const std::uint64_t size = installer_.size();

    auto first = prepare();
    ASSERT_TRUE(first.has_value()) << first.error().message;
    // The verifying step lies between two downloading ones: the whole file is reported at 3000 of
    // 3000 bytes, then checked, and "Download complete" follows under the downloading phase again.
    EXPECT_EQ(events(), joined({{step("checking", "Checking Houdini installation..."),
                                 step("fetching_builds", "Finding latest Houdini build..."),
                                 step("downloading", "Downloading Houdini 21.0...", 100.0, size, size),
                                 step("verifying", "Verifying file integrity...", 100.0, size, size),
                                 step("downloading", "Download complete", 100.0, size, size)},
                                disk_image_steps(),
                                {step("syncing_packages", "Setting up project..."),
                                 step("syncing_packages", "Installing 2 packages..."),
                                 step("syncing_packages", "Running package install/enable hooks..."),
                                 step("syncing_packages", "Writing Claude Code marketplace..."),
                                 step("complete", "Project is ready", 100.0)}}));
    EXPECT_EQ(image_.installer_runs(),
              std::vector<std::string>{"-pkg " + (image_.mount() / "Houdini.pkg").string() + " -target /"});
    // The series and the platform, the build number apart.
    EXPECT_EQ(managed_rows(), std::vector<std::string>{"21.0_macosx 21.0 440 macosx"});
    EXPECT_EQ(sidefx_.host().requests("h.dmg"), 1);
    // A running download is registered as "project-" plus the project's id. It must be gone once
    // the run ends; the cancelling test below waits for the same name.
    EXPECT_EQ(downloads_.is_registered("project-p-1"), false);
    // Packages go in the order of the project's list, each one installed and then enabled before
    // the next begins.
    EXPECT_EQ(hooks_run(), (std::vector<std::string>{"vo_install acme/tools", "vo_enable acme/tools",
                                                     "vo_install acme/fx", "vo_enable acme/fx"}));
    EXPECT_EQ(read_install_state(project_dir()),
              (VoInstallState{{"acme/tools", "acme/fx"}, {"acme/tools", "acme/fx"}}));

    // The marketplace: the plug-in copied under its folder's name, registered in the temp home.
    const auto market = home.vostrelle() / "claude-projects" / "vostrelle-personal-my-shot";
    // The project "My Shot" gives the "my-shot" part of the name, and "personal" stands in front
    // because the project has no organization.
    EXPECT_EQ(json::parse(test::read_file(market / ".claude-plugin" / "marketplace.json")),
              json::parse(R"({"name": "vostrelle-personal-my-shot", "owner": {"name": "Vostrelle"},
                              "plugins": [{"description": "Claude Code plugin shipped with acme/tools",
                                           "name": "tools", "source": "./tools"}]})"));
    EXPECT_EQ(test::read_file(market / "tools" / "skills" / "a" / "SKILL.md"), "skill");
    const auto known = json::parse(test::read_file(home.home() / ".claude" / "plugins" / "known_marketplaces.json"));
    const auto& entry = known.at("vostrelle-personal-my-shot");
    // The registered path has its symbolic links resolved, so the expected one is made canonical
    // as well; a temporary folder may itself be reached through a link.
    EXPECT_EQ(entry.at("source"), json({{"path", fs::canonical(market).string()}, {"source", "directory"}}));
    EXPECT_EQ(entry.at("installLocation"), fs::canonical(market).string());

    // Houdini is still not on disk (the stand-in installs nothing): the
    // re-run reuses the verified installer and runs no hook a second time.
    auto second = prepare();
    ASSERT_TRUE(second.has_value()) << second.error().message;
    const auto again = events();
    // Guards the iterator range below, which would run past the end if fewer events had come.
    ASSERT_GE(again.size(), 4u);
    EXPECT_EQ(std::vector<json>(again.begin() + 1, again.begin() + 4),
              (std::vector<json>{step("fetching_builds", "Finding latest Houdini build..."),
                                 step("verifying", "Found cached installer, verifying...", 0.0, 0, size),
                                 step("downloading", "Using cached installer", 100.0, size, size)}));
    // Still the one request of the first run, so the cached file was used without asking the host
    // again.
    EXPECT_EQ(sidefx_.host().requests("h.dmg"), 1);
    EXPECT_TRUE(hooks_run().empty());

    // acme/fx disabled, acme/tools removed: both are switched off before the
    // sync, the removed one uninstalled too; its plug-in leaves the marketplace.
    store({"acme/fx@1.0.0"}, {"acme/fx@1.0.0"});
    auto third = prepare();
    ASSERT_TRUE(third.has_value()) << third.error().message;
    // No "Installing" step appears: the one package left in the list is disabled, and the run goes
    // from the disable hooks to the marketplace.
    EXPECT_EQ(events(), joined({{step("checking", "Checking Houdini installation..."),
                                 step("fetching_builds", "Finding latest Houdini build..."),
                                 step("verifying", "Found cached installer, verifying...", 0.0, 0, size),
                                 step("downloading", "Using cached installer", 100.0, size, size)},
                                disk_image_steps(),
                                {step("syncing_packages", "Setting up project..."),
                                 step("syncing_packages", "Running package disable/uninstall hooks..."),
                                 step("syncing_packages", "Writing Claude Code marketplace..."),
                                 step("complete", "Project is ready", 100.0)}}));
    EXPECT_EQ(hooks_run(),
              (std::vector<std::string>{"vo_disable acme/tools", "vo_uninstall acme/tools", "vo_disable acme/fx"}));
    // The first list holds installed packages and the second enabled ones. acme/fx is still part
    // of the project, so it stays in the first and leaves the second.
    EXPECT_EQ(read_install_state(project_dir()), (VoInstallState{{"acme/fx"}, {}}));
    // With no plug-in left, both the marketplace folder and its registration go.
    EXPECT_FALSE(fs::exists(market));
    EXPECT_FALSE(json::parse(test::read_file(home.home() / ".claude" / "plugins" / "known_marketplaces.json"))
                     .contains("vostrelle-personal-my-shot"));
}

TEST_F(Preparation, AnInstalledBuildIsNotInstalledAgainAndAFailedInstallHookIsRetried) {
    test::FakeHoudiniTree tree(search_);
    // Build 21.0.440 satisfies the project's "21.0", so the series needs no exact match for the
    // install to be skipped.
    tree.add_version("Houdini21.0.440", "21.0.440");
    publish_with("acme/flaky",
                 "[scripts]\n" + hook("vo_install", "acme/flaky", true) + hook("vo_enable", "acme/flaky"));
    store({"acme/flaky@1.0.0"});

    // The second round shows the retry: it can see the same hooks again just because the first
    // round recorded nothing.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        auto done = prepare();
        ASSERT_TRUE(done.has_value()) << done.error().message;
        // Index 1 follows directly on the "checking" event, so no build lookup, download or
        // install was reported between them.
        EXPECT_EQ(events().at(1), step("syncing_packages", "Setting up project..."));
        EXPECT_EQ(events().at(2), step("syncing_packages", "Installing 1 package..."));
        // The enable hook runs even though the install failed; both come back next time.
        EXPECT_EQ(hooks_run(), (std::vector<std::string>{"vo_install acme/flaky", "vo_enable acme/flaky"}));
        // The enable hook succeeded, yet the package is in neither list. Recording it as enabled
        // would keep vo_enable from being due next time.
        EXPECT_EQ(read_install_state(project_dir()), VoInstallState{});
    }
    EXPECT_EQ(web.count("GET", "/v1/houdini/builds"), 0u);
    EXPECT_TRUE(image_.installer_runs().empty());
}

// Whatever stops a preparation after the record was read (a failed sync, a
// cancelled download) leaves the record as it was: the same hooks are due again.
TEST_F(Preparation, AStoppedPreparationLeavesTheInstallStateAsItWas) {
    test::FakeHoudiniTree tree(search_);
    // The path is kept because the second half of the test deletes this tree to force a download.
    const auto installed = tree.add_version("Houdini21.0.440", "21.0.440");
    publish_with("acme/tools", all_hooks("acme/tools"));
    store({"acme/tools@1.0.0"});
    ASSERT_TRUE(prepare().has_value());
    (void)hooks_run();
    // Kept as raw text, so the later comparisons would notice even a rewrite with equal content in
    // another layout.
    const auto before = test::read_file(project_dir() / ".vo_install_state.json");

    // acme/tools removed and a package the registry does not have added: the
    // disable hooks run, then the sync fails.
    store({"acme/gone@9.9.9"});
    auto failed = prepare();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().code, model::ErrorCode::PackageError);
    // The disable and uninstall hooks did run, but the unchanged record still lists acme/tools, so
    // removing it again would make them due again.
    EXPECT_EQ(hooks_run(), (std::vector<std::string>{"vo_disable acme/tools", "vo_uninstall acme/tools"}));
    // The sync's own step is the last event: no enable hooks, marketplace or completion were
    // reported after the failure.
    EXPECT_EQ(events().back(), step("syncing_packages", "Installing 1 package..."));
    EXPECT_EQ(test::read_file(project_dir() / ".vo_install_state.json"), before);

    // Houdini gone, its download cancelled mid-way: nothing after it runs.
    fs::remove_all(installed);
    store({"acme/tools@1.0.0"});
    // 3000 bytes in pieces of 100 make 30 pieces, and with 20 ms pauses the transfer takes over
    // half a second. That leaves time for the cancel, which comes about 50 ms after the download
    // is registered.
    sidefx_.host().put("h.dmg", {.bytes = installer_, .chunk = 100, .pause = 20ms});
    std::jthread canceller([&] {
        while (!downloads_.is_registered("project-p-1")) std::this_thread::sleep_for(5ms);
        // A cancel needs a registered download to act on, hence the wait above; this further pause
        // lets some bytes arrive first, so the cancel falls inside the transfer.
        std::this_thread::sleep_for(50ms);
        downloads_.cancel("project-p-1");
    });
    auto cancelled = prepare();
    ASSERT_FALSE(cancelled.has_value());
    EXPECT_EQ(cancelled.error().message, "Download cancelled");
    EXPECT_FALSE(downloads_.is_registered("project-p-1"));
    // A partial file left under this name could be met by a later run looking for its cached
    // installer.
    EXPECT_FALSE(fs::exists(home.vostrelle() / "downloads" / "houdini-21.0.440-macosx.dmg"));
    EXPECT_TRUE(hooks_run().empty());
    EXPECT_EQ(test::read_file(project_dir() / ".vo_install_state.json"), before);
}

// Quit while an install hook runs: that hook is ended, no hook starts after
// it (not even its package's enable hook), the record stays as it was (every hook is due next time) and the
// preparation says why. Quitting is for good, so this runs in a process of
// its own.
TEST_F(Preparation, AQuitDuringTheHooksStartsNoOtherAndKeepsTheRecord) {
    // In this style the child process starts the test afresh instead of forking from a process
    // that may have threads. The lines up to EXPECT_EXIT therefore run in both processes, each
    // with its own fixture.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    test::FakeHoudiniTree tree(search_);
    tree.add_version("Houdini21.0.440", "21.0.440");
    const auto started = home.root() / "started";
    // The marker is written before the file that sets off the quit, so the log is sure to hold
    // this hook by then. The long sleep keeps the hook running until the quit ends it.
    publish_with("acme/slow", fmt::format("[scripts]\nvo_install = \"sh -c 'echo vo_install acme/slow >> $PREP_LOG; "
                                          "touch {}; sleep 20'\"\n{}",
                                          started.string(), hook("vo_enable", "acme/slow")));
    // A second package with hooks of its own shows that the quit stops the whole list and not just
    // the rest of acme/slow.
    publish_with("acme/tools", all_hooks("acme/tools"));
    store({"acme/slow@1.0.0", "acme/tools@1.0.0"});
    // The child exits with 0 when three things hold: the error is the quitting message, the last
    // marker is the slow install, and no record was written. The message is printed because the
    // pattern is matched against the child's stderr. _Exit ends the child without running
    // destructors.
    EXPECT_EXIT(
        {
            std::jthread quitter(quit_once_there, started);
            const auto done = prepare();
            quitter.join();
            if (!done) std::fprintf(stderr, "%s\n", done.error().message.c_str());
            const bool stopped = !done && done.error().message == foundation::process::kQuittingMessage;
            const auto ran = hooks_run();
            const bool last = !ran.empty() && ran.back() == "vo_install acme/slow";
            std::_Exit(stopped && last && !fs::exists(project_dir() / ".vo_install_state.json") ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "Vostrelle Desktop is quitting; no new program is started");
}

TEST_F(Preparation, RouteAndOrganizationOfTheHoudiniInstall) {
    struct Case {
        std::string version;
        std::optional<std::string> organization;
        bool launcher;
        std::string builds_query;  // "" when the builds service is not asked
    };
    // The Launcher route needs both an exact version and a Launcher on disk. A bare series goes to
    // the builds service even with the Launcher present, and an exact version without it is looked
    // up by its series, 21.0.440 as 21.0. The organization "personal" adds nothing to the query,
    // while "big studio" is sent percent-encoded.
    const Case cases[] = {
        {"21.0", std::nullopt, true, "platform=macosx&version=21.0&only_production=false"},
        {"21.0.440", "personal", false, "platform=macosx&version=21.0&only_production=false"},
        {"21.0.440", "big studio", false,
         "platform=macosx&version=21.0&only_production=false&organization=big%20studio"},
        {"21.0.440", "", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version + (c.launcher ? " with the Launcher" : ""));
        // Clears the Launcher of the case before; otherwise the second case would still find the
        // first one's script.
        fs::remove_all(apps_);
        if (c.launcher) test::write_file(launcher_, "#!/bin/sh\necho \"installing $5\"\n");
        // A freshly written file has no execute permission, and the Launcher is started as a
        // program.
        if (c.launcher) fs::permissions(launcher_, fs::perms::owner_all);
        // Requests add up over the cases, so the Launcher case compares against the count taken
        // just before it.
        const auto asked = web.count("GET", "/v1/houdini/builds");
        project_.houdini_version = c.version;
        project_.organization_slug = c.organization;
        // Called directly with the project in memory, so the fields set above need no database
        // write. It also bypasses prepare(), which is why the events are marked as seen by hand at
        // the end of each round.
        auto done = install_houdini_for_project(*events_, project_, api_, downloads_);
        ASSERT_TRUE(done.has_value()) << done.error().message;
        if (c.builds_query.empty()) {
            EXPECT_EQ(web.count("GET", "/v1/houdini/builds"), asked);
            EXPECT_EQ(events().front(), step("installing_houdini", "Installing Houdini via the SideFX Launcher..."));
            // No event of the Launcher route claims completion.
            for (const auto& e : events()) EXPECT_FALSE(e.contains("progress")) << e;
        } else {
            EXPECT_EQ(web.requests("GET", "/v1/houdini/builds").back().query, c.builds_query);
        }
        forget_events();
    }
    // Both routes record the series: one row, whichever installed last.
    EXPECT_EQ(managed_rows(), std::vector<std::string>{"21.0_macosx 21.0 440 macosx"});
}

TEST_F(Preparation, WhatFailsBeforeTheFolderIsWritten) {
    // A required variable without a value: only the first check was reported.
    publish_with("acme/licensed", "[runtime.LICENSE]\nmethod = \"set\"\nrequired = true\n");
    // The required variable has no value in the package or the project, and the check fails before
    // any Houdini lookup, although no Houdini is installed.
    store({"acme/licensed@1.0.0"});
    auto missing = prepare();
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().code, model::ErrorCode::ValidationError);
    EXPECT_EQ(events(), std::vector<json>{step("checking", "Checking Houdini installation...")});
    EXPECT_FALSE(fs::exists(project_dir()));

    // No build of the version: the lookup's error, after the listing was reported.
    store({});
    // The listing has no 19.5. store() wrote the project before this change, so the version needs
    // a write of its own.
    project_.houdini_version = "19.5";
    auto conn = db::open_connection();
    ASSERT_TRUE(db::projects::db_write_project_fields(*conn, project_).has_value());
    auto unlisted = prepare();
    ASSERT_FALSE(unlisted.has_value());
    EXPECT_EQ(unlisted.error().code, model::ErrorCode::HoudiniError);
    EXPECT_EQ(events().back(), step("fetching_builds", "Finding latest Houdini build..."));
    EXPECT_FALSE(fs::exists(project_dir()));

    // An id that is no project: nothing reported at all.
    forget_events();
    // prepare() would pass the id of project_, so the function is called directly and the events
    // are marked by hand just before.
    auto unknown = prepare_project(PreparationServices{events_.get(), &api_, &downloads_}, "nope");
    ASSERT_FALSE(unknown.has_value());
    EXPECT_TRUE(events().empty());
}

TEST_F(Preparation, AProjectWithoutPackagesAndASetHoudiniPathNeedsNoSyncAndNoInstall) {
    // A path set on the project settles the Houdini question: no build is looked up or installed,
    // though the search folder is empty.
    project_.houdini_path = "/anywhere";
    auto conn = db::open_connection();
    ASSERT_TRUE(db::projects::db_write_project_fields(*conn, project_).has_value());
    auto done = prepare();
    ASSERT_TRUE(done.has_value()) << done.error().message;
    EXPECT_EQ(events(), (std::vector<json>{step("checking", "Checking Houdini installation..."),
                                           step("syncing_packages", "Setting up project..."),
                                           step("syncing_packages", "Writing Claude Code marketplace..."),
                                           step("complete", "Project is ready", 100.0)}));
    // With no packages there is nothing to record, and the file is not created at all.
    EXPECT_FALSE(fs::exists(project_dir() / ".vo_install_state.json"));
    EXPECT_EQ(web.count("GET", "/v1/houdini/builds"), 0u);
}

// A team project is fetched with its draft first, and its marketplace is named
// after the team's organization: a stale registration under that name goes.
class TeamPreparation : public teams::test::TeamFixture {};

TEST_F(TeamPreparation, ChecksForUpdatesFirstAndNamesTheMarketplaceAfterTheOrganization) {
    test::FakeHoudiniTree tree(home_.root() / "houdini");
    tree.add_version("Houdini20.5.332", "20.5.332");
    home_.set_env("VO_HOST_PLATFORM", "macos");
    // This fixture does not derive from Preparation, so the test sets the process-wide paths
    // itself and restores them after the run.
    houdini::set_platform_paths(
        {{home_.root() / "Applications", home_.root() / "Applications"}, home_.root() / "none"});
    ASSERT_TRUE(settings::set_houdini_search_paths({tree.root().string()}).has_value());
    const auto id = teams_.add_project("acme", "fx", {{"name", "Shot"}, {"houdiniVersion", "20.5.332"}});
    ASSERT_TRUE(teams::resolve_shared_project_with_draft(client_, id, "acme").has_value());  // fills the cache
    // The name has to be exactly the one the preparation derives, here from the organization
    // "acme" and the project "Shot", or the entry would not be taken for a stale one.
    ASSERT_TRUE(claude_plugins::register_with_claude("vostrelle-acme-shot", home_.root()).has_value());

    auto registry = std::make_shared<foundation::events::EventRegistry>();
    registry->add<PreparationProgressEvent>();
    auto recorder = std::make_shared<test::EventRecorder>();
    foundation::events::AppEvents events(registry, recorder);
    sidefx::SideFxDownloadManager downloads;
    auto done = prepare_project(PreparationServices{&events, &client_, &downloads}, id);
    // Restored before the result is asserted, because a failed assertion leaves the test at once
    // and the paths would stay changed.
    houdini::set_platform_paths(houdini::default_platform_paths());
    ASSERT_TRUE(done.has_value()) << done.error().message;

    const auto payloads = recorder->payloads("preparation-progress-event");
    ASSERT_GE(payloads.size(), 3u);
    // Compared as text, unlike in events(), so the order of the keys and the absence of number
    // fields are checked too.
    EXPECT_EQ(payloads[0], R"({"projectId":")" + id + R"(","phase":"checking","message":"Checking for updates..."})");
    EXPECT_EQ(payloads[1],
              R"({"projectId":")" + id + R"(","phase":"checking","message":"Checking Houdini installation..."})");
    EXPECT_EQ(payloads.back(),
              R"({"projectId":")" + id + R"(","phase":"complete","message":"Project is ready","progress":100.0})");
    // The registration is gone but the file stays, holding an empty object.
    EXPECT_EQ(test::read_file(home_.home() / ".claude/plugins/known_marketplaces.json"), "{}");
}

// Uses ordered_json, which keeps the order of insertion, so the dumped text also fixes the order
// in which write_json adds its keys.
TEST(PreparationEvent, NumbersAreLeftOutWhenAbsentAndANonFiniteProgressIsNull) {
    nlohmann::ordered_json plain;
    PreparationProgressEvent{"p", PreparationPhase::SyncingPackages, "m"}.write_json(plain);
    EXPECT_EQ(plain.dump(), R"({"projectId":"p","phase":"syncing_packages","message":"m"})");
    nlohmann::ordered_json odd;
    // JSON has no NaN. A progress that is present but not finite is written as null, which keeps
    // it distinct from one that was not given.
    PreparationProgressEvent{"p", PreparationPhase::FetchingBuilds, "m", std::nan(""), 1, 2}.write_json(odd);
    EXPECT_EQ(
        odd.dump(),
        R"({"projectId":"p","phase":"fetching_builds","message":"m","progress":null,"bytesDownloaded":1,"totalBytes":2})");
}

TEST(PreparationScope, APersonalProjectsOrganizationIsTakenAsItIs) {
    db::Project project;
    EXPECT_EQ(personal_marketplace_scope(project), "personal");
    // An empty organization is a value that was set, so it is returned as it is; the "personal"
    // default applies when there is none.
    project.organization_slug = "";
    EXPECT_EQ(personal_marketplace_scope(project), "");
    project.organization_slug = "big-studio";
    EXPECT_EQ(personal_marketplace_scope(project), "big-studio");
}

}  // namespace
}  // namespace vo::commands::launch
