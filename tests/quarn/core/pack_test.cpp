/*
 * Runs the packer on small source trees and checks the archives it writes, both by comparing bytes
 * and with outside tools: unzip for entries, sha256sum for the digest and openssl for signatures.
 * The steps that decide what goes into an archive (ignore lines, stage globs and place rules, the
 * handling of links) are also called directly, with tables of paths and expected answers. The zip
 * writer is driven once to a file and once to memory with the same calls. Refusals are compared by
 * their full message or error kind, and several tests also check that nothing was written or
 * changed.
 */
#include "quarn/core/pack/pack.hpp"
#include "quarn/core/pack/zip_writer.hpp"

#include "foundation/io/file_read.hpp"
#include "foundation/io/file_write.hpp"
#include "support/files.hpp"
#include "support/run_capture.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

using namespace quarn::core;
using quarn::package::Platform;
using quarn::package::StageConfig;
namespace fs = std::filesystem;
using vo::test::run_capture;

namespace {

// Leaves the result as an expected, so one EXPECT_EQ can compare it with another read or with a
// plain string.
std::expected<std::string, std::error_code> read_archive(const fs::path& path) {
    return vo::foundation::read_regular_file(path, vo::foundation::kArchiveFileBound);
}

// The mode is set after the write, so the umask of the test run has no say in it.
void put_packed(const fs::path& path, std::string_view contents, fs::perms mode = fs::perms(0644)) {
    vo::test::write_file(path, contents);
    fs::permissions(path, mode);
}

// "mode date time name" per entry, as unzip's zipinfo mode lists them.
std::vector<std::string> zip_listing(const fs::path& zip) {
    // -Z switches unzip to its zipinfo listing, and -T prints times as sortable digits, such as
    // 19800101.000000.
    auto r = run_capture({"/usr/bin/unzip", "-Z", "-T", zip.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> out;
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream f(line);
        std::string mode, version, os, size, kind, method, when, name;
        // Lines with fewer than eight fields, such as the one naming the archive, are dropped
        // here. The name is read up to the next blank, so entries listed this way must have names
        // without blanks.
        if (!(f >> mode >> version >> os >> size >> kind >> method >> when >> name)) continue;
        // The header and the totals can have eight words or more, but their third word is not a
        // host system: "Zip file size: ..." puts "size:" there.
        if (os != "unx") continue;
        out.push_back(mode + " " + method + " " + when + " " + name);
    }
    return out;
}

std::vector<std::string> names(const std::vector<StageEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.archive_path);
    return out;
}

// Makes a stage with rules for one platform only. Each pair is the source pattern, then the place
// it goes to, in the order given.
StageConfig place_rules(std::string_view platform, std::vector<std::pair<std::string, std::string>> rules) {
    StageConfig stage;
    quarn::package::StagePlatformRules r;
    for (auto& [from, to] : rules) r.place.push_back({from, to});
    stage.platform.entries.insert(std::string(platform), std::move(r));
    return stage;
}

// Turns success into "ok", so that accepted and refused inputs can share one table column.
std::string error_of(const std::expected<StageFilter, PackError>& r) { return r ? "ok" : r.error().message(); }

// A package tree in which each file stands for one packing rule, with the output folder beside the
// package and not in it. `home` must stay the first member: `src` and `out` are initialised from
// it in order of declaration.
struct Fixture {
    vo::test::TempHome home;
    fs::path src = home.root() / "pkg";
    fs::path out = home.root() / "out";

    Fixture() {
        put_packed(src / "python" / "tool.py", "print('hi')\n");
        put_packed(src / "bin" / "run", "#!/bin/sh\necho run\n", fs::perms(0755));
        put_packed(src / "secret.txt", "mine", fs::perms(0600));
        // Keeps out debug.log and the build folder written below.
        put_packed(src / ".gitignore", "*.log\nbuild/\n");
        // Brings back one file from .git, whose other file, HEAD, stays out although no line here
        // names it.
        put_packed(src / ".quarnignore", "!.git/config\n");
        put_packed(src / "debug.log", "noise");
        put_packed(src / "build" / "obj.o", "obj");
        put_packed(src / ".git" / "HEAD", "ref");
        put_packed(src / ".git" / "config", "[core]");
        put_packed(src / ".quarn" / "state", "x");
        // A folder chain without files, to show that folders alone add no entries.
        fs::create_directories(src / "empty" / "deeper");
    }

