// Build listings and installer downloads against the loopback web service and
// file host: the requests sent, the progress events, the cache, the MD5 check,
// cancellation and stalls, and what is left on disk.

#include "commands/sidefx/download.hpp"
#include "commands/sidefx/transfer.hpp"
#include "sidefx_fixture.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace vo::commands::sidefx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Publishes one made-up installer, downloads it, and judges the outcome by the returned path or
// error, the recorded events, the request counts and the names left in the downloads folder. A
// test first describes the build through offer() or sidefx.add_download(), then calls download(),
// which asks for houdini 21.0 build 440, so the running download has the id houdini-21.0-440.
// Cancel tests need a second thread, because download() holds the calling one until the transfer
// ends. The transfer limits live outside the fixture and are put back after each test.
struct Downloads : test::SideFxSandbox {
    // 3000 + 6 = 3006 bytes, so a host sending 100 bytes at a time needs 31 pieces, which leaves a
    // cancel time to land.
    const std::string installer = std::string(3000, 'h') + "oudini";

    void TearDown() override {
        // An empty value brings back the default limits; otherwise the one-second stall limit set
        // by one test would carry over into the next.
        transfer::set_limits({});
        SideFxSandbox::TearDown();
    }

    void offer(test::HostedFile file, std::optional<std::string> hash = std::nullopt,
               std::string filename = "houdini-21.0.440-macos.dmg") {
        // Copied before the file is moved into the host, because the build entry below needs the
        // same bytes.
        const std::string bytes = file.bytes;
        const std::string url = sidefx.host().put("h.dmg", std::move(file));
        sidefx.add_download("houdini", "21.0", "440", {filename, url, bytes, hash, std::nullopt, std::nullopt});
    }

    std::expected<std::string, AppError> download() {
        return sidefx_download_build(ctx, api(), downloads(), {"houdini", "21.0", "440"});
    }

    // With the error code, a downloads folder that was never created gives an empty list instead
    // of an exception. The iteration order is unspecified, so callers compare against no name or a
    // single one.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(downloads_dir(), ec)) names.push_back(e.path().filename());
        return names;
    }
};

TEST_F(Downloads, TheListingQueryCarriesOnlyTheArgumentsGiven) {
    struct Case {
        std::optional<std::string> version;
        std::optional<bool> only_production;
        std::optional<std::string> organization;
        std::string query;
    };
    // False is sent but true is left out, as are an empty organization and "personal"; "Personal"
    // is sent, so that comparison minds case. In "my org/x&y" the space, slash and ampersand
    // become %20, %2F and %26; a bare ampersand would start a new parameter.
    const Case cases[] = {
        {{}, {}, {}, "platform=macosx"},
        {"21.0", false, "my org/x&y",
         "platform=macosx&version=21.0&only_production=false&organization=my%20org%2Fx%26y"},
        {{}, true, "personal", "platform=macosx"},
        {{}, {}, "", "platform=macosx"},
        {{}, {}, "Personal", "platform=macosx&organization=Personal"},
    };
    // The null pythonVersion must parse, and the two builds stand in a known order, 440 before
    // 430, so that the check on index 1 shows the order is kept.
    sidefx.set_builds(R"({"versions":{"21.0":{"pythonVersion":null,"builds":[{"build":"440","date":"d",)"
                      R"("release":"gold","status":"ok"},{"build":"430","date":"e","release":"gold","status":"ok"}]}},)"
                      R"("platform":"macosx","cachedAt":"now"})");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto listed = sidefx_list_builds(api(), c.version, c.only_production, c.organization);
        ASSERT_TRUE(listed) << listed.error().message;
        EXPECT_EQ(service.requests().back().target, "/v1/houdini/builds?" + c.query);
        ASSERT_EQ(listed->versions.at("21.0").builds.size(), 2u);
        EXPECT_EQ(listed->versions.at("21.0").builds[1].build, "430");
    }
}

