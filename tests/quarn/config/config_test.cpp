/*
 * Exercises the loading, overlaying and saving of the quarn configuration against real files in a
 * temporary home. A load starts from defaults that follow HOME, lays the user's file over them and
 * then the file of the project in the working directory, so most tests write one or both files and
 * compare the resulting Config whole. Saving is checked by a golden file and by loading the result
 * again. The working directory and HOME belong to the process, so these tests cannot share it with
 * others running at the same time.
 */
#include "quarn/config/config.hpp"

#include "foundation/io/app_dirs.hpp"

#include "support/files.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <unistd.h>
#include <fstream>

using namespace quarn::config;
namespace fs = std::filesystem;
using vo::test::read_file;

namespace {

// A temp home whose working directory is an empty project folder, so no
// stray .quarn/config.toml of the build tree takes part.
struct ConfigHome {
    // The member order matters: project is built from home, and old_cwd is read before the
    // constructor's body changes the working directory.
    vo::test::TempHome home;
    fs::path project = home.root() / "project";
    fs::path old_cwd = fs::current_path();

    ConfigHome() {
        fs::create_directories(project);
        fs::current_path(project);
    }
    // The body runs before the members are destroyed, so the process has left the project folder
    // by the time home goes.
    ~ConfigHome() { fs::current_path(old_cwd); }

    fs::path user_file(std::string_view text) const { return home.write(".quarn/config.toml", text); }
    fs::path project_file(std::string_view text) const {
        fs::create_directories(project / ".quarn");
        // The stream is a temporary, so the text is flushed and the file closed at the end of this
        // statement, before a load can read it.
        std::ofstream(project / ".quarn" / "config.toml") << text;
        return project / ".quarn" / "config.toml";
    }
    // A failed load is recorded as a test failure and gives Config{}, so the caller's comparisons
    // still run. Tests that expect an error call Config::load() themselves.
    Config load() const {
        auto c = Config::load();
        EXPECT_TRUE(c) << (c ? "" : c.error().message());
        return c ? *c : Config{};
    }
};

}  // namespace

// Neither file exists here, so what is loaded is the defaults alone.
TEST(ConfigLoad, DefaultsFollowHome) {
    ConfigHome h;
    const auto q = h.home.home() / ".quarn";
    const Config c = h.load();
    EXPECT_EQ(c.install.path, "packages/quarn");
    EXPECT_EQ(c.install.parallel_downloads, 8u);
    EXPECT_EQ(c.storage, (StorageConfig{q, q / "cache", q / "packages", q / "registry"}));
    EXPECT_TRUE(c.projects.explicit_paths.empty());
    EXPECT_TRUE(c.projects.search_roots.empty());
    EXPECT_EQ(c.projects.max_search_depth, 3u);
    EXPECT_EQ(c.projects.ignore_patterns, (std::vector<std::string>{".git", ".hg", ".svn", "node_modules", "backup",
                                                                    "archive", ".cache", "temp", "tmp"}));
    EXPECT_TRUE(c.registries.empty());
    EXPECT_FALSE(c.signing.key_path);

    // Without a usable HOME the home is the account's, as for the rest of
    // the application: never a folder relative to where the program runs.
    const auto account = vo::foundation::paths::account_home();
    ASSERT_TRUE(account);
    // Both nullopt and an empty string must lead to the account's home; an empty HOME joined with
    // ".quarn" would otherwise give a relative path.
    for (const std::optional<std::string>& home : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
        h.home.set_env("HOME", home);
        EXPECT_EQ(default_home_dir(), *account / ".quarn");
    }
}

