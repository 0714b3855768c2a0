// Packed archives reshaped for SideFX's package store, on zips built here:
// the package file and README read out, every entry moved under the slug's
// folder, and archives that would be unsafe or are damaged refused.

#include "commands/authoring/sidefx_store/repack.hpp"
#include "test_zip.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using namespace vo::commands::authoring::sidefx_store;
using vo::test::test_unzip;
using vo::test::test_zip;

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

// Builds small zips in memory, passes them to the repacking and metadata functions, and compares
// the unzipped entries or the error text with what is expected. Repacking is checked for order,
// names, content and refusals; reading is checked for which README is chosen and which faults are
// fatal. Test entries can carry a false checksum to imitate damage. The order of the entries is
// part of the result, so this helper keeps it.
std::vector<std::string> names(const Entries& entries) {
    std::vector<std::string> out;
    for (const auto& [name, data] : entries) out.push_back(name);
    return out;
}

// Puts the outcome on one line, so a case expected to fail shows "ok" if the archive was accepted.
std::string error_of(const std::expected<std::string, vo::model::AppError>& r) {
    return r ? "ok" : std::string(vo::model::to_string(r.error().code)) + ": " + r.error().message;
}

}  // namespace

TEST(SidefxRepack, MovesEveryEntryUnderTheSlugFolderBehindTheCallersJson) {
    struct Case {
        std::string what;
        std::vector<vo::test::TestEntry> source;
        std::vector<std::string> want;
    };
    // The caller's JSON comes first, then the folder entry, then the source entries in their
    // order. The old tools.json at the root is left out, but one inside tools/ is kept. A name
    // that already starts with "tools/" stays as it is, and others get that prefix, so "a.txt" and
    // "tools/a.txt" meet at the same name and the earlier one is taken. A name ending in a
    // backslash is treated as a folder and gets a slash appended.
    const Case cases[] = {
        {"files at the root",
         {{"quarn.toml", "t"}, {"otls/", ""}, {"otls/a.hda", "hda"}, {"tools.json", "old"}, {"tools/extra.txt", "x"}},
         {"tools.json", "tools/", "tools/quarn.toml", "tools/otls/", "tools/otls/a.hda", "tools/extra.txt"}},
        {"already in the store's layout",
         {{"tools.json", "old"}, {"tools/", ""}, {"tools/quarn.toml", "t"}, {"tools/tools.json", "inner"}},
         {"tools.json", "tools/", "tools/quarn.toml", "tools/tools.json"}},
        {"no entries", {}, {"tools.json", "tools/"}},
        {"the first entry to claim a name wins",
         {{"a.txt", "first"}, {"tools/a.txt", "second"}},
         {"tools.json", "tools/", "tools/a.txt"}},
        {"the prefix test is case-sensitive and needs the slash",
         {{"Tools/x", "1"}, {"tools", "2"}, {"toolsx/y", "3"}},
         {"tools.json", "tools/", "tools/Tools/x", "tools/tools", "tools/toolsx/y"}},
        {"an empty name is the prefix itself", {{"", "nothing"}, {"b", "b"}}, {"tools.json", "tools/", "tools/b"}},
        {"a backslash folder", {{"docs\\", ""}}, {"tools.json", "tools/", "tools/docs\\/"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto out = repack_for_hpackage(test_zip(c.source), "tools", "{\"new\": true}");
        ASSERT_TRUE(out) << out.error().message;
        const auto entries = test_unzip(*out);
        // Compares whole vectors, so a changed order or an extra entry fails too.
        EXPECT_EQ(names(entries), c.want);
        // The first entry must hold the caller's text, not the "old" content the source had under
        // that name.
        EXPECT_EQ(entries.front().second, "{\"new\": true}");
    }
    // Content and the winner of a clash come through unchanged.
    auto out = repack_for_hpackage(
        test_zip({{"a.txt", "first"}, {"tools/a.txt", "second"}, {"tools/tools.json", "in"}}), "tools", "{}");
    ASSERT_TRUE(out);
    // The root file takes the caller's "{}", while the copy inside the folder keeps its own "in".
    EXPECT_EQ(test_unzip(*out),
              (Entries{{"tools.json", "{}"}, {"tools/", ""}, {"tools/a.txt", "first"}, {"tools/tools.json", "in"}}));
}

TEST(SidefxRepack, RefusesDamagedArchivesAndNamesThatLeaveThePackageFolder) {
    const std::string outside = "package_error: Archive entry '{}' would be written outside the package folder";
    // Works on a copy, because replace changes the string in place and the template is needed
    // again for the next case.
    auto outside_of = [&](const std::string& name) {
        std::string text = outside;
        return text.replace(text.find("{}"), 2, name);
    };
    struct Case {
        std::string what;
        std::string archive;
        std::string want;
    };
    // The third field of a test entry overrides its checksum, which makes the stored data look
    // damaged. The refused names are reported as they stand in the source, without the slug
    // prefix. Backslashes count as separators in this check, and a "." part is refused although
    // "a/./b" would still end up inside the folder.
    const Case cases[] = {
        {"a CRC that does not match", test_zip({{"a.txt", "data", 0x12345678}}),
         "package_error: Failed to read archive entry: Invalid checksum"},
        {"not a zip", "PK but not really",
         "package_error: Failed to open archive for repack: invalid Zip archive: "
         "Invalid zip header"},
        {"parent folder", test_zip({{"../evil.sh", "x"}}), outside_of("../evil.sh")},
        {"parent inside the prefix", test_zip({{"tools/../../evil.sh", "x"}}), outside_of("tools/../../evil.sh")},
        {"absolute", test_zip({{"/etc/cron.d/x", "x"}}), outside_of("/etc/cron.d/x")},
        {"backslash parent", test_zip({{"..\\evil.bat", "x"}}), outside_of("..\\evil.bat")},
        {"dot part", test_zip({{"a/./b", "x"}}), outside_of("a/./b")},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(repack_for_hpackage(c.archive, "tools", "{}")), c.want) << c.what;
}

TEST(SidefxRepack, ReadsThePackageFileAndTheReadme) {
    // A minimal package file; its version is what the loop looks for to see that the JSON was
    // really parsed.
    const std::string package_file = R"({"name": "tools", "hpackage": {"version": "1.0"}})";
    struct Case {
        std::string what;
        std::vector<vo::test::TestEntry> source;
        std::string want;  // the README, or the error
    };
    // The README is optional: if it is damaged or not UTF-8 it is skipped, the nested one is
    // tried, and an empty text is the last resort. The package file is required, so the same
    // faults there end the read with an error. Its name is matched by case, which is why
    // Tools.json counts as missing.
    const Case cases[] = {
        {"root README wins",
         {{"tools.json", package_file}, {"tools/README.md", "nested"}, {"README.md", "root"}},
         "root"},
        {"nested README", {{"tools.json", package_file}, {"tools/README.md", "nested"}}, "nested"},
        {"a root README that is not UTF-8 counts as missing",
         {{"tools.json", package_file}, {"README.md", "\xff\xfe"}, {"tools/README.md", "nested"}},
         "nested"},
        {"a damaged README counts as missing", {{"tools.json", package_file}, {"README.md", "x", 1}}, ""},
        {"no README", {{"tools.json", package_file}}, ""},
        {"package file in another case",
         {{"Tools.json", package_file}},
         "package_error: Archive missing tools.json. Re-pack the package with QUARN ≥ 0.7 so the Houdini-native "
         "package.json is embedded."},
        {"package file with a bad CRC",
         {{"tools.json", package_file, 7}},
         "package_error: Failed to read tools.json: Invalid checksum"},
        {"package file not UTF-8",
         {{"tools.json", "{\"a\": \"\xff\"}"}},
         "package_error: Failed to read tools.json: stream did not contain valid UTF-8"},
        {"package file not JSON",
         {{"tools.json", "{"}},
         "package_error: Failed to parse tools.json: EOF while parsing an object at line 1 column 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto read = read_archive_metadata(test_zip(c.source), "tools");
        // A README case that fails by mistake is caught here as well, since the error text cannot
        // equal the README it expects.
        if (!read) {
            EXPECT_EQ(std::string(vo::model::to_string(read.error().code)) + ": " + read.error().message, c.want);
            continue;
        }
        EXPECT_EQ(read->readme, c.want);
        EXPECT_EQ(read->package.at("hpackage").at("version"), "1.0");
    }
    // At 29 bytes this text is longer than the 22-byte end record of a zip, and the error names
    // the missing central directory. The 17-byte text in the repack test gives an invalid header
    // instead.
    auto bad = read_archive_metadata("not a zip at all, long enough", "tools");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "Failed to read archive: invalid Zip archive: Could not find central directory end");
}

TEST(SidefxRepack, Md5IsThirtyTwoLowerCaseHexDigits) {
    // This digest contains the bytes 00, 04 and 09, so a conversion that drops the leading zero of
    // a byte would come out too short.
    EXPECT_EQ(md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(md5_hex("The quick brown fox jumps over the lazy dog"), "9e107d9d372bb6826bd81d3542a419d6");
}
