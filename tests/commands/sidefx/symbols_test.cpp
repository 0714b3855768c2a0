// Debug symbols: the names an archive may write, the extraction into an
// installation, the download with its events and cancel, and the remote
// install jobs.

#include "commands/sidefx/symbols.hpp"
#include "commands/sidefx/extract.hpp"
#include "commands/sidefx/symbols_jobs.hpp"
#include "sidefx_fixture.hpp"
#include "support/link_swapper.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>

namespace vo::commands::sidefx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- A stored (uncompressed) zip, hostile names allowed ----------------------

struct ZipEntry {
    std::string name;
    std::string data;
    // Goes unchanged into both headers of the entry. Setting bit 0, the zip format's encryption
    // flag, makes a reader treat plain data as encrypted.
    std::uint16_t flags = 0;
    std::optional<std::uint32_t> crc;  // a lie about the CRC-32
};

// Bitwise CRC-32 as zip uses it: the register starts as all ones and is inverted at the end, so
// empty data gives 0, the value directory entries need.
std::uint32_t crc32_of(std::string_view data) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (char c : data) {
        // Without the cast, a char of 0x80 or above could be sign-extended and flip the upper 24
        // bits of the register too.
        crc ^= static_cast<unsigned char>(c);
        // The subtraction turns the low bit into a mask, all ones for 1 and zero for 0, so the
        // polynomial is applied only when a 1 is shifted out.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Appends the low 16 bits, least significant byte first, and drops anything higher. 0x4b50 becomes
// the bytes 50 4b, the "PK" that zip signatures begin with.
void put16(std::string& out, std::uint32_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

// Builds the archive in one pass: local headers with their data go to out, while the matching
// directory records collect in central and are appended after the last entry. Names are copied
// exactly as given, so a test can write ones an ordinary zip tool would refuse. Sizes and offsets
// are 32-bit and the entry count 16-bit, so it suits small archives only.
std::string stored_zip(const std::vector<ZipEntry>& entries) {
    std::string out, central;
    for (const auto& e : entries) {
        // Taken before the local header is written, because the directory record must point at
        // that header's first byte. The first entry gets 0.
        const auto offset = static_cast<std::uint32_t>(out.size());
        // A checksum supplied by the test replaces the real one in both headers, so the two agree
        // with each other and only the data contradicts them.
        const std::uint32_t crc = e.crc.value_or(crc32_of(e.data));
        const auto size = static_cast<std::uint32_t>(e.data.size());
        const auto name_len = static_cast<std::uint32_t>(e.name.size());
        put32(out, 0x04034b50);
        for (std::uint32_t v : {20u, std::uint32_t{e.flags}, 0u, 0u, 0x21u}) put16(out, v);
        put32(out, crc);
        // Compressed and uncompressed size are the same number because the entry is stored, which
        // the method field of 0 above declares.
        put32(out, size);
        put32(out, size);
        put16(out, name_len);
        put16(out, 0);
        out += e.name + e.data;
        put32(central, 0x02014b50);
        for (std::uint32_t v : {0x031Eu, 20u, std::uint32_t{e.flags}, 0u, 0u, 0x21u}) put16(central, v);
        put32(central, crc);
        put32(central, size);
        put32(central, size);
        put16(central, name_len);
        for (int i = 0; i < 4; ++i) put16(central, 0);
        put32(central, 0);
        put32(central, offset);
        central += e.name;
    }
    // The directory starts where the last entry's data ends. This has to be read before central is
    // appended, or the end record would point past it.
    const auto cd_offset = static_cast<std::uint32_t>(out.size());
    out += central;
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, static_cast<std::uint32_t>(entries.size()));
    put16(out, static_cast<std::uint32_t>(entries.size()));
    put32(out, static_cast<std::uint32_t>(central.size()));
    put32(out, cd_offset);
    put16(out, 0);
    return out;
}

// The destination is not created here, so a test that starts without it also covers the extraction
// making it. Members initialize in order, so home must stay ahead of the paths built from it.
struct Extract : ::testing::Test {
    test::TempHome home;
    fs::path zip = home.root() / "s.zip";
    fs::path dest = home.root() / "Houdini FX.app";

    // Overwrites the same zip on every call but leaves the destination alone, so a second run in
    // one test extracts over the results of the first. The value returned counts files written,
    // not folders or skipped names.
    std::expected<std::size_t, AppError> run(const std::vector<ZipEntry>& entries) {
        test::write_file(zip, stored_zip(entries));
        return extract_zip_into(zip, dest);
    }
};

// A name lands where the zip format means it, with "/" and "\" both
// separating, or is skipped where it would leave the destination. A drive
// ("C:") is a root only as a whole component, and only while nothing is kept.
TEST_F(Extract, EachNameLandsInsideTheDestinationOrIsSkipped) {
    struct Case {
        std::string name;
        std::optional<std::string> lands;  // none: skipped
    };
    // In "a/../C:/b" the ".." takes back "a", so nothing is kept when "C:" comes and it counts as
    // a root, leaving "b". In "q/C:/b" the "q" is still kept, so the entry is skipped. A leading
    // double backslash drops both server and share. The last name passes its length, since the NUL
    // would otherwise end it after "a".
    const Case cases[] = {
        {"a/b.pdb", "a/b.pdb"},
        {"/abs/file", "abs/file"},
        {"a/./b", "a/b"},
        {"a/../b", "b"},
        {"dir\\file", "dir/file"},
        {"C:\\x\\y", "x/y"},
        {"\\\\server\\share\\z", "z"},
        {"a/../C:/b", "b"},
        {"a//b", "a/b"},
        {"x:notes.txt", "x:notes.txt"},
        {"q/C:/b", std::nullopt},
        {"q\\c:\\b", std::nullopt},
        {"../x", std::nullopt},
        {"a/../../x", std::nullopt},
        {"..\\x", std::nullopt},
        {std::string("a\0b", 3), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts without a destination, so the listing below can hold only what this
        // name produced.
        fs::remove_all(dest);
        auto n = run({{c.name, "x"}});
        ASSERT_TRUE(n) << n.error().message;
        EXPECT_EQ(*n, c.lands ? 1u : 0u);
        std::vector<std::string> written;
        // A skipped entry may leave no destination at all, and the directory iterator throws on a
        // missing path.
        if (fs::exists(dest))
            for (const auto& e : fs::recursive_directory_iterator(dest))
                if (e.is_regular_file()) written.push_back(e.path().lexically_relative(dest).generic_string());
        // Comparing the whole list also catches a file written in a second place, which checking
        // for the expected path alone would miss.
        EXPECT_EQ(written, c.lands ? std::vector<std::string>{*c.lands} : std::vector<std::string>{});
    }
}

TEST_F(Extract, EntriesLandUnderTheDestinationAndEscapesAreSkipped) {
    test::write_file(dest / "bin" / "old.pdb", "old");
    auto n = run({{"../evil", "x"},
                  {"bin/", ""},
                  {"bin/old.pdb", "new"},
                  {"/abs/file", "a"},
                  {"dir\\nested\\f.pdb", "b"},
                  {"a/../../../evil2", "x"}});
    ASSERT_TRUE(n) << n.error().message;
    // Three of the six entries count: old.pdb, abs/file and f.pdb. The folder entry "bin/" is not
    // a file, and both names that climb out are skipped without failing the run.
    EXPECT_EQ(*n, 3u);
    EXPECT_EQ(test::read_file(dest / "bin" / "old.pdb"), "new");
    EXPECT_EQ(test::read_file(dest / "abs" / "file"), "a");
    EXPECT_EQ(test::read_file(dest / "dir" / "nested" / "f.pdb"), "b");
    EXPECT_FALSE(fs::exists(home.root() / "evil"));
    EXPECT_FALSE(fs::exists(home.root() / "evil2"));
    // An archive without entries is just the end record, and it is a success with nothing written
    // rather than an error.
    EXPECT_EQ(*run({}), 0u);
    EXPECT_EQ(*run({{"only/", ""}, {"dirs/", ""}}), 0u);
    EXPECT_TRUE(fs::is_directory(dest / "dirs"));
}

// A hard link planted in the destination to a file elsewhere is replaced,
// never written through.
TEST_F(Extract, AHardLinkInTheDestinationIsReplacedNotWrittenThrough) {
    const fs::path outside = home.root() / "outside.txt";
    test::write_file(outside, "kept");
    fs::create_directories(dest / "bin");
    fs::create_hard_link(outside, dest / "bin" / "houdini.pdb");
    auto n = run({{"bin/houdini.pdb", "new"}});
    ASSERT_TRUE(n) << n.error().message;
    EXPECT_EQ(test::read_file(outside), "kept");
    // The count was 2 while both names shared one file. Falling to 1 shows the destination name
    // now belongs to a new file, which equal contents alone would not prove.
    EXPECT_EQ(fs::hard_link_count(outside), 1u);
    EXPECT_EQ(test::read_file(dest / "bin" / "houdini.pdb"), "new");
}

// Sorted because directory iteration has no fixed order. Folders are listed as well as files, so
// even an empty folder created under root changes the result.
std::vector<std::string> listing(const fs::path& root) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        out.push_back(e.path().lexically_relative(root).generic_string());
    std::sort(out.begin(), out.end());
    return out;
}

// A folder of the installation that is a link is never followed: nothing
// lands where it leads, and the entry fails with the message that names it.
TEST_F(Extract, ALinkPlantedInTheInstallationIsNeverFollowed) {
    const fs::path outside = home.root() / "outside";
    test::write_file(outside / "keep.txt", "kept");
    fs::create_directories(dest);
    fs::create_symlink(outside, dest / "bin");
    // The ordinary file comes first on purpose: it shows that entries written before the failing
    // one stay in place.
    auto n = run({{"top.pdb", "t"}, {"bin/houdini.pdb", "p"}});
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().code, model::ErrorCode::FilesystemError);
    EXPECT_TRUE(n.error().message.starts_with("Failed to create " + (dest / "bin").string() + ": "))
        << n.error().message;
    EXPECT_EQ(listing(outside), std::vector<std::string>{"keep.txt"});
    EXPECT_EQ(test::read_file(dest / "top.pdb"), "t");
}

