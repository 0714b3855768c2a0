// Project images: format and Base64 rules, resizing to the kind's box, the
// presigned upload to a loopback object store, cached downloads, and reads
// limited to the files the cropper was opened with.

#include "commands/images/images.hpp"
#include "commands/images/cropper.hpp"
#include "commands/images/image_helper.hpp"
#include "foundation/text/utf8.hpp"
#include "support/fake_web_service.hpp"
#include "support/files.hpp"
#include "support/process_table.hpp"
#include "support/run_capture.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vips/vips.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vo::commands::images {
namespace {

using model::ErrorCode;
namespace fs = std::filesystem;

// The tokens a0 and r0 must match the session the fixture registers with the fake service. The
// expiry lies far ahead, so the stored session does not count as expired during a run.
constexpr std::string_view kStored =
    R"({"accessToken":"a0","refreshToken":"r0","expiresAt":4102444800,"tokenType":"Bearer",)"
    R"("user":{"id":"u1","email":"ada@example.com","username":null,"avatarUrl":null}})";

// An encoded image of that size, with a gradient so the encoders have work to do.
std::string make_image(int width, int height, ImageFormat format) {
    (void)detect_format("x.png");  // brings libvips up through the module
    // vips_xyz gives each pixel its own x and y as two bands. The cast to 8 bits clips at 255, so
    // the gradient runs through the first 256 columns and rows and is flat beyond them.
    VipsImage* base = nullptr;
    EXPECT_EQ(vips_xyz(&base, width, height, nullptr), 0);
    VipsImage* flat = nullptr;
    EXPECT_EQ(vips_cast(base, &flat, VIPS_FORMAT_UCHAR, nullptr), 0);
    void* buf = nullptr;
    std::size_t len = 0;
    // Each saver allocates the buffer itself and reports its length; the closing nullptr ends the
    // variadic option list.
    switch (format) {
        case ImageFormat::Jpeg: EXPECT_EQ(vips_jpegsave_buffer(flat, &buf, &len, nullptr), 0); break;
        case ImageFormat::Png: EXPECT_EQ(vips_pngsave_buffer(flat, &buf, &len, nullptr), 0); break;
        case ImageFormat::WebP: EXPECT_EQ(vips_webpsave_buffer(flat, &buf, &len, nullptr), 0); break;
    }
    // The bytes are copied out before the buffer is freed. The buffer belongs to GLib's allocator,
    // hence g_free, and each of the two images holds a reference of its own that has to be
    // dropped.
    std::string out(static_cast<const char*>(buf), len);
    g_free(buf);
    g_object_unref(flat);
    g_object_unref(base);
    return out;
}

// Reads the size back out of encoded bytes. libvips does not copy the buffer, so the string has to
// outlive the image, which is released before returning.
Size size_of(const std::string& bytes) {
    VipsImage* image = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr);
    EXPECT_NE(image, nullptr);
    // EXPECT_NE does not leave the function, so the null case returns here. {0, 0} then fails the
    // caller's size comparison as well.
    if (!image) return {0, 0};
    const Size s{vips_image_get_width(image), vips_image_get_height(image)};
    g_object_unref(image);
    return s;
}

TEST(ImageRules, FormatIsChosenByTheExtensionAlone) {
    // Case is ignored and the last dot of the file name counts, so dir.x/a.b.PNG is a PNG. None of
    // these files exists: the name is enough.
    for (auto [name, type] : std::vector<std::pair<std::string, std::string>>{{"a.JPG", "image/jpeg"},
                                                                              {"b.jpeg", "image/jpeg"},
                                                                              {"dir.x/a.b.PNG", "image/png"},
                                                                              {"c.webp", "image/webp"}}) {
        auto f = detect_format(name);
        ASSERT_TRUE(f) << name;
        EXPECT_EQ(f->content_type, type) << name;
    }
    // A bare .png is a name without an extension, and in dir.png/file the dot belongs to the
    // folder, so both are refused like a plainly unsupported type.
    for (std::string name : {"a.gif", "a.tiff", "png", ".png", "dir.png/file", ""}) {
        auto f = detect_format(name);
        ASSERT_FALSE(f) << name;
        EXPECT_EQ(f.error().message, "Unsupported image format. Use JPEG, PNG, or WebP.");
    }
}

TEST(ImageRules, Base64IsStrictAndRoundTrips) {
    // Lengths 0 to 4 go through each padding form. The last value starts with a zero byte, so its
    // length is given explicitly; otherwise it would become an empty string.
    for (const std::string& bytes :
         std::vector<std::string>{"", "f", "fo", "foo", "foob", std::string("\0\xff\x10", 3)})
        EXPECT_EQ(base64_decode_strict(base64_encode(bytes)).value(), bytes);
    EXPECT_EQ(base64_encode("fo"), "Zm8=");
    // Zm8 lacks its padding and Zm9= has a set bit among those the padding leaves unused, where
    // Zm8= has zeros. Line breaks, spaces, misplaced padding and a data URL prefix are refused
    // too, not skipped.
    for (std::string bad : {"Zm8", "Zm9=", "Zm8=\n", "data:image/png;base64,Zm8=", "Zm=8", "Z===", "Zm 8"})
        EXPECT_FALSE(base64_decode_strict(bad)) << bad;
    EXPECT_EQ(data_url_from_bytes("image/png", "fo"), "data:image/png;base64,Zm8=");
}

