#include "archive_fixtures.hpp"

#include "foundation/io/file_read.hpp"
#include "foundation/io/unique_fd.hpp"
#include "quarn/core/archive/archive_fetcher.hpp"
#include "quarn/core/registry/http_client.hpp"
#include "support/archive_host.hpp"
#include "support/busy_server.hpp"
#include "support/files.hpp"
#include "support/link_swapper.hpp"
#include "support/process_table.hpp"
#include "support/temp_home.hpp"
#include "support/unprivileged.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

namespace {
namespace fs = std::filesystem;
using quarn::core::ArchiveFetcher;
using quarn::core::FetchError;
using quarn::test::build_zip;
using quarn::test::ZipItem;
using vo::test::build_tar_gz;
using vo::test::mode_of;
using vo::test::TarItem;

std::string sha256_hex(const std::string& bytes) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
    std::string hex;
    for (unsigned char c : d) hex += fmt::format("{:02x}", c);
    return hex;
}

std::vector<std::string> fetched_listing(const fs::path& root) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) out.push_back(fs::relative(e.path(), root).string());
    std::sort(out.begin(), out.end());
    return out;
}

class Fetch : public ::testing::Test {
protected:
    vo::test::TempHome home;
    vo::test::ArchiveHost host;
    fs::path cache = home.root() / "quarn" / "cache";
    fs::path install = home.root() / "quarn" / "fetch";
    ArchiveFetcher fetcher = *ArchiveFetcher::create(cache, install);
};

