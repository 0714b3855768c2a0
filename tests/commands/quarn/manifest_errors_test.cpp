/*
 * Checks how a failed manifest read becomes an application error. Each row puts one faulty
 * quarn.toml, or none, in a temp folder, lets read_manifest fail on it, and compares the code and
 * message that manifest_app_error makes of that failure.
 */
#include "commands/quarn/manifest_errors.hpp"
#include "quarn/package/read_manifest.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

namespace {

using vo::model::ErrorCode;

TEST(ManifestAppError, EachCaseKeepsItsCodeAndText) {
    vo::test::TempHome home;
    const auto folder = home.root() / "pkg";
    std::filesystem::create_directories(folder);
    struct Case {
        const char* name;
        std::string_view text;  // quarn.toml, or nothing for no file
        ErrorCode code;
        std::string want;  // the whole message, or its start when the TOML error follows
        bool whole = true;
    };
    // The byte 0xFF can never occur in UTF-8, so the last row fails while the text is read, before
    // any TOML parsing, and counts as a filesystem error.
    const Case cases[] = {
        {"missing", {}, ErrorCode::ValidationError, "No quarn.toml found at " + folder.string()},
        {"parse", "[package\n", ErrorCode::PackageError, "Failed to parse quarn.toml: TOML parse error at line 1",
         false},
        {"not UTF-8", "[package]\npath = \"a/b\"\nname = \"n\"\nversion = \"1\"\n\xff = 1\n",
         ErrorCode::FilesystemError, "Failed to read quarn.toml: stream did not contain valid UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the file of the row before; removing a file that does not exist is no error,
        // which the first row relies on.
        std::filesystem::remove(folder / "quarn.toml");
        if (!c.text.empty()) vo::test::write_file(folder / "quarn.toml", c.text);
        auto read = quarn::package::manifest::read_manifest(folder);
        ASSERT_FALSE(read);
        const auto error = vo::commands::quarn::manifest_app_error(read.error());
        EXPECT_EQ(error.code, c.code);
        EXPECT_EQ(c.whole ? error.message : error.message.substr(0, c.want.size()), c.want);
        EXPECT_EQ(error.status, std::nullopt);
    }
}

}  // namespace