    // Packs with an empty stage and a fixed name, version and platform, so the archive has the
    // same path in every test that uses this. PackRequest is filled by position, so the order of
    // the values matters.
    std::expected<PackedArchive, PackError> run(PackExtras extras = {}, const SigningKey* key = nullptr) {
        return pack(PackRequest{src, "acme/tools", "1.2.0", out, Platform::MacosX86_64, {}, std::move(extras), key});
    }
};

}  // namespace

TEST(Packing, ArchiveIsDeterministicWithFixedTimesModesAndOrder) {
    Fixture f;
    // "tools" becomes the folder above the package's own files, while injected files stay outside
    // it. One of them shares its name with the package's secret.txt, to show which of the two
    // wins.
    PackExtras extras{{{"package.json", "{}"}, {"secret.txt", "replaced"}}, "tools"};
    SigningKey::Bytes seed{};
    const auto key = SigningKey::from_seed(seed);
    auto first = f.run(extras, &key);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->archive_path, f.out / "acme-tools-1.2.0-macos-x86_64.zip");
    EXPECT_EQ(first->platform_name, "macos-x86_64");
    // Read before the second run, which writes to the same path.
    const auto bytes = read_archive(first->archive_path);

    // Later source times must not show in the archive.
    fs::last_write_time(f.src / "bin" / "run", fs::file_time_type::clock::now() + std::chrono::hours(48));
    auto second = f.run(extras, &key);
    ASSERT_TRUE(second);
    EXPECT_EQ(read_archive(second->archive_path), bytes);
    EXPECT_EQ(second->sha256, first->sha256);
    // The signature covers the finished archive's bytes. Ed25519 signatures are deterministic, so
    // signing the same bytes again must give the same text.
    EXPECT_EQ(second->signature, sign_bytes(*bytes, key).signature);
    EXPECT_EQ(second->key_id, key.key_id());
    // sha256sum prints 64 hex digits and then the file name; only the digits are compared.
    EXPECT_EQ(run_capture({"/usr/bin/sha256sum", first->archive_path.string()}).out.substr(0, 64), first->sha256);

    // Ignored files, .git and .quarn stay out (one file re-included), empty
    // folders leave no trace, the replaced file gives way to the injected one,
    // injected files come last at the archive root.
    const std::vector<std::string> want = {
        "-rw-r--r-- defN 19800101.000000 tools/.git/config",    "-rw-r--r-- defN 19800101.000000 tools/.gitignore",
        "-rw-r--r-- defN 19800101.000000 tools/.quarnignore",   "-rwxr-xr-x defN 19800101.000000 tools/bin/run",
        "-rw-r--r-- defN 19800101.000000 tools/python/tool.py", "-rw-r--r-- defN 19800101.000000 package.json",
        "-rw-r--r-- defN 19800101.000000 secret.txt",
    };
    // The list is compared in archive order, so the sorting of the package's own entries is
    // checked too. The injected secret.txt shows rw-r--r-- although the file it replaces has mode
    // 0600: neither contents nor mode come from the source.
    EXPECT_EQ(zip_listing(first->archive_path), want);
    // -t unpacks each entry and checks its CRC, which a listing does not do.
    auto test = run_capture({"/usr/bin/unzip", "-t", first->archive_path.string()});
    EXPECT_EQ(test.exit_code, 0) << test.out;
    auto content = run_capture({"/usr/bin/unzip", "-p", first->archive_path.string(), "secret.txt"});
    EXPECT_EQ(content.out, "replaced");
}

// Whatever another process put at the archive's name, the pack answers: a
// FIFO there is never waited on, a link never leads the archive outside, a
// folder is left as it is, and the error says which.
TEST(Packing, WhatStandsAtTheArchivesNameIsRefusedAsItIs) {
    Fixture f;
    const auto outside = f.home.root() / "outside.zip";
    vo::test::write_file(outside, "outside");
    const auto archive = f.out / "acme-tools-1.2.0-macos-x86_64.zip";
    // Goes by position with vo::test::kPlanted: FIFO, link, folder. The loop runs over the length
    // of kPlanted, so a kind added there needs its error here at the same index.
    const std::error_code why[] = {vo::foundation::FileWriteErrc::NotRegular, vo::foundation::FileWriteErrc::Link,
                                   std::make_error_code(std::errc::is_a_directory)};
    for (std::size_t i = 0; i < std::size(vo::test::kPlanted); ++i) {
        const auto kind = vo::test::kPlanted[i];
        SCOPED_TRACE(vo::test::describe(kind));
        vo::test::plant(archive, kind, outside);
        ::alarm(20);  // a pack that waits on the FIFO ends the binary here
        auto packed = f.run();
        ::alarm(0);
        ASSERT_FALSE(packed);
        // The message is the same for every kind; the cause is in the error's source code.
        EXPECT_EQ(packed.error().message(), "failed to create archive " + archive.string());
        EXPECT_EQ(packed.error().io.source, why[i]);
        // The file the link leads to must keep its text, and the planted thing must still be
        // there, neither removed nor replaced by an archive.
        EXPECT_EQ(vo::test::read_file(outside), "outside");
        EXPECT_TRUE(vo::test::still_planted(archive, kind));
    }
}

