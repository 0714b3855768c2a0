#include "archive_fixtures.hpp"
#include "package_manifest_fixture.hpp"
#include "project_fixture.hpp"
#include "quarn/core/project/project_manager.hpp"
#include "quarn/core/registry/transfer_slots.hpp"
#include "support/archive_host.hpp"
#include "support/busy_server.hpp"
#include "support/fake_registry.hpp"
#include "support/fake_uv.hpp"
#include "support/fake_web_service.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <thread>

#include <sys/stat.h>

namespace {
namespace fs = std::filesystem;
using nlohmann::ordered_json;
using quarn::core::ProjectError;
using quarn::test::build_zip;
using quarn::test::manifest;
using quarn::test::ZipItem;
using vo::test::read_file;
using vo::test::write_file;

// Evens out whitespace but keeps key order, so comparisons with a literal do not depend on the
// file's indentation.
std::string sync_json_file(const fs::path& file) { return ordered_json::parse(read_file(file)).dump(); }

// --- the project manager and its sync -------------------------------------

std::string package_zip(std::string_view path, std::string_view version, std::string_view extra = "") {
    // The smallest useful package: a manifest at the top of the archive and one asset file next to
    // it.
    return build_zip({ZipItem{"quarn.toml", manifest(path, version, extra)}, ZipItem{"otls/a.hda", "hda"}});
}

// Each test gets its own archive host along with the fixture's fresh home, so request counts and
// store contents start from nothing.
class ProjectSync : public quarn::test::ProjectTest {
protected:
    vo::test::ArchiveHost host;

    // Sorted, because directory iteration has no fixed order. The list can also hold the "_dev"
    // staging folder, which is not a package, so callers have to allow for it.
    std::vector<std::string> store_entries() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(config->storage.packages_dir)) {
            out.push_back(e.path().filename().string());
        }
        std::sort(out.begin(), out.end());
        return out;
    }
};

// Without quarn.toml the sync succeeds with no outcomes and skips the sweep as well: the leftover
// file stays, whereas a sync with a manifest removes such a file.
TEST_F(ProjectSync, WithoutManifestNothingIsTouched) {
    auto pm = open();
    write_file(root / ".quarn" / "packages" / "old.pkg.json", "{}");
    auto synced = pm.sync_dependencies();
    ASSERT_TRUE(synced);
    EXPECT_TRUE(synced->empty());
    EXPECT_TRUE(fs::exists(root / ".quarn" / "packages" / "old.pkg.json"));
}

