/*
 * Checks how an installed package and the project's runtime settings turn into Houdini package
 * files, and how the project manager reads them and the lock file back. The first tests call the
 * emit functions directly on package folders laid out in a temporary home and compare the JSON or
 * the folder contents. The later ones go through ProjectManager, opened on a project root with the
 * fixture's store and configuration. Both groups meet in the packages folder, where acme.fx.json
 * stands for the package acme/fx and a separate overrides file holds the project's own variables.
 */
#include "quarn/core/project/project_houdini_packages.hpp"
#include "package_manifest_fixture.hpp"
#include "project_fixture.hpp"
#include "quarn/core/project/project_manager.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/temp_home.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>

namespace {
namespace fs = std::filesystem;
using nlohmann::ordered_json;
using quarn::core::InstalledPackage;
using quarn::core::ProjectError;
using quarn::core::ProjectManager;
namespace emit = quarn::core::houdini_emit;
using quarn::test::manifest;
using vo::test::read_file;
using vo::test::write_file;

// A package folder on disk with its manifest, as the store reports it.
InstalledPackage package_at(const fs::path& dir, std::string_view path, std::string_view extra, bool dev = false) {
    // The manifest is written first because the package is built from the parsed file. The parse
    // result is dereferenced unchecked, so `extra` has to be valid manifest text.
    write_file(dir / "quarn.toml", manifest(path, "1.0.0", extra));
    return InstalledPackage{"1.0.0", *quarn::package::PackageManifest::from_path(dir / "quarn.toml"), dir, dev};
}

// Goes through a real manifest file, so the runtime map is what the parser yields. Each call
// overwrites quarn.toml in `dir`, which lets a loop reuse one folder; an empty `runtime_toml`
// stands for a project without runtime settings.
emit::RuntimeMap runtime_of(const fs::path& dir, std::string_view runtime_toml) {
    write_file(dir / "quarn.toml", manifest("me/project", "0.1.0", runtime_toml));
    return quarn::package::PackageManifest::from_path(dir / "quarn.toml")->runtime;
}

// Parsing and dumping drops the indentation but keeps the key order, since ordered_json does not
// sort. A comparison of two such strings therefore still fails when entries change places.
std::string packages_json_file(const fs::path& file) { return ordered_json::parse(read_file(file)).dump(); }

// Members are initialised in the order they are declared, so `home` has to come before `root`, and
// `root` before `paths`. The packages folder exists before a test body starts, which lets tests
// place files in it straight away.
class HoudiniFiles : public ::testing::Test {
protected:
    vo::test::TempHome home;
    fs::path root = home.root() / "project";
    quarn::config::ProjectPaths paths = quarn::config::Config::project_paths(root);
    void SetUp() override { fs::create_directories(paths.packages_dir); }
};

// The env list is expected in this order: the venv's site folder, the package's own python and
// scripts folders, then its runtime variables as the manifest lists them.
TEST_F(HoudiniFiles, DependencyFileKeepsEnvOrderAndReplacesTheRootToken) {
    const fs::path dir = home.root() / "store" / "fx";
    // These two folders are what bring in the second PYTHONPATH entry and HOUDINI_SCRIPT_PATH; a
    // package without them, like the bare one below, gets neither.
    fs::create_directories(dir / "python");
    fs::create_directories(dir / "scripts");
    auto pkg = package_at(dir, "acme/fx",
                          "[compat]\nhoudini = \">=20.5\"\n"
                          "[python_dependencies]\nnumpy = \">=1\"\n"
                          "[runtime.A_OTLS]\nmethod = \"prepend\"\nvalue = \"$QUARN_PACKAGE_ROOT/otls\"\n"
                          "[runtime.B_MODE]\nmethod = \"set\"\nvalue = \"pkg\"\n"
                          "[runtime.C_WHERE]\nmethod = \"set\"\n"
                          "value = [{ when = { install_source = \"dev\" }, set = \"dev\" },"
                          " { when = { install_source = \"registry\" }, set = \"reg\" }]\n");
    // The project replaces B_MODE, so it leaves the package's file.
    auto project = runtime_of(root, "[runtime.B_MODE]\nmethod = \"set\"\nvalue = \"mine\"\n");

    ASSERT_TRUE(emit::generate_houdini_manifest_with_python(paths, pkg, "/venv/site", project));
    const auto file = paths.packages_dir / "acme.fx.json";
    const std::string d = dir.string();
    // In nlohmann's initialiser lists, a list made up of pairs that start with a string becomes an
    // object, and other lists become arrays, so the brace depth matters here. A prepended variable
    // is an object with a method and a value array, while a set one is a bare string. C_WHERE is
    // "reg" because the package is not a dev copy.
    const ordered_json expected = {{"hpath", {d}},
                                   {"env",
                                    {{{"PYTHONPATH", {{"method", "prepend"}, {"value", {"/venv/site"}}}}},
                                     {{"PYTHONPATH", {{"method", "prepend"}, {"value", {d + "/python"}}}}},
                                     {{"HOUDINI_SCRIPT_PATH", {{"method", "prepend"}, {"value", {d + "/scripts"}}}}},
                                     {{"A_OTLS", {{"method", "prepend"}, {"value", {d + "/otls"}}}}},
                                     {{"C_WHERE", "reg"}}}},
                                   {"enable", pkg.manifest.compat.houdini->to_enable_expression()}};
    EXPECT_EQ(packages_json_file(file), expected.dump());
    EXPECT_EQ(read_file(file).back(), '}');  // no trailing newline
    // Looks at the raw text, because the comparison above has already lost the whitespace; this
    // pins the two-space indentation.
    EXPECT_NE(read_file(file).find("\n  \"hpath\": ["), std::string::npos);

    // Installed as a dev copy, the "dev" branch applies instead.
    pkg.dev = true;
    // No site folder is passed this time, so the first env entry is the package's own python
    // folder instead of the venv's.
    auto dev = emit::build_houdini_package(pkg, std::nullopt, project);
    ASSERT_TRUE(dev);
    EXPECT_EQ(dev->env->back(), (quarn::package::HoudiniEnvMap{{"C_WHERE", quarn::package::HoudiniEnvValue{"dev"}}}));
    EXPECT_EQ(dev->env->front().front().second, quarn::package::HoudiniEnvValue::prepend(d + "/python"));
}

// Whatever stands at the name of a package's file (a FIFO, a link to an
// endless device, a huge file) is written over by the sync, never waited on
// or read whole; an unchanged file is left alone.
TEST_F(HoudiniFiles, WhateverStandsAtAPackageFilesNameIsReplacedByTheFile) {
    auto pkg = package_at(home.root() / "store" / "bare", "acme/bare", "");
    const auto file = paths.packages_dir / "acme.bare.json";
    // The expected text comes from the same builder, so this test is about how the file is
    // replaced and not about what it says.
    const std::string want = emit::build_houdini_package(pkg, std::nullopt, {})->to_json_text();
    for (const auto kind : vo::test::kUnreadables) {
        SCOPED_TRACE(vo::test::describe(kind));
        vo::test::place_unreadable(file, kind);
        ASSERT_TRUE(emit::generate_houdini_manifest_with_python(paths, pkg, std::nullopt, {}));
        // symlink_status does not follow links, so a link still standing at this name would fail
        // here even if it led to a regular file.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
        EXPECT_EQ(read_file(file), want);
    }
    const auto written = fs::last_write_time(file);
    // Setting the time back an hour makes a rewrite visible without waiting for the clock: writing
    // the file again would bring its time back to about now.
    fs::last_write_time(file, written - std::chrono::hours(1));
    ASSERT_TRUE(emit::generate_houdini_manifest_with_python(paths, pkg, std::nullopt, {}));
    EXPECT_EQ(fs::last_write_time(file), written - std::chrono::hours(1));
}

// A site folder is passed in, yet no env appears: the package declares no Python dependencies, so
// the venv is not added to its file.
TEST_F(HoudiniFiles, BarePackageHasOnlyHpath) {
    auto pkg = package_at(home.root() / "store" / "bare", "acme/bare", "");
    auto doc = emit::build_houdini_package(pkg, "/venv/site", {});
    ASSERT_TRUE(doc);
    // Doubled braces are fmt's escape for a single one. The whole text is compared, indentation
    // included.
    EXPECT_EQ(doc->to_json_text(), fmt::format("{{\n  \"hpath\": [\n    \"{}\"\n  ]\n}}", pkg.path.string()));
}

// A package may declare a variable without a value, which leaves the project to supply one. Naming
// the variable is not enough: a project entry that has no value either gives the same error as no
// entry.
TEST_F(HoudiniFiles, ValuelessPackageVariableNeedsTheProject) {
    auto pkg = package_at(home.root() / "store" / "lic", "acme/lic", "[runtime.LICENSE_SERVER]\nmethod = \"set\"\n");
    struct Case {
        const char* project;
        bool ok;
    };
    for (const Case& c : {Case{"", false}, Case{"[runtime.LICENSE_SERVER]\nmethod = \"set\"\n", false},
                          Case{"[runtime.LICENSE_SERVER]\nmethod = \"append\"\nvalue = \"x\"\n", true},
                          Case{"[runtime.LICENSE_SERVER]\nmethod = \"set\"\nvalue = \"x\"\n", true}}) {
        auto doc = emit::build_houdini_package(pkg, std::nullopt, runtime_of(root, c.project));
        // An ASSERT, because the lines below read either the document or the error, and each
        // exists in just one of the two outcomes.
        ASSERT_EQ(doc.has_value(), c.ok) << c.project;
        if (c.ok) {
            // The project's entry takes the variable out of the package's file. It was the
            // package's sole variable, so the env list is absent altogether rather than present
            // and empty.
            EXPECT_FALSE(doc->env) << c.project;
            continue;
        }
        // The message calls the package 'lic', the last part of its path acme/lic, and not by the
        // manifest's name, which is "N".
        EXPECT_EQ(doc.error().message(),
                  "Required env var 'LICENSE_SERVER' for package 'lic' has no value. Set it in this project's "
                  "[runtime] section in quarn.toml.");
    }
}

TEST_F(HoudiniFiles, OverridesFileIsWrittenAsGivenThenRemovedWhenEmpty) {
    // Has to be in place before the overrides are written, or the message looked for below would
    // be missed.
    vo::test::LogCapture log(home.root() / "logs");
    const auto file = paths.packages_dir / "~quarn-project-overrides.json";
    auto project = runtime_of(root,
                              "[runtime.MY_PATH]\nmethod = \"append\"\nvalue = \"$QUARN_PACKAGE_ROOT/x\"\n"
                              "[runtime.ONLY_DEV]\nmethod = \"set\"\n"
                              "value = [{ when = { install_source = \"dev\" }, set = \"d\" }]\n");
    ASSERT_TRUE(emit::write_project_overrides_manifest(paths, project));
    // The root token stays as written, because these variables belong to no single package folder,
    // and one message naming MY_PATH is logged. ONLY_DEV is left out: its one branch asks for a
    // dev install and does not match here.
    EXPECT_EQ(packages_json_file(file),
              R"({"env":[{"MY_PATH":{"method":"append","value":["$QUARN_PACKAGE_ROOT/x"]}}]})");
    EXPECT_EQ(log.messages("quarn_core::project::houdini_emit", "MY_PATH").size(), 1u);

    ASSERT_TRUE(emit::write_project_overrides_manifest(paths, {}));
    EXPECT_FALSE(fs::exists(file));
    ASSERT_TRUE(emit::write_project_overrides_manifest(paths, {}));  // already gone: fine
}

// A .json file goes when it belongs to no package in the given list, even if it was written by
// hand. The overrides file is spared by its name, notes.txt by its extension.
TEST_F(HoudiniFiles, SweepDeletesOnlyStaleJsonFiles) {
    auto kept = package_at(home.root() / "store" / "kept", "acme/kept", "");
    for (const char* name :
         {"acme.kept.json", "acme.gone.json", "hand-written.json", "~quarn-project-overrides.json", "notes.txt"}) {
        write_file(paths.packages_dir / name, "{}");
    }
    // A directory whose name ends in .json has to survive as well, so the extension alone does not
    // decide.
    fs::create_directories(paths.packages_dir / "folder.json");

    ASSERT_TRUE(emit::sweep_stale_houdini_manifests(paths, {kept}));
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(paths.packages_dir)) left.push_back(e.path().filename().string());
    // Directory iteration has no fixed order. After sorting, the overrides file comes last because
    // '~' follows the letters in ASCII.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"acme.kept.json", "folder.json", "notes.txt",
                                              "~quarn-project-overrides.json"}));

    // A missing packages folder counts as nothing to sweep, not as a failure.
    fs::remove_all(paths.packages_dir);
    EXPECT_TRUE(emit::sweep_stale_houdini_manifests(paths, {}));
}

