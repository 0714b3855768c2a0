#include "archive_fixtures.hpp"

#include "foundation/io/file_read.hpp"
#include "foundation/io/remove_tree.hpp"
#include "foundation/io/unique_fd.hpp"
#include "quarn/core/archive/archive_extract.hpp"
#include "quarn/core/archive/archive_fetcher.hpp"
#include "support/deep_tree.hpp"
#include "support/files.hpp"
#include "support/link_swapper.hpp"
#include "support/log_capture.hpp"
#include "support/open_fds.hpp"
#include "support/temp_home.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace {
namespace fs = std::filesystem;
using quarn::core::FetchError;
using quarn::core::archive::extract_archive_sync;
using quarn::core::archive::ExtractLimits;
using quarn::core::archive::ExtractPlan;
using quarn::core::archive::resolve_archive_layout;
using quarn::test::build_zip;
using quarn::test::ZipItem;
using vo::test::build_tar_gz;
using vo::test::mode_of;
using vo::test::read_file;
using vo::test::TarItem;
using vo::test::write_file;

// Every file below `root` as "path" sorted.
std::vector<std::string> extracted_listing(const fs::path& root) {
    std::vector<std::string> out;
    if (!fs::exists(root)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        out.push_back(fs::relative(e.path(), root).string() + (e.is_directory() ? "/" : ""));
    std::sort(out.begin(), out.end());
    return out;
}

// The file at `rel` below `root`, read by walking one folder at a time: its
// whole path may be longer than any path can name. None when it is missing.
std::optional<std::string> read_far_below(const fs::path& root, std::string_view rel) {
    vo::foundation::UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const auto slash = rel.rfind('/');
    std::size_t at = 0;
    while (dir && slash != std::string_view::npos && at < slash) {
        const auto end = rel.find('/', at);
        dir.reset(::openat(dir.get(), std::string(rel.substr(at, end - at)).c_str(),
                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        at = end + 1;
    }
    if (!dir) return std::nullopt;
    const vo::foundation::UniqueFd file(
        ::openat(dir.get(), std::string(rel.substr(at)).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file) return std::nullopt;
    std::string out(64, '\0');
    const auto n = ::read(file.get(), out.data(), out.size());
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
}

class Extract : public ::testing::Test {
protected:
    vo::test::TempHome home;
    fs::path archive = home.root() / "in" / "pkg.archive";
    fs::path dest = home.root() / "out" / "pkg";

    std::expected<void, FetchError> run(const std::string& bytes, const ExtractLimits& limits = {}) {
        write_file(archive, bytes);
        return extract_archive_sync(archive, dest, limits);
    }
};

TEST(ArchiveLayout, PicksPackageLayoutCommonFolderOrNothing) {
    struct Case {
        std::vector<std::string> names;
        ExtractPlan want;
    };
    const Case cases[] = {
        {{"tool.json", "tool/otls/a.hda", "tool/scripts/run.sh"}, {"tool", "tool.json"}},
        {{"tool.json", "extra.json", "tool/a"}, {}},
        {{"x.json", "x/a", "other/b"}, {}},
        {{"pkg/", "pkg/bin/run", "pkg/README"}, {"pkg", std::nullopt}},
        {{"pkg", "pkg/a"}, {"pkg", std::nullopt}},
        {{"./", "./a", "./b/c"}, {".", std::nullopt}},
        {{"a.txt", "b.txt"}, {}},
        {{"README", "README.md"}, {}},
        {{"README"}, {}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.names));
        EXPECT_EQ(resolve_archive_layout(c.names), c.want);
    }
}

TEST_F(Extract, RecognisesFormatsByTheirFirstBytesOnly) {
    struct Case {
        std::string bytes;
        std::string want;
    };
    const Case cases[] = {
        {std::string("MZ\x90\0", 4),
         "Failed to extract archive: Unrecognized archive format (magic bytes: [4D, 5A, 90, 00]); expected ZIP "
         "(PK..) or gzip/tar.gz (1F 8B)"},
        {"",
         "Failed to extract archive: Unrecognized archive format (magic bytes: []); expected ZIP (PK..) or "
         "gzip/tar.gz (1F 8B)"},
        {build_zip({}),
         "Failed to extract archive: Unrecognized archive format (magic bytes: [50, 4B, 05, 06]); "
         "expected ZIP (PK..) or gzip/tar.gz (1F 8B)"},
        {"PK\x03",
         "Failed to extract archive: Unrecognized archive format (magic bytes: [50, 4B, 03]); expected "
         "ZIP (PK..) or gzip/tar.gz (1F 8B)"},
    };
    for (const auto& c : cases) {
        auto r = run(c.bytes);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.want);
    }
    // Three gzip-looking bytes go to the tar reader, which refuses them; a
    // refusal makes nothing.
    EXPECT_FALSE(fs::exists(dest));
    auto r = run("\x1f\x8b\x08");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, FetchError::Kind::ExtractionError);
    EXPECT_FALSE(fs::exists(dest));
}

// An archive's name holding a pipe or a link to a device is refused at once,
// never waited on or read for good, and makes nothing.
TEST_F(Extract, AnArchiveThatIsNoRegularFileIsRefusedAtOnce) {
    fs::create_directories(archive.parent_path());
    for (const bool pipe : {true, false}) {
        SCOPED_TRACE(pipe ? "a pipe" : "/dev/zero");
        fs::remove(archive);
        if (pipe) {
            ASSERT_EQ(::mkfifo(archive.c_str(), 0644), 0);
        } else {
            fs::create_symlink("/dev/zero", archive);
        }
        // A way in that waits or reads for good ends the binary here.
        ::alarm(20);
        auto r = extract_archive_sync(archive, dest);
        ::alarm(0);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, FetchError::Kind::IoError) << r.error().message();
        EXPECT_EQ(r.error().io, vo::foundation::FileReadErrc::NotRegular) << r.error().message();
        EXPECT_EQ(r.error().message(), "IO error: not a regular file");
        EXPECT_FALSE(fs::exists(dest));
    }
}