// Covers four ways to name a dependency in one sync: by registry version, by archive URL, by
// linked path and by copied path. Outcomes are keyed by the name used in the manifest, while files
// are named after the package's own path, so "wave" ends up in acme.wave.json.
TEST_F(ProjectSync, InstallsEveryKindOfDependencyAndWritesThePackagesFolder) {
    vo::test::install_fake_uv(home.home());
    // The pin satisfies the numpy >=1.26 that the tools package asks for.
    home.set_env("FAKE_UV_PINS", "numpy==1.26.4");
    vo::test::FakeWebService web;
    vo::test::FakeRegistry registry(web);
    host.put("tools.zip", package_zip("acme/tools", "1.2.0", "[python_dependencies]\nnumpy = \">=1.26\"\n"));
    registry.publish({.name = "acme/tools", .vers = "1.2.0", .dl = host.url("tools.zip")});
    host.put("wave.zip", package_zip("acme/wave", "2.0.0", "[compat]\nhoudini = \">=20\"\n"));
    // The variable's value is just the root token, so the generated file shows directly which
    // folder the token was replaced with.
    write_file(
        root / "libs" / "linked" / "quarn.toml",
        manifest("me/linked", "0.1.0", "[runtime.LINKED_HOME]\nmethod = \"set\"\nvalue = \"$QUARN_PACKAGE_ROOT\"\n"));
    write_file(root / "libs" / "copied" / "quarn.toml", manifest("me/copied", "0.2.0"));
    write_file(root / "quarn.toml",
               manifest("me/project", "0.1.0",
                        fmt::format("[[registries]]\nname = \"acme\"\nurl = \"{}\"\ntype = \"api\"\n"
                                    "[dependencies]\n"
                                    "\"acme/tools\" = \"1.2.0\"\n"
                                    "wave = {{ url = \"{}\", version = \"2.0.0\" }}\n"
                                    "linked = {{ path = \"libs/linked\", link = true }}\n"
                                    "copied = {{ path = \"libs/copied\" }}\n"
                                    "[runtime.STUDIO]\nmethod = \"set\"\nvalue = \"vo\"\n",
                                    registry.url(), host.url("wave.zip"))));
    // Belongs to none of the four dependencies, so the sync has to sweep it away.
    write_file(root / ".quarn" / "packages" / "acme.stale.json", "{}");
    auto pm = open();

    // Relative paths are the project's, not the process's working folder.
    const auto cwd = fs::current_path();
    // From here "libs/linked" would lead nowhere if it were resolved against the working folder.
    fs::current_path(home.root());
    auto synced = pm.sync_dependencies();
    // Put back before the first assertion, since a failed ASSERT returns from the test and would
    // leave later tests in the same process in the wrong folder.
    fs::current_path(cwd);
    ASSERT_TRUE(synced) << synced.error().message() << ": " << synced.error().cause().value_or("");

    // Outcomes are looked up by name, so the test does not depend on the order in which the sync
    // returns them.
    std::map<std::string, quarn::core::InstallOutcome> by_name(synced->begin(), synced->end());
    ASSERT_EQ(by_name.size(), 4u);
    const auto& tools = by_name.at("acme/tools");
    EXPECT_EQ(tools.installed.version, "1.2.0");
    ASSERT_TRUE(tools.checksum);
    // A registry dependency is recorded with the URL of the archive the registry pointed to, the
    // same form of source as a plain URL dependency.
    EXPECT_EQ(tools.source,
              (quarn::core::LockedSource{quarn::core::LockedSource::Url{host.url("tools.zip"), "1.2.0"}}));
    const auto& wave = by_name.at("wave");
    EXPECT_EQ(wave.installed.version, "2.0.0");
    ASSERT_TRUE(wave.checksum);
    EXPECT_EQ(wave.checksum->size(), 64u);
    EXPECT_EQ(wave.source, (quarn::core::LockedSource{quarn::core::LockedSource::Url{host.url("wave.zip"), "2.0.0"}}));
    EXPECT_TRUE(by_name.at("linked").installed.dev);
    // The source keeps the path as the manifest spells it, relative to the project, not the
    // absolute folder it was resolved to.
    EXPECT_EQ(by_name.at("linked").source, (quarn::core::LockedSource{quarn::core::LockedSource::Path{"libs/linked"}}));
    // Nothing was downloaded for a path dependency, so it has no checksum. Without `link` it is
    // installed outside the project folder.
    EXPECT_FALSE(by_name.at("copied").checksum);
    EXPECT_FALSE(by_name.at("copied").installed.path.string().starts_with(root.string()));

    const auto dir = root / ".quarn" / "packages";
    // The Python requirement of acme/tools went through uv into one shared venv,
    // whose site-packages leads that package's PYTHONPATH; the others get none.
    const auto uv_runs = vo::test::read_fake_uv_log(vo::test::fake_uv_log(home.home()));
    EXPECT_TRUE(std::any_of(uv_runs.begin(), uv_runs.end(), [](const auto& run) {
        // The length is checked first, because a logged run may have fewer than two arguments.
        return run.args.size() >= 2 && run.args[0] == "pip" && run.args[1] == "compile";
    }));
    const auto tools_doc = ordered_json::parse(read_file(dir / "acme.tools.json"));
    EXPECT_EQ(tools_doc["hpath"][0], tools.installed.path.string());
    const std::string tools_env = tools_doc["env"].dump();
    const auto venvs = (home.home() / ".quarn" / "venvs").string();
    // The exact venv folder name is left open; it is enough that the path lies under the venvs
    // folder and reaches site-packages.
    EXPECT_NE(tools_env.find(venvs), std::string::npos) << tools_env;
    EXPECT_NE(tools_env.find("site-packages"), std::string::npos) << tools_env;
    EXPECT_EQ(read_file(dir / "acme.wave.json").find("site-packages"), std::string::npos);

    const auto wave_doc = ordered_json::parse(read_file(dir / "acme.wave.json"));
    EXPECT_EQ(wave_doc["hpath"][0], wave.installed.path.string());
    // "enable" follows from a Houdini requirement in [compat]: wave has one, tools does not.
    EXPECT_TRUE(wave_doc.contains("enable"));
    EXPECT_FALSE(tools_doc.contains("enable"));
    // A `set` variable is written as a bare string, so the entry can be compared with the
    // installed path directly.
    EXPECT_EQ(ordered_json::parse(read_file(dir / "me.linked.json"))["env"][0]["LINKED_HOME"],
              by_name.at("linked").installed.path.string());
    EXPECT_TRUE(fs::exists(dir / "me.copied.json"));
    // STUDIO belongs to the project and not to a package, so it goes into the overrides file.
    EXPECT_EQ(sync_json_file(dir / "~quarn-project-overrides.json"), R"({"env":[{"STUDIO":"vo"}]})");
    EXPECT_FALSE(fs::exists(dir / "acme.stale.json"));

    // Read back: every dependency with its installed package when the store lists it.
    auto listed = pm.list_dependencies();
    ASSERT_TRUE(listed);
    std::map<std::string, bool> names;
    for (const auto& d : *listed) names[d.name] = d.installed.has_value();
    // The names are the package paths taken from the files, so the dependency declared as "wave"
    // is listed as acme/wave.
    EXPECT_EQ(names, (std::map<std::string, bool>{
                         {"acme/tools", true}, {"acme/wave", true}, {"me/copied", false}, {"me/linked", false}}));

    // A second sync reuses the store without the network and the venv without a rebuild.
    const auto venv_runs = [&] {
        // The log is read anew on each call and keeps adding up over both syncs, so a count that
        // is still 1 at the end means no second venv was made.
        const auto runs = vo::test::read_fake_uv_log(vo::test::fake_uv_log(home.home()));
        return std::count_if(runs.begin(), runs.end(), [](const auto& run) { return run.args.at(0) == "venv"; });
    };
    ASSERT_EQ(venv_runs(), 1);
    // Both archives are spoiled on the host. A second sync that downloaded either one would get
    // something that cannot be unpacked.
    host.put("wave.zip", "not a zip any more");
    host.put("tools.zip", "not a zip any more");
    auto again = pm.sync_dependencies();
    ASSERT_TRUE(again) << again.error().message();
    // An outcome carries a checksum when its archive was downloaded, so its absence shows that the
    // store's copy was used.
    for (const auto& [name, outcome] : *again) EXPECT_FALSE(outcome.checksum) << name;
    EXPECT_EQ(ordered_json::parse(read_file(dir / "acme.tools.json")), tools_doc);
    EXPECT_EQ(venv_runs(), 1);
}