TEST_F(Fetch, InstallsGoodArchivesWithTheirModesAndReusesTheResult) {
    ZipItem dos_ro{"tool/readonly.txt", "ro", 8, 0};
    dos_ro.external = 0x01;
    ZipItem mode_zero{"tool/zero.sh", "#!/bin/sh\n", 8};
    mode_zero.external = 0x20;
    const std::string zip = build_zip({
        {"tool.json", "{}"},
        ZipItem::unix_file("tool/quarn.toml", "[package]\n", 0100644),
        ZipItem::unix_file("tool/bin/run.sh", "#!/bin/sh\necho run\n", 0100644, 93),
        ZipItem::unix_file("tool/data.bin", std::string(3000, 'd'), 0100600, 93),
        dos_ro,
        mode_zero,
    });
    const std::string tgz = build_tar_gz({
        {"pkg/", TarItem::Type::Dir, "", 0755},
        {"pkg/quarn.toml", TarItem::Type::File, "[package]\n", 0644},
        {"pkg/bin/tool", TarItem::Type::File,
         std::string("\x7f"
                     "ELF",
                     4) +
             "....",
         0644},
    });

    struct Case {
        std::string file;
        std::string bytes;
        std::string name;
        std::vector<std::string> files;
        std::map<std::string, unsigned> modes;
    };
    const Case cases[] = {
        {"tool.zip",
         zip,
         "alice/tool",
         {"bin", "bin/run.sh", "data.bin", "quarn.toml", "readonly.txt", "zero.sh"},
         {{"bin/run.sh", 0755}, {"data.bin", 0600}, {"readonly.txt", 0644}, {"zero.sh", 0755}}},
        {"pkg.tgz", tgz, "bob/pkg", {"bin", "bin/tool", "quarn.toml"}, {{"bin/tool", 0755}, {"quarn.toml", 0644}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string url = host.put(c.file, c.bytes);
        auto got = fetcher.fetch_direct_url(url, sha256_hex(c.bytes), "1.0.0", c.name);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_FALSE(got->cached);
        EXPECT_EQ(got->path, quarn::core::fetcher_install_dir(install, c.name, "1.0.0"));
        EXPECT_EQ(fetched_listing(got->path), c.files);
        for (const auto& [file, mode] : c.modes) EXPECT_EQ(mode_of(got->path / file), mode) << file;
        EXPECT_EQ(got->checksum, *quarn::core::compute_directory_checksum_sync(got->path));

        // A second fetch finds the directory: no request, same tree hash,
        // whatever checksum the source now claims.
        const int before = host.requests();
        auto again = fetcher.fetch_direct_url(url, std::string(64, '0'), "1.0.0", c.name);
        ASSERT_TRUE(again);
        EXPECT_TRUE(again->cached);
        EXPECT_EQ(again->checksum, got->checksum);
        EXPECT_EQ(host.requests(), before);
    }
    // The archives are gone once extracted; only the packages stay.
    EXPECT_TRUE(fs::is_empty(cache));
    EXPECT_EQ(fetched_listing(install).size(), 2u + 6u + 3u);
}

TEST_F(Fetch, RefusesHostileArchivesAndLeavesNothingBehind) {
    const auto bomb = quarn::test::overlapping_zip_bomb("tool/");
    // An absolute name no other test or run uses, so its absence says this test wrote nothing there.
    const std::string folder = "tmp/vo-evil-" + std::to_string(::getpid());
    const std::string evil = "/" + folder + "/evil";
    struct Case {
        std::string file;
        std::string bytes;
        std::string want;
    };
    const Case cases[] = {
        {"traversal.tgz", build_tar_gz({{"ok.txt", TarItem::Type::File, "ok"}, {"../evil", TarItem::Type::File, "x"}}),
         "Archive contains path traversal attempt: ../evil"},
        {"bomb.zip", build_zip(bomb), "Failed to extract archive: invalid Zip archive: Overlapping entries"},
        {"junk.bin", "not an archive at all",
         "Failed to extract archive: Unrecognized archive format (magic bytes: [6E, 6F, 74, 20]); expected ZIP "
         "(PK..) or gzip/tar.gz (1F 8B)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto got = fetcher.fetch_direct_url(host.put(c.file, c.bytes), sha256_hex(c.bytes), "1.0.0", "x/" + c.file);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), c.want);
        EXPECT_TRUE(fs::is_empty(cache)) << testing::PrintToString(fetched_listing(cache));
        EXPECT_TRUE(fs::is_empty(install)) << testing::PrintToString(fetched_listing(install));
    }
    EXPECT_FALSE(fs::exists(evil));

    // Entries that cannot be made safe, and links, are skipped; a leading
    // root is dropped. The rest of the package arrives inside its folder.
    const Case skipping[] = {
        {"skips.zip",
         build_zip({{"ok.txt", "ok"}, {"../../evil", "x"}, {evil, "x"}, ZipItem::unix_file("up", "../../..", 0120777)}),
         ""},
        {"skips.tgz",
         build_tar_gz({{evil, TarItem::Type::File, "x"},
                       {"ok.txt", TarItem::Type::File, "ok"},
                       {"etc", TarItem::Type::Symlink, "", 0777, "/etc"}}),
         ""},
    };
    for (const auto& c : skipping) {
        SCOPED_TRACE(c.file);
        auto got = fetcher.fetch_direct_url(host.put(c.file, c.bytes), sha256_hex(c.bytes), "1.0.0", "x/" + c.file);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(fetched_listing(got->path), (std::vector<std::string>{"ok.txt", "tmp", folder, folder + "/evil"}));
    }
    EXPECT_FALSE(fs::exists(evil));
}

TEST_F(Fetch, FailedDownloadsAndMismatchedChecksumsKeepNoFile) {
    const std::string tgz = build_tar_gz({{"pkg/quarn.toml", TarItem::Type::File, "x"}});
    const std::string url = host.put("pkg.tgz", tgz);
    const std::string wrong(64, 'a');

    auto got = fetcher.fetch_direct_url(url, wrong, "1.0.0", "bob/pkg");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, FetchError::Kind::ChecksumMismatch);
    EXPECT_EQ(got.error().message(), fmt::format("Checksum mismatch: expected {}, got {}", wrong, sha256_hex(tgz)));
    EXPECT_TRUE(fs::is_empty(cache));
    EXPECT_TRUE(fs::is_empty(install));

    // The next fetch downloads again; without a checksum it installs unverified.
    const int before = host.requests();
    ASSERT_TRUE(fetcher.fetch(*quarn::core::PackageSource::create(url, "1.0.0"), "bob/pkg"));
    EXPECT_EQ(host.requests(), before + 1);

    const std::string missing = host.url("missing.zip");
    got = fetcher.fetch_direct_url(missing, std::nullopt, "1.0.0", "bob/missing");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "Failed to download archive: HTTP 404 - Failed to download from " + missing);
    EXPECT_TRUE(fs::is_empty(cache));

    got = fetcher.fetch_direct_url("http://127.0.0.1:1/a/x", std::nullopt, "1.0.0", "bob/refused");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, FetchError::Kind::HttpError);
}