TEST_F(Downloads, AFreshDownloadReportsVerifyingAndCompleteAndKeepsOnlyTheInstaller) {
    const std::string bytes = installer;
    // Puts the bytes where the two redirects registered below finally lead.
    const std::string url = sidefx.host().put("h.dmg", {bytes});
    // Behind two redirects, as download hosts often are.
    sidefx.add_download("houdini", "21.0", "440",
                        {"houdini-21.0.440-macos.dmg", sidefx.host().redirect_url("h.dmg", 2), bytes, {}, {}, {}});
    auto path = download();
    ASSERT_TRUE(path) << path.error().message;
    EXPECT_EQ(*path, (downloads_dir() / "houdini-21.0.440-macos.dmg").string());
    EXPECT_EQ(test::read_file(*path), bytes);
    // Comparing the whole folder also proves that the .part file used during the transfer is gone.
    EXPECT_EQ(leftovers(), std::vector<std::string>{"houdini-21.0.440-macos.dmg"});
    const auto n = static_cast<std::uint64_t>(bytes.size());
    // The list is exact: a quick 3006-byte transfer gives no "downloading" event, and the
    // verifying step is reported even though the build entry was given no digest.
    EXPECT_EQ(events(), (std::vector<json>{
                            {{"downloadId", "houdini-21.0-440"},
                             {"phase", "verifying"},
                             {"progress", 100.0},
                             {"bytesDownloaded", n},
                             {"totalBytes", n},
                             {"message", "Verifying file integrity..."}},
                            {{"downloadId", "houdini-21.0-440"},
                             {"phase", "complete"},
                             {"progress", 100.0},
                             {"bytesDownloaded", n},
                             {"totalBytes", n},
                             {"message", "Download complete"}},
                        }));
    // The file host never sees the user's credentials.
    EXPECT_EQ(sidefx.host().authorized_requests(), 0);
    EXPECT_EQ(service.requests("GET", "/v1/houdini/download-url").back().query,
              "product=houdini&version=21.0&build=440&platform=macosx");
    // An id is registered only while its download runs, so success has to release it just as a
    // cancel does.
    EXPECT_FALSE(downloads().is_registered("houdini-21.0-440"));
}

TEST_F(Downloads, ACachedInstallerWhoseMd5MatchesIsReusedWithoutARequest) {
    test::write_file(downloads_dir() / "houdini-21.0.440-macos.dmg", installer);
    // The service's digest in capitals still names the same bytes.
    std::string upper = test::md5_hex(installer);
    // The cast matters because toupper is undefined for a negative char.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The address is not one the file host handed out, so the cached file is the only source of
    // the right bytes.
    sidefx.add_download("houdini", "21.0", "440",
                        {"houdini-21.0.440-macos.dmg", "http://127.0.0.1:9/never", installer, upper, {}, {}});
    auto path = download();
    ASSERT_TRUE(path) << path.error().message;
    EXPECT_EQ(sidefx.host().requests("h.dmg"), 0);
    const auto n = static_cast<std::uint64_t>(installer.size());
    // Checking the cached copy starts at 0 of 3006 bytes and jumps straight to complete, with
    // messages that differ from those of a real transfer.
    EXPECT_EQ(events(), (std::vector<json>{
                            {{"downloadId", "houdini-21.0-440"},
                             {"phase", "verifying"},
                             {"progress", 0.0},
                             {"bytesDownloaded", 0},
                             {"totalBytes", n},
                             {"message", "Found cached installer, verifying..."}},
                            {{"downloadId", "houdini-21.0-440"},
                             {"phase", "complete"},
                             {"progress", 100.0},
                             {"bytesDownloaded", n},
                             {"totalBytes", n},
                             {"message", "Using cached installer"}},
                        }));
    // The service is still asked once, since its answer carries the file name and the digest that
    // the cached copy is compared with.
    EXPECT_EQ(service.count("GET", "/v1/houdini/download-url"), 1u);
}

