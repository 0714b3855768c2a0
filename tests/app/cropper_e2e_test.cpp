// The cropper window through the real application and its embedded web UI:
// the main window asks to crop a PNG, the cropper window comes up with it, the
// user saves, and only the main window hears the cropped image; closing the
// cropper hides it and the application carries on.

#include "support/app_calls.hpp"
#include "support/desktop_session.hpp"
#include "support/fake_web_service.hpp"
#include "support/files.hpp"
#include "support/image_probe.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>
#include <vips/vips.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using nlohmann::json;
using vo::test::decode;
using vo::test::Decoded;

namespace {

const std::filesystem::path kCropperShots = std::filesystem::path(VO_BINARY_DIR) / "test-output" / "cropper_e2e";

using vo::test::embeds_web_ui;

// A PNG of that size with a gradient, so the crop has something to cut.
std::string png_of(int width, int height) {
    VipsImage* base = nullptr;
    EXPECT_EQ(vips_xyz(&base, width, height, nullptr), 0);
    VipsImage* flat = nullptr;
    EXPECT_EQ(vips_cast(base, &flat, VIPS_FORMAT_UCHAR, nullptr), 0);
    void* buf = nullptr;
    std::size_t len = 0;
    EXPECT_EQ(vips_pngsave_buffer(flat, &buf, &len, nullptr), 0);
    std::string out(static_cast<const char*>(buf), len);
    g_free(buf);
    g_object_unref(flat);
    g_object_unref(base);
    return out;
}

std::string base64_decode(const std::string& text) {
    static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned bits = 0;
    int count = 0;
    for (char c : text) {
        const auto at = kAlphabet.find(c);
        if (at == std::string_view::npos) continue;
        bits = (bits << 6) | static_cast<unsigned>(at);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<char>((bits >> count) & 0xffu));
        }
    }
    return out;
}

bool cropper_viewable(const std::string& display) {
    for (const auto& w : vo::test::list_x_windows(display))
        if (w.title == "Crop banner" && w.viewable) return true;
    return false;
}

using vo::test::poll_until;

TEST(CropperE2E, SavedCropReachesTheMainWindowAloneAndClosingOnlyHidesTheCropper) {
    if (!embeds_web_ui()) GTEST_SKIP() << "ui/dist is not built; the application embeds the test pages";
    ASSERT_EQ(VIPS_INIT("cropper_e2e"), 0);
    vo::test::TempHome home;
    vo::test::FakeWebService fake;
    const auto picture = home.root() / "pictures" / "banner.png";
    vo::test::write_file(picture, png_of(800, 400));

    vo::test::Xvfb x;
    vo::test::WebDriver driver(VO_APP_EXE, {"--automation"}, vo::test::app_env(home, x));
    ASSERT_TRUE(driver.wait_until("return !!document.querySelector('#root > [data-page=main]');", 30s));
    const std::string main = driver.window_handle();
    // The main window's page records every cropper answer it hears.
    driver.execute(
        "window.__answers = [];"
        "const previous = window.__VO_DISPATCH_EVENT__;"
        "window.__VO_DISPATCH_EVENT__ = (name, payload) => {"
        "  if (previous) previous(name, payload);"
        "  if (name.startsWith('cropper-')) window.__answers.push({name, payload});"
        "};"
        "return null;");
    EXPECT_FALSE(cropper_viewable(x.display()));

    auto opened = vo::test::ipc_call(
        driver, "cropper_open",
        {{"requestId", "req-1"}, {"filePath", picture.string()}, {"fileName", "banner.png"}, {"aspect", 4}});
    ASSERT_EQ(opened, json({{"ok", nullptr}}));
    EXPECT_TRUE(poll_until([&] { return cropper_viewable(x.display()); }, 10s));

    // Every window is a browsing context of the driver; the cropper is the one whose page says so.
    std::string cropper;
    ASSERT_TRUE(poll_until(
        [&] {
            for (const auto& h : driver.window_handles()) {
                if (h == main || !driver.switch_to_window(h)) continue;
                if (driver.execute("return window.__VO_WINDOW_LABEL__;") == "cropper") cropper = h;
            }
            return !cropper.empty();
        },
        20s));
    ASSERT_TRUE(driver.switch_to_window(cropper));
    // The request reached the page that had only just started loading, and the image is framed.
    ASSERT_TRUE(driver.wait_until(
        "const b = document.querySelector('[data-testid=cropper-save]'); return !!b && !b.disabled;", 20s))
        << driver.execute("return document.body.innerText;").dump();
    std::filesystem::create_directories(kCropperShots);
    EXPECT_TRUE(driver.screenshot(kCropperShots / "cropper.png"));
    // The main window's request was for the cropper only.
    EXPECT_EQ(driver.execute("return document.querySelector('h1').textContent;"), "Crop image: banner.png");
    ASSERT_TRUE(driver.click("[data-testid=cropper-save]"));
    EXPECT_TRUE(poll_until([&] { return !cropper_viewable(x.display()); }, 10s)) << "saving hides the cropper";

    ASSERT_TRUE(driver.switch_to_window(main));
    ASSERT_TRUE(driver.wait_until("return window.__answers.length > 0;", 10s));
    const json answers = driver.execute("return window.__answers;");
    ASSERT_EQ(answers.size(), 1u) << answers;
    const json& result = answers[0];
    EXPECT_EQ(result["name"], "cropper-result-event");
    EXPECT_EQ(result["payload"]["requestId"], "req-1");
    EXPECT_EQ(result["payload"]["fileName"], "banner.png");
    ASSERT_TRUE(result["payload"]["base64"].is_string());
    const Decoded crop = decode(base64_decode(result["payload"]["base64"].get<std::string>()));
    EXPECT_EQ(crop.loader, "pngload_buffer");
    // At zoom 1 the 4:1 frame takes the whole width of the 800 x 400 picture.
    EXPECT_EQ(crop.width, 800);
    EXPECT_EQ(crop.height, 200);

    // Opened again and closed by the user: hidden, answered with nothing, and
    // the application still serves the main window.
    ASSERT_EQ(vo::test::ipc_call(
                  driver, "cropper_open",
                  {{"requestId", "req-2"}, {"filePath", picture.string()}, {"fileName", "banner.png"}, {"aspect", 4}}),
              json({{"ok", nullptr}}));
    ASSERT_TRUE(poll_until([&] { return cropper_viewable(x.display()); }, 10s));
    ASSERT_TRUE(driver.switch_to_window(cropper));
    ASSERT_TRUE(driver.wait_until("return !!document.querySelector('[data-testid=crop-frame]');", 20s));
    EXPECT_TRUE(driver.close_window());
    EXPECT_TRUE(poll_until([&] { return !cropper_viewable(x.display()); }, 10s)) << "closing hides the cropper";
    ASSERT_TRUE(driver.switch_to_window(main));
    ASSERT_TRUE(driver.wait_until("return window.__answers.length > 1;", 10s));
    EXPECT_EQ(driver.execute("return window.__answers[1];"),
              json({{"name", "cropper-result-event"},
                    {"payload", {{"requestId", "req-2"}, {"base64", nullptr}, {"fileName", nullptr}}}}));
    EXPECT_EQ(vo::test::ipc_call(driver, "cropper_close", json::object()), json({{"ok", nullptr}}));
    EXPECT_EQ(driver.execute("return window.__answers.length;"), 2);
}

}  // namespace