// Two versions of one package side by side in the store: the project's manifest says which one
// its scripts and hooks belong to, whatever a lock file left by another tool says.
TEST_F(ProjectSync, ListedDependenciesCarryTheVersionTheManifestPins) {
    for (const auto* version : {"1.2.0", "1.2.1"}) {
        const auto src = home.root() / "src" / version;
        write_file(src / "quarn.toml", manifest("acme/pyro-kit", version));
        ASSERT_TRUE(store->install_inner(src, quarn::core::InstallMode::Copy));
    }
    struct Case {
        std::string_view what;
        std::string_view lock;  // the lock file's dependency lines; none when empty
        std::string_view deps;  // the project manifest's dependency lines
        std::optional<std::string> attached;
    };
    // `key` is the whole table name. A package path inside it needs quotes, because TOML does not
    // allow a slash in a bare key.
    const auto locked = [](std::string_view key, std::string_view version) {
        return fmt::format(
            "[{}]\nversion = \"{}\"\nsource = {{ type = \"url\", url = \"https://x.invalid/a.zip\", "
            "version = \"{}\" }}\n",
            key, version, version);
    };
    const std::string lock_121 = locked("dependencies.\"acme/pyro-kit\"", "1.2.1");
    const std::string lock_slug_121 = locked("dependencies.pyro-kit", "1.2.1");
    // An exact version in the manifest decides. If that version is missing from the store, no
    // package is attached, even though the lock names the installed 1.2.1. Where the manifest
    // gives no version, 1.2.0 is expected although 1.2.1 is there too.
    const Case cases[] = {
        {"the manifest's exact version", "", "\"acme/pyro-kit\" = \"1.2.1\"\n", "1.2.1"},
        {"a stale lock does not win over the manifest", lock_121, "\"acme/pyro-kit\" = \"1.2.0\"\n", "1.2.0"},
        {"a lock that names the slug is not read", lock_slug_121, "", "1.2.0"},
        {"a pinned version that is not installed", lock_121, "\"acme/pyro-kit\" = \"1.3.0\"\n", std::nullopt},
        {"nothing names a version", "", "\"acme/pyro-kit\" = { path = \"/src/pyro\" }\n", "1.2.0"},
    };
    // The listing starts from this file, so it exists in all the cases, including the one whose
    // manifest declares no dependency.
    write_file(root / ".quarn" / "packages" / "acme.pyro-kit.json", "{}");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(root / "quarn.toml", manifest("me/project", "0.1.0", fmt::format("[dependencies]\n{}", c.deps)));
        // Removes the lock of the previous round, so a case without lock lines really runs without
        // a lock file.
        fs::remove(root / "quarn.lock");
        if (!c.lock.empty()) {
            write_file(root / "quarn.lock",
                       fmt::format("[package]\nname = \"me/project\"\nversion = \"0.1.0\"\n\n{}", c.lock));
        }
        auto listed = open().list_dependencies();
        ASSERT_TRUE(listed) << listed.error().message();
        ASSERT_EQ(listed->size(), 1u);
        EXPECT_EQ(listed->front().name, "acme/pyro-kit");
        const auto& installed = listed->front().installed;
        // Both branches have to be optionals for the conditional to compile; an empty one means
        // the dependency is listed without a package.
        EXPECT_EQ(installed ? std::optional(installed->version) : std::nullopt, c.attached);
        if (installed) {
            EXPECT_EQ(installed->path.filename(), fmt::format("pyro-kit@{}", installed->version));
        }
    }
}