// How many times each name directly in `dir` was opened while `run` ran.
std::map<std::string, int> opens_in(const fs::path& dir, const std::function<void()>& run) {
    const vo::foundation::UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    EXPECT_TRUE(watch.valid());
    EXPECT_GE(::inotify_add_watch(watch.get(), dir.c_str(), IN_OPEN), 0);
    run();
    std::map<std::string, int> out;
    alignas(inotify_event) char buffer[64 * 1024];
    while (true) {
        const ssize_t n = ::read(watch.get(), buffer, sizeof buffer);
        if (n <= 0) break;
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
            if (e->len > 0) ++out[e->name];
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
    }
    return out;
}

// The downloaded archive is opened once, and checked and unpacked from that
// descriptor: no second look at its name could find other bytes there.
TEST_F(Fetch, TheArchiveIsOpenedOnceForTheChecksumAndTheUnpacking) {
    const std::string zip = build_zip({{"tool/quarn.toml", "[package]\n"}});
    const std::string tgz = build_tar_gz({{"pkg/quarn.toml", TarItem::Type::File, "[package]\n"}});
    for (const auto& [file, bytes] : {std::pair{"tool.zip", zip}, std::pair{"pkg.tgz", tgz}}) {
        SCOPED_TRACE(file);
        const std::string url = host.put(file, bytes);
        for (const bool checked : {true, false}) {
            const std::string version = checked ? "1.0.0" : "2.0.0";
            std::expected<quarn::core::FetchResult, FetchError> got;
            const auto opens = opens_in(cache, [&] {
                got = fetcher.fetch_direct_url(url, checked ? std::optional(sha256_hex(bytes)) : std::nullopt, version,
                                               fmt::format("x/{}", file));
            });
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(opens.at(fmt::format("x-{}-{}", file, version)), 1) << (checked ? "checked" : "unchecked");
        }
    }
}

// The checksum and the unpacking read the file the descriptor was opened on,
// by position from its first byte: an archive put at its name afterwards, or
// an offset moved meanwhile, changes neither.
TEST_F(Fetch, TheBytesCheckedAreTheBytesUnpacked) {
    const std::string zip = build_zip({{"tool/opened.txt", "the archive that was opened"}});
    const std::string tgz = build_tar_gz({{"pkg/opened.txt", TarItem::Type::File, "the archive that was opened"}});
    const std::string planted = build_zip({{"tool/planted.txt", "put at the name afterwards"}});
    for (const auto& [file, bytes] : {std::pair{"tool.zip", zip}, std::pair{"pkg.tgz", tgz}}) {
        SCOPED_TRACE(file);
        const fs::path archive = home.root() / file;
        vo::test::write_file(archive, bytes);
        auto opened = vo::foundation::open_regular_file(archive, vo::foundation::kArchiveFileBound);
        ASSERT_TRUE(opened) << opened.error().message();
        vo::test::write_file(home.root() / "planted", planted);
        fs::rename(home.root() / "planted", archive);
        ASSERT_EQ(::lseek(opened->fd.get(), 7, SEEK_SET), 7);

        for (int twice = 0; twice < 2; ++twice) {
            auto sum = quarn::core::compute_file_sha256_sync(opened->fd.get());
            ASSERT_TRUE(sum) << sum.error().message();
            EXPECT_EQ(*sum, sha256_hex(bytes));
        }
        const fs::path dest = home.root() / "out" / file;
        fs::create_directories(dest);
        const vo::foundation::UniqueFd dest_fd(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        auto r = quarn::core::archive::extract_archive_at(opened->fd.get(), dest_fd.get(), dest);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(fetched_listing(dest), std::vector<std::string>{"opened.txt"});
        EXPECT_EQ(::lseek(opened->fd.get(), 0, SEEK_CUR), 7);
    }
}

// A pipe or a link to a device at the name a download is kept under: the
// fetch refuses it at once, asks nothing of the network, unpacks nothing,
// and takes the entry away so that the next fetch downloads again.
TEST_F(Fetch, AKeptArchiveThatIsNoRegularFileIsRefusedAtOnce) {
    struct Case {
        const char* what;
        std::error_code want;
    };
    const Case cases[] = {{"a pipe", vo::foundation::FileReadErrc::NotRegular},
                          {"a link to /dev/zero", vo::foundation::FileReadErrc::Link}};
    for (const auto& c : cases) {
        for (const bool checked : {true, false}) {
            SCOPED_TRACE(fmt::format("{}, {}", c.what, checked ? "checked" : "unchecked"));
            const fs::path kept = cache / "bob-pkg-1.0.0";
            if (c.want == vo::foundation::FileReadErrc::NotRegular) {
                ASSERT_EQ(::mkfifo(kept.c_str(), 0644), 0);
            } else {
                fs::create_symlink("/dev/zero", kept);
            }
            // A fetch that waits on the pipe or reads the device for good
            // ends the binary here.
            ::alarm(20);
            auto got = fetcher.fetch_direct_url(
                host.url("pkg.tgz"), checked ? std::optional(std::string(64, 'a')) : std::nullopt, "1.0.0", "bob/pkg");
            ::alarm(0);
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().kind, FetchError::Kind::IoError) << got.error().message();
            EXPECT_EQ(got.error().io, c.want) << got.error().message();
            EXPECT_EQ(host.requests(), 0);
            EXPECT_TRUE(fs::is_empty(install)) << testing::PrintToString(fetched_listing(install));
            EXPECT_FALSE(fs::exists(fs::symlink_status(kept)));
        }
    }
    const std::string tgz = build_tar_gz({{"pkg/quarn.toml", TarItem::Type::File, "[package]\n"}});
    auto got = fetcher.fetch_direct_url(host.put("pkg.tgz", tgz), sha256_hex(tgz), "1.0.0", "bob/pkg");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(host.requests(), 1);
}