TEST(ImageRules, FitInBoxKeepsTheAspectAndNeverEnlarges) {
    const Size banner{800, 500}, splash{1280, 720};
    // An empty result means the image already fits and needs no scaling, which covers both the
    // exact box and anything smaller.
    EXPECT_EQ(fit_in_box({800, 500}, banner), std::nullopt);
    EXPECT_EQ(fit_in_box({10, 10}, banner), std::nullopt);
    // One pixel too wide is enough to scale: 500 * 800 / 801 is 499.4, which becomes 499.
    EXPECT_EQ(fit_in_box({801, 500}, banner), (Size{800, 499}));
    EXPECT_EQ(fit_in_box({4000, 1000}, banner), (Size{800, 200}));
    // The tighter side decides: 500 / 4000 is 0.125, so the width becomes 125, although 1000 to
    // 800 alone would need far less shrinking.
    EXPECT_EQ(fit_in_box({1000, 4000}, banner), (Size{125, 500}));
    EXPECT_EQ(fit_in_box({1920, 1080}, splash), (Size{1280, 720}));
    // The height would come out as 0.008, so it is held at 1; an image with a side of zero could
    // not be encoded.
    EXPECT_EQ(fit_in_box({100000, 1}, banner), (Size{800, 1}));
}

// A PNG file of a few bytes whose header claims an 8-bit RGB image of that
// size; its pixel data is one empty zlib stream. Encoding a real image that
// large would take the test most of a minute.
std::string png_claiming(std::uint32_t width, std::uint32_t height) {
    // The bitwise form of the CRC that PNG uses. It has to be right, because a decoder may reject
    // a chunk with a bad checksum before it gets to the claimed size.
    auto crc32 = [](std::string_view bytes) {
        std::uint32_t crc = 0xffffffffu;
        for (const char c : bytes) {
            crc ^= static_cast<unsigned char>(c);
            // The subtraction gives a mask of all ones when the low bit is set and zero otherwise,
            // so the polynomial is applied without a branch.
            for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
        }
        return ~crc;
    };
    // PNG stores its integers with the most significant byte first, whatever the order of the
    // machine.
    auto be32 = [](std::uint32_t v) {
        return std::string{static_cast<char>(v >> 24), static_cast<char>((v >> 16) & 0xff),
                           static_cast<char>((v >> 8) & 0xff), static_cast<char>(v & 0xff)};
    };
    // The length counts the data alone, while the checksum covers the type and the data. IEND
    // therefore has length 0 and still carries a checksum over its four letters.
    auto chunk = [&](std::string_view type, const std::string& data) {
        const std::string typed = std::string(type) + data;
        return be32(static_cast<std::uint32_t>(data.size())) + typed + be32(crc32(typed));
    };
    // Bit depth 8, colour type 2 (RGB), deflate, adaptive filtering, no interlace.
    const std::string ihdr = be32(width) + be32(height) + std::string{8, 2, 0, 0, 0};
    const std::string empty_zlib{'\x78', '\x9c', '\x03', '\x00', '\x00', '\x00', '\x00', '\x01'};
    return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", empty_zlib) + chunk("IEND", "");
}

TEST(ImageResize, ScalesToTheBoxInItsOwnFormatAndLeavesFittingBytesAlone) {
    for (auto format : {ImageFormat::Jpeg, ImageFormat::Png, ImageFormat::WebP}) {
        // The banner box is 800 x 500, so 4000 x 1000 shrinks by five to 800 x 200. The same
        // numbers hold for each format, and size_of checks the encoded result rather than a
        // reported size.
        auto out = prepare_upload_bytes(make_image(4000, 1000, format), format, ImageKind::Banner);
        ASSERT_TRUE(out) << out.error().message;
        EXPECT_EQ(size_of(*out), (Size{800, 200}));
        EXPECT_TRUE(detect_format("x.png"));
    }
    auto jpeg = prepare_upload_bytes(make_image(3000, 4000, ImageFormat::Jpeg), ImageFormat::Jpeg, ImageKind::Splash);
    ASSERT_TRUE(jpeg);
    // The splash box is 1280 x 720 and the height is the tighter side: 720 / 4000 is 0.18, and
    // 3000 * 0.18 is 540.
    EXPECT_EQ(size_of(*jpeg), (Size{540, 720}));
    const std::string fits = make_image(800, 500, ImageFormat::Png);
    // The whole strings are compared: an image that fits comes back byte for byte, without a
    // second lossy or costly encoding.
    EXPECT_EQ(prepare_upload_bytes(fits, ImageFormat::Png, ImageKind::Banner).value(), fits);
}

