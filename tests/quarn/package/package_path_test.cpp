/*
 * Checks the small building blocks around package names and files: path validation, file stems,
 * slash normalisation, atomic replacement and platform names. The pure functions are compared
 * against literal results, with errors matched by their full text. The atomic write test works in
 * a temporary folder and reuses one target file through its steps, so later steps rely on the file
 * that the first one left behind.
 */
#include "quarn/package/package_path.hpp"
#include "quarn/package/atomic_write.hpp"
#include "quarn/package/path_util.hpp"
#include "quarn/package/platform.hpp"
#include "support/files.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

using namespace quarn::package;
namespace fs = std::filesystem;
using vo::test::read_file;

namespace {

// Folds success and failure into one string, so accepted and rejected inputs can share a table.
std::string render(const std::expected<PackagePath, PackagePathError>& r) { return r ? r->str() : r.error().message(); }

// Builds the expected error for a bad segment, which quotes both the segment and the whole path it
// came from.
std::string segment_message(std::string_view segment, std::string_view path) {
    return "'" + std::string(segment) + "' in package path '" + std::string(path) +
           "' must be lowercase ASCII alphanumeric or hyphens, with no leading or trailing hyphen";
}

// Scoped folder for the disk tests; the destructor removes the whole tree, including anything a
// failed write left in it.
struct PathTempDir {
    fs::path path;
    PathTempDir() {
        std::string templ = (fs::temp_directory_path() / "quarn-pkg-XXXXXX").string();
        path = ::mkdtemp(templ.data());
    }
    ~PathTempDir() { fs::remove_all(path); }
};

}  // namespace