// One dependency with an unusable URL scheme is mixed with six good ones. How many of the six get
// installed depends on timing, so the test checks what may be left over, not how much.
TEST_F(ProjectSync, FirstFailureCancelsTheRestAndLeavesTheStoreClean) {
    std::string deps = "[dependencies]\n";
    deps += "broken = { url = \"ftp://example.invalid/x.zip\", version = \"1.0.0\" }\n";
    for (int i = 0; i < 6; ++i) {
        const auto name = fmt::format("ok{}", i);
        host.put(name + ".zip", package_zip("acme/" + name, "1.0.0"));
        deps += fmt::format("{} = {{ url = \"{}\", version = \"1.0.0\" }}\n", name, host.url(name + ".zip"));
    }
    write_file(root / "quarn.toml", manifest("me/project", "0.1.0", deps));
    auto pm = open();

    auto synced = pm.sync_dependencies();
    ASSERT_FALSE(synced);
    // The error has to be that of the broken URL, not one from a task that was stopped because of
    // it.
    EXPECT_EQ(synced.error().kind, ProjectError::Kind::InvalidPackageSource);
    // The failure comes back at once; a task already copying into the store
    // finishes that copy (renamed into place whole) before it sees the stop.
    const auto work = config->storage.packages_dir / "_dev";
    // Waits at most 200 times 25 ms, about five seconds, and ends early once the staging folder is
    // gone or empty.
    for (int i = 0; i < 200 && fs::exists(work) && !fs::is_empty(work); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    // Tasks that got past their download may have installed whole packages;
    // nothing half-copied or staged is left behind.
    for (const auto& name : store_entries()) {
        // Copies are staged inside "_dev"; once a whole one is renamed into place it is empty again.
        if (name == "_dev") {
            EXPECT_TRUE(fs::is_empty(config->storage.packages_dir / name));
            continue;
        }
        EXPECT_TRUE(name.starts_with("ok") && name.ends_with("@1.0.0")) << name;
    }
    // Package files are not written after a failed sync, not even for packages that did reach the
    // store.
    std::vector<std::string> packages_files;
    for (const auto& e : fs::directory_iterator(root / ".quarn" / "packages"))
        packages_files.push_back(e.path().string());
    EXPECT_TRUE(packages_files.empty());
}

// The error is chosen by the time of failure and not by the order of declaration. The ftp URL
// fails with InvalidPackageSource, so a different kind here would mean the slow download's error
// was returned.
TEST_F(ProjectSync, OfTwoFailuresTheFirstToEndIsReturned) {
    // "a-slow" is declared (and started) first but fails last.
    write_file(root / "quarn.toml",
               manifest("me/project", "0.1.0",
                        fmt::format("[dependencies]\n"
                                    "a-slow = {{ url = \"{}\", version = \"1.0.0\" }}\n"
                                    "z-bad = {{ url = \"ftp://example.invalid/x.zip\", version = \"1.0.0\" }}\n",
                                    host.slow_url("a.zip"))));
    auto pm = open();
    auto synced = pm.sync_dependencies();
    ASSERT_FALSE(synced);
    EXPECT_EQ(synced.error().kind, ProjectError::Kind::InvalidPackageSource) << synced.error().message();
    // Not even "_dev" is accepted here, because neither dependency gets as far as being copied
    // into the store.
    EXPECT_TRUE(store_entries().empty());
}

TEST_F(ProjectSync, AFailureStopsDownloadsInFlightAndReturnsOnceTheirTasksHaveEnded) {
    // "a-stall" is served by a host that never finishes; "z-bad" fails as soon
    // as that download is under way, so there is always one in flight to stop.
    write_file(root / "quarn.toml", manifest("me/project", "0.1.0",
                                             fmt::format("[dependencies]\n"
                                                         "a-stall = {{ url = \"{}\", version = \"1.0.0\" }}\n"
                                                         "z-bad = {{ url = \"{}\", version = \"1.0.0\" }}\n",
                                                         host.stall_url("a.zip"), host.after_stall_url("b.zip"))));
    auto pm = open();
    auto synced = pm.sync_dependencies();
    ASSERT_FALSE(synced);
    // Fetch is the kind expected from z-bad's failed download, the one that set off the stop.
    EXPECT_EQ(synced.error().kind, ProjectError::Kind::Fetch) << synced.error().message();
    // The stalled task has ended before the sync returned, so nothing of it is
    // left to meet a next sync: no store entry, no partial download.
    EXPECT_TRUE(store_entries().empty() || store_entries() == std::vector<std::string>{"_dev"});
    // The download was cut off by the stop, not by its end (the host never ends it).
    for (int i = 0; i < 200 && host.dropped_stalls() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_EQ(host.dropped_stalls(), 1);
    // Walks the whole storage home, so leftovers in the cache and fetch folders are found as well
    // as those in the store.
    for (const auto& e : fs::recursive_directory_iterator(config->storage.home_dir)) {
        EXPECT_FALSE(e.path().filename().string().ends_with(".part")) << e.path();
        EXPECT_EQ(e.path().filename().string().find("a-stall"), std::string::npos) << e.path();
    }
}

// When nothing has changed, a second sync must neither rewrite the package file nor contact the
// host.
TEST_F(ProjectSync, ANoOpSyncWritesNothing) {
    host.put("tools.zip", package_zip("acme/tools", "1.2.0"));
    write_file(root / "quarn.toml",
               manifest("me/project", "0.1.0",
                        fmt::format("[dependencies]\ntools = {{ url = \"{}\", version = \"1.2.0\" }}\n",
                                    host.url("tools.zip"))));
    auto pm = open();
    ASSERT_TRUE(pm.sync_dependencies());
    const auto file = root / ".quarn" / "packages" / "acme.tools.json";
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    // Gives the clock time to move on, so a rewrite by the second sync would show up as a
    // different modification time.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto again = pm.sync_dependencies();
    ASSERT_TRUE(again);
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    // The inode number would give away a new file renamed into place, and the two time fields
    // below a write into the same file.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    // The single request is the first sync's download of the archive; the second sync adds none.
    EXPECT_EQ(host.requests(), 1);
}

// Changes the manifest step by step with one manager, which therefore has to read quarn.toml anew
// at each sync.
TEST_F(ProjectSync, RegistryDependencyIsFetchedOnceThenReusedWithoutTheRegistry) {
    vo::test::FakeWebService web;
    vo::test::FakeRegistry registry(web);
    host.put("tools.zip", package_zip("acme/tools", "1.2.0"));
    registry.publish({.name = "acme/tools", .vers = "1.2.0", .dl = host.url("tools.zip")});
    // "pinned" names a registry that the [[registries]] table does not define, so it cannot be
    // resolved and the whole sync fails, although acme/tools is available.
    write_file(root / "quarn.toml",
               manifest("me/project", "0.1.0",
                        fmt::format("[[registries]]\nname = \"acme\"\nurl = \"{}\"\ntype = \"api\"\n"
                                    "[dependencies]\n\"acme/tools\" = \"1.2.0\"\n"
                                    "pinned = {{ version = \"1.0.0\", registry = \"nowhere\" }}\n",
                                    registry.url())));
    auto pm = open();
    auto unknown = pm.sync_dependencies();
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().kind, ProjectError::Kind::RegistryResolution);
    EXPECT_EQ(unknown.error().message(), "Failed to resolve pinned 1.0.0 from registry");

    write_file(root / "quarn.toml",
               manifest("me/project", "0.1.0",
                        fmt::format("[[registries]]\nname = \"acme\"\nurl = \"{}\"\ntype = \"api\"\n"
                                    "[dependencies]\n\"acme/tools\" = \"1.2.0\"\n",
                                    registry.url())));
    auto synced = pm.sync_dependencies();
    ASSERT_TRUE(synced) << synced.error().message();
    ASSERT_EQ(synced->size(), 1u);
    // The checksum shows that this sync downloaded the archive instead of finding it in the store.
    EXPECT_TRUE(synced->front().second.checksum);
    EXPECT_TRUE(fs::exists(root / ".quarn" / "packages" / "acme.tools.json"));

    // Installed now: no registry is asked, not even when none is configured.
    write_file(root / "quarn.toml", manifest("me/project", "0.1.0", "[dependencies]\n\"acme/tools\" = \"1.2.0\"\n"));
    auto again = pm.sync_dependencies();
    ASSERT_TRUE(again) << again.error().message();
    // A package reused from the store has no source in its outcome, since nothing was resolved to
    // find it.
    EXPECT_FALSE(again->front().second.source);

    // Version ^2 of "other" is not in the store, so a registry is needed after all, and having
    // none configured becomes an error that tells the user what to do.
    write_file(root / "quarn.toml", manifest("me/project", "0.1.0", "[dependencies]\nother = \"^2\"\n"));
    auto none = pm.sync_dependencies();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(),
              "Cannot install other ^2: no package registries are configured. Run 'quarn registry add <url>' to add "
              "one.");
}