TEST_F(Extract, ZipDecodesEveryMethodAndAppliesModeRules) {
    const std::string script = "#!/bin/sh\necho hi\n";
    const std::string elf = std::string(
                                "\x7f"
                                "ELF",
                                4) +
                            std::string(100, 'x');
    const std::string text(5000, 't');
    auto dos = [](std::string name, std::string data, std::uint32_t attrs) {
        ZipItem z{std::move(name), std::move(data), 8, 0};
        z.external = attrs;
        return z;
    };
    ZipItem no_attrs{"tool/plain.txt", "plain", 8};
    ZipItem unix_zero{"tool/zero.txt", "zero", 8};
    unix_zero.external = 0x20;  // attributes set, Unix mode 0: no mode
    ZipItem deflate64{"tool/d64.txt", "deflate64 entry", 9};
    // Deflate data without 258-byte matches reads the same as deflate64.
    std::string words;
    for (unsigned i = 0; words.size() < 20000; ++i) words += std::to_string((i * 2654435761u) % 977) + " ";
    deflate64.data = words;
    deflate64.compressed = quarn::test::deflate_raw(words);

    const std::string zip = build_zip({
        {"tool.json", "{}", 8},
        ZipItem::unix_file("tool/", "", 040755),
        ZipItem::unix_file("tool/scripts/run.sh", script, 0100644, 0),
        ZipItem::unix_file("tool/data.txt", text, 0100644, 12),
        ZipItem::unix_file("tool/bin/prog", elf, 0100600, 93),
        ZipItem::unix_file("tool/lz.txt", text, 0100640, 14),
        ZipItem::unix_file("tool/xz.txt", text, 0100640, 95),
        dos("tool/readonly.txt", "ro", 0x01),
        dos("tool/dos.txt", "dos", 0x20),
        dos("tool/dosdir/", "", 0x10),
        no_attrs,
        unix_zero,
        deflate64,
    });
    ASSERT_TRUE(run(zip)) << run(zip).error().message();

    EXPECT_EQ(extracted_listing(dest), (std::vector<std::string>{"bin/", "bin/prog", "d64.txt", "data.txt", "dos.txt",
                                                                 "dosdir/", "lz.txt", "plain.txt", "readonly.txt",
                                                                 "scripts/", "scripts/run.sh", "xz.txt", "zero.txt"}));
    EXPECT_EQ(read_file(dest / "scripts/run.sh"), script);
    EXPECT_EQ(read_file(dest / "data.txt"), text);
    EXPECT_EQ(read_file(dest / "bin/prog"), elf);
    EXPECT_EQ(read_file(dest / "lz.txt"), text);
    EXPECT_EQ(read_file(dest / "xz.txt"), text);
    EXPECT_EQ(read_file(dest / "d64.txt"), words);

    const mode_t umask_now = ::umask(0);
    ::umask(umask_now);
    const unsigned created = 0666 & ~umask_now;
    struct Mode {
        const char* file;
        unsigned want;
    };
    const Mode modes[] = {
        {"scripts/run.sh", 0755}, {"data.txt", 0644},     {"bin/prog", 0700},
        {"lz.txt", 0640},         {"readonly.txt", 0644}, {"dos.txt", (0664 & ~umask_now) | 0600},
        {"plain.txt", created},   {"zero.txt", created},
    };
    for (const auto& m : modes) EXPECT_EQ(mode_of(dest / m.file), m.want) << m.file;
}

TEST_F(Extract, ZipMadeBy7zWithPpmdAndDeflate64) {
    if (std::system("command -v 7z >/dev/null 2>&1") != 0) GTEST_SKIP() << "7z (p7zip-full) is not installed";
    const fs::path tree = home.root() / "src";
    std::string text, binary;
    for (unsigned i = 0; text.size() < 200000; ++i) text += std::to_string((i * 2654435761u) % 1009) + " ";
    for (unsigned i = 0; i < 70000; ++i) binary += static_cast<char>((i * 2654435761u) >> 13);
    binary += std::string(150000, 'z');  // long matches: deflate64's 16-bit lengths
    write_file(tree / "pkg" / "a.txt", text);
    write_file(tree / "pkg" / "sub" / "b.bin", binary);
    for (const char* method : {"PPMd", "Deflate64"}) {
        SCOPED_TRACE(method);
        fs::remove_all(dest);
        fs::create_directories(archive.parent_path());
        fs::remove(archive);
        const std::string cmd =
            "cd '" + tree.string() + "' && 7z a -tzip -mm=" + method + " '" + archive.string() + "' pkg >/dev/null";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        auto r = extract_archive_sync(archive, dest);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(read_file(dest / "a.txt"), text);
        EXPECT_EQ(read_file(dest / "sub" / "b.bin"), binary);
    }
}

