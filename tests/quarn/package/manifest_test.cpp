/*
 * Checks how a package manifest is loaded from disk, parsed from text, queried and written back.
 * The disk tests build their own temporary folder and change what sits at one path step by step,
 * so the order of statements inside them matters. PackageManifest::from_path takes the manifest's
 * own path, while read_manifest and read_manifest_opt take a folder and look for quarn.toml in it.
 * The text tests go through the local parse helper, and the write test feeds the parsed parts to
 * one TomlEmitter in layout order.
 */
#include "quarn/package/manifest.hpp"
#include "quarn/package/read_manifest.hpp"
#include "quarn/package/toml_file_error.hpp"

#include <gtest/gtest.h>

#include <fstream>

using namespace quarn::package;
namespace fs = std::filesystem;

namespace {

// Owns a fresh folder for one test and deletes it with its contents when the test's scope ends,
// also after a failed ASSERT.
struct ManifestTempDir {
    fs::path path;
    ManifestTempDir() {
        std::string templ = (fs::temp_directory_path() / "quarn-manifest-XXXXXX").string();
        // mkdtemp overwrites the trailing X characters in place, so it needs a writable buffer and
        // not a literal.
        path = ::mkdtemp(templ.data());
    }
    ~ManifestTempDir() { fs::remove_all(path); }
};

// A parse error is recorded without stopping the test, and a default manifest is returned so that
// the caller's later checks still run.
PackageManifest parse(std::string_view text) {
    auto m = manifest::parse_manifest_str(text);
    EXPECT_TRUE(m) << (m ? "" : m.error().to_string());
    return m ? *m : PackageManifest{};
}

}  // namespace

TEST(ManifestLoad, ErrorsNameTheCase) {
    ManifestTempDir dir;
    const auto missing = dir.path / "quarn.toml";
    EXPECT_EQ(PackageManifest::from_path(missing).error().message(), "manifest not found: " + missing.string());

    // Turns the path that was just absent into a folder, so the same path now exists but fails on
    // reading: Kind::Read.
    fs::create_directories(missing);
    auto folder = PackageManifest::from_path(missing);
    EXPECT_EQ(folder.error().kind, ManifestLoadError::Kind::Read);
    EXPECT_EQ(folder.error().message(), "failed to read manifest at " + missing.string() + ": Is a directory");

    const auto empty = dir.path / "empty.toml";
    // The temporary stream closes at the end of the statement, so the empty file is on disk before
    // it is loaded.
    std::ofstream(empty).flush();
    auto e = PackageManifest::from_path(empty);
    // Empty text is valid TOML, so the fault is the absent `package` table and counts as Parse,
    // not Read.
    EXPECT_EQ(e.error().kind, ManifestLoadError::Kind::Parse);
    EXPECT_TRUE(e.error().message().ends_with("missing field `package`\n"));

    EXPECT_EQ(TomlFileError{TomlFileError::Serialize{"x"}}.message(), "Failed to serialize TOML");
    EXPECT_EQ((TomlFileError{TomlFileError::Parse{"/p/quarn.lock", {}}}.message()),
              "Failed to parse TOML file: /p/quarn.lock");
    EXPECT_EQ(TomlFileError{TomlFileError::Io{IoOp::wrap("read registry index", "/i", {})}}.message(),
              "failed to read registry index /i");
}

TEST(ManifestLoad, DefaultsAndCompatQueries) {
    auto m = parse("[package]\npath = \"acme/wave-tools\"\nname = \"W\"\nversion = \"1\"\n");
    EXPECT_EQ(m.package.slug(), "wave-tools");
    EXPECT_TRUE(m.compat.empty());
    EXPECT_FALSE(m.compat.houdini_min());
    EXPECT_FALSE(m.compat.declares_native_platforms());
    EXPECT_TRUE(m.registries.empty());

    struct Case {
        std::string_view compat;
        std::optional<std::string> min;
        bool native;
    };
    // The minimum comes from a lower bound: "^21" gives "21", while "<21" has only an upper bound
    // and gives nothing. "universal" alone is not a native platform, but one concrete platform
    // beside it is enough.
    const Case cases[] = {
        {"houdini = \"^21\"", "21", false},
        {"houdini = \"<21\"", std::nullopt, false},
        {"platforms = [\"universal\"]", std::nullopt, false},
        {"platforms = [\"universal\", \"linux-x86_64\"]", std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.compat);
        auto mc = parse(std::string("[package]\npath = \"a/b\"\nname = \"n\"\nversion = \"1\"\n[compat]\n") +
                        std::string(c.compat) + "\n");
        EXPECT_EQ(mc.compat.houdini_min(), c.min);
        EXPECT_EQ(mc.compat.declares_native_platforms(), c.native);
    }
}

TEST(ManifestWrite, PackageCompatRegistriesRoundTrip) {
    const std::string text =
        "[package]\n"
        "path = \"acme/tools\"\n"
        "name = \"Tools \\\"Pro\\\"\"\n"
        "version = \"1.0\"\n"
        "description = \"\"\n"
        "authors = [\"Ann\"]\n"
        "keywords = [\n    \"houdini\",\n    \"vex\",\n]\n"
        "\n"
        "[compat]\n"
        "houdini = \">=20.5, <21\"\n"
        "platforms = [\"macos-aarch64\"]\n"
        "\n"
        "[[registries]]\n"
        "name = \"main\"\n"
        "url = \"https://r.example\"\n"
        "type = \"api\"\n"
        "\n"
        "[[registries]]\n"
        "name = \"idx\"\n"
        "url = \"git@x:y.git\"\n"
        "type = \"git\"\n";
    auto m = parse(text);
    TomlEmitter doc;
    write_package_info(doc, m.package);
    write_compat(doc, m.compat);
    write_registries(doc, m.registries);
    // The input already has the writer's key order and list layout (one author inline, two
    // keywords on separate lines), so it must come back byte for byte. The empty description is
    // kept, not dropped.
    EXPECT_EQ(doc.finish(), text);
    EXPECT_EQ(parse(doc.finish()), m);

    // Empty compat and lists leave nothing behind.
    TomlEmitter bare;
    write_compat(bare, CompatConfig{});
    write_registries(bare, {});
    EXPECT_EQ(bare.finish(), "");
}

TEST(ManifestLoad, FolderErrorsNameTheFile) {
    using Kind = ManifestLoadError::Kind;
    ManifestTempDir dir;
    auto missing = manifest::read_manifest(dir.path);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, Kind::NotFound);
    EXPECT_EQ(missing.error().path, dir.path / "quarn.toml");
    // The optional variant has two layers: the outer one says that reading did not fail, the inner
    // one whether a manifest was there.
    auto absent = manifest::read_manifest_opt(dir.path);
    ASSERT_TRUE(absent);
    EXPECT_FALSE(*absent);

    // A broken manifest is still an error for read_manifest_opt; absence alone is forgiven.
    std::ofstream(dir.path / "quarn.toml") << "[package\n";
    auto bad = manifest::read_manifest_opt(dir.path);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, Kind::Parse);

    // Reopening the stream truncates the broken text, so nothing of it remains in front of the
    // good manifest.
    std::ofstream(dir.path / "quarn.toml") << "[package]\npath = \"a/b\"\nname = \"n\"\nversion = \"1\"\n";
    auto ok = manifest::read_manifest_opt(dir.path);
    ASSERT_TRUE(ok && *ok);
    EXPECT_EQ((*ok)->package.slug(), "b");
}