// A stale file, or what another process put at the installer's name (a FIFO
// is never read, a link's file outside is left as it is): downloaded again.
TEST_F(Downloads, AStaleCachedInstallerIsDownloadedAgain) {
    const fs::path dest = downloads_dir() / "houdini-21.0.440-macos.dmg";
    // Lies beside the downloads folder, so a write that followed the planted link would change it
    // and show up in the last check of the loop.
    const fs::path outside = downloads_dir().parent_path() / "outside.dmg";
    test::write_file(outside, "outside");
    for (const std::string what : {"a stale file", "a FIFO", "a link to a file outside"}) {
        SCOPED_TRACE(what);
        if (what == "a stale file") test::write_file(dest, "a partial file from an earlier attempt");
        else test::plant(dest, what == "a FIFO" ? test::Planted::Fifo : test::Planted::LinkOutside, outside);
        offer({installer});
        // The host's count runs on across the three rounds, so each round is measured against its
        // own starting value.
        const int before = sidefx.host().requests("h.dmg");
        ::alarm(20);  // a check that reads the FIFO ends the binary here
        auto path = download();
        ::alarm(0);
        ASSERT_TRUE(path) << path.error().message;
        // symlink_status looks at the name itself; a check that followed links would also accept a
        // link to a regular file.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(*path)));
        EXPECT_EQ(test::read_file(*path), installer);
        EXPECT_EQ(sidefx.host().requests("h.dmg"), before + 1);
        EXPECT_EQ(events().front()["phase"], "verifying");
        EXPECT_EQ(events().back()["phase"], "complete");
        EXPECT_EQ(test::read_file(outside), "outside");
    }
}

TEST_F(Downloads, AWrongMd5DeletesTheFileAndNamesBothDigests) {
    // An old file already stands at the final name, so the empty folder expected below means that
    // both it and the rejected download are gone.
    test::write_file(downloads_dir() / "houdini-21.0.440-macos.dmg", "stale");
    offer({installer}, "0123456789abcdef0123456789abcdef");
    auto path = download();
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().code, model::ErrorCode::ValidationError);
    EXPECT_EQ(path.error().message,
              "Hash mismatch: expected 0123456789abcdef0123456789abcdef, got " + test::md5_hex(installer));
    EXPECT_TRUE(leftovers().empty());
    EXPECT_NE(events().back()["phase"], "complete");
}