// `zip` (as build_zip writes it: no comment) laid out again with a hole of
// `gap` bytes before its central directory, which then takes the zip64 end
// records: a file of that size on paper and a few kilobytes on disk.
void write_sparse_zip(const fs::path& path, const std::string& zip, std::uint64_t gap) {
    const auto get = [&](std::size_t at, std::size_t bytes) {
        std::uint64_t v = 0;
        for (std::size_t i = bytes; i-- > 0;) v = (v << 8) | static_cast<unsigned char>(zip[at + i]);
        return v;
    };
    std::string tail;
    const auto put = [&](std::uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) tail += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    const std::size_t end = zip.size() - 22;
    ASSERT_EQ(get(end, 4), 0x06054b50u);
    const std::uint64_t count = get(end + 10, 2);
    const std::uint64_t cd_size = get(end + 12, 4);
    const std::uint64_t cd_offset = get(end + 16, 4);
    const std::uint64_t moved = cd_offset + gap;
    tail = zip.substr(cd_offset, cd_size);
    // The zip64 end record, its locator, then the end record that defers to them.
    put(0x06064b50, 4), put(44, 8), put(45, 2), put(45, 2), put(0, 4), put(0, 4);
    put(count, 8), put(count, 8), put(cd_size, 8), put(moved, 8);
    put(0x07064b50, 4), put(0, 4), put(moved + cd_size, 8), put(1, 4);
    put(0x06054b50, 4), put(0, 2), put(0, 2), put(count, 2), put(count, 2), put(cd_size, 4), put(0xFFFFFFFF, 4);
    put(0, 2);
    const vo::foundation::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::pwrite(fd.get(), zip.data(), cd_offset, 0), static_cast<ssize_t>(cd_offset));
    ASSERT_EQ(::pwrite(fd.get(), tail.data(), tail.size(), static_cast<off_t>(moved)),
              static_cast<ssize_t>(tail.size()));
}

// An archive the program downloaded has no size bound of its own: one of
// 9 GiB kept from an earlier download unpacks, and is neither refused nor
// deleted to be downloaded again.
TEST_F(Fetch, AKeptArchiveOfAnySizeUnpacksWithoutAnotherDownload) {
    const fs::path kept = cache / "bob-pkg-1.0.0";
    ASSERT_NO_FATAL_FAILURE(write_sparse_zip(
        kept, build_zip({{"pkg/quarn.toml", "[package]\n"}, {"pkg/bin/tool", "tool"}}), std::uint64_t{9} << 30));
    ASSERT_GT(fs::file_size(kept), std::uint64_t{8} << 30);
    auto got = fetcher.fetch_direct_url(host.url("pkg.zip"), std::nullopt, "1.0.0", "bob/pkg");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(fetched_listing(got->path), (std::vector<std::string>{"bin", "bin/tool", "quarn.toml"}));
    EXPECT_EQ(vo::test::read_file(got->path / "bin" / "tool"), "tool");
    EXPECT_EQ(host.requests(), 0);
}