// A neighbour swaps the folders being filled for links while the files are
// written: whatever the extraction then answers, nothing lands where they lead.
TEST_F(Extract, FoldersSwappedForLinksMidWayNeverLeadOut) {
    const fs::path outside = home.root() / "outside";
    std::vector<ZipEntry> entries;
    std::vector<std::string> folders;
    // Eight folders of 40 files make 320 entries, enough writes for the swaps to fall between
    // them.
    for (int d = 0; d < 8; ++d) {
        folders.push_back(fmt::format("d{}", d));
        for (int f = 0; f < 40; ++f) entries.push_back({fmt::format("d{}/f{}.pdb", d, f), std::string(512, 'p')});
    }
    test::write_file(zip, stored_zip(entries));
    int swaps = 0;
    for (int round = 0; round < 60; ++round) {
        fs::remove_all(dest);
        fs::remove_all(outside);
        test::write_file(outside / "keep.txt", "kept");
        fs::create_directories(dest);
        {
            // The result is ignored because a swap may or may not make an extraction fail. Only
            // the contents of the outside folder are judged.
            test::LinkSwapper swapper(dest, outside, folders);
            (void)extract_zip_into(zip, dest);
            // Swapping has to end before the count is read and before the next round deletes and
            // rebuilds both folders.
            swapper.stop();
            swaps += swapper.swaps();
        }
        ASSERT_EQ(listing(outside), std::vector<std::string>{"keep.txt"}) << "round " << round;
    }
    // Guards against an empty pass: without a single swap the rounds above would prove nothing.
    EXPECT_GT(swaps, 0);
}