TEST(ImageResize, WrongFormatAndDecompressionBombsAreRefusedAsUndecodable) {
    // The format passed in decides how the bytes are read. A valid PNG handed over as JPEG is
    // refused, with no attempt to find out what it really is.
    auto wrong = prepare_upload_bytes(make_image(10, 10, ImageFormat::Png), ImageFormat::Jpeg, ImageKind::Banner);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().code, ErrorCode::ValidationError);
    EXPECT_TRUE(wrong.error().message.starts_with("Failed to decode image: ")) << wrong.error().message;
    // Files cut short, whether they fit the box as they are or need resizing.
    struct Cut {
        int width, height;
        ImageFormat format;
    };
    for (const auto& c : {Cut{800, 500, ImageFormat::Png}, Cut{800, 500, ImageFormat::Jpeg},
                          Cut{4000, 1000, ImageFormat::Jpeg}, Cut{4000, 1000, ImageFormat::Png}}) {
        SCOPED_TRACE(fmt::format("{}x{} format {}", c.width, c.height, static_cast<int>(c.format)));
        std::string cut = make_image(c.width, c.height, c.format);
        // Three fifths keeps the header, so the size still reads correctly while the pixel data
        // ends early. The two 800 x 500 cases fit the box and would be passed on unchanged, so
        // their refusal shows that fitting images are decoded as well.
        cut.resize(cut.size() * 3 / 5);
        auto r = prepare_upload_bytes(cut, c.format, ImageKind::Banner);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, ErrorCode::ValidationError);
        EXPECT_TRUE(r.error().message.starts_with("Failed to decode image: ")) << r.error().message;
    }
    // A tiny PNG file whose header claims 30000 x 30000 RGB: 2.7 GB once decoded.
    auto refused = prepare_upload_bytes(png_claiming(30000, 30000), ImageFormat::Png, ImageKind::Banner);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ErrorCode::ValidationError);
    // The full text matters here. This file has no pixel rows, so it would fail to decode anyway;
    // the wording proves that the size limit refused it from the header.
    EXPECT_EQ(refused.error().message, "Failed to decode image: image dimensions exceed the decoding memory limit");
}

// Image processing runs in a helper process: a program of this layer that
// handles an image never has libvips mapped.
TEST(ImageResize, LibvipsIsNeverMappedIntoTheProgramThatHandlesTheImage) {
    vo::test::TempHome home;
    const fs::path picture = home.root() / "wide.png";
    vo::test::write_file(picture, make_image(1600, 400, ImageFormat::Png));
    // A separate program is needed because this test process has libvips loaded itself, through
    // make_image, and could not show its absence.
    const auto run = vo::test::run_capture({std::string(VO_TOOLS_DIR) + "/image_on_demand", picture.string()});
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    // The tool reports a figure before and after the image. Zero at both ends with a bytes line
    // between them means the image was handled while the library stayed out of the process.
    EXPECT_TRUE(run.out.starts_with("before 0\nbytes ")) << run.out;
    EXPECT_TRUE(run.out.ends_with("\nafter 0\n")) << run.out;
}

// image_on_demand run for `images`, copied alone into `dir` with `beside`
// (name, source) put next to it.
vo::test::Captured run_copied_image_tool(const fs::path& dir,
                                         const std::vector<std::pair<std::string, fs::path>>& beside,
                                         const std::vector<fs::path>& images) {
    fs::create_directories(dir);
    // The copy leaves the build folder behind, so whatever the tool finds next to itself is what
    // the case placed there. The target folder must not hold a copy yet, since copy_file fails on
    // an existing file.
    fs::copy_file(fs::path(VO_TOOLS_DIR) / "image_on_demand", dir / "image_on_demand");
    for (const auto& [name, source] : beside) {
        // An empty source path asks for a zero-length file, which stands for a module that is
        // present but cannot be loaded.
        if (source.empty()) vo::test::write_file(dir / name, "");
        else fs::copy_file(source, dir / name);
    }
    std::vector<std::string> argv{(dir / "image_on_demand").string()};
    for (const auto& image : images) argv.push_back(image.string());
    return vo::test::run_capture(argv);
}

