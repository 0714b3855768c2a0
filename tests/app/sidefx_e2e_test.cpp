// SideFX builds through the running application: the listing and an installer
// download over IPC with the page's progress events (fresh, then from the
// cache), a Launcher install that discovery then marks as the application's
// own, and a debug-symbol install job started and polled over the remote API.

#include "support/desktop_session.hpp"
#include "support/fake_houdini_tree.hpp"
#include "support/fake_sidefx.hpp"
#include "support/fake_web_service.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// A stored zip (method 0) with one entry.
std::string one_entry_zip(const std::string& name, const std::string& data) {
    // The CRC-32 that zip uses, bit by bit: start from all ones, invert at the end. 0u - (crc &
    // 1u) is all ones when the low bit is set and zero otherwise, so the polynomial is applied
    // only for a set bit. The cast to unsigned char keeps bytes from 0x80 up from being
    // sign-extended into the upper bits.
    auto crc32 = [](const std::string& s) {
        std::uint32_t crc = 0xFFFFFFFFu;
        for (char ch : s) {
            crc ^= static_cast<unsigned char>(ch);
            for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
        return ~crc;
    };
    std::string out;
    // Zip numbers are little-endian: the low byte goes first, so u32(0x04034b50) writes 50 4B 03
    // 04, which begins with "PK".
    auto u16 = [&](std::uint32_t v) {
        out += static_cast<char>(v & 0xFF);
        out += static_cast<char>((v >> 8) & 0xFF);
    };
    auto u32 = [&](std::uint32_t v) {
        u16(v & 0xFFFF);
        u16(v >> 16);
    };
    const auto size = static_cast<std::uint32_t>(data.size());
    const auto name_len = static_cast<std::uint32_t>(name.size());
    // The local file header. Its five 16-bit fields are the version needed (2.0), flags, method 0,
    // time and date, where 0x21 is 1 January 1980, the earliest date the format can hold.
    u32(0x04034b50);
    for (std::uint32_t v : {20u, 0u, 0u, 0u, 0x21u}) u16(v);
    u32(crc32(data));
    // Compressed and uncompressed size, equal because the data is stored as it is.
    u32(size);
    u32(size);
    u16(name_len);
    u16(0);
    out += name + data;
    // Where the central directory starts, taken before any of it is written. For "bin/houdini.pdb"
    // holding "symbols" that is 30 + 15 + 7 = 52.
    const auto cd = static_cast<std::uint32_t>(out.size());
    // The central directory's record repeats the local header's values with one extra field in
    // front, the version and system that made the entry.
    u32(0x02014b50);
    for (std::uint32_t v : {0x031Eu, 20u, 0u, 0u, 0u, 0x21u}) u16(v);
    u32(crc32(data));
    u32(size);
    u32(size);
    u16(name_len);
    for (int i = 0; i < 4; ++i) u16(0);
    u32(0);
    // The offset of the local header, zero because the only entry opens the archive.
    u32(0);
    out += name;
    // Must be taken before the end record is appended: 46 bytes plus the name, so 61 in the
    // example above.
    const auto cd_size = static_cast<std::uint32_t>(out.size()) - cd;
    u32(0x06054b50);
    // Two disk numbers, then the entry count for this disk and in total.
    for (std::uint32_t v : {0u, 0u, 1u, 1u}) u16(v);
    u32(cd_size);
    u32(cd);
    u16(0);
    return out;
}

// One long sequence in which later stages build on earlier ones: the second download needs the
// first one's file, and the symbols go into the build that discovery has listed. Reordering the
// steps changes what they prove.
TEST(SideFxE2E, DownloadsInstallsAndAddsSymbolsThroughTheRunningApplication) {
    vo::test::TempHome home;
    home.set_env("VO_HOST_PLATFORM", "macos");  // the macOS layer, through its stand-ins
    vo::test::FakeWebService service;
    vo::test::FakeSideFx sidefx(service);
    vo::test::Xvfb x;
    // The same token pair is written to credentials.json further down, and the two have to agree
    // for the service to know the user.
    service.add_session("a0", "r0");

    vo::test::FakeHoudiniTree tree(home.root() / "builds");
    const auto folder = tree.add_version("Houdini21.0.440", "21.0.440");
    const auto bundle = vo::test::FakeHoudiniTree::bundle(folder, "Houdini FX", "21.0.440");

    const std::string installer(200'000, 'i');
    sidefx.set_builds(R"({"versions":{"21.0":{"pythonVersion":"3.11","builds":[{"build":"440","date":"2026-01-02",)"
                      R"("release":"gold","status":"ok"}]}},"platform":"macosx","cachedAt":"2026-01-02T00:00:00Z"})");
    // The hosted file and the expected content are the same string, and the last element is the
    // symbols archive, whose single entry is checked at the end of the test.
    sidefx.add_download("houdini", "21.0", "440",
                        {"houdini-21.0.440-macosx.dmg",
                         sidefx.host().put("h.dmg", {installer}),
                         installer,
                         {},
                         {},
                         sidefx.host().put("pdb.zip", {one_entry_zip("bin/houdini.pdb", "symbols")})});

    // The Launcher, where the sandboxed platform root puts it.
    const fs::path launcher =
        home.root() / "Applications" / "Houdini Launcher.app" / "Contents" / "MacOS" / "houdini_installer";
    // Prints its fifth argument and exits with success. The script needs the execute permission
    // set next, or it could not be started.
    vo::test::write_file(launcher, "#!/bin/sh\necho \"installing $5\"\n");
    fs::permissions(launcher, fs::perms::owner_all);

    vo::test::WebDriver driver(VO_APP_EXE, {"--automation"},
                               vo::test::app_env(home, x, {"VO_PLATFORM_ROOT=" + home.root().string()}));
    ASSERT_TRUE(vo::test::page_rendered(driver));
    // The session is stored once the window has found nobody signed in, so the
    // main window stays on its sign-in card and leaves the commands to this test.
    ASSERT_TRUE(driver.wait_until("return !document.body.innerText.includes('Initializing');", 20s));
    // The expiry is the start of 2100 in Unix seconds, so the access token does not run out during
    // the test.
    home.write(".vostrelle/credentials.json",
               R"({"accessToken":"a0","refreshToken":"r0","expiresAt":4102444800,"tokenType":"Bearer",)"
               R"("user":{"id":"u1","email":"ada@example.com","username":null,"avatarUrl":null}})");
    fs::permissions(home.vostrelle() / "credentials.json", fs::perms::owner_read | fs::perms::owner_write);
    // Collects the progress events in order of arrival and still passes each event on to the
    // page's own dispatcher. It has to be in place before the first download starts.
    driver.execute(
        "window.__sidefx = [];"
        "const previous = window.__VO_DISPATCH_EVENT__;"
        "window.__VO_DISPATCH_EVENT__ = (name, payload) => {"
        "  if (previous) previous(name, payload);"
        "  if (name === 'side-fx-progress-event') window.__sidefx.push(payload);"
        "};"
        "return null;");
    // The bridge replies with JSON text. A rejected call is turned into JSON text as well, so it
    // shows up as a bridgeError object in the failed comparison instead of breaking the parse.
    auto invoke = [&](const std::string& cmd, const json& args = json::object()) {
        auto text = driver.execute_async(
            "const done = arguments[arguments.length - 1];"
            "window.webkit.messageHandlers.vo_ipc.postMessage({kind: 'invoke', cmd: arguments[0], args: "
            "arguments[1]})"
            "  .then(done, e => done(JSON.stringify({bridgeError: String(e)})));",
            json::array({cmd, args}));
        return json::parse(text.get<std::string>());
    };
    // Waits for at least count events, then takes and clears the list in one script, so none is
    // lost between the two and a later download starts from an empty list. The wait's result is
    // not checked here; callers assert the size.
    auto take_events = [&](std::size_t count) {
        driver.wait_until("return window.__sidefx.length >= " + std::to_string(count) + ";", 20s);
        return driver.execute("const seen = window.__sidefx; window.__sidefx = []; return seen;");
    };

    EXPECT_EQ(invoke("sidefx_get_platform_id"), json({{"ok", "macosx"}}));
    auto listed = invoke("sidefx_list_builds", {{"version", "21.0"}, {"onlyProduction", false}});
    ASSERT_TRUE(listed.contains("ok")) << listed;
    EXPECT_EQ(listed["ok"]["versions"]["21.0"]["builds"][0]["build"], "440");
    // The arguments reach the service under its own names, onlyProduction as only_production, with
    // the platform added by the application.
    EXPECT_EQ(service.requests("GET", "/v1/houdini/builds").back().query,
              "platform=macosx&version=21.0&only_production=false");

    // A fresh download, then the same build again from the cache.
    const std::string dest = (home.vostrelle() / "downloads" / "houdini-21.0.440-macosx.dmg").string();
    const json args{{"product", "houdini"}, {"version", "21.0"}, {"build", "440"}};
    EXPECT_EQ(invoke("sidefx_download_build", args), json({{"ok", dest}}));
    EXPECT_EQ(vo::test::read_file(dest), installer);
    auto fresh = take_events(2);
    ASSERT_GE(fresh.size(), 2u) << fresh;
    // Counted from the end, because the number of progress events before the last two is not
    // fixed.
    EXPECT_EQ(fresh[fresh.size() - 2]["phase"], "verifying");
    EXPECT_EQ(fresh.back(), json({{"downloadId", "houdini-21.0-440"},
                                  {"phase", "complete"},
                                  {"progress", 100.0},
                                  {"bytesDownloaded", installer.size()},
                                  {"totalBytes", installer.size()},
                                  {"message", "Download complete"}}));
    EXPECT_EQ(invoke("sidefx_download_build", args), json({{"ok", dest}}));
    auto cached = take_events(2);
    // Exactly two here, unlike the fresh download: a cached installer has no transfer to report.
    ASSERT_EQ(cached.size(), 2u) << cached;
    EXPECT_EQ(cached[1]["message"], "Using cached installer");
    // Still one request after two downloads, which proves that the second never went to the host.
    EXPECT_EQ(sidefx.host().requests("h.dmg"), 1);

    // The Launcher installs the build; discovery then knows it as the application's own.
    ASSERT_EQ(invoke("set_houdini_search_paths", {{"paths", {tree.root().string()}}}),
              json({{"ok", {tree.root().string()}}}));
    EXPECT_EQ(invoke("sidefx_has_launcher_cli"), json({{"ok", true}}));
    EXPECT_EQ(invoke("sidefx_install_via_launcher",
                     {{"downloadId", "houdini-21.0-440"}, {"version", "21.0"}, {"buildNumber", "440"}}),
              json({{"ok", nullptr}}));
    auto installed = invoke("discover_houdini_installations");
    ASSERT_EQ(installed["ok"].size(), 1u) << installed;
    // The folder was there before the install, so the mark comes from the application having
    // installed this version and build, not from the folder alone.
    EXPECT_EQ(installed["ok"][0]["managed"], true);

    // Debug symbols as a background job of the remote API.
    auto config = invoke("get_remote_api_config").at("ok");
    httplib::Client remote("127.0.0.1", config.at("port").get<int>());
    // Failures become values: a transport error is returned as JSON, and a body that is not JSON
    // parses to a discarded value rather than throwing, so the comparison can print what came
    // back.
    auto call = [&](const json& body) {
        auto res = remote.Post("/v1/invoke", {{"Authorization", "Bearer " + config.at("token").get<std::string>()}},
                               body.dump(), "application/json");
        if (!res) return json{{"transport", httplib::to_string(res.error())}};
        return json{{"status", res->status}, {"body", json::parse(res->body, nullptr, false)}};
    };
    auto started =
        call({{"command", "sidefx_install_symbols"}, {"args", {{"version", "21.0"}, {"build_number", "440"}}}});
    // The reply comes while the job is still running. Its id is built from version and build, and
    // polling uses that id.
    EXPECT_EQ(started, json({{"status", 200},
                             {"body", {{"error", nullptr}, {"job_id", "symbols-21.0-440"}, {"status", "running"}}}}));
    json polled;
    // Up to 200 tries 50 ms apart, about 10 s plus the calls themselves. Any status other than
    // "running" ends the loop, so a failed job is reported by the comparison below without waiting
    // out the rest.
    for (int i = 0; i < 200; ++i) {
        polled = call({{"command", "sidefx_install_symbols_status"}, {"args", {{"job_id", "symbols-21.0-440"}}}});
        if (polled["body"]["status"] != "running") break;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(polled, json({{"status", 200},
                            {"body", {{"error", nullptr}, {"job_id", "symbols-21.0-440"}, {"status", "complete"}}}}));
    // The entry's path inside the archive, bin/houdini.pdb, is kept below the build's bundle.
    EXPECT_EQ(vo::test::read_file(bundle / "bin" / "houdini.pdb"), "symbols");
    // An id with an empty version part is refused as a bad request, not reported as a job in some
    // state.
    auto unknown = call({{"command", "sidefx_install_symbols_status"}, {"args", {{"job_id", "symbols--440"}}}});
    EXPECT_EQ(unknown["status"], 400) << unknown;
}

}  // namespace
