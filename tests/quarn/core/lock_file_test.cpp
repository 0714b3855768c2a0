/*
 * Loads lock files with LockFile::load and checks both the records it returns and the errors it
 * gives. Well-formed input comes from fixtures in the source tree, where two other spellings of
 * the same data must equal the first; short and malformed texts are written to a temporary home by
 * the test that needs them. Failures are checked at two levels: the outer message, which names the
 * file, and the TOML error held inside, whose variant case tells text that does not fit from a
 * file that cannot be read as text.
 */
#include "quarn/core/project/lock_file.hpp"

#include "support/temp_home.hpp"

#include <gtest/gtest.h>

using namespace quarn::core;
namespace fs = std::filesystem;

namespace {

// Built from VO_SOURCE_DIR and not from the working directory, so the folder a test is started in
// does not matter.
fs::path fixture(std::string_view name) { return fs::path(VO_SOURCE_DIR) / "tests/quarn/core/fixtures/lock" / name; }

// Keeps the map's own iteration order, so comparing the result with a list checks the order of the
// keys as well as their presence.
template <class Map>
std::vector<std::string> keys(const Map& map) {
    std::vector<std::string> out;
    for (const auto& [k, v] : map) out.push_back(k);
    return out;
}

}  // namespace

TEST(LockFile, ReadsEveryValueExactlyWithKeysInByteOrder) {
    auto lock = LockFile::load(fixture("tables.lock"));
    ASSERT_TRUE(lock) << lock.error().message();
    EXPECT_EQ(lock->package, (LockPackageInfo{"shot-010", "0.3.0"}));
    // Byte order puts capitals first: 'A' is 0x41 and 'a' is 0x61, so "Alpha" comes before
    // "acme/wave-tools", and below "Pillow" before "numpy".
    EXPECT_EQ(keys(lock->dependencies), (std::vector<std::string>{"Alpha", "acme/wave-tools", "beta", "zeta"}));
    EXPECT_EQ(keys(lock->python_dependencies), (std::vector<std::string>{"Pillow", "numpy"}));

    const auto& zeta = lock->dependencies.at("zeta");
    EXPECT_EQ(zeta.checksum, "");  // present though empty
    // A url source's version need not match the entry's.
    EXPECT_EQ(zeta.source, (LockedSource{LockedSource::Url{"https://cdn.example.com/zeta-2.0.0.zip", "1.9.9"}}));
    const auto& wave = lock->dependencies.at("acme/wave-tools");
    // The version is kept as free text; a value that is no version number loads unchanged.
    EXPECT_EQ(wave.version, "latest-and-greatest");
    EXPECT_EQ(wave.source, (LockedSource{LockedSource::Path{"../wave-tools"}}));
    // A checksum that is not given stays an empty optional, unlike zeta's above, which holds an
    // empty string.
    EXPECT_FALSE(lock->dependencies.at("beta").checksum);
    EXPECT_EQ(lock->python_dependencies.at("numpy").version, "1.26.4");
    EXPECT_EQ(lock->metadata, (LockMetadata{"2025-03-01T10:00:00Z", "0.31.1", "no-such-platform"}));

    // Inline tables and tables under headers give the same records.
    auto inline_form = LockFile::load(fixture("inline.lock"));
    ASSERT_TRUE(inline_form) << inline_form.error().message();
    EXPECT_EQ(*inline_form, *lock);
    // So do the forms TOML 1.1 adds: line breaks, comments and trailing
    // commas in inline tables, "\xHH".
    auto one_one = LockFile::load(fixture("inline_toml11.lock"));
    ASSERT_TRUE(one_one) << one_one.error().message();
    EXPECT_EQ(*one_one, *lock);
}

// Only the package table is required. Left-out dependency tables read as empty maps, while a
// left-out metadata table stays distinguishable from an empty one.
TEST(LockFile, OptionalTables) {
    vo::test::TempHome home;
    const auto only_package = home.write("a.lock", "[package]\nname = \"p\"\nversion = \"1\"\n");
    auto a = LockFile::load(only_package);
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->dependencies.empty());
    EXPECT_TRUE(a->python_dependencies.empty());
    EXPECT_FALSE(a->metadata);

    // A bare header with no keys under it is enough to make the metadata present, with every field
    // at its default.
    auto b = LockFile::load(home.write("b.lock", "[package]\nname = \"p\"\nversion = \"1\"\n[metadata]\n"));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->metadata, LockMetadata{});
}