// A program runs the helper beside it and the helper loads the module beside
// itself, never the build folder's; what is missing is said, naming the folder
// even when its name is not UTF-8, in valid UTF-8.
TEST(ImageHelper, OnlyTheHelperAndTheModuleBesideTheProgramAreUsed) {
    vo::test::TempHome home;
    const fs::path picture = home.root() / "wide.png";
    vo::test::write_file(picture, make_image(1600, 400, ImageFormat::Png));
    // Links are resolved first so that the module is taken from the folder where the helper really
    // lies.
    const fs::path helper = fs::canonical(fs::path(VO_TOOLS_DIR) / "vo-image-helper");
    const fs::path module = helper.parent_path() / "vo-image.so";
    const std::string unavailable = "error Image processing is unavailable: ";
    struct Case {
        std::string folder;
        std::vector<std::pair<std::string, fs::path>> beside;  // an empty source: an empty file
        std::string want;                                      // the folder's name lossily at {}
    };
    // Each case gets one step further: no helper, a helper without its module, a module that is
    // empty, and the full set. The folder names end in a byte that is never valid UTF-8, so each
    // message also has to cope with printing it.
    const Case cases[] = {
        {"alone-\xff", {}, unavailable + "{}/vo-image-helper: No such file or directory\n"},
        {"no-module-\xff", {{"vo-image-helper", helper}}, unavailable + "{}/vo-image.so not found\n"},
        {"empty-module-\xff",
         {{"vo-image-helper", helper}, {"vo-image.so", {}}},
         unavailable + "{}/vo-image.so: file too short\n"},
        {"complete-\xff", {{"vo-image-helper", helper}, {"vo-image.so", module}}, "bytes "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(foundation::utf8::from_lossy(c.folder));
        const fs::path dir = home.root() / c.folder;
        const std::string out = run_copied_image_tool(dir, c.beside, {picture}).out;
        EXPECT_TRUE(foundation::utf8::is_valid(out)) << out;
        // The pattern is known only at run time, hence fmt::runtime. The last case has no
        // placeholder, and fmt ignores the unused argument.
        const std::string want = fmt::format(fmt::runtime(c.want), foundation::utf8::display_path(dir));
        // The search includes the line before the message, so the expected text has to come first
        // after it; what follows is left open.
        EXPECT_NE(out.find("before 0\n" + want), std::string::npos) << foundation::utf8::from_lossy(out);
    }
}

// A helper that answers every image twice, at once or late: its second
// answer, waiting or read as the next image's, is seen for what it is; the
// helper is replaced and every image gets its own answer.
TEST(ImageHelper, AnAnswerOutOfTurnIsNeverTakenForTheNextImage) {
    vo::test::TempHome home;
    std::vector<fs::path> images;
    for (const std::size_t size : {10u, 20u, 30u}) {
        images.push_back(home.root() / fmt::format("{}.png", size));
        vo::test::write_file(images.back(), std::string(size, 'x'));
    }
    struct Case {
        std::string_view when;
        std::string_view why;  // the one reason it can be replaced for, if one
    };
    // With an empty reason the search below matches the common start of the message alone, because
    // an immediate second answer can be noticed in more than one way. The late one has a single
    // possible reason.
    for (const auto& c : {Case{"at once", ""}, Case{"late", "it answered out of turn"}}) {
        SCOPED_TRACE(c.when);
        home.set_env("VO_TEST_ANSWER_LATE", c.when == "late" ? std::optional<std::string>("1") : std::nullopt);
        const auto run = run_copied_image_tool(
            home.root() / fmt::format("misbehaving {}", c.when),
            {{"vo-image-helper", fs::path(VO_TOOLS_DIR) / "image_helper_answering_twice"}}, images);
        // The exact output is compared, so an answer shifted by one image, such as 10 reported
        // twice, fails, and so does an error line for an image that should have been retried.
        EXPECT_EQ(run.out, "before 0\nbytes 10\nbytes 20\nbytes 30\nafter 0\n");
        EXPECT_NE(run.err.find(fmt::format("The image helper was replaced: {}", c.why)), std::string::npos) << run.err;
    }
}

// The image helper this process started, or 0.
pid_t image_helper_pid() { return vo::test::live_child_named("vo-image-helper"); }

// A fault inside the image library (libvips asserting in its thread pool)
// aborts the helper in the middle of an image: that image is refused as
// undecodable, and the next one gets a new helper. A helper killed between
// images is replaced without failing the next one.
TEST(ImageHelper, ACrashInTheImageLibraryRefusesOnlyThatImage) {
    const std::string png = make_image(1600, 400, ImageFormat::Png);
    // This first call makes sure a helper is running, so that there is a process to signal. The
    // picture is wider than the banner box and has to be scaled.
    ASSERT_TRUE(prepare_upload_bytes(png, ImageFormat::Png, ImageKind::Banner));
    const pid_t first = image_helper_pid();
    ASSERT_GT(first, 0);

    // Stopped, the helper takes the image and cannot answer; it then aborts.
    ASSERT_EQ(::kill(first, SIGSTOP), 0);
    // The call blocks until the helper answers or dies, so it runs on another thread while this
    // one sends the signals. It borrows png by reference, which holds because get() is called
    // below before png goes away.
    auto during =
        std::async(std::launch::async, [&] { return prepare_upload_bytes(png, ImageFormat::Png, ImageKind::Banner); });
    // The pause lets the request reach the stopped helper. If the abort came first, the helper
    // would die between images and be replaced silently, and no error would be seen. SIGABRT stays
    // pending while the process is stopped and takes effect once SIGCONT resumes it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::kill(first, SIGABRT);
    ::kill(first, SIGCONT);
    const auto crashed = during.get();
    ASSERT_FALSE(crashed);
    EXPECT_EQ(crashed.error().code, ErrorCode::ValidationError);
    // The message names the signal, which separates a crash from an ordinary decoding failure,
    // though both carry the same error code.
    EXPECT_EQ(crashed.error().message, "Failed to decode image: the image library stopped with signal 6 (Aborted)");

    auto after = prepare_upload_bytes(png, ImageFormat::Png, ImageKind::Banner);
    ASSERT_TRUE(after) << after.error().message;
    EXPECT_EQ(size_of(*after), (Size{800, 200}));
    const pid_t second = image_helper_pid();
    ASSERT_GT(second, 0);
    // A different process id proves that a new helper answered, not the old one after a recovery.
    EXPECT_NE(second, first);

    ASSERT_EQ(::kill(second, SIGKILL), 0);
    // Dead before the next image arrives; left for its owner to reap.
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(second), &info, WEXITED | WNOWAIT), 0);
    // Unlike the crash in the middle of an image, this death costs nothing: the call succeeds on
    // its first try from the caller's point of view.
    EXPECT_TRUE(prepare_upload_bytes(png, ImageFormat::Png, ImageKind::Banner));
}