TEST_F(Extract, FailuresNameTheEntryOrTarget) {
    // Entries are numbered from 0, so the flagged second one is reported as entry 1, and the first
    // is already on disk by then.
    auto encrypted = run({{"first.pdb", "1"}, {"second.pdb", "2", 0x1}});
    ASSERT_FALSE(encrypted);
    EXPECT_TRUE(encrypted.error().message.starts_with("Failed to read archive entry 1: ")) << encrypted.error().message;
    EXPECT_TRUE(fs::exists(dest / "first.pdb"));

    // The entry's header and sizes are valid and only the checksum is wrong, so the fault shows
    // while the data is being copied out. It is therefore reported against the target file, not
    // the entry number.
    auto corrupt = run({{"bad.pdb", "payload", 0, 0x12345678}});
    ASSERT_FALSE(corrupt);
    EXPECT_EQ(corrupt.error().code, model::ErrorCode::FilesystemError);
    EXPECT_TRUE(corrupt.error().message.starts_with("Failed to write " + (dest / "bad.pdb").string() + ": "))
        << corrupt.error().message;

    test::write_file(zip, "not a zip at all");
    auto junk = extract_zip_into(zip, dest);
    ASSERT_FALSE(junk);
    EXPECT_EQ(junk.error().code, model::ErrorCode::InternalError);
    EXPECT_TRUE(junk.error().message.starts_with("Failed to read symbols archive: "));

    auto missing = extract_zip_into(home.root() / "none.zip", dest);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message.starts_with("Failed to open symbols archive: "));
}

