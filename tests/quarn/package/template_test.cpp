/*
 * Checks the text written for a package manifest and the file tree built around it for a new
 * package. Manifests come from a helper, from inline TOML or from the fixture folder; they are
 * written, compared with exact text and, in some tests, parsed again to show that nothing is lost.
 * Templates are examined in memory as a list of directories and a map from file name to content.
 */
#include "quarn/package/template.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

using namespace quarn::package;
namespace fs = std::filesystem;

namespace {

const fs::path kTemplateFixtures = fs::path(VO_SOURCE_DIR) / "tests/quarn/package/fixtures";

// Unset and empty are different inputs here: `nullopt` leaves a key out, an empty string writes
// it. The license comes before the authors in this helper but after them in `create`, so the
// arguments are passed on crosswise.
PackageManifest new_manifest(std::optional<std::string> description = std::nullopt,
                             std::optional<std::string> license = std::nullopt, std::vector<std::string> authors = {}) {
    return PackageManifest::create(*PackagePath::create("acme/wave-tools"), "Wave Tools", "0.1.0",
                                   std::move(description), std::move(authors), std::move(license));
}

// `getline` drops the line ends and yields no extra entry after a final newline, which is why the
// tests check the closing newline on the raw text.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

}  // namespace

TEST(ManifestWriter, NewManifestWritesPackageAndCompatOnly) {
    // `create` supplies the readme, the `houdini` keyword and the `^21` compat range; the unset
    // description and license leave no line.
    EXPECT_EQ(PackageTemplate::generate_manifest_toml(new_manifest()),
              "[package]\npath = \"acme/wave-tools\"\nname = \"Wave Tools\"\nversion = \"0.1.0\"\n"
              "readme = \"README.md\"\nkeywords = [\"houdini\"]\n\n[compat]\nhoudini = \"^21\"\n");
    auto m = new_manifest("", "", {"Ann", "Bo"});
    m.package.keywords.push_back("fx");
    EXPECT_EQ(PackageTemplate::generate_manifest_toml(m),
              "[package]\npath = \"acme/wave-tools\"\nname = \"Wave Tools\"\nversion = \"0.1.0\"\n"
              "description = \"\"\nauthors = [\n    \"Ann\",\n    \"Bo\",\n]\nlicense = \"\"\nreadme = "
              "\"README.md\"\n"
              "keywords = [\n    \"houdini\",\n    \"fx\",\n]\n\n[compat]\nhoudini = \"^21\"\n");
    EXPECT_EQ(m.package.description, "");
    EXPECT_FALSE(new_manifest().package.description);
}

// Every manifest of the fixture corpus that loads is written so that reading
// it back gives the same record, and writing that again the same bytes.
TEST(ManifestWriter, FixtureCorpusRoundTrips) {
    int loaded = 0;
    for (const auto& entry : fs::recursive_directory_iterator(kTemplateFixtures)) {
        if (entry.path().extension() != ".toml") continue;
        auto m = PackageManifest::from_path(entry.path());
        if (!m) continue;
        SCOPED_TRACE(entry.path().string());
        ++loaded;
        const auto text = PackageTemplate::generate_manifest_toml(*m);
        auto again = manifest::parse_manifest_str(text);
        ASSERT_TRUE(again) << again.error().to_string() << text;
        EXPECT_EQ(*again, *m);
        EXPECT_EQ(PackageTemplate::generate_manifest_toml(*again), text);
    }
    // Fixtures that do not load are skipped above, so without this floor the test would pass even
    // if none of them loaded.
    EXPECT_GE(loaded, 8);
}