// A few hundred bytes of JPEG whose header promises a picture large enough to
// be decoded by the image library's thread pool, with its entropy-coded data
// damaged: the shape of image that used to abort the application now and then.
TEST(ImageHelper, ADamagedJpegIsRefusedEveryTimeAndTheProgramGoesOn) {
    std::string jpeg = make_image(1600, 1200, ImageFormat::Jpeg);
    // The bytes FF DA mark the start of the scan, after which the compressed picture data follows.
    const auto scan = jpeg.find("\xff\xda");
    ASSERT_NE(scan, std::string::npos);
    // What remains is the header and 54 bytes counted from the marker, so the claimed 1600 x 1200
    // stays intact while nearly all picture data is gone.
    jpeg.resize(scan + 14 + 40);
    // XOR with a value other than zero changes each byte it touches. From offset 20 to 53 in steps
    // of 3 that is 12 bytes, all past the marker, so the header still parses.
    for (std::size_t i = scan + 20; i < jpeg.size(); i += 3) jpeg[i] = static_cast<char>(0xA5 ^ jpeg[i]);
    // The fault depended on thread timing, so one pass would prove little. The ASSERT forms stop
    // at the first failing round, and its number is printed.
    for (int i = 0; i < 1000; ++i) {
        auto r = prepare_upload_bytes(jpeg, ImageFormat::Jpeg, ImageKind::Banner);
        ASSERT_FALSE(r) << i;
        ASSERT_EQ(r.error().code, ErrorCode::ValidationError) << i << r.error().message;
        ASSERT_TRUE(r.error().message.starts_with("Failed to decode image: ")) << i << r.error().message;
    }
}

// Gives each test a temporary home, a loopback web service with one known session, an object store
// route and a client. Tests start signed out and call sign_in when they need credentials, then
// presign to set the answer that points the upload at the store.
class ImageService : public ::testing::Test {
protected:
    ImageService() {
        fake_.emplace();
        fake_->add_session("a0", "r0");
        client_.emplace();
        // The store echoes the body and reads put_status_ through this on each request, so a test
        // can change the status after the route is set up. No authentication is expected, since a
        // presigned upload carries no token.
        fake_->route(
            "PUT", "/store/{}",
            [this](const test::RecordedRequest& r) { return test::Reply::text(put_status_, r.body); },
            test::Auth::None);
    }
    // Writes the stored session into the temporary home, where a test can remove it again to sign
    // out.
    void sign_in() { home_.write(".vostrelle/credentials.json", kStored); }
    // Sets a fixed answer for one image kind. The body is passed as text, so tests can also hand
    // over incomplete JSON replies.
    void presign(std::string_view kind, std::string body) {
        fake_->route_json("POST", fmt::format("/v1/user/projects/{}-upload", kind), 200, std::move(body));
    }
    std::string store() const { return fake_->base_url() + "/store/obj"; }

    test::TempHome home_;
    // Held as an optional so that the constructor picks the moment of creation and a test can shut
    // the service down halfway with reset().
    std::optional<test::FakeWebService> fake_;
    std::optional<api::ApiClient> client_;
    int put_status_ = 200;
};

TEST_F(ImageService, ALargeBannerIsResizedAndPutWithTheRequiredHeadersAndNoToken) {
    sign_in();
    // Doubled braces are literal ones for fmt; the single pair takes the store address.
    presign("banner", fmt::format(R"({{"upload":{{"url":"{}","requiredHeaders":{{"x-amz-acl":"public-read"}}}},)"
                                  R"("publicUrl":"https://cdn/banners/u1/a.png"}})",
                                  store()));
    const std::string png = make_image(4000, 1000, ImageFormat::Png);
    auto url = upload_image_from_base64("wide.png", base64_encode(png), ImageKind::Banner, *client_);
    ASSERT_TRUE(url) << url.error().message;
    // The caller gets the public address from the service's reply, not the address the bytes were
    // sent to.
    EXPECT_EQ(*url, "https://cdn/banners/u1/a.png");
    const auto asked = fake_->requests("POST", "/v1/user/projects/banner-upload");
    ASSERT_EQ(asked.size(), 1u);
    // The body is compared as exact text, so field names, their order and the content type derived
    // from the file name are all fixed.
    EXPECT_EQ(asked[0].body, R"({"fileName":"wide.png","contentType":"image/png"})");
    const auto puts = fake_->requests("PUT", "/store/{}");
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0].header("Content-Type"), "image/png");
    EXPECT_EQ(puts[0].header("x-amz-acl"), "public-read");
    // The session token belongs to the service and must not travel to the object store, which is a
    // different party.
    EXPECT_EQ(puts[0].header("Authorization"), std::nullopt);
    // The stored bytes are measured, which shows that the scaled image was sent and not the 4000 x
    // 1000 original.
    EXPECT_EQ(size_of(puts[0].body), (Size{800, 200}));
}

