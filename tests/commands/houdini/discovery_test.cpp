/*
 * Builds fake Houdini installations in a sandbox and checks which of them a search reports, with
 * what version, and which programs inside them would be started. The search tests lay out bundles
 * with FakeHoudiniTree, store the search paths and then search, in that order, because the paths
 * are read from a stored setting. The sandbox's applications folder is searched without being set.
 * The last tests skip the search and pass a folder or a bundle path straight to validation or to
 * the program lookup.
 */
#include "commands/houdini/discovery.hpp"

#include "db/houdini.hpp"
#include "foundation/json/json_writer.hpp"
#include "houdini_fixture.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace houdini = vo::commands::houdini;
namespace discovery = vo::commands::houdini::discovery;
using vo::db::HoudiniEdition;
using vo::test::FakeBundleSpec;
using vo::test::FakeHoudiniTree;

namespace {

using Found = vo::test::FoundInstall;

struct Discovery : vo::test::HoudiniSandbox {
    std::vector<Found> discover() { return vo::test::discover_installs("macos"); }
};

TEST_F(Discovery, FakeTreesListEachBundleOnceWithVersionsFromNamesAndMetadata) {
    FakeHoudiniTree apps(applications / "Houdini");
    // Two programs make two bundles in one version folder. Both are expected in the result,
    // because the unit found is the bundle and not the folder.
    auto v21 = apps.add_version("Houdini21.0.440", "21.0.440", {"Houdini FX", "Houdini Core"});
    // Under a fixed root a folder not named houdini…/hfs… is not a candidate,
    // but its Houdini bundles one level down are; nothing deeper is looked at.
    FakeHoudiniTree tools(applications / "Tools");
    tools.add_bundle(tools.root(), {.name = "Houdini Indie 20.0.1.app", .programs = {"Houdini Indie"}});
    // Lies two levels below the applications folder, one more than the search goes, and so has no
    // line in the expected list.
    tools.add_bundle(tools.root() / "deeper", {.name = "Houdini FX 19.0.1.app", .programs = {"Houdini FX"}});
    // A lower-case bundle name directly under a root goes through the prefix rule.
    tools.add_bundle(applications, {.name = "houdini.app", .programs = {"houdini"}, .plist_version = "18.5.1"});

    // Outside the fixed roots, so these bundles can be found through the stored search paths
    // alone.
    FakeHoudiniTree extra(home.root() / "extra");
    // No digits in the name: the version header decides.
    extra.add_bundle(extra.root() / "any",
                     {.name = "Houdini FX.app", .programs = {"Houdini FX"}, .header_version = "20.5.100"});
    // Name 21.5.10 over property list 21.5: the name extends it and wins.
    extra.add_bundle(extra.root(),
                     {.name = "Houdini FX 21.5.10.app", .programs = {"Houdini FX"}, .plist_version = "21.5"});
    // Name 20.5 against a framework header of 20.5.200: the header wins.
    auto v205 = extra.root() / "Houdini20.5";
    extra.add_bundle(v205, {.name = "Houdini FX 20.5.app", .programs = {"Houdini FX"}});
    extra.add_framework_header(v205, "20.5.200", "20.5.200");
    // Not installations: no execute bit, a property list value starting with a
    // letter and no version anywhere else.
    extra.add_bundle(extra.root(), {.name = "Houdini FX 17.0.1.app", .programs = {"Houdini FX"}, .executable = false});
    extra.add_bundle(extra.root(), {.name = "Houdini Core.app", .programs = {"Houdini Core"}, .plist_version = "v21"});
    // A link to a bundle already found and the root itself as a search path add nothing.
    fs::create_directory_symlink(FakeHoudiniTree::bundle(v21, "Houdini FX", "21.0.440"), extra.root() / "link.app");

    // The second path names a folder that is already searched under a fixed root, and the trailing
    // slash spells it differently. Its bundles still must not be listed twice.
    set_search_paths({extra.root().string(), (applications / "Houdini").string() + "/"});
    auto found = discover();

    // Each line is the version, the build number and the bundle's path. The build number is the
    // last part of the version, so 21.5.10 gives "10". The first four lie under the fixed root and
    // the other three under the search path.
    const std::vector<Found> want{
        {"18.5.1", "1", applications / "houdini.app"},
        {"20.0.1", "1", applications / "Tools" / "Houdini Indie 20.0.1.app"},
        {"21.0.440", "440", FakeHoudiniTree::bundle(v21, "Houdini Core", "21.0.440")},
        {"21.0.440", "440", FakeHoudiniTree::bundle(v21, "Houdini FX", "21.0.440")},
        {"20.5.100", "100", extra.root() / "any" / "Houdini FX.app"},
        {"21.5.10", "10", extra.root() / "Houdini FX 21.5.10.app"},
        {"20.5.200", "200", v205 / "Houdini FX 20.5.app"},
    };
    // Listing order is the file system's: compare as sets, then check that
    // the fixed roots came before the search path.
    EXPECT_EQ(found.size(), want.size());
    // The size is first checked with EXPECT so that this loop still runs and names each missing
    // installation. The ASSERT after it then stops a short list from being indexed in the last
    // loop.
    for (const auto& w : want) EXPECT_NE(std::find(found.begin(), found.end(), w), found.end()) << w;
    ASSERT_EQ(found.size(), want.size());
    for (std::size_t i = 0; i < 4; ++i) EXPECT_TRUE(found[i].path.string().starts_with(applications.string()));
}

TEST_F(Discovery, AVersionFolderAsSearchPathListsEveryBundleOnce) {
    FakeHoudiniTree tree(home.root() / "h");
    auto folder = tree.add_version("Houdini21.0.440", "21.0.440", {"Houdini FX", "Houdini Core", "Houdini Indie"});
    // The search path is the version folder itself, not its parent, so the bundles lie directly
    // inside it and there is no version folder left to descend into.
    set_search_paths({folder.string()});
    auto found = discover();
    ASSERT_EQ(found.size(), 3u);
    for (const auto& f : found) EXPECT_EQ(f.version, "21.0.440");
}

TEST_F(Discovery, ManagedOnlyOnExactVersionAndBadSettingsMeanNoSearchPaths) {
    FakeHoudiniTree tree(home.root() / "h");
    tree.add_version("Houdini21.0.440", "21.0.440");
    tree.add_version("Houdini20.5.100", "20.5.100");
    set_search_paths({tree.root().string()});
    {
        // The inner block closes this connection before the search runs.
        auto conn = vo::db::open_connection();
        ASSERT_TRUE(conn.has_value());
        ASSERT_TRUE(vo::db::houdini::insert_managed_installation(*conn, "a", "21.0.440", "440", "macosx"));
        // Version 20.5 and build 100 would together make 20.5.100, the version on disk. The row
        // must still not mark that installation as managed, because the version text has to match
        // in full.
        ASSERT_TRUE(vo::db::houdini::insert_managed_installation(*conn, "b", "20.5", "100", "macosx"));
    }
    auto list = houdini::discover_houdini_installations();
    ASSERT_TRUE(list.has_value());
    ASSERT_EQ(list->size(), 2u);
    for (const auto& h : *list) EXPECT_EQ(h.managed, h.version == "21.0.440") << h.version;

    auto conn = vo::db::open_connection();
    ASSERT_TRUE(conn.has_value());
    // Valid JSON of the wrong kind, an object instead of a list. The tree is still on disk, so an
    // empty result shows that the setting was treated as holding no paths and did not cause a
    // failure.
    ASSERT_TRUE(vo::db::set_meta(*conn, "houdini_search_paths", "{\"not\": \"a list\"}"));
    EXPECT_TRUE(discover().empty());
}

TEST_F(Discovery, ValidatingAPickedFolder) {
    FakeHoudiniTree tree(home.root() / "h");
    auto folder = tree.add_version("Houdini21.0.440", "21.0.440");
    // The user picks the version folder, while the record names the bundle inside it. Later
    // lookups can therefore start from the bundle.
    auto record = houdini::validate_houdini_installation(folder.string());
    ASSERT_TRUE(record.has_value()) << record.error().message;
    EXPECT_EQ(record->path, FakeHoudiniTree::bundle(folder, "Houdini FX", "21.0.440").string());
    // Both sides are parsed before the comparison, so key order and spacing do not matter. The set
    // of keys does: symbolsPresent has to be written as null and not left out.
    EXPECT_EQ(nlohmann::json::parse(vo::foundation::json::write_value(*record).dump()),
              nlohmann::json::parse(R"({"version": "21.0.440", "path": ")" + record->path +
                                    R"(", "buildNumber": "440", "platform": "macos", "isValid": true,
                                       "managed": false, "symbolsPresent": null})"));

