/*
 * Keeps a project's splash image on disk so that a launch downloads it just when the splash URL
 * has changed or the cached copy is gone. The project folder holds the image beside a small text
 * file recording the URL it came from, and the two together decide whether the copy still counts.
 * On a miss, images under other extensions are cleared, the storage key is cut from the URL, and
 * the bytes are fetched in two requests: one with the user's token for a presigned address, one to
 * that address. The image is written before its URL record. Failures come back as text for the
 * caller.
 */
#include "commands/launch/splash_cache.hpp"

#include "api/client.hpp"
#include "api/credentials.hpp"
#include "api/encoding.hpp"
#include "api/records/image_cache.hpp"
#include "api/transport.hpp"
#include "commands/images/images.hpp"
#include "foundation/io/app_dirs.hpp"
#include "foundation/io/file_read.hpp"
#include "foundation/log/log.hpp"
#include "foundation/net/http_text.hpp"
#include "foundation/text/trim.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <system_error>

namespace vo::commands::launch {

namespace fs = std::filesystem;
namespace log = foundation::log;

namespace {

constexpr std::string_view kSplashCacheTarget = "vostrelle_desktop_lib::launch::splash_cache";
constexpr std::string_view kUrlFile = ".splash_url";
// Any extension an image may be cached under must be listed here, or a later change of extension
// leaves that file behind.
constexpr std::array<std::string_view, 4> kImageExtensions{"png", "jpg", "jpeg", "webp"};

using Fail = std::unexpected<std::string>;

// A hit needs both the image and a URL record equal to the requested URL once the record is
// trimmed. A missing or unreadable record counts as a miss, so the image is fetched again.
bool cached_for(const fs::path& image, const fs::path& url_file, std::string_view splash_url) {
    std::error_code ec;
    if (!fs::exists(image, ec)) return false;
    const auto recorded = foundation::read_regular_file(url_file, foundation::kTextFileBound);
    return recorded && vo::foundation::text::trim_unicode(*recorded) == splash_url;
}

// A change of extension must not leave the old image for Houdini to pick up.
void remove_other_images(const fs::path& project_dir, const fs::path& image) {
    for (const auto ext : kImageExtensions) {
        const auto other = project_dir / fmt::format("splash.{}", ext);
        // The error is dropped on purpose of going on: a file that is absent or can't be removed
        // doesn't stop the caching.
        std::error_code ec;
        // Removed whatever stands there: a link is removed itself.
        if (other != image) fs::remove(other, ec);
    }
}

std::string status_text(std::uint16_t status) { return foundation::http::status_text(status); }

// Returns the image's bytes, or the text of the first step that failed. Both requests go through
// one client and so share its time limits.
std::expected<std::string, std::string> download(std::string_view key, std::string_view access_token) {
    api::http::ClientOptions options;
    options.connect_timeout = std::chrono::seconds(30);
    options.total_timeout = std::chrono::seconds(60);
    const api::http::Client http(options);

    api::http::Request ask;
    // The key goes into a query string, so it is encoded first.
    ask.url = fmt::format("{}{}?key={}", api::default_base_url(),
                          images::facts(images::ImageKind::Splash).download_path, api::encode(key));
    ask.headers.push_back({"Authorization", fmt::format("Bearer {}", access_token)});
    auto reply = http.send(ask);
    if (!reply) return Fail(fmt::format("Failed to request splash URL: {}", reply.error().message));
    if (reply->status < 200 || reply->status > 299)
        return Fail(fmt::format("Splash URL request failed: {}", status_text(reply->status)));
    // A good status doesn't prove that the body arrived whole, so this is checked before the body
    // is used.
    if (reply->body_error) return Fail(fmt::format("Failed to parse splash URL response: {}", *reply->body_error));
    auto presigned = foundation::json::read_text<api::image_cache::PresignDownloadResponse>(reply->body);
    if (!presigned) return Fail(fmt::format("Failed to parse splash URL response: {}", presigned.error().to_string()));

    // The presigned address carries its own authorisation; the token stays home.
    api::http::Request get;
    get.url = presigned->url;
    auto image = http.send(get);
    if (!image) return Fail(fmt::format("Failed to download splash: {}", image.error().message));
    if (image->status < 200 || image->status > 299)
        return Fail(fmt::format("Splash download returned status {}", status_text(image->status)));
    if (image->body_error) return Fail(fmt::format("Failed to read splash response: {}", *image->body_error));
    return std::move(image->body);
}

}  // namespace

std::expected<fs::path, std::string> cache_splash_image(std::string_view splash_url, const fs::path& project_dir) {
    // The extension follows the URL, with png when none is found: one read as "jpg" gives
    // splash.jpg.
    const auto image =
        project_dir / fmt::format("splash.{}", api::image_cache::url_extension(splash_url).value_or("png"));
    const auto url_file = project_dir / kUrlFile;
    if (cached_for(image, url_file, splash_url)) {
        log::debug(kSplashCacheTarget, "{} already cached at {}", "splash", image.string());
        return image;
    }
    // This runs before the URL and credentials are checked, so a later failure still leaves the
    // other extensions cleared. An image already at the target path stays until the new one
    // replaces it.
    remove_other_images(project_dir, image);

    const auto marker = images::facts(images::ImageKind::Splash).url_marker;
    const auto at = splash_url.find(marker);
    if (at == std::string_view::npos) return Fail(fmt::format("Invalid splash URL: missing {} prefix", marker));
    auto credentials = api::require_credentials();
    if (!credentials) return Fail(fmt::format("No credentials for splash download: {}", credentials.error().message));

    log::info(kSplashCacheTarget, "Downloading splash for caching...");
    // The key starts at the marker and includes it: with the marker at position 24, the first 24
    // characters are dropped and the rest is sent.
    auto bytes = download(splash_url.substr(at), credentials->access_token);
    if (!bytes) return Fail(std::move(bytes.error()));

    // Replaced, not truncated: a failed or concurrent launch never leaves
    // Houdini a half-written image, nor a URL file vouching for one.
    if (auto written = foundation::paths::write_atomic(image, *bytes); !written)
        return Fail(fmt::format("Failed to write splash cache: {}", written.error().message()));
    // Written last, so that if it fails the record doesn't name the new URL and the next call for
    // that URL downloads again.
    if (auto written = foundation::paths::write_atomic(url_file, splash_url); !written)
        return Fail(fmt::format("Failed to write splash URL cache: {}", written.error().message()));
    log::info(kSplashCacheTarget, "Splash cached at {}", image.string());
    return image;
}

}  // namespace vo::commands::launch