TEST_F(Extract, TarGzStripsTheCommonFolderKeepsModesAndSkipsInnerLinks) {
    const std::string tgz = build_tar_gz({
        {"pkg/", TarItem::Type::Dir, "", 0755},
        {"pkg/bin/run", TarItem::Type::File, "#!/bin/sh\n", 0644},
        {"pkg/README", TarItem::Type::File, "read me", 0600},
        {"pkg/lib/link", TarItem::Type::Symlink, "", 0777, "../README"},
        {"pkg/hard", TarItem::Type::Hardlink, "", 0644, "pkg/README"},
    });
    ASSERT_TRUE(run(tgz));
    EXPECT_EQ(extracted_listing(dest), (std::vector<std::string>{"README", "bin/", "bin/run"}));
    EXPECT_EQ(mode_of(dest / "bin/run"), 0755u);
    EXPECT_EQ(mode_of(dest / "README"), 0600u);
    EXPECT_EQ(read_file(dest / "README"), "read me");
    // Nothing is left beside the destination.
    EXPECT_EQ(extracted_listing(dest.parent_path()),
              (std::vector<std::string>{"pkg/", "pkg/README", "pkg/bin/", "pkg/bin/run"}));
}

TEST_F(Extract, RefusesHostileArchivesOfBothFormats) {
    const auto bomb = quarn::test::overlapping_zip_bomb("bomb/");
    ZipItem liar{"a/liar", "", 8};
    liar.compressed = quarn::test::deflated_zeros(8 << 20).compressed;
    liar.declared_size = 1024;
    ZipItem bad_crc{"a/crc", "data", 8};
    bad_crc.crc = 1234;
    ZipItem unknown_method{"a/old", "x", 6};  // imploded
    unknown_method.compressed = "x";
    ZipItem encrypted{"a/secret", "data", 8};
    encrypted.flags = 0x1;
    ZipItem alias_of_first{"a/two"};
    alias_of_first.alias_of = 0;

    struct Case {
        std::string name;
        std::string bytes;
        std::string want;
    };
    const Case cases[] = {
        {"zip encrypted", build_zip({encrypted}),
         "Failed to extract archive: unsupported Zip archive: Password required to decrypt file"},
        {"zip unknown method", build_zip({unknown_method}),
         "Failed to extract archive: unsupported Zip archive: Compression method not supported"},
        {"zip bad crc", build_zip({bad_crc}), "IO error: Invalid checksum"},
        {"zip size liar", build_zip({liar}), "IO error: entry data is larger than its declared size"},
        {"zip bomb", build_zip(bomb), "Failed to extract archive: invalid Zip archive: Overlapping entries"},
        {"zip shared record", build_zip({{"a/one", "data"}, alias_of_first}),
         "Failed to extract archive: invalid Zip archive: Overlapping entries"},
        {"tar escape", build_tar_gz({{"ok.txt", TarItem::Type::File, "ok"}, {"../evil", TarItem::Type::File, "x"}}),
         "Archive contains path traversal attempt: ../evil"},
        {"tar climbing from a root", build_tar_gz({{"/../evil", TarItem::Type::File, "x"}}),
         "Archive contains path traversal attempt: ../evil"},
        {"tar corrupt", build_tar_gz({{"a", TarItem::Type::File, std::string(100000, 'a')}}).substr(0, 40), ""},
    };
    const auto fds_before = vo::test::open_fd_count();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dest.parent_path());
        auto r = run(c.bytes);
        ASSERT_FALSE(r);
        // Refused midway, with a file half written: nothing stays open.
        EXPECT_EQ(vo::test::open_fd_count(), fds_before);
        if (!c.want.empty()) {
            EXPECT_EQ(r.error().message(), c.want);
        } else {
            EXPECT_TRUE(r.error().kind == FetchError::Kind::ExtractionError ||
                        r.error().kind == FetchError::Kind::IoError)
                << r.error().message();
        }
        EXPECT_FALSE(fs::exists(home.root() / "etc"));
        EXPECT_FALSE(fs::exists(home.root() / "out" / "evil"));
        // Tar extraction stages beside the destination and cleans up.
        if (c.name.starts_with("tar")) {
            EXPECT_EQ(extracted_listing(dest.parent_path()), std::vector<std::string>{});
        }
    }
}

