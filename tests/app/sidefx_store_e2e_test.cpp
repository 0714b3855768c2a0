// Publishing to SideFX's package store through the running application: a
// package scaffolded and packed over IPC, then uploaded to the loopback store
// with the page receiving the upload's progress.

#include "support/app_calls.hpp"
#include "support/desktop_session.hpp"
#include "support/fake_package_store.hpp"
#include "support/fake_web_service.hpp"
#include "support/signed_in.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <filesystem>

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

TEST(SidefxStoreE2E, PacksAndPublishesAPackageToTheStoreThroughTheApplication) {
    vo::test::TempHome home;
    vo::test::FakeWebService web;
    vo::test::FakePackageStore store(web);
    ASSERT_TRUE(vo::test::sign_in(web));

    vo::test::Xvfb x;
    vo::test::WebDriver driver(VO_APP_EXE, {"--automation"}, vo::test::app_env(home, x));
    ASSERT_TRUE(vo::test::page_rendered(driver));
    // The window's own check of the stored session trades it for a new pair and
    // retires the old access token; a request sent with that token meanwhile is
    // refused and sent again. The upload below is asked once, after the check.
    if (vo::test::embeds_web_ui()) {
        ASSERT_TRUE(vo::test::session_checked_at_start(web));
    }
    vo::test::record_events(driver, "__uploads", "upload-progress-event");
    auto invoke = [&](const std::string& cmd, const json& args) { return vo::test::ipc_call(driver, cmd, args); };

    const auto pkg = home.root() / "work" / "wave-tools";
    auto init = invoke("quarn_init_package", {{"path", pkg.string()},
                                              {"packagePath", "acme/wave-tools"},
                                              {"name", "Wave Tools"},
                                              {"version", "1.4.0"},
                                              {"houdiniMin", "21.0"}});
    ASSERT_TRUE(init.contains("ok")) << init;
    auto packed = invoke("quarn_pack_package", {{"path", pkg.string()}});
    ASSERT_TRUE(packed.contains("ok")) << packed;

    auto uploaded = invoke(
        "upload_to_sidefx_storage",
        {{"storageId", "sfx-1"}, {"archivePath", packed["ok"]["archivePath"]}, {"packageName", "acme/wave-tools"}});
    ASSERT_TRUE(uploaded.contains("ok")) << uploaded;
    const json& result = uploaded["ok"];
    EXPECT_EQ(result["url"], store.origin() + "/hpackage/download/wave-tools/1.4.zip");
    EXPECT_EQ(result["bucket"], "sidefx");
    EXPECT_EQ(result["key"], "wave-tools/1.4.zip");
    // No signing key, so no signature: the two keys are left out, not null.
    EXPECT_FALSE(result.contains("signature")) << result;
    EXPECT_FALSE(result.contains("keyId")) << result;
    EXPECT_EQ(result["sha256"].get<std::string>().size(), 64u);

    const auto starts = store.calls("hpack.start_upload");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].positional.at(0).at("name"), "wave-tools");
    const auto total = starts[0].positional.at(2).get<std::uint64_t>();
    EXPECT_EQ(store.received(starts[0].positional.at(3).get<std::string>()).size(), total);
    EXPECT_EQ(web.requests("POST", "/v1/storage/{}/sidefx-token").size(), 1u);

    ASSERT_TRUE(driver.wait_until("return window.__uploads.length >= 1;", 20s));
    EXPECT_EQ(driver.execute("return window.__uploads;"), json::array({{{"sentBytes", total}, {"totalBytes", total}}}));

    // A package file the store refuses is reported before anything is sent.
    auto refused =
        invoke("upload_to_sidefx_storage",
               {{"storageId", "sfx-1"}, {"archivePath", packed["ok"]["archivePath"]}, {"packageName", "acme/other"}});
    ASSERT_TRUE(refused.contains("err")) << refused;
    EXPECT_EQ(refused["err"]["code"], "package_error");
    EXPECT_EQ(store.calls("hpack.start_upload").size(), 1u);
}

}  // namespace