// Each row gives the text of the user's file and of the project's, and a check on the merged
// result. Values merge member by member, lists are replaced whole, and a home_dir resets the
// folders derived from it.
TEST(ConfigLoad, OverlayRules) {
    struct Case {
        std::string_view name, user, project;
        std::function<void(const Config&, const fs::path& project)> check;
    };
    const Case cases[] = {
        {"home_dir derives its folders", "[storage]\nhome_dir = \"/x\"\n", "",
         [](const Config& c, const fs::path&) {
             EXPECT_EQ(c.storage, (StorageConfig{"/x", "/x/cache", "/x/packages", "/x/registry"}));
         }},
        {"explicit folder wins within one file", "[storage]\ncache_dir = \"/c\"\nhome_dir = \"/x\"\n", "",
         [](const Config& c, const fs::path&) {
             // cache_dir is written before home_dir, yet stays /c: within one file the order of
             // the keys does not matter, and home_dir fills in only the folders that the same file
             // leaves out.
             EXPECT_EQ(c.storage, (StorageConfig{"/x", "/c", "/x/packages", "/x/registry"}));
         }},
        {"later home discards earlier folders", "[storage]\ncache_dir = \"/c\"\n", "[storage]\nhome_dir = \"p\"\n",
         [](const Config& c, const fs::path&) { EXPECT_EQ(c.storage.cache_dir, fs::path("p/cache")); }},
        {"registries replaced whole",
         "registries = [{name = \"a\", url = \"u1\", type = \"api\"}, {name = \"b\", url = \"u2\", type = "
         "\"git\"}]\n",
         "[[registries]]\nname = \"a\"\nurl = \"u3\"\ntype = \"git\"\n",
         [](const Config& c, const fs::path&) {
             // Entries are not merged by name: the user's "b" is gone, and "a" holds the project's
             // url and type.
             EXPECT_EQ(c.registries, (std::vector<RegistrySourceConfig>{{"a", "u3", RegistryType::Git}}));
         }},
        {"present empty list empties",
         "registries = [{name = \"a\", url = \"u\", type = \"api\"}]\n"
         "[projects]\nignore_patterns = [\"x\"]\n",
         "registries = []\n[projects]\nignore_patterns = []\n",
         [](const Config& c, const fs::path&) {
             // The project's file names both lists with nothing in them, which counts as a value
             // and replaces the user's entries. Leaving the keys out would have kept them.
             EXPECT_TRUE(c.registries.empty());
             EXPECT_TRUE(c.projects.ignore_patterns.empty());
         }},
        {"absent members leave values alone", "[projects]\nmax_search_depth = 0\nsearch_roots = [\"r\"]\n",
         "[projects]\n[install]\n",
         [](const Config& c, const fs::path&) {
             // Zero is a real depth, not a sign for "unset". The project's bare [projects] and
             // [install] headers set nothing, so the user's two values remain and the nine default
             // patterns show through.
             EXPECT_EQ(c.projects.max_search_depth, 0u);
             EXPECT_EQ(c.projects.search_roots, std::vector<fs::path>{"r"});
             EXPECT_EQ(c.projects.ignore_patterns.size(), 9u);
             EXPECT_EQ(c.install, InstallConfig{});
         }},
        {"unknown keys ignored everywhere",
         "color = 1\n[storage]\nshiny = true\n[[registries]]\nname = \"a\"\nurl = \"u\"\ntype = "
         "\"api\"\nmirror = []\n"
         "[extra.table]\nk = 1\n",
         "", [](const Config& c, const fs::path&) { EXPECT_EQ(c.registries.size(), 1u); }},
        {"empty file changes nothing", "", "\n# nothing\n",
         [](const Config& c, const fs::path&) { EXPECT_EQ(c, Config::defaults()); }},
        {"paths taken as written", "[signing]\nkey_path = \"~/k.pem\"\n[install]\nparallel_downloads = 0\n", "",
         [](const Config& c, const fs::path&) {
             // The tilde is not expanded, and a count of 0 is not turned back into the default of
             // 8.
             EXPECT_EQ(c.signing.key_path, fs::path("~/k.pem"));
             EXPECT_EQ(c.install.parallel_downloads, 0u);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new home for each row, so that no file of an earlier row takes part.
        ConfigHome h;
        // Empty text means that no file is written at all, which is why the row for an empty file
        // holds a comment line instead.
        if (!c.user.empty()) h.user_file(c.user);
        if (!c.project.empty()) h.project_file(c.project);
        c.check(h.load(), h.project);
    }
}

// One bad file is enough to fail the load: there is no falling back to the other file or to the
// defaults, and the error names the file at fault.
TEST(ConfigLoad, RejectedFilesFailTheWholeLoad) {
    // The rows cover a repeated key, a missing url, a type in the wrong case, a negative and a
    // fractional count, and values of the wrong kind for a table or a list.
    const std::string_view bad[] = {
        "[install]\npath = \"a\"\npath = \"b\"\n",
        "[[registries]]\nname = \"a\"\ntype = \"api\"\n",
        "[[registries]]\nname = \"a\"\nurl = \"u\"\ntype = \"API\"\n",
        "[install]\nparallel_downloads = -1\n",
        "[projects]\nmax_search_depth = 1.5\n",
        "install = \"fast\"\n",
        "registries = 3\n",
        "[projects]\nsearch_roots = \"/one\"\n",
        "install = [\"p\", 1]\n",
    };
    for (const auto text : bad) {
        SCOPED_TRACE(text);
        ConfigHome h;
        // The user's file is valid, so only the project's can be the cause of the failure.
        h.user_file("[install]\npath = \"fine\"\n");
        const auto project = h.project_file(text);
        auto c = Config::load();
        ASSERT_FALSE(c);
        EXPECT_EQ(c.error().message(), "Failed to parse TOML file: " + project.string());
        EXPECT_TRUE(std::holds_alternative<TomlFileError::Parse>(c.error().error));
    }

    ConfigHome h;
    // A folder at the file's path exists but cannot be read as a file: that is a read error, not
    // the same as an absent file, which is simply passed over.
    fs::create_directories(h.home.home() / ".quarn" / "config.toml");
    auto c = Config::load();
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message(), "failed to read TOML file " + (h.home.home() / ".quarn/config.toml").string());

    // The byte FF never occurs in UTF-8, and such text is reported as a failed read rather than as
    // a parse error. The file is loaded directly because the folder made above still stands in the
    // place of the user's file.
    const auto bytes = h.project_file("[install]\npath = \"\xff\"\n");
    EXPECT_EQ(ConfigOverlay::load(bytes).error().message(), "failed to read TOML file " + bytes.string());
}

TEST(ConfigLoad, ParseErrorKeepsTheReason) {
    auto o = ConfigOverlay::parse("[install]\nparallel_downloads = -1\n", "/p/config.toml");
    ASSERT_FALSE(o);
    const auto& parse = std::get<TomlFileError::Parse>(o.error().error);
    EXPECT_EQ(parse.source.message(), "invalid value: integer `-1`, expected u64");
    // The position must survive too: the bad value is on the second line of the text.
    EXPECT_NE(parse.source.to_string().find("line 2"), std::string::npos);

    // Builds one dotted key of 20,001 parts. A parser that recursed once per part could run out of
    // stack, so the depth limit has to answer with an ordinary error first.
    std::string deep = "install";
    for (int i = 0; i < 20'000; ++i) deep += ".a";
    auto nested = ConfigOverlay::parse(deep + " = 1\n", "/p/config.toml");
    ASSERT_FALSE(nested);
    EXPECT_EQ(std::get<TomlFileError::Parse>(nested.error().error).source.message(),
              "nesting is deeper than 128 levels of tables, arrays and dotted keys");

    // Nothing is repeated here despite the variable's name: the entry has a name and a url and
    // lacks only its type.
    auto dup = ConfigOverlay::parse("[[registries]]\nname = \"a\"\nurl = \"u\"\n", "/p/config.toml");
    EXPECT_EQ(std::get<TomlFileError::Parse>(dup.error().error).source.message(), "missing field `type`");

    // Absent stays distinguishable from present-but-empty at every level.
    auto empty = ConfigOverlay::parse("[projects]\nsearch_roots = []\n", "/p");
    ASSERT_TRUE(empty);
    // No [install] table gives no value, while the [projects] table is there with explicit_paths
    // absent and search_roots present and empty. The overlay rules rest on this difference.
    EXPECT_FALSE(empty->install);
    ASSERT_TRUE(empty->projects);
    EXPECT_FALSE(empty->projects->explicit_paths);
    EXPECT_EQ(empty->projects->search_roots, std::vector<fs::path>{});
}

TEST(ConfigSave, MatchesGoldenAndReloadsEqual) {
    ConfigHome h;
    Config c = Config::defaults();
    c.install = {"vendor/pkgs", 4};
    c.storage = StorageConfig::under("/srv/quarn");
    // Set after under(), so this folder no longer follows home_dir. The saved file has to name it,
    // or the reload would derive /srv/quarn/packages.
    c.storage.packages_dir = "/data/store";
    c.projects.explicit_paths = {"/work/shot010"};
    c.projects.search_roots = {"/work", "relative/root"};
    c.projects.max_search_depth = 5;
    // An empty list must be written out: if it were left out, the reload would bring the default
    // patterns back.
    c.projects.ignore_patterns = {};
    // The quotes inside the second name check that strings are escaped on the way out.
    c.registries = {{"main", "https://registry.example.com", RegistryType::Api},
                    {"team \"fx\"", "https://git.example.com/index.git", RegistryType::Git}};
    c.signing.key_path = "/keys/signing.pem";

    ASSERT_TRUE(c.save_user_config());
    const auto user = h.home.home() / ".quarn" / "config.toml";
    // The text is compared exactly, so a change of key order, spacing or escaping means changing
    // the fixture as well.
    EXPECT_EQ(read_file(user), read_file(fs::path(VO_SOURCE_DIR) / "tests/quarn/config/fixtures/saved_config.toml"));
    // No temporary file may stay beside the target once the save has succeeded.
    EXPECT_FALSE(fs::exists(user.string() + ".tmp"));
    EXPECT_EQ(h.load(), c);

    // The defaults: an empty registry list leads, the signing header ends.
    const Config d = Config::defaults();
    ASSERT_TRUE(d.save_user_config());
    const auto text = read_file(user);
    // The list has to lead: in TOML a plain key written after a table header belongs to that
    // table, so further down it would no longer be the top-level registries.
    EXPECT_TRUE(text.starts_with("registries = []\n\n[install]\n")) << text;
    // With no key_path there is nothing to write below the header, which still appears.
    EXPECT_TRUE(text.ends_with("\n\n[signing]\n")) << text;
    EXPECT_NE(text.find("ignore_patterns = [\n    \".git\",\n"), std::string::npos);
    EXPECT_EQ(h.load(), d);
}

// Fails a save at three stages in turn: making the parent folder, turning the values into text,
// and moving the finished file into place. Each has its own message.
TEST(ConfigSave, Failures) {
    ConfigHome h;
    // A regular file where a parent folder is needed, so "sub" cannot be made below it.
    const auto blocker = h.home.write("blocker", "a file");
    auto parent = Config::defaults().save(blocker / "sub" / "config.toml");
    ASSERT_FALSE(parent);
    EXPECT_EQ(parent.error().message(), "failed to create config parent directory " + (blocker / "sub").string());

    Config bad = Config::defaults();
    // A TOML string must be valid UTF-8, so this path has no written form.
    bad.signing.key_path = fs::path("/keys/\xff.pem");
    const auto target = h.home.root() / "out" / "config.toml";
    auto s = bad.save(target);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "Failed to serialize TOML");
    // The failure must come before a file appears at the target.
    EXPECT_FALSE(fs::exists(target));

    // A folder in the target's place: the rename fails and the folder stays.
    fs::create_directories(target / "inner");
    auto commit = Config::defaults().save(target);
    ASSERT_FALSE(commit);
    EXPECT_EQ(commit.error().message(), "failed to commit " + target.string());
    EXPECT_TRUE(fs::is_directory(target / "inner"));
}

TEST(ConfigPaths, ProjectAndStoreLayout) {
    const auto p = Config::project_paths("/r");
    EXPECT_EQ(p.packages_dir, fs::path("/r/.quarn/packages"));
    EXPECT_EQ(p.lock_file, fs::path("/r/quarn.lock"));
    EXPECT_EQ(p.manifest_file, fs::path("/r/quarn.toml"));
    // The slash of a package path becomes a dot, so manifests lie side by side in one folder:
    // alice/tools gives alice.tools.json.
    EXPECT_EQ(p.package_manifest_path(*quarn::package::PackagePath::create("alice/tools")),
              fs::path("/r/.quarn/packages/alice.tools.json"));
    EXPECT_EQ(StorageConfig::under("/h").package_dir("tools", "1.2.0"), fs::path("/h/packages/tools@1.2.0"));

    vo::test::TempHome home;
    const auto root = home.root() / "proj";
    // Neither the project's root nor .quarn exists yet, so the parents must be made too.
    ASSERT_TRUE(Config::project_paths(root).ensure_directories());
    EXPECT_TRUE(fs::is_directory(root / ".quarn" / "packages"));

    // The first failure stops the sequence.
    const auto store = StorageConfig::under(home.root() / "q");
    // home_dir is made by hand so that a plain file can take the place of the cache folder. The
    // call fails there and must not go on to the packages and registry folders.
    fs::create_directories(store.home_dir);
    std::ofstream(store.cache_dir) << "x";
    auto r = store.ensure_directories();
    ASSERT_FALSE(r);
    EXPECT_FALSE(fs::exists(store.packages_dir));
    EXPECT_FALSE(fs::exists(store.registry_cache_dir));
}

// Files written by tools that use TOML 1.1 load as their TOML 1.0 twins do.
TEST(ConfigLoad, ReadsTomlOneDotOneAsWell) {
    const std::string_view one_zero =
        "registries = [{ name = \"a\\u001B\", url = \"\\u00e9\", type = \"api\" }]\n"
        "storage = { home_dir = \"/x\" }\n";
    const std::string_view one_one =
        "registries = [{\n    name = \"a\\e\",\n    url = \"\\xe9\",\n    type = \"api\",\n}]\n"
        "storage = {\n  home_dir = \"/x\", # the store\n}\n";
    ConfigHome h;
    h.user_file(one_zero);
    const Config want = h.load();
    // Pins one decoded value, so that the comparison below cannot pass with both texts misread
    // alike.
    EXPECT_EQ(want.registries.at(0).name, "a\x1B");
    h.user_file(one_one);
    EXPECT_EQ(h.load(), want);
}