// Names that cannot be made safe and links are skipped one by one; a leading
// root is dropped; the rest of the archive is written, and nothing lands
// outside the destination.
TEST_F(Extract, SkipsUnsafeEntriesAndWritesTheRest) {
    struct Case {
        std::string name;
        std::string bytes;
        std::vector<std::string> want;
        int invalid_warnings = 0;
    };
    const Case cases[] = {
        {"zip parent escape", build_zip({{"ok.txt", "ok"}, {"../evil", "x"}}), {"ok.txt"}, 1},
        {"zip nested escape",
         build_zip({{"b.txt", "b"}, {"a/../../evil", "x"}, {"a/../c.txt", "c"}}),
         {"b.txt", "c.txt"},
         1},
        {"zip name with NUL", build_zip({{"b.txt", "b"}, {std::string("x\0y", 3), "x"}}), {"b.txt"}, 1},
        {"zip absolute", build_zip({{"a.txt", "a"}, {"/etc/x", "x"}}), {"a.txt", "etc/", "etc/x"}},
        {"zip windows roots",
         build_zip({{"\\etc\\x", "x"}, {"C:\\win\\y", "y"}, {"\\\\server\\share\\z", "z"}}),
         {"etc/", "etc/x", "win/", "win/y", "z"}},
        {"zip links",
         build_zip({ZipItem::unix_file("a/out", "/etc", 0120777),
                    ZipItem::unix_file("a/up", "../../..", 0120777),
                    ZipItem::unix_file("a/in", "b", 0120777),
                    {"a/b", "b"}}),
         {"b"}},
        {"tar all absolute",
         build_tar_gz({{"/pkg/", TarItem::Type::Dir, "", 0755},
                       {"/pkg/a", TarItem::Type::File, "a"},
                       {"/pkg/b/c", TarItem::Type::File, "c"}}),
         {"pkg/", "pkg/a", "pkg/b/", "pkg/b/c"}},
        {"tar some absolute",
         build_tar_gz({{"ok", TarItem::Type::File, "ok"}, {"/etc/x", TarItem::Type::File, "x"}}),
         {"etc/", "etc/x", "ok"}},
        {"tar links",
         build_tar_gz({{"p/etc", TarItem::Type::Symlink, "", 0777, "/etc"},
                       {"p/up", TarItem::Type::Symlink, "", 0777, "../.."},
                       {"p/h", TarItem::Type::Hardlink, "", 0644, "../../etc/passwd"},
                       {"p/a", TarItem::Type::File, "a"}}),
         {"a"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home.root() / "out");
        vo::test::LogCapture log(home.root() / "logs" / c.name);
        auto r = run(c.bytes);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(extracted_listing(dest), c.want);
        EXPECT_EQ(extracted_listing(home.root() / "out"), [&] {
            std::vector<std::string> all{"pkg/"};
            for (const auto& w : c.want) all.push_back("pkg/" + w);
            return all;
        }());
        EXPECT_EQ(log.messages("quarn_core::archive_fetcher::extract", "invalid path").size(),
                  static_cast<std::size_t>(c.invalid_warnings));
        EXPECT_FALSE(fs::exists(home.root() / "etc"));
        EXPECT_FALSE(fs::exists(home.root() / "in" / "evil"));
    }
}

// A link planted inside the destination is never followed out of it: zip
// walks from the destination's descriptor and stops at the link; tar
// unpacks into a fresh folder and moves its tree in, putting a folder where
// the link was.
TEST_F(Extract, ALinkInsideTheDestinationIsNeverFollowedOutOfIt) {
    const fs::path outside = home.root() / "outside";
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> links;  // in dest, to a place below `outside`
        std::string bytes;
        bool extracts = false;
    };
    const Case cases[] = {
        {"zip file below a linked folder", {{"sub", ""}}, build_zip({{"top.txt", "t"}, {"sub/x.txt", "x"}})},
        {"zip folder entry through a link",
         {{"sub", ""}},
         build_zip({{"top.txt", "t"}, {"sub/", ""}, {"sub/deeper/y", "y"}})},
        {"zip link below a real folder", {{"a/b", ""}}, build_zip({{"top.txt", "t"}, {"a/b/c/d.txt", "d"}})},
        {"tar file below a linked folder",
         {{"sub", ""}},
         build_tar_gz({{"top.txt", TarItem::Type::File, "t"}, {"sub/x.txt", TarItem::Type::File, "x"}}),
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home.root() / "out");
        fs::remove_all(outside);
        fs::create_directories(outside);
        write_file(outside / "f.txt", "kept");
        for (const auto& [at, to] : c.links) {
            fs::create_directories((dest / at).parent_path());
            fs::create_symlink(outside / to, dest / at);
        }
        auto r = run(c.bytes);
        EXPECT_EQ(r.has_value(), c.extracts) << (r ? "" : r.error().message());
        EXPECT_EQ(extracted_listing(outside), std::vector<std::string>{"f.txt"});
        EXPECT_EQ(read_file(outside / "f.txt"), "kept");
        if (c.extracts) {
            EXPECT_EQ(read_file(dest / "sub" / "x.txt"), "x");
        }
    }
}

// A file is always written new: an entry already at its name, a hard link
// to a file elsewhere or a link to one, is replaced, and the file it shared
// its content with keeps that content.
TEST_F(Extract, AnEntryAlreadyAtAFilesNameIsReplacedNeverWrittenThrough) {
    const fs::path outside = home.root() / "outside";
    struct Case {
        std::string name;
        bool hard = true;
        std::string bytes;
    };
    const Case cases[] = {
        {"zip over a hard link", true, build_zip({{"top.txt", "t"}, {"f", "new"}})},
        {"zip over a link", false, build_zip({{"top.txt", "t"}, {"f", "new"}})},
        {"tar over a hard link", true,
         build_tar_gz({{"top.txt", TarItem::Type::File, "t"}, {"f", TarItem::Type::File, "new"}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home.root() / "out");
        fs::remove_all(outside);
        write_file(outside / "f.txt", "kept");
        fs::create_directories(dest);
        if (c.hard) fs::create_hard_link(outside / "f.txt", dest / "f");
        else fs::create_symlink(outside / "f.txt", dest / "f");
        auto r = run(c.bytes);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(read_file(outside / "f.txt"), "kept");
        EXPECT_EQ(fs::hard_link_count(outside / "f.txt"), 1u);
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dest / "f")));
        EXPECT_EQ(read_file(dest / "f"), "new");
    }
}

