// A project's banner from the main window, as a user gives it one: the real
// application with its embedded web UI, signed in against the loopback web
// service. The user starts a new project, picks a PNG in the system's file
// chooser, frames it in the cropper window, saves the project, and sees the
// banner on the project's card; the crop went up through the presigned upload
// and comes back through the download address after a restart of the page.
// A picture of each step is saved under the test's output folder.

#include "support/app_calls.hpp"
#include "support/desktop_session.hpp"
#include "support/fake_web_service.hpp"
#include "support/files.hpp"
#include "support/image_probe.hpp"
#include "support/signed_in.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>
#include <vips/vips.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

using namespace std::chrono_literals;
using nlohmann::json;
using vo::test::decode;
using vo::test::Decoded;
namespace fs = std::filesystem;

namespace {

const fs::path kBannerShots = fs::path(VO_BINARY_DIR) / "test-output" / "ui_project_banner_e2e";
constexpr const char* kPublicUrl = "https://cdn.vostrelle.test/banners/u1/harbour.png";

using vo::test::embeds_web_ui;

// An opaque RGB PNG of that size: red across, green down, a steady blue.
std::string banner_png(int width, int height) {
    VipsImage* base = nullptr;
    EXPECT_EQ(vips_xyz(&base, width, height, nullptr), 0);
    double scale[] = {255.0 / width, 255.0 / height};
    double offset[] = {0.0, 0.0};
    VipsImage* scaled = nullptr;
    EXPECT_EQ(vips_linear(base, &scaled, scale, offset, 2, nullptr), 0);
    VipsImage* rgb = nullptr;
    EXPECT_EQ(vips_bandjoin_const1(scaled, &rgb, 160.0, nullptr), 0);
    VipsImage* flat = nullptr;
    EXPECT_EQ(vips_cast(rgb, &flat, VIPS_FORMAT_UCHAR, nullptr), 0);
    void* buf = nullptr;
    std::size_t len = 0;
    EXPECT_EQ(vips_pngsave_buffer(flat, &buf, &len, nullptr), 0);
    std::string out(static_cast<const char*>(buf), len);
    g_free(buf);
    for (VipsImage* image : {flat, rgb, scaled, base}) g_object_unref(image);
    return out;
}

// A JPEG whose header promises 1600 x 1200 pixels and whose coded data is
// cut short and damaged.
std::string damaged_jpeg() {
    VipsImage* base = nullptr;
    EXPECT_EQ(vips_xyz(&base, 1600, 1200, nullptr), 0);
    VipsImage* flat = nullptr;
    EXPECT_EQ(vips_cast(base, &flat, VIPS_FORMAT_UCHAR, nullptr), 0);
    void* buf = nullptr;
    std::size_t len = 0;
    EXPECT_EQ(vips_jpegsave_buffer(flat, &buf, &len, nullptr), 0);
    std::string out(static_cast<const char*>(buf), len);
    g_free(buf);
    for (VipsImage* image : {flat, base}) g_object_unref(image);
    const auto scan = out.find("\xff\xda");
    EXPECT_NE(scan, std::string::npos);
    out.resize(scan + 54);
    for (std::size_t i = scan + 20; i < out.size(); i += 3) out[i] = static_cast<char>(0xA5 ^ out[i]);
    return out;
}

using vo::test::poll_until;

TEST(UiProjectBannerE2E, PickABannerCropItSaveTheProjectAndSeeItOnTheCard) {
    if (!embeds_web_ui()) GTEST_SKIP() << "ui/dist is not built; the application embeds the test pages";
    ASSERT_EQ(VIPS_INIT("ui_project_banner_e2e"), 0);
    vo::test::TempHome home;
    vo::test::FakeWebService web;
    ASSERT_TRUE(vo::test::sign_in(web, {"u1", "ada@example.com", "ada", std::nullopt}));
    // Alone in its folder: the file chooser's completion has nothing else to offer.
    const fs::path picture = home.root() / "pictures" / "harbour.png";
    vo::test::write_file(picture, banner_png(1000, 400));

    // The object store behind the presigned addresses, on the same loopback server.
    std::mutex mutex;
    std::string stored;
    const std::string object = web.base_url() + "/store/harbour";
    web.route("POST", "/v1/user/projects/banner-upload", [&](const vo::test::RecordedRequest&) {
        return vo::test::Reply::json(
            200, json{{"upload", {{"url", object}, {"requiredHeaders", {{"x-amz-acl", "private"}}}}},
                      {"publicUrl", kPublicUrl}}
                     .dump());
    });
    web.route(
        "PUT", "/store/{}",
        [&](const vo::test::RecordedRequest& r) {
            if (r.header("x-amz-acl") != "private") return vo::test::Reply::text(403, "signature mismatch");
            std::lock_guard lock(mutex);
            stored = r.body;
            return vo::test::Reply::text(200, "");
        },
        vo::test::Auth::None);
    web.route("GET", "/v1/user/projects/banner-download", [&](const vo::test::RecordedRequest&) {
        return vo::test::Reply::json(200, json{{"url", object}}.dump());
    });
    web.route(
        "GET", "/store/{}",
        [&](const vo::test::RecordedRequest&) {
            std::lock_guard lock(mutex);
            vo::test::Reply reply;
            reply.status = stored.empty() ? 404 : 200;
            reply.body = stored;
            reply.content_type = "image/png";
            return reply;
        },
        vo::test::Auth::None);

    vo::test::Xvfb x;
    vo::test::WebDriver driver(
        VO_APP_EXE, {"--automation"},
        {"HOME=" + home.home().string(), "DISPLAY=" + x.display(), "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1",
         "GDK_BACKEND=x11", "NO_AT_BRIDGE=1", "VO_REMOTE_API_PORT=0", "GTK_USE_PORTAL=0",
         // The file chooser keeps its settings; without a session bus there is nowhere to put them.
         "GSETTINGS_BACKEND=memory"});
    fs::create_directories(kBannerShots);
    auto shot = [&](const std::string& name) {
        std::this_thread::sleep_for(300ms);  // let transitions settle
        EXPECT_TRUE(driver.screenshot(kBannerShots / (name + ".png"))) << name;
    };
    auto body = [&] { return driver.execute("return document.body.innerText;").dump(); };
    const std::string banner_on_card = "article[aria-label='Harbour'] [data-testid=project-banner]";

    ASSERT_TRUE(
        driver.wait_until("return [...document.querySelectorAll('[data-view=projects] button')]"
                          ".some(e => e.textContent.includes('New project'));",
                          30s))
        << body();
    const std::string main = driver.window_handle();
    shot("01-projects-empty");
    ASSERT_TRUE(driver.execute("[...document.querySelectorAll('[data-view=projects] button')]"
                               ".find(e => e.textContent.includes('New project')).click(); return true;") ==
                json(true));
    ASSERT_TRUE(driver.wait_until("return !!document.querySelector('#project-name');", 10s));
    ASSERT_TRUE(driver.type("#project-name", "Harbour"));
    ASSERT_TRUE(driver.type("#project-houdini", "20.5.332"));
    shot("02-new-project");

    // The picker asks the system's file chooser; the user types the file's path into it.
    ASSERT_TRUE(driver.click("[data-testid=choose-banner]"));
    ASSERT_TRUE(vo::test::choose_in_chooser(x.display(), "Choose a banner image", picture.string()));

    // The cropper window comes up with the picked file; the user saves the frame.
    std::string cropper;
    ASSERT_TRUE(poll_until(
        [&] {
            for (const auto& h : driver.window_handles()) {
                if (h == main || !driver.switch_to_window(h)) continue;
                if (driver.execute("return window.__VO_WINDOW_LABEL__;") == "cropper") cropper = h;
            }
            return !cropper.empty();
        },
        20s))
        << "no cropper window";
    ASSERT_TRUE(driver.switch_to_window(cropper));
    ASSERT_TRUE(driver.wait_until(
        "const b = document.querySelector('[data-testid=cropper-save]'); return !!b && !b.disabled;", 20s))
        << body();
    EXPECT_EQ(driver.execute("return document.querySelector('h1').textContent;"), "Crop banner: harbour.png");
    // A window shown a moment ago paints its first frames late: wait for two before the picture.
    driver.execute_async(
        "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(null)));");
    std::this_thread::sleep_for(700ms);
    shot("03-cropper");
    ASSERT_TRUE(driver.click("[data-testid=cropper-save]"));
    ASSERT_TRUE(driver.switch_to_window(main));

    // Previewed in the form, and nothing uploaded before the project is saved.
    ASSERT_TRUE(driver.wait_until("return !!document.querySelector(\"img[alt='Banner preview']\");", 20s)) << body();
    EXPECT_EQ(web.count("POST", "/v1/user/projects/banner-upload"), 0u);
    shot("04-form-with-banner");
    ASSERT_TRUE(driver.click("[role=dialog] button[type=submit]"));

    ASSERT_TRUE(driver.wait_until("return !!document.querySelector(" + json(banner_on_card).dump() + ");", 20s))
        << body();
    shot("05-card-with-banner");
    EXPECT_EQ(web.count("POST", "/v1/user/projects/banner-upload"), 1u);
    {
        std::lock_guard lock(mutex);
        // The 5:1 frame across the whole 1000-pixel width, scaled into the 800 x 500 box.
        const Decoded uploaded = decode(stored);
        EXPECT_EQ(uploaded.loader, "pngload_buffer");
        EXPECT_EQ(uploaded.width, 800);
        EXPECT_EQ(uploaded.height, 160);
    }
    const auto projects = vo::test::ipc_call(driver, "get_projects", json::object());
    ASSERT_EQ(projects["ok"].size(), 1u) << projects;
    EXPECT_EQ(projects["ok"][0]["bannerUrl"], kPublicUrl);

    // A fresh page knows nothing of the crop: the card's banner comes through the download address.
    // The old page is marked, so the wait below sees the new one, not the old one not yet gone.
    driver.execute("window.__oldPage = true; setTimeout(() => location.reload(), 0); return null;");
    ASSERT_TRUE(driver.wait_until(
        "return !window.__oldPage && !!document.querySelector(" + json(banner_on_card).dump() + ");", 30s))
        << body();
    EXPECT_EQ(web.count("GET", "/v1/user/projects/banner-download"), 1u);
    EXPECT_TRUE(driver
                    .execute("return document.querySelector(arguments[0]).src.startsWith('data:image/png;base64,');",
                             json::array({banner_on_card}))
                    .get<bool>());
    shot("06-card-after-reload");

    // A damaged image is refused as undecodable, time after time, and the
    // application goes on answering: the image library runs in its helper.
    const std::string jpeg = damaged_jpeg();
    gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(jpeg.data()), jpeg.size());
    const std::string damaged = encoded;
    g_free(encoded);
    for (int i = 0; i < 50; ++i) {
        const auto refused = vo::test::ipc_call(driver, "project_upload_banner_bytes",
                                                {{"fileName", "bad.jpg"}, {"base64Bytes", damaged}});
        ASSERT_TRUE(refused.contains("err")) << refused;
        ASSERT_TRUE(refused.dump().find("Failed to decode image: ") != std::string::npos) << refused;
        ASSERT_TRUE(refused.dump().find("validation_error") != std::string::npos) << refused;
    }
    EXPECT_EQ(vo::test::remote_call(driver, "get_projects", json::object())["status"], 200);
}

}  // namespace
