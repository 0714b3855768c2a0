/*
 * Runs cache_splash_image against a fake web service and a temporary project directory. A download
 * takes two requests: a signed-in one that turns the key in the splash URL into a presigned
 * address, then a plain one to that address for the image. The fixture answers both, the second
 * from images_. The result on disk is splash.<ext> with the source URL beside it in .splash_url,
 * and the tests check how these two files and the request counts change on reuse, replacement and
 * failure.
 */
#include "commands/launch/splash_cache.hpp"

#include "api/credentials.hpp"
#include "support/fake_web_service.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/signed_in.hpp"
#include "support/temp_home.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>

namespace vo::commands::launch {
namespace {

namespace fs = std::filesystem;

class SplashCache : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(test::sign_in(web_));
        fs::create_directories(dir_);
        // The presigned address of a key is /files/ and the key after "splashes/", still encoded.
        web_.route("GET", "/v1/user/projects/splash-download", [this](const test::RecordedRequest& r) {
            // "splashes%2F" is 11 characters long, so key=splashes%2Fu1%2Fa.jpeg leaves
            // u1%2Fa.jpeg. Its slash has to stay encoded, because the route below takes the key as
            // a single path segment.
            std::string key = r.query.substr(r.query.find("splashes%2F") + 11);
            return test::Reply::json(200, fmt::format(R"({{"url":"{}/files/{}"}})", web_.base_url(), key));
        });
        web_.route(
            "GET", "/files/{}",
            [this](const test::RecordedRequest& r) {
                // The keys of images_ have a plain slash, so this lookup relies on the capture
                // arriving decoded.
                const auto found = images_.find(r.captures[0]);
                return found == images_.end() ? test::Reply::text(404, "") : test::Reply::text(200, found->second);
            },
            test::Auth::None);
    }

    std::string read(std::string_view name) const { return test::read_file(dir_ / name); }
    std::size_t downloads() const { return web_.count("GET", "/files/{}"); }

    test::TempHome home_;
    test::FakeWebService web_;
    std::map<std::string, std::string> images_{
        {"u1/a.jpeg", "JPEG"}, {"u1/b.png", "PNG"}, {"u1/c.webp", "WEBP"}, {"u1/d", "RAW"}};
    // Built from home_, so it has to be declared after it: members are initialised in the order of
    // their declaration.
    fs::path dir_ = home_.root() / "project";
};

TEST_F(SplashCache, DownloadsOnceAndReusesTheCopyWhileTheUrlIsUnchanged) {
    test::LogCapture log(home_.root() / "logs");
    const std::string url = "https://cdn.example/splashes/u1/a.jpeg";
    auto first = cache_splash_image(url, dir_);
    ASSERT_TRUE(first.has_value()) << first.error();
    // The .jpeg ending of the URL is stored as .jpg.
    EXPECT_EQ(*first, dir_ / "splash.jpg");
    EXPECT_EQ(read("splash.jpg"), "JPEG");
    EXPECT_EQ(read(".splash_url"), url);
    const auto asked = web_.requests("GET", "/v1/user/projects/splash-download");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].query, "key=splashes%2Fu1%2Fa.jpeg");
    EXPECT_EQ(asked[0].bearer(), "a0");
    // The presigned address needs, and gets, no token.
    EXPECT_FALSE(web_.requests("GET", "/files/{}")[0].header("Authorization"));

    // A line end after the recorded URL still matches; the service is not asked again.
    test::write_file(dir_ / ".splash_url", url + "\n");
    EXPECT_EQ(cache_splash_image(url, dir_).value(), dir_ / "splash.jpg");
    EXPECT_EQ(downloads(), 1u);
    // Neither the token nor the presigned address reaches the log.
    const auto image = (dir_ / "splash.jpg").string();
    // The whole list is compared, so an extra message, or an address added to one of these, fails
    // here.
    EXPECT_EQ(log.messages("vostrelle_desktop_lib::launch::splash_cache"),
              (std::vector<std::string>{"INFO Downloading splash for caching...", "INFO Splash cached at " + image,
                                        "DEBUG splash already cached at " + image}));
}