TEST(Packing, EmptyFolderGivesAValidEmptyArchive) {
    vo::test::TempHome home;
    fs::create_directories(home.root() / "pkg" / "sub");
    put_packed(home.root() / "pkg" / ".git" / "HEAD", "x");
    // The only file lies under .git and is left out, so no entry remains. The output folder does
    // not exist yet and neither does its parent, so the packer has to create both. Without a
    // platform, the name ends after the version.
    auto packed =
        pack(PackRequest{home.root() / "pkg", "acme/empty", "0.1.0", home.root() / "o" / "deep", std::nullopt});
    ASSERT_TRUE(packed) << packed.error().message();
    EXPECT_EQ(packed->archive_path.filename(), "acme-empty-0.1.0.zip");
    EXPECT_FALSE(packed->signature);
    EXPECT_FALSE(packed->platform_name);
    // Nothing but an end-of-central-directory record.
    EXPECT_EQ(read_archive(packed->archive_path), std::string("PK\x05\x06") + std::string(18, '\0'));
    // unzip answers an empty archive with a warning, so the text is checked and not the exit code,
    // in both streams together.
    auto listed = run_capture({"/usr/bin/unzip", "-l", packed->archive_path.string()});
    EXPECT_NE((listed.out + listed.err).find("zipfile is empty"), std::string::npos) << listed.out << listed.err;
}

// One writer serves packing (to a file) and the SideFX store's repack (in
// memory, with folder entries and the upload's time): both forms must give the
// same bytes, and a folder must list as one.
TEST(ZipWriting, MemoryAndFileGiveTheSameBytesWithFoldersAndStamps) {
    vo::test::TempHome home;
    std::tm far_future{};
    // tm_year counts from 1900, so this is 300. An MS-DOS date has seven bits for the years since
    // 1980 and ends at 2107, which is the year the listing below must show, with the month, day
    // and time kept.
    far_future.tm_year = 2200 - 1900;  // past what an MS-DOS date holds
    far_future.tm_mon = 5;
    // Months count from 0, so 5 is June and is listed as 06.
    far_future.tm_mday = 7;
    far_future.tm_hour = 13;
    far_future.tm_min = 4;
    // MS-DOS times have steps of two seconds: 59 is stored as 29 steps and reads back as 58.
    far_future.tm_sec = 59;
    // Both writers get the very same calls, refusals included. A failed ASSERT leaves only this
    // lambda, not the test around it.
    auto fill = [&](ZipWriter& zip) {
        ASSERT_TRUE(zip.start_entry("a.txt", 0644));
        ASSERT_TRUE(zip.write_entry("first"));
        // Holds for the entries that follow. a.txt, started earlier, keeps the default stamp of
        // 1980.
        zip.set_stamp(far_future);
        // No call ends an entry: starting the next one closes a.txt. The folder's name is given
        // without a slash but stored as "tools/", as the refusal of the next call shows.
        ASSERT_TRUE(zip.add_directory("tools"));
        // A refused name must leave the writer usable, since the next entry is added to the same
        // archive.
        ASSERT_EQ(zip.add_directory("tools/"), std::unexpected(std::string("Duplicate filename: tools/")));
        ASSERT_TRUE(zip.start_entry("tools/run", 0755));
        ASSERT_TRUE(zip.write_entry("#!/bin/sh\n"));
    };
    const fs::path file = home.root() / "out.zip";
    auto to_file = ZipWriter::create(file);
    ASSERT_TRUE(to_file);
    fill(*to_file);
    // The file must be finished before it is read: a zip's central directory, which readers start
    // from, comes after all the entries.
    ASSERT_TRUE(to_file->finish());
    auto to_memory = ZipWriter::in_memory();
    fill(to_memory);
    auto bytes = to_memory.finish_in_memory();
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(read_archive(file).value(), *bytes);
    EXPECT_EQ(zip_listing(file), (std::vector<std::string>{"-rw-r--r-- defN 19800101.000000 a.txt",
                                                           "drwxr-xr-x stor 21070607.130458 tools/",
                                                           "-rwxr-xr-x defN 21070607.130458 tools/run"}));
    // A finished writer answers further calls with an error and does not add to the archive.
    EXPECT_EQ(to_memory.start_entry("late", 0644), std::unexpected(std::string("the archive is already finished")));
}