// --- the project manager -----------------------------------------------------

class Project : public quarn::test::ProjectTest {};

// Opening the manager creates the folders but needs no manifest. An absent quarn.toml is a
// successful load with an empty optional, and a malformed one is an error.
TEST_F(Project, ConstructionMakesFoldersAndReadsTheManifest) {
    vo::test::LogCapture log(home.root() / "logs");
    auto pm = open();
    EXPECT_TRUE(fs::is_directory(config->storage.home_dir / "cache"));
    EXPECT_TRUE(fs::is_directory(config->storage.home_dir / "fetch"));
    EXPECT_TRUE(fs::is_directory(root / ".quarn" / "packages"));
    EXPECT_EQ(log.messages("quarn_core::project", "Ensured"),
              (std::vector<std::string>{"INFO Ensured project directories exist"}));

    auto none = pm.load_project_manifest();
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);

    write_file(root / "quarn.toml", "[package\n");
    auto bad = pm.load_project_manifest();
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, ProjectError::Kind::Manifest);
    // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
    // parser's own wording open.
    EXPECT_EQ(bad.error().message().rfind("failed to parse manifest at ", 0), 0u) << bad.error().message();

    // A file where the packages folder should be stops construction.
    write_file(home.root() / "blocked" / ".quarn" / "packages", "");
    auto blocked = ProjectManager::create(home.root() / "blocked", store, config);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().message(), "failed to create project packages directory " +
                                             (home.root() / "blocked" / ".quarn" / "packages").string());
}