// One installed build, 21.0.440, and an archive holding a real symbol file plus a name that climbs
// out of the bundle, so the full install route meets the skipping rule too.
struct Symbols : test::SideFxSandbox {
    fs::path bundle;
    const std::string archive = stored_zip({{"bin/houdini.pdb", std::string(5000, 'p')}, {"../outside", "x"}});

    void SetUp() override {
        SideFxSandbox::SetUp();
        test::FakeHoudiniTree tree(home.root() / "builds");
        auto folder = tree.add_version("Houdini21.0.440", "21.0.440");
        bundle = test::FakeHoudiniTree::bundle(folder, "Houdini FX", "21.0.440");
        set_search_paths({tree.root().string()});
    }

    // Hosts the file and lists it as the symbols package of build 21.0.440. The disk image fields
    // are only filler, as these tests fetch nothing but the last URL.
    void offer(test::HostedFile file) {
        const std::string url = sidefx.host().put("pdb.zip", std::move(file));
        sidefx.add_download("houdini", "21.0", "440", {"h.dmg", "http://127.0.0.1:9/", "", {}, {}, url});
    }

    // The space in the organization is deliberate: it lets a test check that the query is
    // percent-encoded.
    std::expected<void, AppError> install(std::string version = "21.0", std::string build = "440") {
        return sidefx_install_symbols(ctx, api(), downloads(), {version, build, "my org"});
    }
};

TEST_F(Symbols, AnInstallUnpacksIntoTheBuildAndRemovesTheArchive) {
    offer({.bytes = archive, .send_length = false});
    auto done = install();
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(test::read_file(bundle / "bin" / "houdini.pdb"), std::string(5000, 'p'));
    // This is where "../outside" would land if it were resolved against the bundle.
    EXPECT_FALSE(fs::exists(bundle.parent_path() / "outside"));
    EXPECT_TRUE(fs::is_empty(downloads_dir()));
    EXPECT_EQ(service.requests("GET", "/v1/houdini/download-url").back().query,
              "product=houdini&version=21.0&build=440&platform=macosx&organization=my%20org");
    // The host sends no length here, so totalBytes stays 0 while bytesDownloaded is the full
    // archive size. The list is compared whole, so an extra or reordered event fails the test.
    const auto n = static_cast<std::uint64_t>(archive.size());
    EXPECT_EQ(events(), (std::vector<nlohmann::json>{
                            {{"downloadId", "symbols-21.0-440"},
                             {"phase", "installing"},
                             {"progress", 100.0},
                             {"bytesDownloaded", n},
                             {"totalBytes", 0},
                             {"message", "Extracting debug symbols..."}},
                            {{"downloadId", "symbols-21.0-440"},
                             {"phase", "install_complete"},
                             {"progress", 100.0},
                             {"bytesDownloaded", n},
                             {"totalBytes", 0},
                             {"message", "Debug symbols installed"}},
                        }));
    EXPECT_FALSE(downloads().is_registered("symbols-21.0-440"));
}