    struct Case {
        std::string path;
        std::string code;
        std::string message;
    };
    // One case for each stage a path can fail at: its form, its existence, and its content. The
    // sandbox's home folder exists but holds no installation, and it alone gives houdini_error.
    const Case cases[] = {
        {"relative/path", "internal_error", "Path must be absolute: relative/path"},
        {(home.root() / "missing").string(), "internal_error",
         "Path does not exist or is inaccessible: " + (home.root() / "missing").string() +
             " (No such file or directory)"},
        {home.home().string(), "houdini_error", "Not a Houdini installation: " + home.home().string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = houdini::validate_houdini_installation(c.path);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(to_string(r.error().code), c.code);
        EXPECT_EQ(r.error().message, c.message);
    }
}

TEST_F(Discovery, EditionExecutablesAndHythonResolve) {
    FakeHoudiniTree tree(home.root() / "h");
    auto folder = tree.add_version("Houdini21.0.440", "21.0.440", {"Houdini FX", "Houdini Core", "Houdini Indie"});
    const auto fx = FakeHoudiniTree::bundle(folder, "Houdini FX", "21.0.440");
    const auto core = FakeHoudiniTree::bundle(folder, "Houdini Core", "21.0.440");
    // Adds a plain "houdini" next to the programs the tree already made. Auto must still prefer
    // "Houdini FX", and the name serves as the fallback once houdinifx is removed further down.
    FakeHoudiniTree::write_program(fx / "Contents" / "MacOS" / "houdini");

    struct Case {
        HoudiniEdition edition;
        fs::path want;
    };
    const Case cases[] = {
        {HoudiniEdition::Auto, fx / "Contents" / "MacOS" / "Houdini FX"},  // before "houdini"
        {HoudiniEdition::Fx, fx / "Contents" / "MacOS" / "houdinifx"},
        {HoudiniEdition::Core, core / "Contents" / "MacOS" / "houdinicore"},
        {HoudiniEdition::Indie, folder / "Houdini Indie 21.0.440.app" / "Contents" / "MacOS" / "hindie"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(vo::db::to_string(c.edition));
        // The installation's own bundle need not be the edition's: Core's lookup
        // from the FX bundle goes to its sibling.
        auto exe = discovery::executable_for_install(fx, c.edition);
        ASSERT_TRUE(exe.has_value()) << exe.error().message;
        EXPECT_EQ(*exe, c.want);
    }
    // hython belongs to the framework in the version folder, which the sibling bundles share, so
    // the lookup from the Core bundle leaves that bundle and goes through its parent.
    EXPECT_EQ(discovery::hython_for_install(core).value(),
              folder / "Frameworks" / "Houdini.framework" / "Versions" / "Current" / "Resources" / "bin" / "hython");

    // FX with only "houdini" inside takes it; with neither name it says what it found.
    fs::remove(fx / "Contents" / "MacOS" / "houdinifx");
    EXPECT_EQ(discovery::executable_for_install(core, HoudiniEdition::Fx).value(),
              fx / "Contents" / "MacOS" / "houdini");
    // "Houdini FX" is still in the bundle, as the Auto case above found it there. The FX edition
    // does not accept that name, so the first failure below reports a bundle without a launcher.
    fs::remove(fx / "Contents" / "MacOS" / "houdini");

    struct Failure {
        fs::path install;
        HoudiniEdition edition;
        std::string message;
    };
    // Named like a bundle but empty, in a folder of its own, so there are no siblings or framework
    // to fall back on.
    const auto other = home.root() / "other" / "Houdini FX 1.2.3.app";
    fs::create_directories(other);
    // Three different messages: the edition's bundle exists without a launcher, the edition has no
    // bundle in this version folder, and Auto finds nothing to start. The second names the folder
    // searched, not the bundle passed in.
    const Failure failures[] = {
        {fx, HoudiniEdition::Fx,
         "Found the Houdini FX app bundle at " + fx.string() + " but no launcher binary inside it."},
        {fx, HoudiniEdition::Apprentice,
         "Houdini Apprentice is not installed for this Houdini version (looked under " + folder.string() +
             "). Install it from the SideFX launcher, or pick a different edition."},
        {other, HoudiniEdition::Auto, "Could not find Houdini executable in " + other.string()},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.message);
        auto exe = discovery::executable_for_install(f.install, f.edition);
        ASSERT_FALSE(exe.has_value());
        EXPECT_EQ(exe.error().code, vo::model::ErrorCode::HoudiniError);
        EXPECT_EQ(exe.error().message, f.message);
    }
    // The message gives the full path that was tried, which is built from the folder around the
    // bundle and not from the bundle itself.
    auto hython = discovery::hython_for_install(other);
    ASSERT_FALSE(hython.has_value());
    EXPECT_EQ(
        hython.error().message,
        "Could not find hython for the Houdini install at " + other.string() + " (looked for " +
            (other.parent_path() / "Frameworks/Houdini.framework/Versions/Current/Resources/bin/hython").string() +
            ")");
}

}  // namespace