// Names come from the files: acme.tool.json is listed as acme/tool with the store's version, and
// bob.gone.json as bob/gone without a package, since the store has none. The overrides file, a
// name without an inner dot and a .txt file are passed over.
TEST_F(Project, ListsDependenciesFromThePackagesFolder) {
    auto pm = open();
    const auto dir = root / ".quarn" / "packages";
    write_file(config->storage.packages_dir / "tool@1.0.0" / "quarn.toml", manifest("acme/tool", "1.0.0"));
    for (const char* name :
         {"acme.tool.json", "bob.gone.json", "~quarn-project-overrides.json", "nodot.json", "acme.tool.txt"}) {
        write_file(dir / name, "{}");
    }
    auto listed = pm.list_dependencies();
    ASSERT_TRUE(listed) << listed.error().message();
    std::map<std::string, std::optional<std::string>> got;
    for (const auto& d : *listed) got[d.name] = d.installed ? std::optional(d.installed->version) : std::nullopt;
    EXPECT_EQ(got,
              (std::map<std::string, std::optional<std::string>>{{"acme/tool", "1.0.0"}, {"bob/gone", std::nullopt}}));

    fs::remove_all(dir);
    EXPECT_TRUE(pm.list_dependencies()->empty());
}

TEST_F(Project, DependencyClosureComesFromTheLockFile) {
    auto pm = open();
    // With no dependencies declared, a missing lock file is no error and the closure is empty.
    EXPECT_TRUE(pm.installed_dependency_closure(quarn::package::PackageManifest{})->empty());

    write_file(root / "quarn.toml", manifest("me/project", "0.1.0", "[dependencies]\ntool = \"^1\"\n"));
    // The first dereference opens the result, the second the optional inside it. `auto` makes a
    // value of its own, so `project` outlives the temporary it came from.
    auto project = **pm.load_project_manifest();
    auto missing = pm.installed_dependency_closure(project);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ProjectError::Kind::PackageEnvNotReady);
    EXPECT_NE(missing.error().message().find("Could not read " + (root / "quarn.lock").string() + " ("),
              std::string::npos);

    // Locks version 1.2.0, which satisfies the manifest's ^1. Now the lock can be read, so the
    // next failure is about the store.
    write_file(
        root / "quarn.lock",
        "[package]\nname = \"me/project\"\nversion = \"0.1.0\"\n"
        "[dependencies.tool]\nversion = \"1.2.0\"\nsource = { type = \"url\", url = \"https://x/t.zip\", version = \"1.2.0\" }\n");
    auto not_installed = pm.installed_dependency_closure(project);
    ASSERT_FALSE(not_installed);
    EXPECT_EQ(not_installed.error().message(),
              "Dependency tool@1.2.0 is locked but not installed. Run 'quarn install' to populate the package "
              "environment.");

    write_file(config->storage.packages_dir / "tool@1.2.0" / "quarn.toml", manifest("acme/tool", "1.2.0"));
    auto closure = pm.installed_dependency_closure(project);
    ASSERT_TRUE(closure) << closure.error().message();
    ASSERT_EQ(closure->size(), 1u);
    EXPECT_EQ(closure->front().manifest.package.path.str(), "acme/tool");
}

}  // namespace