// A registry with one thread serves a project of 200 packages: the sync
// holds few connections open at a time, so none is refused or reset, and
// every package arrives. Its listen queue takes the connections the sync may
// hold at once and no more: with a shorter one a connection that found the
// queue full would wait for the kernel's next SYN while the others took every
// place that came free, and on a busy machine meet the connect time-out.
TEST_F(ProjectSync, ManyPackagesFromABusyRegistryAllArriveOverFewConnections) {
    // The server's queue length and the upper bound checked at the end are the same constant, so
    // the test follows along if the transfer limit changes.
    vo::test::BusyServer server(quarn::core::http::kMaxTransfers);
    constexpr int kPackages = 200;
    std::string deps;
    for (int i = 0; i < kPackages; ++i) {
        // Pads the number to three digits, giving p000 to p199.
        const std::string slug = fmt::format("p{:03}", i);
        // Each package takes two resources: the archive under /a, and under /r the build record
        // that points to it. The registry URL in the manifest ends in /r to match.
        server.put("/a/" + slug + ".zip", package_zip("acme/" + slug, "1.0.0"));
        server.put(
            "/r/packages/acme/" + slug + "/1.0.0",
            fmt::format(R"({{"builds":[{}]}})",
                        vo::test::FakeBuild{
                            .name = "acme/" + slug, .vers = "1.0.0", .dl = server.origin() + "/a/" + slug + ".zip"}
                            .to_json()));
        deps += fmt::format("\"acme/{}\" = \"1.0.0\"\n", slug);
    }
    write_file(root / "quarn.toml",
               manifest("me/project", "0.1.0",
                        fmt::format("[[registries]]\nname = \"acme\"\nurl = \"{}/r\"\ntype = \"api\"\n"
                                    "[dependencies]\n{}",
                                    server.origin(), deps)));
    auto pm = open();
    auto synced = pm.sync_dependencies();
    ASSERT_TRUE(synced) << synced.error().message() << ": " << synced.error().cause().value_or("");
    EXPECT_EQ(synced->size(), static_cast<std::size_t>(kPackages));
    // 400 requests in all, one build record and one archive for each of the 200 packages. A retry
    // or a repeated lookup would raise the number.
    EXPECT_EQ(server.requests(), 2 * kPackages);
    // The peak number of connections must stay within the transfer limit; the next check makes
    // sure that this is not met by fetching one at a time.
    EXPECT_LE(server.most_connections(), quarn::core::http::kMaxTransfers);
    EXPECT_GT(server.most_connections(), 1);  // still in parallel
}

}  // namespace