TEST_F(SplashCache, ANewUrlReplacesTheImageAndRemovesOtherExtensions) {
    ASSERT_TRUE(cache_splash_image("https://cdn.example/splashes/u1/b.png", dir_).has_value());
    ASSERT_TRUE(fs::exists(dir_ / "splash.png"));
    auto webp = cache_splash_image("https://cdn.example/splashes/u1/c.webp", dir_);
    ASSERT_TRUE(webp.has_value()) << webp.error();
    EXPECT_EQ(*webp, dir_ / "splash.webp");
    EXPECT_FALSE(fs::exists(dir_ / "splash.png"));
    EXPECT_EQ(read(".splash_url"), "https://cdn.example/splashes/u1/c.webp");
    // No recognised extension: stored as PNG.
    EXPECT_EQ(cache_splash_image("https://cdn.example/splashes/u1/d", dir_).value(), dir_ / "splash.png");
    EXPECT_EQ(read("splash.png"), "RAW");
    EXPECT_FALSE(fs::exists(dir_ / "splash.webp"));
}

TEST_F(SplashCache, FailuresAreReportedAsTextAndLeaveTheCachedImageWhole) {
    // No .splash_url lies beside these images, so they do not count as cached and each case below
    // has to go to the service.
    test::write_file(dir_ / "splash.png", "OLD");
    test::write_file(dir_ / "splash.jpg", "STALE");
    const std::string url = "https://cdn.example/splashes/u1/b.png";
    struct Case {
        std::string_view name;
        std::function<void()> arrange;
        // A prefix is enough, since the last case's message goes on with the detail of the read
        // error.
        std::string want_prefix;
    };
    // Each queued reply is used up by one request. In the third case the address request therefore
    // gets the fixture's normal answer again, and the 404 meets the image request.
    const Case cases[] = {
        {"the URL request fails",
         [&] { web_.enqueue("GET", "/v1/user/projects/splash-download", test::Reply::text(500, "")); },
         "Splash URL request failed: 500 Internal Server Error"},
        {"the reply has no url",
         [&] { web_.enqueue("GET", "/v1/user/projects/splash-download", test::Reply::json(200, "{}")); },
         "Failed to parse splash URL response: missing field `url`"},
        {"the image is gone", [&] { web_.enqueue("GET", "/files/{}", test::Reply::text(404, "")); },
         "Splash download returned status 404 Not Found"},
        {"the image is cut short",
         [&] {
             auto cut = test::Reply::text(200, std::string(4096, 'x'));
             // The status is a good 200 but the body stops after 10 of 4096 bytes, so the failure
             // comes while reading, after the status check has passed.
             cut.cut_after = 10;
             web_.enqueue("GET", "/files/{}", cut);
         },
         "Failed to read splash response: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        auto failed = cache_splash_image(url, dir_);
        ASSERT_FALSE(failed.has_value());
        EXPECT_TRUE(failed.error().starts_with(c.want_prefix)) << failed.error();
        EXPECT_EQ(read("splash.png"), "OLD");
        // With the URL recorded after a failure, the next call would take the old image for the
        // new one.
        EXPECT_FALSE(fs::exists(dir_ / ".splash_url"));
    }
    // Stale images of other extensions went at the first attempt.
    EXPECT_FALSE(fs::exists(dir_ / "splash.jpg"));
}

TEST_F(SplashCache, ABadUrlOrNoSignInFailsBeforeAnyRequest) {
    test::write_file(dir_ / "splash.webp", "STALE");
    auto bad = cache_splash_image("https://cdn.example/banners/u1/b.png", dir_);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), "Invalid splash URL: missing splashes/ prefix");
    // The stale image is gone although the call failed: other extensions are cleared before the
    // URL is checked for its splashes/ part.
    EXPECT_FALSE(fs::exists(dir_ / "splash.webp"));

    // The fixture signs in by credentials file, so removing it signs out.
    ASSERT_TRUE(api::remove_credentials_file());
    auto signed_out = cache_splash_image("https://cdn.example/splashes/u1/b.png", dir_);
    ASSERT_FALSE(signed_out.has_value());
    EXPECT_EQ(signed_out.error(), "No credentials for splash download: Not authenticated");
    // Covers both calls: neither the bad URL nor the missing sign-in led to a request.
    EXPECT_TRUE(web_.requests().empty());
}

}  // namespace
}  // namespace vo::commands::launch