TEST(PackagePath, AcceptsAndRejects) {
    struct Case {
        std::string input;
        std::string want;
    };
    // The separator count is checked before the segments: "ACME/a/b" is refused for its form, not
    // its capitals. Segments are then checked left to right, so "Acme/Tools" names "Acme". Inner
    // double hyphens and all-digit segments are valid; spaces are not trimmed.
    const Case cases[] = {
        {"acme/wave-tools", "acme/wave-tools"},
        {"a--b/c-9", "a--b/c-9"},
        {"0/9", "0/9"},
        {"", "package path cannot be empty"},
        {"acme", "package path 'acme' must be in 'creator/slug' form (one '/' separator)"},
        {"a/b/c", "package path 'a/b/c' must be in 'creator/slug' form (one '/' separator)"},
        {"ACME/a/b", "package path 'ACME/a/b' must be in 'creator/slug' form (one '/' separator)"},
        {"Acme/tools", segment_message("Acme", "Acme/tools")},
        {"Acme/Tools", segment_message("Acme", "Acme/Tools")},
        {"/tools", segment_message("", "/tools")},
        {"acme/", segment_message("", "acme/")},
        {"-acme/tools", segment_message("-acme", "-acme/tools")},
        {"acme/tools-", segment_message("tools-", "acme/tools-")},
        {"acme/tools_x", segment_message("tools_x", "acme/tools_x")},
        {"acme/tools.x", segment_message("tools.x", "acme/tools.x")},
        {" acme/tools", segment_message(" acme", " acme/tools")},
        {"acme/t\xC3\xA9", segment_message("t\xC3\xA9", "acme/t\xC3\xA9")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(render(PackagePath::create(c.input)), c.want);
    }
}

TEST(PackagePath, SlugAndFileStem) {
    auto p = *PackagePath::create("acme/wave-tools");
    EXPECT_EQ(p.slug(), "wave-tools");
    EXPECT_EQ(p.file_stem(), "acme.wave-tools");
    // A segment cannot contain a dot, so a single dot splits the stem without doubt. Two dots or
    // none are refused, and the halves must still be valid segments.
    EXPECT_EQ(PackagePath::from_file_stem("acme.wave-tools"), p);
    for (std::string_view bad : {"acmewave", "acme.wave.tools", "Acme.tools"}) {
        EXPECT_FALSE(PackagePath::from_file_stem(bad)) << bad;
    }
}

TEST(PathUtil, ForwardSlashes) {
    // `.` and `..` are dropped, not resolved: "./python/../scripts/run.py" keeps "python".
    // Leading, doubled and trailing slashes vanish too.
    EXPECT_EQ(path_util::relative_path_to_forward_slash("./python/../scripts/run.py"), "python/scripts/run.py");
    EXPECT_EQ(path_util::relative_path_to_forward_slash("/a//b/"), "a/b");
    EXPECT_EQ(path_util::relative_path_to_forward_slash(""), "");
    // A byte that is not valid UTF-8 becomes the replacement character U+FFFD, three bytes long.
    EXPECT_EQ(path_util::relative_path_to_forward_slash("a/\xFF.txt"), "a/\xEF\xBF\xBD.txt");
}

TEST(AtomicWrite, ReplacesThroughFixedSibling) {
    PathTempDir dir;
    const auto target = dir.path / "config.toml";
    // The suffix goes after the full name and does not replace the extension.
    EXPECT_EQ(atomic_write::tmp_sibling("/p/package.json"), fs::path("/p/package.json.tmp"));

    // A leftover temporary file longer than the new text shows that staging truncates it;
    // otherwise its tail would survive behind "new".
    std::ofstream(atomic_write::tmp_sibling(target)) << "stale and longer than the new text";
    ASSERT_TRUE(atomic_write::atomic_write(target, "new"));
    EXPECT_EQ(read_file(target), "new");
    EXPECT_FALSE(fs::exists(atomic_write::tmp_sibling(target)));

    // A folder in the target's place: the rename fails, and no temporary file
    // is left to litter the folder.
    const auto folder = dir.path / "folder";
    fs::create_directories(folder / "child");
    // Staging beside the folder works, and the step that fails is the rename onto it, hence
    // "commit" as the operation.
    auto failed = atomic_write::atomic_write(folder, "x");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().op, "commit");
    EXPECT_EQ(failed.error().message(), "failed to commit " + folder.string());
    // The two entries are config.toml and folder; a third would be the abandoned folder.tmp.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 2);

    // A file already there keeps the bits its owner gave it.
    for (const auto mode : {fs::perms(0600), fs::perms(0640), fs::perms(0664)}) {
        // Renaming puts a new file in the target's place, so the old permission bits survive only
        // if they are carried over to it.
        fs::permissions(target, mode);
        ASSERT_TRUE(atomic_write::atomic_write(target, "again"));
        EXPECT_EQ(fs::status(target).permissions(), mode);
    }

    // A missing parent is not created.
    auto missing = atomic_write::atomic_write(dir.path / "no" / "file", "x");
    ASSERT_FALSE(missing);
    // The temporary file would sit in the absent folder too, so the write already fails at
    // staging, before any rename.
    EXPECT_EQ(missing.error().op, "stage");
    EXPECT_FALSE(fs::exists(dir.path / "no"));
}

TEST(Platform, NamesRoundTripAndUnknownIsRejected) {
    for (std::string_view name : {"linux-x86_64", "linux-aarch64", "macos-x86_64", "macos-aarch64", "windows-x86_64",
                                  "windows-aarch64", "universal"}) {
        auto p = Platform::from_str(name);
        ASSERT_TRUE(p) << name;
        EXPECT_EQ(p->name(), name);
    }
    const std::string list =
        "; expected one of: linux-x86_64, linux-aarch64, macos-x86_64, macos-aarch64, windows-x86_64, "
        "windows-aarch64, universal";
    // Names must match exactly: neither letter case nor a leading space is forgiven, and the input
    // is quoted unchanged.
    EXPECT_EQ(Platform::from_str("MACOS-X86_64").error(), "unknown platform 'MACOS-X86_64'" + list);
    EXPECT_EQ(Platform::from_str("").error(), "unknown platform ''" + list);
    EXPECT_EQ(Platform::from_str(" universal").error(), "unknown platform ' universal'" + list);
#if defined(__linux__) && defined(__x86_64__)
    // The expected value is fixed at compile time, so this is checked just on the one target it
    // names.
    EXPECT_EQ(Platform::current(), Platform::LinuxX86_64);
#endif
}