TEST_F(Downloads, FailedTransfersLeaveNoFileBehind) {
    // Only the stall limit is shortened; the connect limit stays long so that it cannot be what
    // ends the second case.
    transfer::set_limits({.connect = 30s, .stall = 1s});
    struct Case {
        test::HostedFile file;
        std::string message;  // a prefix
    };
    const Case cases[] = {
        {{.bytes = "x", .status = 404}, "Download failed with status 404 Not Found"},
        // The head, then silence: the stall limit ends the transfer.
        {{.bytes = installer, .stall_after = 0}, "Download stream error: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        offer(c.file);
        auto path = download();
        ASSERT_FALSE(path);
        EXPECT_EQ(path.error().code, model::ErrorCode::NetworkError);
        // Only the start is compared, because what follows "Download stream error: " is the
        // transfer's own wording.
        EXPECT_TRUE(path.error().message.starts_with(c.message)) << path.error().message;
        EXPECT_TRUE(leftovers().empty());
    }
}

// Whatever another process put at the name the download is written under,
// the download answers: a FIFO there is never waited on, a link never leads
// the installer outside, a folder is left as it is, and the error says which.
TEST_F(Downloads, WhatStandsAtThePartialFilesNameIsRefusedAsItIs) {
    const fs::path outside = downloads_dir().parent_path() / "outside.dmg";
    test::write_file(outside, "outside");
    // A download is written under the installer's name plus .part, and the final name must not
    // appear until it has succeeded.
    const fs::path part = downloads_dir() / "houdini-21.0.440-macos.dmg.part";
    // Runs parallel to test::kPlanted: entry i is the reason expected for planted kind i. The loop
    // takes its bound from kPlanted, so a kind added or moved there needs the same change here.
    const std::string why[] = {"not a regular file", "a symbolic link", "Is a directory (os error 21)"};
    for (std::size_t i = 0; i < std::size(test::kPlanted); ++i) {
        const auto kind = test::kPlanted[i];
        SCOPED_TRACE(test::describe(kind));
        offer({installer});
        test::plant(part, kind, outside);
        ::alarm(20);  // a download that waits on the FIFO ends the binary here
        auto path = download();
        ::alarm(0);
        ASSERT_FALSE(path);
        EXPECT_EQ(path.error().code, model::ErrorCode::FilesystemError);
        EXPECT_EQ(path.error().message, "Failed to create download file: " + why[i]);
        EXPECT_EQ(test::read_file(outside), "outside");
        // A refusal must not clear the name either: the FIFO, link or folder has to be there
        // afterwards.
        EXPECT_TRUE(test::still_planted(part, kind));
        EXPECT_FALSE(fs::exists(downloads_dir() / "houdini-21.0.440-macos.dmg"));
    }
}

TEST_F(Downloads, UnsafeFileNamesFromTheServiceAreRefusedBeforeAnyTransfer) {
    // The names cover a climb to the parent, a subfolder, a backslash separator, the parent itself
    // and no name at all.
    for (std::string name : {"../escape.dmg", "sub/dir.dmg", "back\\slash.dmg", "..", ""}) {
        SCOPED_TRACE(name);
        offer({installer}, std::nullopt, name);
        auto path = download();
        ASSERT_FALSE(path);
        EXPECT_EQ(path.error().code, model::ErrorCode::ValidationError);
    }
    // Counted over all five names, so none of them got as far as the file host.
    EXPECT_EQ(sidefx.host().requests("h.dmg"), 0);
    EXPECT_FALSE(fs::exists(home.vostrelle() / "escape.dmg"));
}

// Cancels the id once the transfer has reported progress (or after a while).
void cancel_when_running(Downloads& t, const std::string& id) {
    // Polls up to 200 times 10 ms apart, about two seconds, and then cancels anyway, so a transfer
    // that reports nothing still gets its cancel. events() is read here while another thread may
    // be recording, so the recorder has to allow that.
    for (int i = 0; i < 200 && t.events().empty(); ++i) std::this_thread::sleep_for(10ms);
    sidefx_cancel_download(t.downloads(), id);
}

TEST_F(Downloads, ACancelMidStreamDeletesThePartialFile) {
    // 3 KiB in 100-byte pieces 20 ms apart: about 600 ms in all.
    offer({.bytes = installer, .chunk = 100, .pause = 20ms});
    std::thread canceller([&] { cancel_when_running(*this, "houdini-21.0-440"); });
    auto path = download();
    // Joined before any ASSERT: a failing ASSERT returns from the test, and destroying a thread
    // that is still joinable ends the process.
    canceller.join();
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().code, model::ErrorCode::InternalError);
    EXPECT_EQ(path.error().message, "Download cancelled");
    EXPECT_TRUE(leftovers().empty());
    const auto seen = events();
    ASSERT_FALSE(seen.empty());
    // A cancelled download sends no closing event: what was seen is plain progress, with the full
    // size known from the first event on.
    for (const auto& e : seen) {
        EXPECT_EQ(e["phase"], "downloading");
        EXPECT_FALSE(e.contains("message"));
        EXPECT_EQ(e["totalBytes"], installer.size());
    }
    EXPECT_FALSE(downloads().is_registered("houdini-21.0-440"));
}

TEST_F(Downloads, ACancelReachesAStalledTransfer) {
    offer({.bytes = installer, .stall_after = 10});
    std::thread canceller([&] {
        // A fixed wait instead of polling for an event, since ten bytes followed by silence may
        // not produce one.
        std::this_thread::sleep_for(300ms);
        sidefx_cancel_download(downloads(), "houdini-21.0-440");
    });
    const auto start = std::chrono::steady_clock::now();
    auto path = download();
    canceller.join();
    ASSERT_FALSE(path);
    // The message tells the two endings apart: had the stall limit ended the transfer, it would
    // begin with "Download stream error: ".
    EXPECT_EQ(path.error().message, "Download cancelled");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(Downloads, CancellingAnUnknownIdChangesNothing) {
    sidefx_cancel_download(downloads(), "nothing-running");
    // A cancel that added the id would leave an entry with no download behind it to remove it.
    EXPECT_FALSE(downloads().is_registered("nothing-running"));
}

}  // namespace
}  // namespace vo::commands::sidefx
