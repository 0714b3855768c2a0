#include "archive_fixtures.hpp"

#include "quarn/core/archive/archive_extract.hpp"
#include "quarn/core/archive/zip_reader.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace {
namespace fs = std::filesystem;
using quarn::core::zip::ZipArchive;
using quarn::test::build_zip;
using quarn::test::ZipItem;
using vo::test::read_file;
using vo::test::write_file;

const fs::path kDamaged = fs::path(VO_SOURCE_DIR) / "tests/quarn/core/fixtures/zip-damaged";

// Opens `path` and reads every entry to its end, as extraction would; the
// reader may refuse at any step but must never read outside the file.
// Returns whether the whole archive read cleanly.
bool read_everything(const fs::path& path) {
    auto zip = ZipArchive::open(path);
    if (!zip) return false;
    bool clean = true;
    std::vector<char> buffer(16 * 1024);
    for (std::size_t i = 0; i < zip->entries().size(); ++i) {
        (void)zip->entries()[i].unix_mode();
        auto reader = zip->open_entry(i);
        if (!reader) {
            clean = false;
            continue;
        }
        while (true) {
            auto n = (*reader)->read(buffer);
            if (!n) clean = false;
            if (!n || *n == 0) break;
        }
    }
    return clean;
}

// Shapes that once crashed the reader: files too short for the zip64 record
// their locator points at, offsets past the end, sizes that wrap.
TEST(ZipReader, RefusesTheDamagedShapesThatOnceCrashedIt) {
    vo::test::TempHome home;
    std::size_t seen = 0;
    for (const auto& file : fs::directory_iterator(kDamaged)) {
        SCOPED_TRACE(file.path().filename().string());
        ++seen;
        auto zip = ZipArchive::open(file.path());
        ASSERT_FALSE(zip);
        EXPECT_FALSE(zip.error().io);
        EXPECT_TRUE(zip.error().message.starts_with("invalid Zip archive: ")) << zip.error().message;
        auto r = quarn::core::archive::extract_archive_sync(file.path(), home.root() / "out");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, quarn::core::FetchError::Kind::ExtractionError);
    }
    EXPECT_GE(seen, 5u);
}

// A small deterministic generator, so a failure names a reproducible case.
struct SplitMix {
    std::uint64_t state;
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
};

void put_le(std::string& s, std::size_t at, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes && at + static_cast<std::size_t>(i) < s.size(); ++i)
        s[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Flips bits, writes boundary values into header fields, truncates, cuts and
// duplicates spans of small valid archives of every method the fixtures
// build. Each mutant must be refused with an error or read within its
// bounds, and extraction must never write outside its destination.
TEST(ZipReader, SurvivesThousandsOfMutatedArchives) {
    vo::test::TempHome home;
    std::string text;
    for (unsigned i = 0; text.size() < 1500; ++i) text += std::to_string((i * 2654435761u) % 97) + " ";
    std::vector<std::string> seeds;
    for (const std::uint16_t method : {std::uint16_t{0}, std::uint16_t{8}, std::uint16_t{12}, std::uint16_t{14},
                                       std::uint16_t{93}, std::uint16_t{95}}) {
        seeds.push_back(
            build_zip({ZipItem::unix_file("p/", "", 040755, 0), ZipItem::unix_file("p/a.txt", text, 0100644, method),
                       ZipItem::unix_file("p/b", "#!/bin/sh\n", 0100755, method)}));
    }
    ZipItem d64{"x.txt", text, 9};
    d64.compressed = quarn::test::deflate_raw(text);
    seeds.push_back(build_zip({d64, {"y", "yy", 0}}));
    const std::uint64_t boundary[] = {0,  1,  0x7F, 0xFF, 0xFFFF, 0x7FFFFFFF, 0xFFFFFFFF, 0xFFFFFFFE, 0x80000000,
                                      22, 30, 46,   56,   ~0ull,  1ull << 63, 0x06064b50, 0x07064b50, 0x02014b50};

    const fs::path file = home.root() / "in" / "mutant.zip";
    const fs::path out = home.root() / "x" / "y" / "pkg";
    auto names_in = [](const fs::path& dir) {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    };
    fs::create_directories(out.parent_path());
    write_file(file, "");
    const auto top = names_in(home.root());
    SplitMix rng{20261214};
    int read_cleanly = 0;
    for (int round = 0; round < 2000; ++round) {
        std::string bytes = seeds[rng.below(seeds.size())];
        const int edits = 1 + static_cast<int>(rng.below(4));
        for (int k = 0; k < edits && !bytes.empty(); ++k) {
            const std::size_t at = rng.below(bytes.size());
            switch (rng.below(7)) {
                case 0: bytes[at] = static_cast<char>(bytes[at] ^ (1 << rng.below(8))); break;
                case 1: put_le(bytes, at, boundary[rng.below(std::size(boundary))], 2); break;
                case 2: put_le(bytes, at, boundary[rng.below(std::size(boundary))], 4); break;
                case 3: put_le(bytes, at, boundary[rng.below(std::size(boundary))], 8); break;
                case 4: bytes.resize(at); break;
                case 5: bytes.erase(at, rng.below(64)); break;
                default: bytes.insert(at, bytes.substr(rng.below(bytes.size()), rng.below(64))); break;
            }
        }
        SCOPED_TRACE(round);
        write_file(file, bytes);
        if (read_everything(file)) ++read_cleanly;
        if (round % 20 == 0) {
            fs::remove_all(out);
            (void)quarn::core::archive::extract_archive_sync(file, out);
            const auto beside = names_in(out.parent_path());
            ASSERT_TRUE(beside.empty() || beside == std::vector<std::string>{"pkg"}) << testing::PrintToString(beside);
            ASSERT_EQ(names_in(home.root()), top);
            ASSERT_EQ(names_in(file.parent_path()), std::vector<std::string>{"mutant.zip"});
        }
    }
    // Some mutants only touch bytes no reader looks at: the loop exercised
    // whole reads, not only refusals at the door.
    EXPECT_GT(read_cleanly, 0);
}

}  // namespace
