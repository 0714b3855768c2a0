/*
 * Checks the SideFX build listing, download details and progress events, from reply text to what
 * the UI receives. The record tests compare rendered text or reader messages. The progress tests
 * follow an event from its payload, through the registry and the emitter, to a recorder that
 * stands in for the window. The throttle that limits how often progress goes out is tested with
 * made-up time points, so nothing sleeps.
 */
#include "api/records/sidefx.hpp"

#include "foundation/events.hpp"
#include "golden.hpp"
#include "model/app_error.hpp"
#include "support/event_recorder.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace vo::api {
namespace {

using test::records::GoldenCase;
using test::records::ui_form;

// Series come out in key order, with 19.5 first although the reply names it last, while builds
// inside a series keep the reply's order. A missing pythonVersion becomes null. A repeated series
// key is allowed because versions is a map, but a repeated field of the record itself, such as
// platform, is an error.
TEST(SideFxRecords, BuildListingToUiForm) {
    const GoldenCase cases[] = {
        {R"({"platform":"macosx","cachedAt":"t","versions":{
              "20.5":{"pythonVersion":"3.11","builds":[{"build":"410","date":"2024-10-01","release":"gold","status":"ok","x":1},
                                                      {"build":"370","date":"d","release":"daily","status":"s"}]},
              "21.0":{"pythonVersion":null,"builds":[]},
              "19.5":{"builds":[]}}})",
         R"({"versions":{"19.5":{"pythonVersion":null,"builds":[]},)"
         R"("20.5":{"pythonVersion":"3.11","builds":[{"build":"410","date":"2024-10-01","release":"gold","status":"ok"},)"
         R"({"build":"370","date":"d","release":"daily","status":"s"}]},)"
         R"("21.0":{"pythonVersion":null,"builds":[]}},"platform":"macosx","cachedAt":"t"})"},
        {R"({"versions":{},"platform":"linux","cachedAt":"t"})",
         R"({"versions":{},"platform":"linux","cachedAt":"t"})"},
        // A repeated series key: the later group replaces the earlier.
        {R"({"versions":{"20.0":{"builds":[]},"20.0":{"pythonVersion":"3.10","builds":[]}},"platform":"p","cachedAt":"t"})",
         R"({"versions":{"20.0":{"pythonVersion":"3.10","builds":[]}},"platform":"p","cachedAt":"t"})"},
        {R"({"versions":{},"platform":"p"})", "error: missing field `cachedAt`"},
        {R"({"versions":{"20.5":{"builds":[{"build":"1","date":"d","release":"r"}]}},"platform":"p","cachedAt":"t"})",
         "error: missing field `status`"},
        {R"({"versions":{"20.5":{"pythonVersion":"3.11"}},"platform":"p","cachedAt":"t"})",
         "error: missing field `builds`"},
        {R"({"versions":{"20.5":[]},"platform":"p","cachedAt":"t"})",
         "error: invalid length 0, expected struct SideFxVersionGroup with 2 elements"},
        {R"({"versions":{"20.5":{"builds":[5]}},"platform":"p","cachedAt":"t"})",
         "error: invalid type: integer `5`, expected struct SideFxBuild"},
        {R"({"versions":{},"platform":"p","platform":"q","cachedAt":"t"})", "error: duplicate field `platform`"},
        {R"("builds")", R"(error: invalid type: string "builds", expected struct SideFxBuildsResponse)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(ui_form<SideFxBuildsResponse>(c.input), c.want);
    }
}