TEST_F(ImageService, RefusalsHappenBeforeAnyRequest) {
    sign_in();
    // Over 5 MiB after any scaling: a fitting JPEG padded with trailing bytes the decoder ignores.
    std::string big = make_image(800, 500, ImageFormat::Jpeg);
    // One byte over the limit, the smallest size that has to be refused.
    big.resize(kMaxUploadBytes + 1, '\0');
    const fs::path dir = home_.root() / "pics";
    fs::create_directories(dir);
    std::ofstream(dir / "big.jpg", std::ios::binary) << big;
    std::ofstream(dir / "png-named.jpg", std::ios::binary) << make_image(10, 10, ImageFormat::Png);
    const std::string fitting = make_image(400, 100, ImageFormat::Png);
    // At 400 x 100 the picture would fit the banner box unscaled, so this covers a damaged file on
    // the path where no resizing is needed.
    std::ofstream(dir / "cut.png", std::ios::binary) << fitting.substr(0, fitting.size() / 2);
    struct Case {
        std::string path;
        std::string message;
    };
    // Neither .gif file exists, and both give "File not found" rather than the format message, so
    // existence is checked before the extension. The decoding messages are prefixes, as their ends
    // come from the library.
    for (const auto& c : std::vector<Case>{{(dir / "big.jpg").string(), "Image must be 5MB or smaller"},
                                           {(dir / "missing.gif").string(), "File not found"},
                                           {(dir / "big.gif").string(), "File not found"},
                                           {(dir / "png-named.jpg").string(), "Failed to decode image: "},
                                           {(dir / "cut.png").string(), "Failed to decode image: "}}) {
        auto r = upload_image_from_path(c.path, ImageKind::Banner, *client_);
        ASSERT_FALSE(r) << c.path;
        EXPECT_TRUE(r.error().message.starts_with(c.message)) << c.path << ": " << r.error().message;
    }
    // The prefix of a data URL is not stripped: callers have to pass the bare Base64 part.
    auto bad = upload_image_from_base64("a.png", "data:image/png;base64,AAAA", ImageKind::Splash, *client_);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().message.starts_with("Invalid base64 payload: ")) << bad.error().message;
    // Signed in and with the service running, not even the presign request was made, so each check
    // above came first.
    EXPECT_TRUE(fake_->requests().empty());
}

TEST_F(ImageService, SignedOutAndFailedPutsAreReported) {
    const std::string small = base64_encode(make_image(20, 20, ImageFormat::Png));
    // No credentials have been written yet. The image itself is fine, so the sign-in is all that
    // can fail.
    auto out = upload_image_from_base64("a.png", small, ImageKind::Banner, *client_);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message, "Not authenticated");

    sign_in();
    presign("banner", fmt::format(R"({{"upload":{{"url":"{}"}},"publicUrl":"p"}})", store()));
    put_status_ = 403;
    auto refused = upload_image_from_base64("a.png", small, ImageKind::Banner, *client_);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ErrorCode::NetworkError);
    EXPECT_TRUE(refused.error().message.starts_with("banner upload failed (HTTP 403 Forbidden): "))
        << refused.error().message;
    // The store's HTTP code appears in the message alone and the status field stays empty, so code
    // that reads the field does not take 403 for an answer of the service itself.
    EXPECT_EQ(refused.error().status, std::nullopt);

    // The reply lacks publicUrl, without which there would be no address to return after an
    // upload.
    presign("splash", fmt::format(R"({{"upload":{{"url":"{}"}}}})", store()));
    auto unparsed = upload_image_from_base64("a.png", small, ImageKind::Splash, *client_);
    ASSERT_FALSE(unparsed);
    EXPECT_TRUE(unparsed.error().message.starts_with("Failed to parse response: ")) << unparsed.error().message;
    // The one PUT is the refused banner from above. The splash stopped at the unreadable reply,
    // before any bytes were sent.
    EXPECT_EQ(fake_->count("PUT", "/store/{}"), 1u);
}

TEST_F(ImageService, ADownloadedBannerIsCachedAndServedWithTheServiceGone) {
    sign_in();
    const std::string png = make_image(20, 10, ImageFormat::Png);
    fake_->route("GET", "/v1/user/projects/banner-download", [this](const test::RecordedRequest& r) {
        // The key is the path of the public address without its host and leading slash, with the
        // remaining slashes percent-encoded as %2F.
        EXPECT_EQ(r.query, "key=banners%2Fu1%2Fa.png");
        return test::Reply::json(200, fmt::format(R"({{"url":"{}/files/a"}})", fake_->base_url()));
    });
    fake_->route(
        "GET", "/files/a",
        [png](const test::RecordedRequest&) {
            // Not an image type: it must not reach the page's data URL.
            return test::Reply::text(200, png).with_header("Content-Type", "text/html");
        },
        test::Auth::None);
    const std::string url = "https://cdn.example/banners/u1/a.png";
    const std::string base = client_->base_url();
    auto first = download_image_as_data_url(url, ImageKind::Banner, base);
    ASSERT_TRUE(first) << first.error().message;
    // The type in the data URL is image/png although the server said text/html, so the header is
    // not what decides it.
    EXPECT_EQ(*first, data_url_from_bytes("image/png", png));
    // The file is fetched from a signed address, so, as with uploads, no token goes along.
    EXPECT_FALSE(fake_->requests("GET", "/files/a")[0].header("Authorization"));
    // Slashes in the key become underscores, which keeps the cache one flat folder.
    EXPECT_TRUE(fs::exists(home_.vostrelle() / "banner-cache" / "banners_u1_a.png"));

    // Service and credentials both go away, so the next answer can come from nowhere but the cache
    // on disk.
    fake_.reset();
    fs::remove(home_.vostrelle() / "credentials.json");
    EXPECT_EQ(download_image_as_data_url(url, ImageKind::Banner, base).value(), *first);
    auto other = download_image_as_data_url("https://cdn.example/x.png", ImageKind::Banner, base);
    ASSERT_FALSE(other);
    // An address that is not cached needs a session. With the server gone too, this message shows
    // that the sign-in is checked before any connection is tried.
    EXPECT_EQ(other.error().message, "Not authenticated");
}