TEST(ManifestWriter, SectionsComeInTheirFixedOrder) {
    // The sections are given in exactly the reverse of the order expected from the writer, so text
    // that merely kept the file's order would fail.
    auto m = manifest::parse_manifest_str(R"(
[[operators]]
kind = "hda"
type_name = "a"
category = "Sop"

[[operators]]
kind = "dso"
type_name = "b"
category = "Sop"

[scripts]
build = "make"

[runtime.PATH]
method = "prepend"
value = "$QUARN_PACKAGE_ROOT/bin"

[python_dependencies]
numpy = ">=1"

[dependencies]
"zed/last" = "^1"
"acme/first" = "^2"

[[registries]]
name = "main"
url = "https://registry.example.com"
type = "api"

[stage]
include = ["*"]

[compat]
platforms = []

[package]
path = "acme/tools"
name = "T"
version = "1"
categories = []
)");
    ASSERT_TRUE(m) << m.error().to_string();
    // Named tables are sorted, but operators are array elements and keep their file order, `hda`
    // before `dso`. The empty `platforms` and `categories` lists vanish, and `compat` loses its
    // header since nothing else is in it.
    EXPECT_EQ(PackageTemplate::generate_manifest_toml(*m), R"([package]
path = "acme/tools"
name = "T"
version = "1"

[stage]
include = ["*"]

[[registries]]
name = "main"
url = "https://registry.example.com"
type = "api"

[dependencies]
"acme/first" = "^2"
"zed/last" = "^1"

[python_dependencies]
numpy = ">=1"

[runtime.PATH]
method = "prepend"
value = "$QUARN_PACKAGE_ROOT/bin"

[scripts]
build = "make"

[[operators]]
kind = "hda"
type_name = "a"
category = "Sop"

[[operators]]
kind = "dso"
type_name = "b"
category = "Sop"
)");
}

TEST(PackageTemplates, BareHoldsOnlyTheManifest) {
    const auto t = PackageTemplate::create(new_manifest(), TemplateLayout::Bare);
    EXPECT_TRUE(t.directories.empty());
    ASSERT_EQ(t.files.size(), 1U);
    EXPECT_EQ(t.files.at("quarn.toml"), PackageTemplate::generate_manifest_toml(new_manifest()));
}

TEST(PackageTemplates, FullHoldsTheStandardTree) {
    const auto m = new_manifest();
    const auto t = PackageTemplate::create(m, TemplateLayout::Full);
    EXPECT_EQ(t.directories, (std::vector<std::string>{"otls", "python", "scripts", "presets", "config", "tests"}));
    std::vector<std::string> names;
    for (const auto& [name, text] : t.files) names.push_back(name);
    // File names come in byte order: the dot sorts before capitals and those before small letters.
    // Directories with no content of their own get a `.gitkeep`; `python` has `__init__.py`
    // instead.
    EXPECT_EQ(names, (std::vector<std::string>{".gitignore", "README.md", "config/.gitkeep", "otls/.gitkeep",
                                               "package.json", "presets/.gitkeep", "python/__init__.py", "quarn.toml",
                                               "scripts/.gitkeep", "tests/.gitkeep"}));
    EXPECT_EQ(t.files.at("otls/.gitkeep"), "");
    EXPECT_EQ(t.files.at("python/__init__.py"),
              "\"\"\"\nHoudini package Python module.\n\"\"\"\n\n__version__ = \"1.0.0\"\n");
    // Both sides come from the same record, so the next two checks pin the literal start and the
    // end, which has no trailing newline.
    EXPECT_EQ(t.files.at("package.json"), m.generate_houdini_package()->to_json_text());
    EXPECT_TRUE(t.files.at("package.json").starts_with("{\n  \"hpath\": [\n    \"$QUARN_PACKAGE_ROOT\"\n  ],"));
    EXPECT_TRUE(t.files.at("package.json").ends_with("}"));

    const auto gitignore = lines_of(t.files.at(".gitignore"));
    ASSERT_EQ(gitignore.size(), 43U);
    EXPECT_EQ(gitignore.front(), "# Python");
    EXPECT_EQ(gitignore[22], "");
    EXPECT_EQ(gitignore.back(), "Thumbs.db");
    EXPECT_TRUE(t.files.at(".gitignore").ends_with("Thumbs.db\n"));

    const auto readme = lines_of(t.files.at("README.md"));
    // Indexes count from 0, so 32 is the last of 33 lines. The unset description and license fall
    // back to `A Houdini package` and `MIT`.
    ASSERT_EQ(readme.size(), 33U);
    EXPECT_EQ(readme[0], "# Wave Tools");
    EXPECT_EQ(readme[2], "A Houdini package");
    EXPECT_EQ(readme[9], "quarn add acme/wave-tools");
    EXPECT_EQ(readme[14], "This package provides Houdini assets and tools for enhanced workflow capabilities.");
    EXPECT_EQ(readme[32], "MIT");
    EXPECT_TRUE(t.files.at("README.md").ends_with("MIT\n"));

    const auto given =
        lines_of(PackageTemplate::create(new_manifest("", "Apache-2.0"), TemplateLayout::Full).files.at("README.md"));
    // The fallback is for unset values; an empty description is kept and still takes up its line,
    // so the license stays at index 32.
    EXPECT_EQ(given[2], "");
    EXPECT_EQ(given[32], "Apache-2.0");
}