// This reply uses snake_case keys. A camelCase downloadUrl is just an unknown key: it is ignored
// next to the real one and does not replace it when that is missing.
TEST(SideFxRecords, DownloadInfoReadsStrictly) {
    auto ok = foundation::json::read_text<SideFxDownloadInfo>(
        R"({"download_url":"https://dl/h.dmg","filename":"h.dmg","hash":"abc","size":18446744073709551615,"downloadUrl":"x"})");
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(ok->download_url, "https://dl/h.dmg");
    // This is 2^64 - 1, the largest value the field can hold; a signed or floating-point step on
    // the way would change it.
    EXPECT_EQ(ok->size, 18446744073709551615u);
    EXPECT_FALSE(ok->pdb_download_url);

    auto pdb = foundation::json::read_text<SideFxDownloadInfo>(
        R"({"download_url":"u","filename":"f","hash":"h","size":1,"pdb_download_url":"https://dl/pdb.zip"})");
    ASSERT_TRUE(pdb);
    EXPECT_EQ(pdb->pdb_download_url, "https://dl/pdb.zip");

    // Being optional lets pdb_download_url be absent, but a value of the wrong type still fails
    // the read.
    const GoldenCase failures[] = {
        {R"({"download_url":"u","filename":"f","size":1})", "missing field `hash`"},
        {R"({"downloadUrl":"u","filename":"f","hash":"h","size":1})", "missing field `download_url`"},
        {R"({"download_url":"u","filename":"f","hash":"h","size":-1})", "invalid value: integer `-1`, expected u64"},
        {R"({"download_url":"u","filename":"f","hash":"h","size":1.5})",
         "invalid type: floating point `1.5`, expected u64"},
        {R"({"download_url":"u","filename":"f","hash":"h","size":1,"pdb_download_url":false})",
         "invalid type: boolean `false`, expected a string"},
        {R"(null)", "invalid type: null, expected struct SideFxDownloadInfo"},
    };
    for (const auto& c : failures) {
        SCOPED_TRACE(c.input);
        auto r = foundation::json::read_text<SideFxDownloadInfo>(c.input);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.want);
    }
}

// The error details hold builds as JSON values, so they are converted before being stored. The
// debug text is a separate rendering with quoted values.
TEST(SideFxRecords, BuildsInErrorDetailsCarryExactlyTheFourKeys) {
    const std::vector<SideFxBuild> builds = {{"410", "2024-10-01", "gold", "ok"}, {"370", "d", "daily", "s"}};
    model::HoudiniBuildUnavailable details{"20.5.999", "20.5", to_error_json(builds)};
    ASSERT_EQ(details.available_builds.size(), 2u);
    EXPECT_EQ(details.available_builds[0].dump(),
              R"({"build":"410","date":"2024-10-01","release":"gold","status":"ok"})");
    EXPECT_EQ(debug_string(builds[1]), R"(SideFxBuild { build: "370", date: "d", release: "daily", status: "s" })");
}

// The percentage is bytes over total times 100, so 1 of 4 gives 25.0. A total of 0 gives 0.0 even
// after 500 bytes, which avoids a division by zero. The message key is left out when there is no
// message, and progress is written with a decimal point even when it is whole.
TEST(SideFxProgress, PayloadKeysAndPercent) {
    struct EventCase {
        SideFxProgressEvent event;
        std::string_view want;
    };
    const EventCase cases[] = {
        {SideFxProgressEvent::downloading("d1", 0, 0),
         R"({"downloadId":"d1","phase":"downloading","progress":0.0,"bytesDownloaded":0,"totalBytes":0})"},
        {SideFxProgressEvent::downloading("d1", 500, 0),
         R"({"downloadId":"d1","phase":"downloading","progress":0.0,"bytesDownloaded":500,"totalBytes":0})"},
        {SideFxProgressEvent::downloading("d1", 1, 4, "Downloading debug symbols..."),
         R"({"downloadId":"d1","phase":"downloading","progress":25.0,"bytesDownloaded":1,"totalBytes":4,)"
         R"("message":"Downloading debug symbols..."})"},
        {SideFxProgressEvent{"d2", "install_complete", 100.0, 0, 0, "Installation complete"},
         R"({"downloadId":"d2","phase":"install_complete","progress":100.0,"bytesDownloaded":0,"totalBytes":0,)"
         R"("message":"Installation complete"})"},
    };
    for (const auto& c : cases) {
        // An ordered_json keeps insertion order, so the comparison also checks the order in which
        // the event writes its keys.
        nlohmann::ordered_json out;
        c.event.write_json(out);
        EXPECT_EQ(out.dump(), c.want);
    }
}

// The event type is registered first, then the emitter is built from the registry and the
// recorder. The recorder files payloads by event name, so a changed name would give an empty list
// here.
TEST(SideFxProgress, GoesOutUnderItsEventName) {
    auto registry = std::make_shared<foundation::events::EventRegistry>();
    registry->add<SideFxProgressEvent>();
    auto recorder = std::make_shared<test::EventRecorder>();
    foundation::events::AppEvents app(registry, recorder);

    foundation::events::emit_event(
        app, SideFxProgressEvent{"d1", "verifying", 0.0, 0, 10, "Found cached installer, verifying..."});
    EXPECT_EQ(recorder->payloads("side-fx-progress-event"),
              std::vector<std::string>{R"({"downloadId":"d1","phase":"verifying","progress":0.0,"bytesDownloaded":0,)"
                                       R"("totalBytes":10,"message":"Found cached installer, verifying..."})"});

    // A failed delivery does not reach the emitter.
    recorder->fail_with("window gone");
    // There is nothing to compare afterwards: the check is that this call returns, since gtest
    // reports an escaping exception as a failure.
    foundation::events::emit_event(app, SideFxProgressEvent::downloading("d1", 1, 2));
}

// The caller passes the time in, so the test controls the clock completely. The steps share one
// throttle and depend on those before them, so their order can't be changed.
TEST(SideFxProgress, ThrottleLetsOneReportThroughPerInterval) {
    using namespace std::chrono_literals;
    // A fixed point one hour after the clock's epoch, independent of when the test runs.
    const auto t0 = ProgressThrottle::Clock::time_point{} + 1h;
    ProgressThrottle throttle(t0);
    struct Step {
        std::chrono::microseconds at;
        bool want;
    };
    // Counted from the start of the body, then from each report that went out;
    // 99.999 ms is not yet a whole 100 ms.
    const Step steps[] = {{0us, false},       {99'999us, false}, {100'000us, true}, {150'000us, false},
                          {199'999us, false}, {200'000us, true}, {450'000us, true}, {500'000us, false}};
    for (const auto& s : steps) {
        // Shows the failing step's offset in microseconds.
        SCOPED_TRACE(s.at.count());
        EXPECT_EQ(throttle.ready(t0 + s.at), s.want);
    }
}

}  // namespace
}  // namespace vo::api