TEST_F(Fetch, ConcurrentFetchesOfOneVersionAgreeOnOneWholeDirectory) {
    std::vector<TarItem> items{{"pkg/quarn.toml", TarItem::Type::File, "[package]\n"}};
    for (int i = 0; i < 300; ++i) items.push_back({fmt::format("pkg/f{}.txt", i), TarItem::Type::File, "data"});
    const std::string tgz = build_tar_gz(items);
    const std::string url = host.put("pkg.tgz", tgz);
    for (int round = 0; round < 3; ++round) {
        fs::remove_all(install / "bob-pkg-1.0.0");
        std::vector<std::expected<quarn::core::FetchResult, FetchError>> got(4);
        std::vector<std::thread> threads;
        for (auto& g : got)
            threads.emplace_back([&] { g = fetcher.fetch_direct_url(url, sha256_hex(tgz), "1.0.0", "bob/pkg"); });
        for (auto& t : threads) t.join();
        for (const auto& g : got) {
            ASSERT_TRUE(g) << g.error().message();
            EXPECT_EQ(g->checksum, got[0]->checksum);
        }
        EXPECT_EQ(fetched_listing(install).size(), 302u);
        EXPECT_TRUE(fs::is_empty(cache)) << testing::PrintToString(fetched_listing(cache));
    }
}

TEST_F(Fetch, VersionsThatAreNotOneFolderNameAreRefusedBeforeAnyRequest) {
    const std::string url = host.put("pkg.tgz", build_tar_gz({{"a", TarItem::Type::File, "x"}}));
    for (const char* version : {"../../escape", "..", "1.0/evil", ""}) {
        SCOPED_TRACE(version);
        auto got = fetcher.fetch_direct_url(url, std::nullopt, version, "bob/pkg");
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind, FetchError::Kind::InvalidSource);
    }
    EXPECT_EQ(host.requests(), 0);
    EXPECT_TRUE(fs::is_empty(install));
}

TEST_F(Fetch, AnArchiveWithoutPermissionBitsInstallsForAnOrdinaryUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop privileges";
    // File-type bits and no permission bits: a mode of 0000 would make the
    // tree unreadable for its own owner, and every later fetch would fail.
    const std::string zip = build_zip({ZipItem::unix_file("tool/quarn.toml", "[package]\n", 0100000),
                                       ZipItem::unix_file("tool/bin/run", "#!/bin/sh\n", 0100000)});
    // The archive waits in the cache, so the child needs no network.
    vo::test::write_file(cache / "alice-tool-1.0.0", zip);
    for (const fs::path& p : {home.root(), home.root() / "quarn", cache, install}) ::chmod(p.c_str(), 0777);
    const int status = vo::test::run_unprivileged([&] {
        auto got = fetcher.fetch_direct_url("http://127.0.0.1:1/unused", std::nullopt, "1.0.0", "alice/tool");
        if (!got) return 1;
        auto again = fetcher.fetch_direct_url("http://127.0.0.1:1/unused", std::nullopt, "1.0.0", "alice/tool");
        return again && again->cached && again->checksum == got->checksum ? 0 : 2;
    });
    EXPECT_EQ(status, 0);
    const fs::path dir = install / "alice-tool-1.0.0";
    EXPECT_EQ(mode_of(dir / "quarn.toml"), 0600u);
    EXPECT_EQ(mode_of(dir / "bin" / "run"), 0700u);
}

// A busy server resets connections it cannot take: downloads and registry
// reads try again after a growing wait, three attempts in all.
TEST_F(Fetch, AResetConnectionIsTriedAgainUpToThreeTimes) {
    vo::test::BusyServer server;
    const std::string zip = build_zip({{"quarn.toml", "x"}});
    server.put("/a/tool.zip", zip);

    server.reset_next(2);
    auto got = fetcher.fetch_direct_url(server.origin() + "/a/tool.zip", sha256_hex(zip), "1.0.0", "x/tool");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(server.resets_done(), 2);

    server.reset_next(3);
    auto failed = fetcher.fetch_direct_url(server.origin() + "/a/tool.zip", sha256_hex(zip), "2.0.0", "x/tool");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, FetchError::Kind::HttpError);
    EXPECT_EQ(server.resets_done(), 5);
    EXPECT_TRUE(fs::is_empty(cache)) << testing::PrintToString(fetched_listing(cache));

    auto client = quarn::core::http::client_builder(quarn::core::http::kRegistryTimeLimit).build();
    ASSERT_TRUE(client);
    server.reset_next(2);
    const auto start = std::chrono::steady_clock::now();
    auto reply = (*client)->get(server.origin() + "/a/tool.zip");
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->body, zip);
    EXPECT_EQ(server.resets_done(), 7);
    // 500 ms, then 1,000 ms between the attempts.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
}