// Every name-keyed table reads in ascending byte order of its keys, whatever
// order the file declares them in, and the writer lists them in that order, so
// reading the written text gives the same record and the same text again.
TEST(ManifestWriter, TablesReadAndWriteInKeyOrder) {
    // Tables are declared in descending order to make the sorting visible. Capitals are lower
    // bytes than small letters, so `NumPy` precedes `requests` and `Zoo` precedes `build`.
    const std::string source =
        "[package]\npath = \"acme/tools\"\nname = \"T\"\nversion = \"1.0.0\"\n"
        "[dependencies]\n\"z/last\" = \"1\"\n\"a/first\" = \"2\"\n"
        "[python_dependencies]\nrequests = \"2\"\nNumPy = \"1\"\n"
        "[runtime.ZED]\nmethod = \"set\"\nvalue = \"z\"\n"
        "[runtime.ALPHA]\nmethod = \"set\"\nvalue = \"a\"\n"
        "[scripts]\ntest = \"t\"\nbuild = \"b\"\n\"Zoo\" = \"z\"\n"
        "[stage.profile.zz]\ninclude = [\"z\"]\n[stage.profile.aa]\ninclude = [\"a\"]\n"
        "[stage.platform.macos-aarch64]\nplace = []\n[stage.platform.linux-x86_64]\nplace = []\n";
    auto m = manifest::parse_manifest_str(source);
    ASSERT_TRUE(m) << m.error().to_string();
    auto keys = [](const auto& map) {
        std::vector<std::string> out;
        for (const auto& [key, value] : map) out.push_back(key);
        return out;
    };
    using Keys = std::vector<std::string>;
    EXPECT_EQ(keys(m->dependencies), (Keys{"a/first", "z/last"}));
    EXPECT_EQ(keys(m->python_dependencies), (Keys{"NumPy", "requests"}));
    EXPECT_EQ(keys(m->runtime), (Keys{"ALPHA", "ZED"}));
    EXPECT_EQ(keys(m->scripts.entries), (Keys{"Zoo", "build", "test"}));
    EXPECT_EQ(keys(m->stage.profile.entries), (Keys{"aa", "zz"}));
    EXPECT_EQ(keys(m->stage.platform.entries), (Keys{"linux-x86_64", "macos-aarch64"}));

    const auto text = PackageTemplate::generate_manifest_toml(*m);
    // Gives the offset of the first occurrence of each text in the written manifest, in the order
    // asked for, with `npos` for one that is missing.
    auto order_of = [&](std::initializer_list<std::string_view> needles) {
        std::vector<std::size_t> at;
        for (const auto n : needles) at.push_back(text.find(n));
        return at;
    };
    for (const auto& run : {order_of({"\"a/first\"", "\"z/last\""}), order_of({"NumPy", "requests"}),
                            order_of({"[runtime.ALPHA]", "[runtime.ZED]"}), order_of({"Zoo", "build =", "test ="}),
                            order_of({"profile.aa", "profile.zz"}), order_of({"linux-x86_64", "macos-aarch64"})}) {
        // `npos` is the largest `size_t`, so a missing last text would still look sorted: offsets
        // {120, npos} ascend. The search for `npos` catches that.
        EXPECT_TRUE(std::ranges::is_sorted(run) && std::ranges::find(run, std::string::npos) == run.end()) << text;
    }
    auto again = manifest::parse_manifest_str(text);
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ(*again, *m);
    EXPECT_EQ(PackageTemplate::generate_manifest_toml(*again), text);
}