// One name through both formats. A tar name is a Linux name: a colon or a
// backslash is an ordinary character, and only a climb out (or a leading
// root, which is dropped) is looked at. A zip name is read as the zip
// format means it: backslashes separate, a drive or share at the start is
// dropped, and a drive after a kept folder makes the name invalid.
TEST_F(Extract, NamesAreRefusedOnlyWhereTheyWouldLeaveTheDestination) {
    struct Outcome {
        std::vector<std::string> listing;  // with "keep.txt", which every archive holds first
        std::string error;                 // instead, when the extraction is refused
        int invalid_warnings = 0;
    };
    struct Case {
        std::string name;
        Outcome tar;
        Outcome zip;
    };
    const Case cases[] = {
        {"x:notes.txt", {{"keep.txt", "x:notes.txt"}}, {{"keep.txt", "x:notes.txt"}}},
        {"dir:1/a:b.txt", {{"dir:1/", "dir:1/a:b.txt", "keep.txt"}}, {{"dir:1/", "dir:1/a:b.txt", "keep.txt"}}},
        {"C:/win/y", {{"C:/", "C:/win/", "C:/win/y", "keep.txt"}}, {{"keep.txt", "win/", "win/y"}}},
        {"C:\\win\\y", {{"C:\\win\\y", "keep.txt"}}, {{"keep.txt", "win/", "win/y"}}},
        {"\\etc\\x", {{"\\etc\\x", "keep.txt"}}, {{"etc/", "etc/x", "keep.txt"}}},
        {"q/C:/b", {{"keep.txt", "q/", "q/C:/", "q/C:/b"}}, {{"keep.txt"}, "", 1}},
        {"q\\c:\\b", {{"keep.txt", "q\\c:\\b"}}, {{"keep.txt"}, "", 1}},
        {"q/../C:/b", {{}, "Archive contains path traversal attempt: q/../C:/b"}, {{"b", "keep.txt"}}},
        {"/etc/x", {{"etc/", "etc/x", "keep.txt"}}, {{"etc/", "etc/x", "keep.txt"}}},
        {"..\\evil", {{}, "Archive contains path traversal attempt: ..\\evil"}, {{"keep.txt"}, "", 1}},
        {"foo../bar",
         {{}, "Archive contains path traversal attempt: foo../bar"},
         {{}, "Archive contains path traversal attempt: foo../bar"}},
    };
    for (const auto& c : cases) {
        const std::pair<std::string, const Outcome*> formats[] = {
            {build_tar_gz({{"keep.txt", TarItem::Type::File, "k"}, {c.name, TarItem::Type::File, "x"}}), &c.tar},
            {build_zip({{"keep.txt", "k"}, {c.name, "x"}}), &c.zip},
        };
        for (const auto& [bytes, want] : formats) {
            SCOPED_TRACE(c.name + (want == &c.tar ? " (tar)" : " (zip)"));
            fs::remove_all(home.root() / "out");
            vo::test::LogCapture log(home.root() / "logs" / "names");
            auto r = run(bytes);
            if (!want->error.empty()) {
                EXPECT_EQ(r ? std::string("extracted") : r.error().message(), want->error);
            } else {
                EXPECT_TRUE(r) << r.error().message();
                EXPECT_EQ(extracted_listing(dest), want->listing);
            }
            EXPECT_EQ(log.messages("quarn_core::archive_fetcher::extract", "invalid path").size(),
                      static_cast<std::size_t>(want->invalid_warnings));
            for (const auto& written : extracted_listing(home.root() / "out"))
                EXPECT_TRUE(written.starts_with("pkg/")) << written;
        }
    }
}