// Each text breaks one rule of the format. The outer message is the same for all of them, so the
// reason is read from the parse error inside.
TEST(LockFile, WrongShapesFailWithTheParseCase) {
    const std::string pkg = "[package]\nname = \"p\"\nversion = \"1\"\n";
    std::string deep = "dependencies";
    // Gives one dotted key of 20,001 parts, far past the limit of 128. The loader has to refuse it
    // with an error; a parser that recursed once per part could run out of stack first.
    for (int i = 0; i < 20'000; ++i) deep += ".a";
    struct Case {
        std::string text;
        std::string_view reason;
    };
    // The case with "dependencies" as an inline table puts it before the package text, since a key
    // written after the [package] header would belong to that table. The unquoted time is a TOML
    // date-time and not a string, which the expected reason calls a map.
    const Case cases[] = {
        {pkg + "[" + deep + "]\n", "nesting is deeper than 128 levels of tables, arrays and dotted keys"},
        {"", "missing field `package`"},
        {"[package]\nname = \"p\"\n", "missing field `version`"},
        {pkg + "[dependencies.a]\nversion = \"1\"\n", "missing field `source`"},
        {pkg + "[dependencies.a]\nversion = \"1\"\nsource = { type = \"url\", url = \"u\" }\n",
         "missing field `version`"},
        {pkg + "[dependencies.a]\nversion = \"1\"\nsource = { path = \"p\" }\n", "missing field `type`"},
        {pkg + "[dependencies.a]\nversion = \"1\"\nsource = { type = \"git\", path = \"p\" }\n",
         "unknown variant `git`, expected `url` or `path`"},
        {pkg + "[dependencies.a]\nversion = \"1\"\nsource = { type = \"URL\", url = \"u\", version = \"1\" }\n",
         "unknown variant `URL`, expected `url` or `path`"},
        {pkg + "[dependencies.a]\nversion = \"1\"\nsource = \"https://x\"\n",
         "invalid type: string \"https://x\", expected internally tagged enum LockedSource"},
        {pkg + "[dependencies.a]\nversion = 1\nsource = { type = \"path\", path = \"p\" }\n",
         "invalid type: integer `1`, expected a string"},
        {pkg + "[dependencies.a]\nversion = \"1\"\nchecksum = false\nsource = { type = \"path\", path = "
               "\"p\" }\n",
         "invalid type: boolean `false`, expected a string"},
        {"dependencies = { a = \"1.0\" }\n" + pkg, "invalid type: string \"1.0\", expected struct LockedDependency"},
        {pkg + "[python_dependencies]\nnumpy = [\"1.26\"]\n",
         "invalid type: sequence, expected struct LockedPythonDependency"},
        {pkg + "[metadata]\ngenerated_at = 2025-03-01T10:00:00Z\n", "invalid type: map, expected a string"},
        {"package = \"p\"\n", "invalid type: string \"p\", expected struct LockPackageInfo"},
        {"[package\n", ""},
    };
    vo::test::TempHome home;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Every round writes over the same file, so the path in the expected message does not
        // change.
        const auto path = home.write("quarn.lock", c.text);
        auto lock = LockFile::load(path);
        ASSERT_FALSE(lock);
        EXPECT_EQ(lock.error().message(), "Failed to parse TOML file: " + path.string());
        // std::get throws if the error holds another case, so an I/O error here fails the test
        // too.
        const auto& parse = std::get<quarn::package::TomlFileError::Parse>(lock.error().toml.error);
        // An empty reason marks the plain syntax error, where only the error case and the outer
        // message are checked.
        if (!c.reason.empty()) {
            EXPECT_EQ(parse.source.message(), c.reason);
        }
    }

    // Quoted, the same time is plain text.
    auto quoted = LockFile::load(home.write("q.lock", pkg + "[metadata]\ngenerated_at = \"2025-03-01T10:00:00Z\"\n"));
    ASSERT_TRUE(quoted);
    EXPECT_EQ(quoted->metadata->generated_at, "2025-03-01T10:00:00Z");
}

TEST(LockFile, UnreadableFilesFailWithTheIoCase) {
    vo::test::TempHome home;
    const auto missing = home.home() / "quarn.lock";
    EXPECT_EQ(LockFile::load(missing).error().message(), "failed to read TOML lock file " + missing.string());
    // The byte 0xC0 cannot occur in valid UTF-8, which TOML requires. Such a file counts as
    // unreadable, so it gives the Io case and not Parse.
    const auto binary = home.write("bin.lock", "[package]\nname = \"\xC0\"\n");
    auto bad = LockFile::load(binary);
    EXPECT_EQ(bad.error().message(), "failed to read TOML lock file " + binary.string());
    EXPECT_TRUE(std::holds_alternative<quarn::package::TomlFileError::Io>(bad.error().toml.error));
}