TEST(Packing, StageRulesDecideWhatGoesWhere) {
    // A target ending in '/' is a folder that keeps the file's name, one without it is the full
    // new path, and "." is the archive's top. So tools/x/run becomes bin/run, tools/x/exact
    // becomes bin/tool, and tools/x/top becomes top.
    StageConfig stage = place_rules(
        "macos-x86_64",
        {{"tools/**/run", "bin/"}, {"tools/x/exact", "bin/tool"}, {"tools/x/top", "."}, {"*.keep", "kept/"}});
    stage.platform.entries.insert("linux-x86_64", {{{"linux/**", "bin/"}}});
    // Nothing here matches linux/lib.so, so it stays out even when no platform is given.
    stage.include = {"*.py", "tools/**", "*.keep"};
    stage.exclude = {"*.tmp.keep", "tests/**"};

    auto mac = StageFilter::make(stage, Platform::MacosX86_64);
    ASSERT_TRUE(mac) << mac.error().message();
    // The same stage without a platform: include and exclude still hold, but no place rule moves a
    // file.
    auto none = StageFilter::make(stage, std::nullopt);
    ASSERT_TRUE(none);
    // The expected archive path with and without the platform; nullopt means the file is left out.
    struct Case {
        std::string path;
        std::optional<std::string> mac;
        std::optional<std::string> none;
    };
    const Case cases[] = {
        {"tools/x/run", "bin/run", "tools/x/run"},
        {"tools/x/exact", "bin/tool", "tools/x/exact"},
        {"tools/x/top", "top", "tools/x/top"},
        {"c.py", "c.py", "c.py"},
        {"a/b/c.py", "a/b/c.py", "a/b/c.py"},  // '*' crosses '/'
        {"README.md", std::nullopt, std::nullopt},
        {"linux/lib.so", std::nullopt, std::nullopt},
        {"tests/t.py", std::nullopt, std::nullopt},
        {"notes/a.tmp.keep", std::nullopt, std::nullopt},  // exclude beats a place rule
        {"notes/a.keep", "kept/a.keep", "notes/a.keep"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(mac->archive_path_for(c.path), c.mac);
        EXPECT_EQ(none->archive_path_for(c.path), c.none);
    }

    // A placed file stays in though `include` misses it; another platform's
    // source is dropped only when a platform is given.
    StageConfig only = place_rules("macos-x86_64", {{"misc/run", "bin/"}});
    only.include = {"*.py"};
    only.platform.entries.insert("linux-x86_64", {{{"linux/*", "bin/"}}});
    auto placed = StageFilter::make(only, Platform::MacosX86_64);
    EXPECT_EQ(placed->archive_path_for("misc/run"), "bin/run");
    // An empty include list lets every file through. With "*.py" still there, linux/a would be
    // left out in both calls below, and the platform's part would not show.
    only.include.clear();
    EXPECT_EQ(StageFilter::make(only, Platform::MacosX86_64)->archive_path_for("linux/a"), std::nullopt);
    EXPECT_EQ(StageFilter::make(only, std::nullopt)->archive_path_for("linux/a"), "linux/a");
}

TEST(Packing, BadPatternsAndPlaceTargetsAreRefused) {
    const std::string bad_glob = "Invalid glob pattern: error parsing glob ";
    struct Case {
        StageConfig stage;
        std::string want;
    };
    StageConfig include_stars;
    // The first pattern is valid, so the error must name the second. Its "(at 1)" is the offset of
    // the stars within 'a**'.
    include_stars.include = {"ok/*.py", "a**"};
    StageConfig exclude_triple;
    exclude_triple.exclude = {"***"};
    StageConfig bracket;
    bracket.include = {"[abc"};
    // A target of blanks alone counts as empty, and "/" as absolute. In 'bin/../../x' the first
    // ".." only undoes "bin"; the second one leaves the archive. In the last case each ']' right
    // after "[" or "[!" is a member of the class and does not close it, so the pattern is valid.
    std::vector<Case> cases = {
        {include_stars, bad_glob + "'a**': invalid use of **; must be one path component (at 1)"},
        {exclude_triple, bad_glob + "'***': invalid use of **; must be one path component (at 0)"},
        {bracket, bad_glob + "'[abc': unclosed character class; missing ']' (at 0)"},
        {place_rules("macos-x86_64", {{"[x", "bin/"}}),
         bad_glob + "'[x': unclosed character class; missing ']' (at 0)"},
        // The other platform's patterns are compiled too.
        {place_rules("linux-x86_64", {{"a**", "bin/"}}),
         bad_glob + "'a**': invalid use of **; must be one path component (at 1)"},
        {place_rules("macos-x86_64", {{"run", "  "}}),
         "Invalid place target: '  ' for files matching 'run': it is empty"},
        {place_rules("macos-x86_64", {{"run", "/etc/run"}}),
         "Invalid place target: '/etc/run' for files matching 'run': it is absolute"},
        {place_rules("macos-x86_64", {{"run", "/"}}),
         "Invalid place target: '/' for files matching 'run': it is absolute"},
        {place_rules("macos-x86_64", {{"run", "bin/../../x"}}),
         "Invalid place target: 'bin/../../x' for files matching 'run': it climbs out with '..'"},
        {place_rules("macos-x86_64", {{"run", "./"}}), "ok"},
        {place_rules("macos-x86_64", {{"[]]x[!]]", "a/b"}}), "ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(error_of(StageFilter::make(c.stage, Platform::MacosX86_64)), c.want);
    }
}

TEST(Packing, StageGlobs) {
    struct Case {
        std::string pattern;
        std::string path;
        bool matches;
    };
    const Case cases[] = {
        {"*.py", "a/b/c.py", true},
        {"a/?", "a/b", true},
        {"a?b", "a/b", true},
        {"**/x", "x", true},
        {"**/x", "a/b/x", true},
        {"a/**", "a/b/c", true},
        {"a/**", "a", false},
        {"a/**/b", "a/b", true},
        {"a/**/b", "a/x/y/b", true},
        {"a/**/b", "ab", false},
        {"[0-9]*.txt", "7days.txt", true},
        {"[!a]x", "bx", true},
        {"[!a]x", "ax", false},
        {"[*]", "*", true},
        {"[*]", "a", false},
        {"[]]", "]", true},
        {"\u00e9?", "\u00e9\u00fc", true},
        {"File", "file", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern + " ~ " + c.path);
        EXPECT_EQ(Glob::compile(c.pattern)->matches(c.path), c.matches);
    }
}

// Feeds lines one by one, without a tree on disk. The unclosed "[bad" must not stop the lines
// after it: "trailing", which loses its blanks at the end, and the escaped "\#hash" still work.
TEST(Packing, IgnoreLinesFollowGitignore) {
    IgnoreRules rules;
    for (const char* line :
         {"# comment", "", "*.log", "/top.txt", "out/", "docs/*.md", "!keep.log", "[bad", "trailing   ", "\\#hash"}) {
        rules.add_line(line);
    }
    struct Case {
        std::string path;
        bool dir;
        // None means that no line matched; Included means that a "!" line had the last word.
        IgnoreVerdict want;
    };
    const Case cases[] = {
        {"a.log", false, IgnoreVerdict::Ignored},
        {"deep/er/a.log", false, IgnoreVerdict::Ignored},  // no '/': any depth
        {"keep.log", false, IgnoreVerdict::Included},      // the later line decides
        {"top.txt", false, IgnoreVerdict::Ignored},
        {"sub/top.txt", false, IgnoreVerdict::None},  // anchored
        {"out", true, IgnoreVerdict::Ignored},
        {"out", false, IgnoreVerdict::None},  // folders only
        {"docs/a.md", false, IgnoreVerdict::Ignored},
        {"docs/x/a.md", false, IgnoreVerdict::None},  // '*' stays in one folder
        {"x/docs/a.md", false, IgnoreVerdict::None},
        {"trailing", false, IgnoreVerdict::Ignored},
        {"#hash", false, IgnoreVerdict::Ignored},
        {"A.LOG", false, IgnoreVerdict::None},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(rules.matched(c.path, c.dir), c.want);
    }
    // No line matches this path itself. The answer comes from its parents: two levels up, "out" is
    // a folder and matches "out/".
    EXPECT_EQ(rules.matched_path_or_any_parents("out/deep/file.c", false), IgnoreVerdict::Ignored);
}

TEST(Packing, DuplicateArchivePathsFailTheZip) {
    Fixture f;
    put_packed(f.src / "a" / "run", "one", fs::perms(0755));
    const auto stage = place_rules("macos-x86_64", {{"**/run", "bin/"}});
    auto packed = pack(PackRequest{f.src, "acme/tools", "1.2.0", f.out, Platform::MacosX86_64, stage});
    ASSERT_FALSE(packed);
    EXPECT_EQ(packed.error().kind, PackError::Kind::Zip);
    EXPECT_EQ(packed.error().message(), "Zip error: Duplicate filename: bin/run");
}

TEST(Packing, LinksAreFollowedOnlyToFilesInsideThePackage) {
    vo::test::TempHome home;
    const fs::path src = home.root() / "pkg";
    put_packed(src / "real.txt", "inside");
    put_packed(home.root() / "outside" / "id_ed25519", "PRIVATE");
    // Of the five links, only alias.txt leads to a file within the package. The others lead
    // outside by an absolute and by a relative path, to a folder, and to nothing.
    fs::create_directories(src / "dir");
    fs::create_symlink("real.txt", src / "alias.txt");
    fs::create_symlink(home.root() / "outside" / "id_ed25519", src / "stolen");
    fs::create_symlink("../outside/id_ed25519", src / "stolen_relative");
    fs::create_symlink("dir", src / "dirlink");
    fs::create_symlink("missing", src / "broken");

    auto ignore = build_ignore_rules(src);
    // A null filter means no stage rules, so only the ignore rules and the link checks choose the
    // entries.
    auto entries = collect_stage_entries(src, *ignore, nullptr);
    ASSERT_TRUE(entries);
    // Links that do not qualify are skipped without an error, the broken one too.
    EXPECT_EQ(names(*entries), (std::vector<std::string>{"alias.txt", "real.txt"}));
    // The source is the path of the link itself, not of the file it leads to.
    EXPECT_EQ((*entries)[0].source, src / "alias.txt");

    // A missing root is an error, unlike a broken link inside the tree, so a mistyped folder does
    // not give an empty archive.
    auto missing = collect_stage_entries(home.root() / "nope", *ignore, nullptr);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "failed to walk package source tree " + (home.root() / "nope").string());
}

TEST(Packing, ArchiveNamesStayInsideTheOutputFolder) {
    EXPECT_EQ(archive_file_name("creator/slug", "1.2.0", Platform::MacosX86_64).value(),
              "creator-slug-1.2.0-macos-x86_64.zip");
    EXPECT_EQ(archive_file_name("creator/slug", "1.2.0", std::nullopt).value(), "creator-slug-1.2.0.zip");
    // The slash in the package's name is turned into '-', but slashes in the version are refused
    // and not rewritten.
    auto climbing = archive_file_name("creator/slug", "1.0/../../../x", std::nullopt);
    ASSERT_FALSE(climbing);
    EXPECT_EQ(climbing.error().kind, PackError::Kind::ArchiveName);
}

// The extras name entries at the archive's top; a name that is not one plain
// component could put_packed a file outside the package's folder on unpacking.
TEST(Packing, ExtrasMustBeOnePathComponent) {
    struct Case {
        PackExtras extras;
        std::string want;
    };
    const std::string bad = "Invalid archive entry: ";
    // No root folder at all is fine, but an empty name for one is refused. The backslash is
    // refused because Windows takes it as a path separator.
    const std::vector<Case> cases = {
        {{{}, "tools"}, "ok"},
        {{{{"package.json", "{}"}}, std::nullopt}, "ok"},
        {{{}, "../up"}, bad + "root folder '../up' must be one path component"},
        {{{}, "a/b"}, bad + "root folder 'a/b' must be one path component"},
        {{{}, ""}, bad + "root folder '' must be one path component"},
        {{{}, ".."}, bad + "root folder '..' must be one path component"},
        {{{{"../../.bashrc", "x"}}, std::nullopt}, bad + "injected file '../../.bashrc' must be one path component"},
        {{{{"/etc/passwd", "x"}}, std::nullopt}, bad + "injected file '/etc/passwd' must be one path component"},
        {{{{"a\\b", "x"}}, std::nullopt}, bad + "injected file 'a\\b' must be one path component"},
        {{{{".", "x"}}, std::nullopt}, bad + "injected file '.' must be one path component"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        // A new fixture for each case: an output folder left by an accepted case would spoil the
        // check that a refusal creates none.
        Fixture f;
        auto packed = f.run(c.extras);
        EXPECT_EQ(packed ? "ok" : packed.error().message(), c.want);
        // A refusal comes before anything is written.
        if (!packed) {
            EXPECT_FALSE(fs::exists(f.out));
        }
    }
}

// The stage's `output_dir` is not the packer's: whatever it says (even a
// folder outside the package), the archive goes where the request says and
// nothing is written by the stage's value.
TEST(Packing, StageOutputDirIsNotReadByThePacker) {
    Fixture f;
    StageConfig stage;
    stage.output_dir = "../../elsewhere";
    auto packed = pack(PackRequest{f.src, "acme/tools", "1.2.0", f.out, Platform::MacosX86_64, stage});
    ASSERT_TRUE(packed) << packed.error().message();
    EXPECT_EQ(packed->archive_path.parent_path(), f.out);
    // This is where "../../elsewhere" would lead, counted from the package's folder.
    EXPECT_FALSE(fs::exists(f.src.parent_path().parent_path() / "elsewhere"));
}

// Packing into the package's own dist/ again and again must give the same
// archive, signed the same, and never carry earlier archives.
TEST(Packing, AnOutputFolderInsideThePackageIsNeverPacked) {
    Fixture f;
    // The key lies beside the package, so it cannot end up in the archive.
    const fs::path key_path = f.home.root() / "key.pem";
    ASSERT_EQ(
        run_capture({"/usr/bin/openssl", "genpkey", "-algorithm", "ed25519", "-out", key_path.string()}).exit_code, 0);
    auto key = load_signing_key(key_path);
    ASSERT_TRUE(key) << key.error().message();

    // First a folder of its own inside the package, then the package's top itself. There the
    // output folder cannot be skipped as a whole, and only the archive must stay out.
    for (const fs::path& out : {f.src / "dist", f.src}) {
        SCOPED_TRACE(out.string());
        // Needed for the second round: there dist/ is no longer the output folder, and an archive
        // left in it by the first would be one more file of the package.
        fs::remove_all(f.src / "dist");
        auto run = [&] { return pack(PackRequest{f.src, "acme/tools", "1.2.0", out, std::nullopt, {}, {}, &*key}); };
        auto first = run();
        ASSERT_TRUE(first) << first.error().message();
        const auto bytes = read_archive(first->archive_path);
        // By now the first archive lies inside the tree being packed; taking it in would change
        // the bytes and the signature.
        auto second = run();
        ASSERT_TRUE(second) << second.error().message();
        EXPECT_EQ(read_archive(second->archive_path), bytes);
        EXPECT_EQ(second->signature, first->signature);
        for (const auto& line : zip_listing(second->archive_path)) {
            EXPECT_EQ(line.find("dist/"), std::string::npos) << line;
            EXPECT_EQ(line.find(".zip"), std::string::npos) << line;
        }

        // Checks the signature with openssl alone: the public key is derived from the key file,
        // and the signature is decoded from base64 to raw bytes.
        const fs::path pub = f.home.root() / "pub.pem";
        const fs::path sig = f.home.root() / "sig.bin";
        ASSERT_EQ(run_capture({"/usr/bin/openssl", "pkey", "-in", key_path.string(), "-pubout", "-out", pub.string()})
                      .exit_code,
                  0);
        vo::test::write_file(f.home.root() / "sig.b64", *second->signature);
        vo::test::write_file(sig, run_capture({"/usr/bin/base64", "-d", (f.home.root() / "sig.b64").string()}).out);
        // -rawin hands openssl the whole archive and not a digest of it, because Ed25519 signs the
        // message itself.
        auto verify = run_capture({"/usr/bin/openssl", "pkeyutl", "-verify", "-rawin", "-pubin", "-inkey", pub.string(),
                                   "-sigfile", sig.string(), "-in", second->archive_path.string()});
        EXPECT_EQ(verify.exit_code, 0) << verify.out << verify.err;
    }
}
