// Publishing through the real application: the creator's packages and a
// package's versions listed, a release archive uploaded to a storage entry
// through its presigned URL (the store never sees the user's token, the page
// sees the progress), and the upload registered as the package's new version,
// all over the UI bridge against the loopback service and object store.

#include "support/app_calls.hpp"
#include "support/desktop_session.hpp"
#include "support/fake_creator.hpp"
#include "support/fake_object_store.hpp"
#include "support/fake_web_service.hpp"
#include "support/signed_in.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Each step feeds the next: the listed storage id goes into the upload, the uploaded url into the
// registration, and a listed version id into the yank. The ASSERT on "ok" after a listing or the
// upload ends the test there and prints the reply, before later lines index into it.
TEST(PublishE2E, ListsUploadsAndRegistersAReleaseThroughTheApplication) {
    vo::test::TempHome home;
    vo::test::FakeWebService web;
    vo::test::FakeObjectStore store;
    vo::test::FakeCreator creator(web, store);
    ASSERT_TRUE(vo::test::sign_in(web));
    creator.add_packages("", 101);
    creator.add_version("ada/pkg-1", {{"versionNumber", "1.0.0"}});
    creator.add_storage("", {{"id", "s3-main"}, {"type", "S3"}, {"name", "Main"}, {"bucket", "vo-releases"}});
    creator.set_required_headers({{"x-amz-acl", "private"}});
    // The size decides the progress expected below: 1,500,000 bytes is more than 1,048,576, so one
    // report comes part way, with 451,424 bytes still to send.
    const auto archive = home.write("archives/pkg-1-1.1.0.zip", std::string(1'500'000, 'z'));

    vo::test::Xvfb x;
    vo::test::WebDriver driver(VO_APP_EXE, {"--automation"}, vo::test::app_env(home, x));
    ASSERT_TRUE(vo::test::page_rendered(driver));
    // Recording has to begin before the upload is started, since the events gathered in
    // window.__progress are read back only after it has finished.
    vo::test::record_events(driver, "__progress", "upload-progress-event");
    auto invoke = [&](const std::string& cmd, const json& args) { return vo::test::ipc_call(driver, cmd, args); };

    auto packages = invoke("creator_list_packages", json::object());
    ASSERT_TRUE(packages.contains("ok")) << packages;
    ASSERT_EQ(packages["ok"].size(), 101u);
    // The whole object is compared, so a field without a value must be present as null; leaving
    // the key out would fail. Key order does not matter to this comparison.
    EXPECT_EQ(packages["ok"][0], json({{"path", "ada/pkg-1"},
                                       {"title", "Package 1"},
                                       {"status", "published"},
                                       {"shortDescription", nullptr},
                                       {"richDescription", nullptr},
                                       {"createdAt", nullptr},
                                       {"updatedAt", nullptr},
                                       {"thumbnailUrl", nullptr}}));

    auto storage = invoke("list_storage", json::object());
    ASSERT_TRUE(storage.contains("ok")) << storage;
    ASSERT_EQ(storage["ok"].size(), 1u);
    auto uploaded = invoke(
        "upload_to_storage",
        {{"storageId", storage["ok"][0]["id"]}, {"archivePath", archive.string()}, {"filename", "pkg-1-1.1.0.zip"}});
    ASSERT_TRUE(uploaded.contains("ok")) << uploaded;
    const std::string key = uploaded["ok"]["key"];
    EXPECT_EQ(uploaded["ok"]["bucket"], "vo-releases");
    ASSERT_EQ(store.puts().size(), 1u);
    EXPECT_EQ(store.puts()[0].header("Authorization"), std::nullopt);
    // Looking the object up by the key from the reply ties the two together: the key the page is
    // told must be the one the bytes were stored under. Only the length is compared.
    EXPECT_EQ(store.object(key)->size(), 1'500'000u);
    // The events reach the page apart from the command's reply, so the test waits up to 10 s for
    // the third one before it compares the list.
    ASSERT_TRUE(driver.wait_until("return window.__progress.length >= 3;", 10s));
    // The full size is expected twice: 1,048,576 first, then 1,500,000 once the remaining 451,424
    // bytes are counted, then a closing report that repeats the total. Order and number both
    // matter here.
    EXPECT_EQ(driver.execute("return window.__progress;"),
              json::array({{{"sentBytes", 1'048'576}, {"totalBytes", 1'500'000}},
                           {{"sentBytes", 1'500'000}, {"totalBytes", 1'500'000}},
                           {{"sentBytes", 1'500'000}, {"totalBytes", 1'500'000}}}));

    auto registered = invoke("creator_register_version", {{"request",
                                                           {{"packagePath", "ada/pkg-1"},
                                                            {"versionNumber", "1.1.0"},
                                                            {"archiveUrl", uploaded["ok"]["url"]},
                                                            {"sha256", "ab12"},
                                                            {"houdiniMin", "20.5"}}}});
    EXPECT_EQ(registered, json({{"ok", nullptr}}));
    auto versions = invoke("creator_list_package_versions", {{"packagePath", "ada/pkg-1"}});
    ASSERT_TRUE(versions.contains("ok")) << versions;
    // The two are the 1.0.0 put there before the start and the 1.1.0 just registered, in that
    // order; the indexes below rely on it.
    ASSERT_EQ(versions["ok"].size(), 2u);
    EXPECT_EQ(versions["ok"][1]["versionNumber"], "1.1.0");
    // The request calls this field houdiniMin, while the listing gives the same value back as
    // houdiniMinVersion.
    EXPECT_EQ(versions["ok"][1]["houdiniMinVersion"], "20.5");

    // A yank names the version by its id, not its number. Index 0 is 1.0.0, so the new release is
    // left alone.
    auto yanked = invoke("creator_yank_version",
                         {{"packagePath", "ada/pkg-1"}, {"versionId", versions["ok"][0]["id"]}, {"yank", true}});
    EXPECT_EQ(yanked, json({{"ok", nullptr}}));
    // Read from the service's own state, because the null reply says only that the command
    // succeeded.
    EXPECT_EQ(creator.versions("ada/pkg-1")[0]["isActive"], false);
}

}  // namespace