// Links planted at every unpack name this process could have used: the
// package is still written into a folder of its own, and what the links
// lead to is neither written nor taken into the package.
TEST_F(Fetch, UnpackNamesCannotBeGuessedOrPlanted) {
    const fs::path outside = home.root() / "outside";
    vo::test::write_file(outside / "secret.txt", "mine");
    for (int n = 0; n < 4096; ++n) {
        fs::create_symlink(outside, install / fmt::format(".x-tool.zip-1.0.0.partial-{}-{}", ::getpid(), n));
        fs::create_symlink(outside, install / fmt::format(".x-tool.tgz-1.0.0.partial-{}-{}", ::getpid(), n));
    }
    struct Case {
        std::string file;
        std::string bytes;
    };
    const Case cases[] = {
        {"tool.zip", build_zip({{"p/a.txt", "a"}})},
        {"tool.tgz", build_tar_gz({{"p/a.txt", TarItem::Type::File, "a"}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto got = fetcher.fetch_direct_url(host.put(c.file, c.bytes), sha256_hex(c.bytes), "1.0.0", "x/" + c.file);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_FALSE(fs::is_symlink(got->path));
        EXPECT_EQ(fetched_listing(got->path), std::vector<std::string>{"a.txt"});
        EXPECT_EQ(fetched_listing(outside), std::vector<std::string>{"secret.txt"});
    }
}

// A neighbour keeps swapping the unpack folder for a link to a folder of its
// own, beside links planted at the names it could have had: the package's
// files never land in that folder (its same-named file stays), and what is
// renamed into place is the package or nothing, never the link.
TEST_F(Fetch, AnUnpackFolderSwappedForALinkIsNeitherFilledNorRenamedIntoPlace) {
    const fs::path outside = home.root() / "outside";
    std::vector<TarItem> tar_items;
    std::vector<ZipItem> zip_items;
    for (int i = 0; i < 300; ++i) {
        const std::string name = i == 0 ? "p/a.txt" : fmt::format("p/f{}.txt", i);
        tar_items.push_back({name, TarItem::Type::File, "package"});
        zip_items.push_back({name, "package"});
    }
    struct Case {
        std::string file;
        std::string bytes;
    };
    const Case cases[] = {{"tool.tgz", build_tar_gz(tar_items)}, {"tool.zip", build_zip(zip_items)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string url = host.put(c.file, c.bytes);
        int swaps = 0;
        for (int round = 0; round < 20; ++round) {
            const std::string version = fmt::format("1.0.{}", round);
            const std::string fname = fmt::format("x-{}-{}", c.file, version);
            const std::string partial = fmt::format(".{}.partial-", fname);
            fs::remove_all(outside);
            vo::test::write_file(outside / "a.txt", "mine");
            for (int n = 0; n < 8; ++n)
                fs::create_symlink(outside, install / fmt::format("{}{}-{}", partial, ::getpid(), n));
            std::expected<quarn::core::FetchResult, FetchError> got;
            {
                vo::test::LinkSwapper swapper(install, outside, {partial + "*"});
                got = fetcher.fetch_direct_url(url, sha256_hex(c.bytes), version, "x/" + c.file);
                swapper.stop();
                swaps += swapper.swaps();
            }
            EXPECT_EQ(fetched_listing(outside), std::vector<std::string>{"a.txt"}) << "round " << round;
            EXPECT_EQ(vo::test::read_file(outside / "a.txt"), "mine") << "round " << round;
            const fs::path dir = install / fname;
            EXPECT_FALSE(fs::is_symlink(dir)) << "round " << round;
            if (got) {
                EXPECT_EQ(fetched_listing(dir).size(), 300u) << "round " << round;
            } else {
                // Swapped while unpacked ("… was replaced by another entry
                // while the package was unpacked"), or between its making and
                // its opening (the name is gone, or not a folder).
                EXPECT_EQ(got.error().kind, FetchError::Kind::IoError) << got.error().message();
            }
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(install)) fs::remove_all(e.path(), ec);
        }
        EXPECT_GT(swaps, 0);
    }
}

// A package whose entry lies deeper than any path can name is unpacked, then
// refused when its tree cannot be read back: the fetch says so, and nothing
// of it stays.
TEST_F(Fetch, APackageDeeperThanAnyPathIsRefusedAndLeavesNothing) {
    std::string deep;
    for (int level = 0; level < 20000; ++level) deep += "a/";
    struct Case {
        std::string file;
        std::string bytes;
    };
    const Case cases[] = {
        {"deep.tgz",
         build_tar_gz({{"p/quarn.toml", TarItem::Type::File, "x"}, {"p/" + deep + "f", TarItem::Type::File, "x"}})},
        {"deep.zip", build_zip({{"p/quarn.toml", "x"}, {"p/" + deep + "f", "x"}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto got = fetcher.fetch_direct_url(host.put(c.file, c.bytes), sha256_hex(c.bytes), "1.0.0", "x/" + c.file);
        ASSERT_FALSE(got);
        const std::string unpack = (install / fmt::format(".x-{}-1.0.0.partial-", c.file)).string();
        EXPECT_TRUE(got.error().message().starts_with("IO error: failed to walk directory for checksum " + unpack))
            << got.error().message().substr(0, 300);
        EXPECT_TRUE(fs::is_empty(cache)) << testing::PrintToString(fetched_listing(cache));
        EXPECT_TRUE(fs::is_empty(install)) << testing::PrintToString(fetched_listing(install));
    }
}

// What fetches cut short by a kill left in the fetch folder goes, unless a
// running process of this program may still be filling it; nothing else
// goes, and no link is followed.
TEST(FetchLeftovers, OnlyUnpackFoldersNoLiveProcessOfOursUsesAreRemoved) {
    vo::test::TempHome home;
    const fs::path fetch = home.root() / "fetch";
    const fs::path outside = home.root() / "outside";
    vo::test::write_file(outside / "kept.txt", "kept");

    const vo::test::LeftoverWriters writers;
    const pid_t gone = writers.gone;
    const pid_t sibling = writers.sibling;
    const pid_t other = writers.other;

    const std::string hex = "0123456789abcdef";
    const std::vector<std::string> removed = {
        fmt::format(".x-tool-1.0.0.partial-{}-3", gone),
        fmt::format("..x-tool-1.0.0.partial-{}-3.unpack-{}-4", gone, gone),
        fmt::format(".x-tool-1.0.0.partial-{}-{}", gone, hex),
        fmt::format("..x-tool-1.0.0.partial-{}-{}.unpack-{}-{}", gone, hex, gone, hex),
        fmt::format(".x-tool-1.0.0.partial-{}-{}", other, hex),
        fmt::format(".x-tool-1.0.0.partial-{}-5", ::getpid()),
    };
    const std::vector<std::string> kept = {
        "x-tool-1.0.0",
        fmt::format(".x-tool-1.0.0.partial-{}-{}", sibling, hex),
        fmt::format("..x-tool-1.0.0.partial-{}-1.unpack-{}-2", sibling, sibling),
        ".x-tool-1.0.0.partial-notes",
        fmt::format(".x-tool-1.0.0.partial-{}-3.old", gone),
        fmt::format(".x-tool-1.0.0.partial-{}", gone),
    };
    for (const auto& name : removed) vo::test::write_file(fetch / name / "a" / "f.txt", "half");
    for (const auto& name : kept) vo::test::write_file(fetch / name / "f.txt", "whole");
    // A link inside a leftover is removed itself; one in the fetch folder, not a folder, stays.
    fs::create_symlink(outside, fetch / removed[0] / "a" / "link");
    const std::string planted = fmt::format(".y-1.0.0.partial-{}-7", gone);
    fs::create_symlink(outside, fetch / planted);

    EXPECT_EQ(quarn::core::remove_stale_fetch_work(fetch), removed.size());

    for (const auto& name : removed) EXPECT_FALSE(fs::exists(fs::symlink_status(fetch / name))) << name;
    for (const auto& name : kept) EXPECT_EQ(vo::test::read_file(fetch / name / "f.txt"), "whole") << name;
    EXPECT_TRUE(fs::is_symlink(fetch / planted));
    EXPECT_EQ(fetched_listing(outside), std::vector<std::string>{"kept.txt"});
    EXPECT_EQ(quarn::core::remove_stale_fetch_work(home.root() / "missing"), 0u);
}

}  // namespace