TEST(CropperReads, OnlyTheCanonicalFilesTheCropperWasOpenedWithAreRead) {
    test::TempHome home;
    const fs::path dir = home.root() / "pics";
    fs::create_directories(dir);
    std::ofstream(dir / "a.png") << "A";
    std::ofstream(dir / "secret.png") << "S";
    fs::create_symlink(dir / "a.png", dir / "link.png");
    fs::create_hard_link(dir / "a.png", dir / "hard.png");
    AuthorizedImagePaths authorized;

    auto missing = cropper_open(nullptr, authorized, {"r1", (dir / "nope.png").string(), "nope.png", 1.6});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "Image file not found");

    // Opened through a link with a doubled separator: the target is what becomes readable.
    auto opened = cropper_open(nullptr, authorized, {"r2", dir.string() + "//link.png", "link.png", 1.6});
    // Without an application there is no window to show, but the path was accepted before that
    // step, which is why the reads below succeed.
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message, "Cropper window not found");
    // QQ== is the Base64 form of the single letter A, the whole content of the file.
    EXPECT_EQ(read_image_as_data_url((dir / "a.png").string(), authorized).value(), "data:image/png;base64,QQ==");
    EXPECT_TRUE(read_image_as_data_url((dir / "link.png").string(), authorized));
    // The hard link has the same content as a.png but a canonical path of its own. Permission goes
    // by path, not by file identity, so it is refused like an unrelated file.
    for (const fs::path& p : {dir / "hard.png", dir / "secret.png"}) {
        auto r = read_image_as_data_url(p.string(), authorized);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "Image path not authorized for reading");
    }
    // A link swapped to point elsewhere after the authorisation is followed to its new target and refused.
    fs::remove(dir / "link.png");
    fs::create_symlink(dir / "secret.png", dir / "link.png");
    EXPECT_FALSE(read_image_as_data_url((dir / "link.png").string(), authorized));
    // A path that leads nowhere is reported as not found before permission is considered.
    EXPECT_EQ(read_image_as_data_url((dir / "nope.png").string(), authorized).error().message, "File not found");
    // The payload carries the path as given, unresolved, and writes the aspect as a floating-point
    // number, so -1 appears as -1.0.
    EXPECT_EQ(cropper_open_payload({"r", "../x.png", "x.png", -1}),
              R"({"requestId":"r","filePath":"../x.png","fileName":"x.png","aspect":-1.0})");
}

// A real file named in Latin-1: the page only ever has its name with the bad
// byte made U+FFFD, which names no file; the refusal says why, not "not found".
TEST(CropperReads, ANameThatWasNotUtf8IsRefusedWithWhatToDo) {
    test::TempHome home;
    const fs::path dir = home.root() / "pics";
    fs::create_directories(dir);
    std::ofstream(dir / "caf\xE9.png") << "A";
    ASSERT_TRUE(fs::exists(dir / "caf\xE9.png"));
    // The three bytes EF BF BD are U+FFFD in UTF-8, the replacement for the single byte E9. The
    // resulting path is valid text but matches nothing on disk.
    const std::string as_the_page_has_it = (dir / "caf\xEF\xBF\xBD.png").string();
    const std::string expected =
        "The file's name is not valid UTF-8 text and cannot be used; rename it: " + as_the_page_has_it;
    AuthorizedImagePaths authorized;
    auto opened = cropper_open(nullptr, authorized, {"r1", as_the_page_has_it, "caf\xEF\xBF\xBD.png", 5});
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message, expected);
    // The same wording is expected from opening, reading and uploading, so the user gets one
    // instruction wherever the name turns up.
    EXPECT_EQ(read_image_as_data_url(as_the_page_has_it, authorized).error().message, expected);
    api::ApiClient client;
    EXPECT_EQ(upload_image_from_path(as_the_page_has_it, ImageKind::Banner, client).error().message, expected);
}

// What the cropper asks of the running application, in order.
class RecordingApp final : public table::AppHandle {
public:
    void show_window(std::string_view label) override { calls.push_back("show " + std::string(label)); }
    void hide_window(std::string_view label) override { calls.push_back("hide " + std::string(label)); }
    void emit_to_webviews(std::string_view event, std::string payload) override {
        calls.push_back("all " + std::string(event) + " " + payload);
    }
    void emit_to_window(std::string_view label, std::string_view event, std::string payload) override {
        calls.push_back("to " + std::string(label) + " " + std::string(event) + " " + payload);
    }
    // One list for all kinds of call, so that a comparison checks their order across windows and
    // events as well as their content.
    std::vector<std::string> calls;
};