// Archives of many files are written on several threads: every file arrives
// whole with its mode, and of two faults the one earlier in the archive is
// the one reported, as a one-thread walk would.
TEST_F(Extract, ManyFilesOnSeveralThreadsWriteAllAndReportTheFirstFault) {
    std::vector<ZipItem> zip_items;
    std::vector<TarItem> tar_items;
    std::vector<std::string> want;
    for (int i = 0; i < 120; ++i) {
        const std::string name = fmt::format("d{}/f{:03}", i % 7, i);
        const std::string data = std::string(static_cast<std::size_t>(i) * 97, static_cast<char>('a' + i % 26));
        zip_items.push_back(ZipItem::unix_file("p/" + name, data, 0100640, i % 3 == 0 ? 0 : 8));
        tar_items.push_back({"p/" + name, TarItem::Type::File, data, 0640});
        want.push_back(name);
    }
    for (const auto& [kind, bytes] : {std::pair{"zip", build_zip(zip_items)}, {"tar", build_tar_gz(tar_items)}}) {
        SCOPED_TRACE(kind);
        fs::remove_all(dest);
        ASSERT_TRUE(run(bytes));
        for (std::size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(read_file(dest / want[i]), zip_items[i].data) << want[i];
            EXPECT_EQ(mode_of(dest / want[i]), 0640u) << want[i];
        }
    }

    // A tar too large to inflate whole streams; its files pass through a
    // small pool of buffers, and one larger than half the pool is written
    // as it streams.
    std::vector<TarItem> large_items;
    for (int i = 0; i < 40; ++i)
        large_items.push_back({fmt::format("p/f{:02}", i), TarItem::Type::File,
                               std::string(600'000 + static_cast<std::size_t>(i), static_cast<char>('A' + i % 26))});
    large_items.push_back({"p/huge", TarItem::Type::File, std::string(9'000'000, 'h')});
    fs::remove_all(dest);
    ASSERT_TRUE(run(build_tar_gz(large_items)));
    for (const auto& item : large_items) EXPECT_EQ(read_file(dest / item.name.substr(2)), item.data) << item.name;

    ZipItem bad_crc = zip_items[40];
    bad_crc.crc = 1234;
    ZipItem encrypted = zip_items[90];
    encrypted.flags = 0x1;
    auto zip_faults = zip_items;
    zip_faults[40] = bad_crc;
    zip_faults[90] = encrypted;
    auto tar_faults = tar_items;
    tar_faults[40].name = "p/../../evil";
    tar_faults[90].name = "p/../evil";
    struct Case {
        std::string name;
        std::string bytes;
        std::string want;
    };
    const Case cases[] = {
        {"zip", build_zip(zip_faults), "IO error: Invalid checksum"},
        {"tar", build_tar_gz(tar_faults), "Archive contains path traversal attempt: p/../../evil"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home.root() / "out");
        auto r = run(c.bytes);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.want);
        EXPECT_FALSE(fs::exists(home.root() / "evil"));
    }
}

// Gzip members that follow one another are one stream. Damage anywhere in
// it, the CRC-32 after the last entry included, fails the extraction, as
// does a large file (written while its bytes arrive) that cannot be
// written; nothing is left beside the destination.
TEST_F(Extract, GzipMembersMakeOneStreamAndDamageAnywhereFails) {
    std::string big(std::size_t{6} << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>("quarn package "[i % 14] ^ static_cast<char>(i / 4096 % 7));
    const std::string tar =
        vo::test::build_tar({{"p/big", TarItem::Type::File, big}, {"p/small", TarItem::Type::File, "small"}});
    const std::string whole = quarn::test::gzip(tar);
    std::string bad_crc = whole;
    bad_crc[bad_crc.size() - 8] = static_cast<char>(bad_crc[bad_crc.size() - 8] ^ 0x55);
    const std::string unwritable = vo::test::build_tar_gz({{"p/big/", TarItem::Type::Dir, ""},
                                                           {"p/big", TarItem::Type::File, big},
                                                           {"p/after", TarItem::Type::File, "after"}});
    struct Case {
        std::string name;
        std::string bytes;
        std::string want;  // empty: extracts
    };
    const Case cases[] = {
        {"two members, split inside the large file",
         quarn::test::gzip(tar.substr(0, std::size_t{3} << 20)) + quarn::test::gzip(tar.substr(std::size_t{3} << 20)),
         ""},
        {"padding after the last member", whole + std::string(4096, '\0'), ""},
        {"wrong CRC-32", bad_crc, "Failed to extract archive: gzip stream does not match its CRC-32 or length"},
        {"cut inside the large file", whole.substr(0, whole.size() / 2), "IO error: truncated gzip input"},
        {"large file that cannot be written", unwritable, "IO error: Is a directory (os error 21)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dest.parent_path());
        auto r = run(c.bytes);
        if (c.want.empty()) {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(read_file(dest / "big"), big);
            EXPECT_EQ(read_file(dest / "small"), "small");
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), c.want);
            EXPECT_EQ(extracted_listing(dest.parent_path()), std::vector<std::string>{});
        }
    }
}

TEST_F(Extract, BoundsEntryCountAndUnpackedSize) {
    const ExtractLimits small{3, 1000};
    auto r = run(build_zip({{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}}), small);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Failed to extract archive: archive holds 4 entries, more than the limit of 3");

    r = run(build_zip({{"a", std::string(600, 'a')}, {"b", std::string(600, 'b')}}), small);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Failed to extract archive: archive would unpack to more than 1000 bytes");

    r = run(build_tar_gz(
                {{"a", TarItem::Type::File, std::string(600, 'a')}, {"b", TarItem::Type::File, std::string(600, 'b')}}),
            small);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Failed to extract archive: archive would unpack to more than 1000 bytes");
    EXPECT_EQ(extracted_listing(dest.parent_path()), std::vector<std::string>{});
}

TEST_F(Extract, RefusesArchivesLargerThanTheFreeSpaceBeforeWriting) {
    struct statvfs st {};
    ASSERT_EQ(::statvfs(home.root().c_str(), &st), 0);
    const std::uint64_t room = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
    // Entries that each declare just under 4 GiB, enough of them to pass the
    // free space (the size bound is lifted so that only the disk decides).
    constexpr std::uint64_t kEach = 0xFFFFFFFE;
    std::vector<ZipItem> items;
    for (std::uint64_t i = 0; i < room / kEach + 2; ++i) {
        ZipItem big{fmt::format("big/{}", i), "x", 8};
        big.declared_size = kEach;
        items.push_back(big);
    }
    const ExtractLimits unbounded{1'000'000, ~0ull};
    struct Case {
        std::string name;
        std::string bytes;
    };
    const Case cases[] = {
        {"zip", build_zip(items)},
        {"tar", quarn::test::tar_gz_declaring("p/big", room + (1ull << 30))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dest.parent_path());
        auto r = run(c.bytes, unbounded);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, FetchError::Kind::ExtractionError);
        EXPECT_TRUE(r.error().message().starts_with("Failed to extract archive: archive would unpack to "))
            << r.error().message();
        EXPECT_TRUE(r.error().message().ends_with(" bytes free on the target file system")) << r.error().message();
        EXPECT_EQ(extracted_listing(dest.parent_path()), std::vector<std::string>{});
    }
}

TEST_F(Extract, ModesNeverCarrySetIdBitsOrLockTheOwnerOut) {
    const std::string zip = build_zip({
        ZipItem::unix_file("p/dir/", "", 040000),
        ZipItem::unix_file("p/dir/setuid.sh", "#!/bin/sh\n", 0104755),
        ZipItem::unix_file("p/setgid", "data", 0102750),
        ZipItem::unix_file("p/type-only", "data", 0100000),
        ZipItem::unix_file("p/type-only.sh", "#!/bin/sh\n", 0100000),
        ZipItem::unix_file("p/write-only", "data", 0100200),
        ZipItem::unix_file("p/plain", "data", 0100640),
    });
    const std::string tgz = build_tar_gz({
        {"p/setuid", TarItem::Type::File,
         "\x7f"
         "ELF....",
         04755},
        {"p/setgid", TarItem::Type::File, "data", 02644},
        {"p/none", TarItem::Type::File, "data", 0},
        {"p/plain", TarItem::Type::File, "data", 0640},
    });
    struct Mode {
        const char* file;
        unsigned want;
    };
    struct Case {
        std::string name;
        std::string bytes;
        std::vector<Mode> modes;
    };
    const Case cases[] = {
        {"zip",
         zip,
         {{"dir/setuid.sh", 0755},
          {"setgid", 0750},
          {"type-only", 0600},
          {"type-only.sh", 0700},
          {"write-only", 0600},
          {"plain", 0640}}},
        {"tar", tgz, {{"setuid", 0755}, {"setgid", 0644}, {"none", 0600}, {"plain", 0640}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dest);
        auto r = run(c.bytes);
        ASSERT_TRUE(r) << r.error().message();
        for (const auto& m : c.modes) EXPECT_EQ(mode_of(dest / m.file), m.want) << m.file;
    }
    // A folder declared without permissions is still searchable by its owner.
    fs::remove_all(dest);
    ASSERT_TRUE(run(zip));
    EXPECT_EQ(mode_of(dest / "dir") & 0700u, 0700u);
}

TEST_F(Extract, TarNamesAreWrittenAsStoredAndNoPathIsWrittenTwice) {
    // Two names that are not UTF-8 and would read the same once made readable.
    ASSERT_TRUE(
        run(build_tar_gz({{"p/caf\xe9", TarItem::Type::File, "first"}, {"p/caf\xe8", TarItem::Type::File, "second"}})));
    EXPECT_EQ(read_file(dest / "caf\xe9"), "first");
    EXPECT_EQ(read_file(dest / "caf\xe8"), "second");

    struct Case {
        std::string name;
        std::string bytes;
        std::string want;
    };
    const Case cases[] = {
        {"tar twice", build_tar_gz({{"p/a", TarItem::Type::File, "one"}, {"p/a", TarItem::Type::File, "two"}}),
         "Failed to extract archive: archive holds more than one entry for p/a"},
        {"tar dot", build_tar_gz({{"p/a", TarItem::Type::File, "one"}, {"p/./a", TarItem::Type::File, "two"}}),
         "Failed to extract archive: archive holds more than one entry for p/a"},
        {"zip twice", build_zip({{"x", "one"}, {"x", "two"}}),
         "Failed to extract archive: archive holds more than one entry for x"},
        {"zip backslash", build_zip({{"a/b", "one"}, {"a\\b", "two"}}),
         "Failed to extract archive: archive holds more than one entry for a/b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dest);
        auto r = run(c.bytes);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.want);
    }
}

// Links planted at every staging name this process could have used: the
// tar's files never go through them, and what they lead to is never moved
// into the package.
TEST_F(Extract, TarStagingNamesCannotBeGuessedOrPlanted) {
    const fs::path outside = home.root() / "outside";
    write_file(outside / "secret.txt", "mine");
    fs::create_directories(dest.parent_path());
    for (int n = 0; n < 4096; ++n)
        fs::create_symlink(outside, dest.parent_path() / fmt::format(".pkg.unpack-{}-{}", ::getpid(), n));
    // No common folder: the staged tree is the package as it is.
    auto r = run(build_tar_gz({{"a.txt", TarItem::Type::File, "a"}, {"sub/b.txt", TarItem::Type::File, "b"}}));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(extracted_listing(outside), std::vector<std::string>{"secret.txt"});
    EXPECT_EQ(read_file(outside / "secret.txt"), "mine");
    EXPECT_EQ(extracted_listing(dest), (std::vector<std::string>{"a.txt", "sub/", "sub/b.txt"}));
}

// A neighbour swaps the folders being filled for links to another place
// while the files are written: whatever the extraction then answers,
// nothing lands in that place.
TEST_F(Extract, FoldersSwappedForLinksMidWayNeverLeadOut) {
    const fs::path outside = home.root() / "outside";
    std::vector<std::string> folders;
    std::vector<TarItem> tar_items;
    std::vector<ZipItem> zip_items;
    for (int d = 0; d < 8; ++d) {
        folders.push_back(fmt::format("d{}", d));
        for (int f = 0; f < 40; ++f) {
            const std::string name = fmt::format("d{}/f{}.txt", d, f);
            tar_items.push_back({name, TarItem::Type::File, std::string(512, 'x')});
            zip_items.push_back({name, std::string(512, 'x')});
        }
    }
    struct Case {
        std::string name;
        std::string bytes;
    };
    const Case cases[] = {{"tar", build_tar_gz(tar_items)}, {"zip", build_zip(zip_items)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int swaps = 0;
        for (int round = 0; round < 60; ++round) {
            fs::remove_all(home.root() / "out");
            fs::remove_all(outside);
            write_file(outside / "keep.txt", "kept");
            fs::create_directories(dest.parent_path());
            write_file(archive, c.bytes);
            {
                vo::test::LinkSwapper swapper(dest.parent_path(), outside, folders);
                (void)extract_archive_sync(archive, dest);
                swapper.stop();
                swaps += swapper.swaps();
            }
            ASSERT_EQ(extracted_listing(outside), std::vector<std::string>{"keep.txt"}) << "round " << round;
        }
        EXPECT_GT(swaps, 0);
    }
}

// Declared bits less the process's umask, never set-id or sticky, with the
// owner's read and write bits kept and a program given its execute bits.
TEST_F(Extract, DeclaredModesAreNarrowedByTheUmaskAndLoseSpecialBits) {
    struct Case {
        std::uint32_t declared;
        unsigned under_022;
        unsigned under_077;
    };
    const Case cases[] = {
        {0666, 0644, 0600},  {0777, 0755, 0700}, {01777, 0755, 0700}, {04755, 0755, 0700},
        {02755, 0755, 0700}, {0644, 0644, 0600}, {0600, 0600, 0600},
    };
    std::vector<TarItem> tar_items;
    std::vector<ZipItem> zip_items;
    for (const auto& c : cases) {
        const std::string name = fmt::format("p/{:04o}", c.declared);
        tar_items.push_back({name, TarItem::Type::File, "data", c.declared});
        zip_items.push_back(ZipItem::unix_file(name, "data", 0100000 | c.declared));
    }
    // A script shipped writable by all: the umask first, then its execute bits.
    tar_items.push_back({"p/run.sh", TarItem::Type::File, "#!/bin/sh\n", 0666});
    zip_items.push_back(ZipItem::unix_file("p/run.sh", "#!/bin/sh\n", 0100666));
    // Put back however the test ends: every later test depends on it.
    struct RestoreUmask {
        mode_t before = ::umask(022);
        ~RestoreUmask() { ::umask(before); }
    } restore;
    for (const mode_t mask : {mode_t{022}, mode_t{077}}) {
        ::umask(mask);
        for (const auto& [format, bytes] :
             {std::pair{"tar", build_tar_gz(tar_items)}, std::pair{"zip", build_zip(zip_items)}}) {
            SCOPED_TRACE(fmt::format("{} under umask {:03o}", format, mask));
            fs::remove_all(dest);
            auto r = run(bytes);
            ASSERT_TRUE(r) << r.error().message();
            for (const auto& c : cases)
                EXPECT_EQ(mode_of(dest / fmt::format("{:04o}", c.declared)), mask == 022 ? c.under_022 : c.under_077)
                    << fmt::format("{:04o}", c.declared);
            EXPECT_EQ(mode_of(dest / "run.sh"), mask == 022 ? 0755u : 0700u);
        }
    }
}

// Entries nested far deeper than a path can name (a PAX name in a tar.gz of
// a few hundred bytes, one zip name): every folder is made one level at a
// time from the one above, without recursion and with a few descriptors, and
// extracting again over the tree merges into it the same way. A name the
// file system refuses fails the extraction with its error.
TEST_F(Extract, EntriesTwentyThousandFoldersDeepAreWalkedOneLevelAtATime) {
    std::string deep;
    for (int level = 0; level < 20000; ++level) deep += "a/";
    struct Step {
        std::string name;
        std::string bytes;
        std::string want;  // the error, or the deep file's content
    };
    // One tree for all: each step walks what the steps before it made.
    const Step steps[] = {
        {"tar", build_tar_gz({{"p/" + deep + "f.txt", TarItem::Type::File, "tar"}}), "tar"},
        {"tar again, merged", build_tar_gz({{"p/" + deep + "f.txt", TarItem::Type::File, "tar 2"}}), "tar 2"},
        {"zip over it", build_zip({{"p/" + deep + "f.txt", "zip"}}), "zip"},
        {"zip with a folder name too long", build_zip({{"p/" + deep + std::string(300, 'n') + "/f.txt", "x"}}),
         "IO error: File name too long (os error 36)"},
    };
    EXPECT_LT(steps[0].bytes.size(), 1000u);
    // In a child with few descriptors: a walk that recursed would end it with
    // a signal, one that held a folder per level would run out.
    const int code = vo::test::exit_code_in_child(64, [&] {
        int failed = 0;
        for (const auto& step : steps) {
            write_file(archive, step.bytes);
            auto r = extract_archive_sync(archive, dest);
            const auto got = r ? read_far_below(dest, deep + "f.txt") : r.error().message();
            if (got != step.want) {
                std::fprintf(stderr, "%s: %s\n", step.name.c_str(), got.value_or("(no file)").c_str());
                failed = 1;
            }
        }
        return failed;
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(read_far_below(dest, deep + "f.txt"), "zip");
    EXPECT_FALSE(vo::foundation::remove_tree(dest));
}

// Every entry's name is held until the archive is done: together they are
// bounded, so a small archive of huge names cannot exhaust the memory.
TEST_F(Extract, EntryNamesTogetherAreBounded) {
    std::vector<TarItem> tar_items;
    std::vector<ZipItem> zip_items;
    for (int i = 0; i < 20; ++i) {
        const std::string name = fmt::format("p/{:0>98}", i);
        tar_items.push_back({name, TarItem::Type::File, "x"});
        zip_items.push_back({name, "x"});
    }
    const ExtractLimits limits{.max_name_bytes = 1000};
    for (const auto& [format, bytes] :
         {std::pair{"tar", build_tar_gz(tar_items)}, std::pair{"zip", build_zip(zip_items)}}) {
        SCOPED_TRACE(format);
        fs::remove_all(dest);
        auto r = run(bytes, limits);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "Failed to extract archive: archive entry names take more than 1000 bytes");
        fs::remove_all(dest);
        ASSERT_TRUE(run(bytes, {.max_name_bytes = 2000})) << format;
    }
}

}  // namespace