TEST_F(Symbols, RefusalsBeforeAnyDownload) {
    struct Case {
        std::string version, build, message;
    };
    // The build is offered with its symbols URL left empty, which is what the third case needs:
    // installed and known to the service, but without a package.
    sidefx.add_download("houdini", "21.0", "440", {"h.dmg", "http://127.0.0.1:9/", "", {}, {}, {}});
    const Case cases[] = {
        {"", "440", "version and build_number are required"},
        {"20.5", "1", "No installed Houdini 20.5.1 found to add debug symbols to."},
        {"21.0", "440", "SideFX does not provide a debug-symbols package for this build/platform."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto done = install(c.version, c.build);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().message, c.message);
    }
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(sidefx.host().requests("pdb.zip"), 0);
}

TEST_F(Symbols, ACancelDuringTheDownloadRemovesThePartialArchive) {
    // The archive is 5225 bytes, so chunks of 200 with 30 ms pauses take about 0.8 s, and the
    // cancel at 200 ms arrives well before the end.
    offer({.bytes = archive, .chunk = 200, .pause = 30ms});
    std::thread canceller([&] {
        std::this_thread::sleep_for(200ms);
        downloads().cancel("symbols-21.0-440");
    });
    auto done = install();
    // Joined before any ASSERT, because an ASSERT returns from the test and destroying a thread
    // that is still joinable ends the process.
    canceller.join();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message, "Symbols download cancelled");
    EXPECT_TRUE(fs::is_empty(downloads_dir()));
    EXPECT_FALSE(fs::exists(bundle / "bin" / "houdini.pdb"));
}

TEST_F(Symbols, RemoteJobsRunInTheBackgroundAndArePolledByTheirId) {
    // Eleven chunks with 20 ms pauses keep the job running for roughly 0.2 s, long enough for the
    // second start below to find it unfinished.
    offer({.bytes = archive, .chunk = 500, .pause = 20ms});
    auto started = start_symbols_job(ctx, "21.0", "440", std::nullopt);
    ASSERT_TRUE(started);
    EXPECT_EQ(*started, (SymbolsJob{"symbols-21.0-440", "running", std::nullopt}));
    // A second start while it runs reports the same job and starts nothing.
    EXPECT_EQ(*start_symbols_job(ctx, "21.0", "440", "other-org"), *started);
    std::expected<SymbolsJob, AppError> polled;
    // Waits at most 500 times 20 ms, about ten seconds. On a timeout the status is still "running"
    // and the comparison below fails instead of the test hanging.
    for (int i = 0; i < 500; ++i) {
        polled = symbols_job_status("symbols-21.0-440");
        if (!polled || polled->status != "running") break;
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(polled);
    // A finished job can still be looked up by its id, so a poller that asks late learns the
    // outcome.
    EXPECT_EQ(*polled, (SymbolsJob{"symbols-21.0-440", "complete", std::nullopt}));
    EXPECT_EQ(sidefx.host().requests("pdb.zip"), 1);

    auto empty = start_symbols_job(ctx, "", "440", std::nullopt);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message, "version and build_number are required");
    // This is the id the refused start would have had with its empty version, so the lookup
    // failing shows that the refusal recorded no job.
    auto unknown = symbols_job_status("symbols--440");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().code, model::ErrorCode::ValidationError);
    EXPECT_EQ(unknown.error().message, "unknown symbols install job 'symbols--440'");
}

}  // namespace
}  // namespace vo::commands::sidefx