TEST(CropperWindow, OpenShowsTheCropperAndTellsItAloneWhatTheCallerWrote) {
    test::TempHome home;
    const fs::path dir = home.root() / "pics";
    fs::create_directories(dir / "sub");
    std::ofstream(dir / "a.png") << "A";
    const fs::path before = fs::current_path();
    // The working directory belongs to the whole process, so it is changed only around the call
    // that needs a relative path.
    fs::current_path(dir / "sub");
    RecordingApp app;
    AuthorizedImagePaths authorized;
    // The result is kept in a bool and asserted after the directory is restored; a failing ASSERT
    // in between would leave later tests in a folder that is about to be deleted.
    const bool relative_opened = cropper_open(&app, authorized, {"r1", "../a.png", "a.png", 0}).has_value();
    fs::current_path(before);
    ASSERT_TRUE(relative_opened);
    ASSERT_TRUE(cropper_open(&app, authorized, {"r2", dir.string() + "/a.png", "a.png", 5}));
    cropper_close(&app);
    // Showing comes before the event, and the event goes to the cropper window alone. The file
    // path stays as the caller wrote it, ../a.png included, while permission is held on the
    // resolved file.
    EXPECT_EQ(
        app.calls,
        (std::vector<std::string>{
            "show cropper",
            R"(to cropper cropper-open-event {"requestId":"r1","filePath":"../a.png","fileName":"a.png","aspect":0.0})",
            "show cropper",
            "to cropper cropper-open-event " + cropper_open_payload({"r2", dir.string() + "/a.png", "a.png", 5}),
            "hide cropper"}));
    // Closing takes nothing back.
    EXPECT_TRUE(read_image_as_data_url((dir / "a.png").string(), authorized));
}

TEST(CropperWindow, OnlyRegularImageFilesWithinTheUploadLimitBecomeReadable) {
    test::TempHome home;
    const fs::path dir = home.root() / "pics";
    fs::create_directories(dir / "folder.png");
    std::ofstream(dir / "notes.txt") << "secret";
    std::ofstream(dir / "big.jpg") << std::string(kMaxUploadBytes + 1, 'x');
    std::ofstream(dir / "edge.jpg") << std::string(kMaxUploadBytes, 'x');
    // The link has an image name but leads to a device that never ends, so reading it to find its
    // size would not finish.
    fs::create_symlink("/dev/zero", dir / "zero.png");
    struct Case {
        fs::path path;
        std::string_view error;  // empty: accepted
    };
    // The limit is inclusive: edge.jpg has exactly kMaxUploadBytes and is accepted. It holds
    // nothing but the letter x, so opening does not decode the picture.
    const Case cases[] = {
        {dir / "folder.png", "Image file not found"},
        {dir / "zero.png", "Image file not found"},
        {dir / "notes.txt", "Unsupported image format. Use JPEG, PNG, or WebP."},
        {dir / "big.jpg", "Image must be 5MB or smaller"},
        {dir / "edge.jpg", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        RecordingApp app;
        AuthorizedImagePaths authorized;
        auto opened = cropper_open(&app, authorized, {"r", c.path.string(), "x", 5});
        if (c.error.empty()) {
            EXPECT_TRUE(opened);
            continue;
        }
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().code, ErrorCode::ValidationError);
        EXPECT_EQ(opened.error().message, c.error);
        // A refusal must leave no trace: no window shown, no event sent and no path made readable.
        // The permission check uses the resolved path, since links are followed.
        EXPECT_TRUE(app.calls.empty());
        EXPECT_FALSE(authorized.is_authorized(fs::canonical(c.path)));
    }
}

// Opening the cropper on an image starts the helper, which loads the image
// library, without its optional modules, before any image is sent; a refused
// one starts nothing.
TEST(ImageHelper, TheCropperOpeningStartsTheHelperAheadOfTheImage) {
    test::TempHome home;
    const fs::path dir = home.root() / "pics";
    vo::test::write_file(dir / "a.png", make_image(40, 20, ImageFormat::Png));
    RecordingApp app;
    AuthorizedImagePaths authorized;
    // Earlier tests in this process may have left a helper running, which would hide whether
    // opening the cropper starts one.
    stop_image_helper();
    ASSERT_EQ(image_helper_pid(), 0);
    EXPECT_FALSE(cropper_open(&app, authorized, {"r1", (dir / "missing.png").string(), "missing.png", 5}));
    EXPECT_EQ(image_helper_pid(), 0);

    ASSERT_TRUE(cropper_open(&app, authorized, {"r2", (dir / "a.png").string(), "a.png", 5}));
    const pid_t helper = image_helper_pid();
    ASSERT_GT(helper, 0);
    std::string maps;
    // The library loads in the helper after cropper_open has returned, so this waits in steps of
    // 10 ms, about 5 seconds at most, and stops as soon as the mapping shows up.
    for (int i = 0; i < 500 && maps.find("/libvips.so") == std::string::npos; ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        maps = vo::test::read_file(fs::path("/proc") / std::to_string(helper) / "maps");
    }
    EXPECT_NE(maps.find("/libvips.so"), std::string::npos);
    // Only libvips' built-in coders: none of its optional modules (ImageMagick, poppler, ...).
    EXPECT_EQ(maps.find("/vips-modules-"), std::string::npos);
    EXPECT_TRUE(prepare_upload_bytes(make_image(1600, 400, ImageFormat::Png), ImageFormat::Png, ImageKind::Banner));
    // The same process id means the image was served by the helper started ahead of it, so the
    // early start was not wasted.
    EXPECT_EQ(image_helper_pid(), helper);
}

}  // namespace
}  // namespace vo::commands::images
