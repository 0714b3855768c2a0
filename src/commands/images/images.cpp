/*
 * Moves project images, banner or splash, between local files, the page and the service's object
 * store. Both upload entry points settle the format from the file name, start the helper process
 * early, and meet in upload_image_bytes, which shrinks the image, asks the service for a presigned
 * address and PUTs the bytes there. The download looks in an on-disk cache first, then asks the
 * service for a signed address, fetches the image, stores it in the cache and returns a data URL.
 * Local files are read for the page only after their resolved path was put into
 * AuthorizedImagePaths, whose mutex guards the shared set. Failures come back as AppError values
 * for the caller to show.
 */
#include "commands/images/images.hpp"

#include "api/encoding.hpp"
#include "commands/images/image_helper.hpp"
#include "foundation/io/app_dirs.hpp"
#include "foundation/io/atomic_file.hpp"
#include "foundation/io/file_read.hpp"
#include "foundation/log/log.hpp"
#include "foundation/net/http_text.hpp"
#include "foundation/text/utf8.hpp"
#include "image_module/image_module.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <map>
#include <system_error>
#include <vector>

namespace vo::commands::images {

namespace {

using model::ErrorCode;

constexpr std::string_view kLogTarget = "vostrelle_desktop_lib::commands::project::images";

AppError validation(std::string message) { return AppError(ErrorCode::ValidationError, std::move(message)); }

// Positional initialisers: they must keep the order in which KindFacts declares its fields, since
// two neighbouring strings or the two sizes could be swapped and still compile.
const KindFacts kBanner{"banner",
                        800,
                        500,
                        "/v1/user/projects/banner-upload",
                        "/v1/user/projects/banner-download",
                        "banners/",
                        "banner-cache",
                        "banner.jpg"};
// The marker "splashes/" does two jobs: it finds where the storage key starts inside a URL, and,
// with its slash replaced, it begins the name of the cached file.
const KindFacts kSplash{
    "splash",    1280,           720,         "/v1/user/projects/splash-upload", "/v1/user/projects/splash-download",
    "splashes/", "splash-cache", "splash.jpg"};

// Translates to the module's own constants, so neither enum depends on the other's numbering.
// There is no default case, which lets the compiler warn when a new format is left out; -1 is
// reached only by a value outside the three.
int module_format(ImageFormat format) {
    switch (format) {
        case ImageFormat::Jpeg: return VO_IMAGE_JPEG;
        case ImageFormat::Png: return VO_IMAGE_PNG;
        case ImageFormat::WebP: return VO_IMAGE_WEBP;
    }
    return -1;
}

// Shared by the two ways an image can be at fault, the helper stopping on it and the module
// refusing it, so both read the same to the user.
AppError decode_error(const std::string& text) { return validation(fmt::format("Failed to decode image: {}", text)); }

}  // namespace

// Every kind other than Banner gets the splash facts, so a third kind needs its own branch here.
// The reference stays valid for the whole run, as both tables are namespace-scope constants.
const KindFacts& facts(ImageKind kind) { return kind == ImageKind::Banner ? kBanner : kSplash; }

// Goes by the name alone; the bytes are never looked at. Only the part after the last slash
// counts, so "shots.png/photo" has no extension, while "photo.final.JPG" gives "jpg" and is taken
// as JPEG.
std::expected<DetectedFormat, AppError> detect_format(std::string_view name) {
    const std::size_t slash = name.find_last_of('/');
    const std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
    const std::size_t dot = last.rfind('.');
    // A dot in first place marks a hidden file, not an extension: ".png" is refused.
    if (dot != std::string_view::npos && dot != 0) {
        std::string ext(last.substr(dot + 1));
        // Lowers ASCII letters by hand, so the result does not depend on the locale.
        for (char& c : ext)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (ext == "jpg" || ext == "jpeg") return DetectedFormat{"image/jpeg", ImageFormat::Jpeg};
        if (ext == "png") return DetectedFormat{"image/png", ImageFormat::Png};
        if (ext == "webp") return DetectedFormat{"image/webp", ImageFormat::WebP};
    }
    return std::unexpected(validation("Unsupported image format. Use JPEG, PNG, or WebP."));
}

std::optional<std::filesystem::path> image_cache_path(ImageKind kind, std::string_view url) {
    const KindFacts& f = facts(kind);
    const std::size_t at = url.find(f.url_marker);
    if (at == std::string_view::npos) return std::nullopt;
    std::string name(url.substr(at));
    // With no slash left, the name cannot step into or out of another folder.
    for (char& c : name)
        if (c == '/') c = '_';
    auto home = foundation::paths::vostrelle_dir();
    if (!home) return std::nullopt;
    return *home / f.cache_folder / name;
}

std::string base64_encode(std::string_view bytes) {
    static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Rounds up to whole groups of three, each giving four characters: 4 bytes make (4 + 2) / 3 *
    // 4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Each byte passes through unsigned char first; a negative char such as 0xFF would
        // otherwise be sign-extended and overwrite the bits of its neighbours.
        const auto n = (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16) |
                       (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8) |
                       static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 2]));
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        out += kAlphabet[n & 63];
    }
    // One or two bytes are left over and are padded to a full group. The single byte "M" (0x4D)
    // becomes n = 0x4D0000, whose top two six-bit values are 19 and 16, giving "TQ==".
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
        if (rest == 2) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Accepts only the canonical form: a length divisible by four, no whitespace, padding only at the
// very end and unused bits zero. Empty text decodes to empty bytes. Errors carry the offset of the
// offending character, without the text itself.
std::expected<std::string, std::string> base64_decode_strict(std::string_view text) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    if (text.size() % 4 != 0) return std::unexpected(fmt::format("invalid length {}", text.size()));
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        std::array<int, 4> v{};
        int pad = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const char c = text[i + k];
            // Padding counts only in the last two places of the last group; anywhere else '='
            // falls through to the lookup below and is refused as an invalid byte.
            if (c == '=' && last && k >= 2) {
                ++pad;
                v[k] = 0;
                continue;
            }
            // Once a '=' was seen, nothing but another may follow, so "TQ=A" fails at offset 3.
            // The test of pad comes first and skips the lookup in that case.
            if (pad > 0 || (v[k] = value(c)) < 0)
                return std::unexpected(
                    fmt::format("invalid byte {}, offset {}", static_cast<int>(static_cast<unsigned char>(c)), i + k));
        }
        const auto n = (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
                       (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
        // Bits that the padding leaves unused must be zero, so that each byte string has exactly
        // one spelling. "TQ==" gives 0x4D0000 and passes; "TR==" gives 0x4D1000 and is refused at
        // offset 0 + 3 - 2 = 1, the "R".
        if ((pad == 2 && (n & 0xFFFF) != 0) || (pad == 1 && (n & 0xFF) != 0))
            return std::unexpected(
                fmt::format("invalid last symbol, offset {}", i + 3 - static_cast<std::size_t>(pad)));
        out += static_cast<char>((n >> 16) & 0xFF);
        if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
        if (pad < 1) out += static_cast<char>(n & 0xFF);
    }
    return out;
}

// The content type is inserted as it stands, so callers must pass a fixed type or one that went
// through image_content_type.
std::string data_url_from_bytes(std::string_view content_type, std::string_view bytes) {
    return fmt::format("data:{};base64,{}", content_type, base64_encode(bytes));
}

// Owns the bytes because the helper only borrows a view of them, and they may be the result
// themselves. A helper that cannot run is an internal error and is logged; one that stopped during
// this image counts as a decode failure, which the user can answer with another file.
std::expected<std::string, AppError> prepare_upload_bytes(std::string bytes, ImageFormat format, ImageKind kind) {
    const KindFacts& f = facts(kind);
    auto result = fit_in_helper(bytes, module_format(format), f.max_width, f.max_height, kMaxDecodedBytes);
    if (!result) {
        if (result.error().kind == HelperFailure::Kind::Unavailable) {
            foundation::log::error(kLogTarget, "Could not start image processing: {}", result.error().message);
            return std::unexpected(AppError(
                ErrorCode::InternalError, fmt::format("Image processing is unavailable: {}", result.error().message)));
        }
        // The image library died on this image: it is the image that cannot be read.
        return std::unexpected(decode_error(result.error().message));
    }
    // Gives the error texts below something to end on when the module sent no message.
    const std::string message = result->bytes.empty() ? std::string("unknown error") : result->bytes;
    switch (result->status) {
        // Nothing had to be changed, so the original bytes are uploaded, not a re-encoded copy.
        case VO_IMAGE_UNCHANGED: return bytes;
        case VO_IMAGE_RESIZED: return std::move(result->bytes);
        case VO_IMAGE_ENCODE_ERROR:
            return std::unexpected(
                AppError(ErrorCode::InternalError, fmt::format("Failed to encode resized image: {}", message)));
        // Any other status, including one not known here, is put down to the image.
        default: return std::unexpected(decode_error(message));
    }
}

namespace {

// Where the store wants the PUT, and the extra headers it has to carry. The address is for this
// upload only; the one to keep is public_url in the enclosing response.
struct PresignUpload {
    std::string url;
    std::map<std::string, std::string> required_headers;
};
struct PresignResponse {
    PresignUpload upload;
    std::string public_url;
};

foundation::json::Result<void> read_json(const foundation::json::Value& v, PresignUpload& out) {
    return foundation::json::read_struct(v, "PresignUpload",
                                         {foundation::json::field("url", out.url),
                                          foundation::json::field_or_default("requiredHeaders", out.required_headers)});
}
foundation::json::Result<void> read_json(const foundation::json::Value& v, PresignResponse& out) {
    return foundation::json::read_struct(
        v, "PresignResponse",
        {foundation::json::field("upload", out.upload), foundation::json::field("publicUrl", out.public_url)});
}

struct DownloadResponse {
    std::string url;
};
foundation::json::Result<void> read_json(const foundation::json::Value& v, DownloadResponse& out) {
    return foundation::json::read_struct(v, "DownloadResponse", {foundation::json::field("url", out.url)});
}

// Limits for the requests that go through a client made on the spot: the PUT to the store and both
// steps of a download. The 60 seconds are for a whole request, so a slow transfer ends there even
// while data still flows.
api::http::ClientOptions one_request_options() {
    api::http::ClientOptions o;
    o.connect_timeout = std::chrono::seconds(30);
    o.total_timeout = std::chrono::seconds(60);
    return o;
}

std::string status_text(std::uint16_t status) { return foundation::http::status_text(status); }

}  // namespace

// Shrinks first, then checks the size, then asks for the address, so an image that is refused
// causes no request at all. On success the result is the public URL, which is also what
// download_image_as_data_url takes.
std::expected<std::string, AppError> upload_image_bytes(std::string_view file_name, std::string bytes,
                                                        const DetectedFormat& format, ImageKind kind,
                                                        const api::ApiClient& client) {
    const KindFacts& f = facts(kind);
    auto upload = prepare_upload_bytes(std::move(bytes), format.format, kind);
    if (!upload) return std::unexpected(std::move(upload.error()));
    // Measured after shrinking: a 9 MB photo that comes out at 3 MB is accepted. The message
    // spells the limit out, so it has to change together with kMaxUploadBytes.
    if (upload->size() > kMaxUploadBytes) return std::unexpected(validation("Image must be 5MB or smaller"));

    nlohmann::ordered_json request;
    request["fileName"] = std::string(file_name);
    request["contentType"] = std::string(format.content_type);
    const api::JsonBody body(request);
    auto reply = client.send_with_auth_raw("POST", f.upload_path, &body);
    if (!reply) return std::unexpected(std::move(reply.error()));
    auto presign = api::parse_json<PresignResponse>(*reply, "POST", f.upload_path);
    if (!presign) return std::unexpected(std::move(presign.error()));

    // Straight to the object store: its own client, one attempt, and never the
    // service's bearer token.
    const api::http::Client http(one_request_options());
    api::http::Request put;
    put.method = "PUT";
    put.url = presign->upload.url;
    put.headers.push_back({"Content-Type", std::string(format.content_type)});
    // A presigned address can be bound to particular headers, and the store then rejects a PUT
    // that lacks them, so they are passed on exactly as the service listed them.
    for (const auto& [name, value] : presign->upload.required_headers) put.headers.push_back({name, value});
    put.body = std::move(*upload);
    auto response = http.send(put);
    if (!response)
        return std::unexpected(AppError(ErrorCode::NetworkError,
                                        fmt::format("Failed to upload {}: {}", f.word, response.error().message)));
    if (response->status < 200 || response->status > 299) {
        // Looked at only after a failing status: a successful PUT needs nothing from its body, so
        // a body that broke off does not undo it. Here the status is still reported along with the
        // read error.
        if (response->body_error)
            return std::unexpected(AppError(ErrorCode::NetworkError,
                                            fmt::format("{} upload failed (HTTP {}), couldn't read body: {}", f.word,
                                                        status_text(response->status), *response->body_error)));
        return std::unexpected(AppError(ErrorCode::NetworkError,
                                        fmt::format("{} upload failed (HTTP {}): {}", f.word,
                                                    status_text(response->status), api::http::body_text(*response))));
    }
    return presign->public_url;
}

// Chooses the error for a path that could not be resolved. U+FFFD anywhere in it, folder names
// included, gives the advice to rename; otherwise the caller's own text is used.
AppError missing_file_error(std::string_view file_path, std::string_view not_found) {
    // A page only ever holds valid text: a file name that was not UTF-8 reached
    // it with each bad byte made U+FFFD, and so names a file that is not there.
    if (file_path.find("\xEF\xBF\xBD") != std::string_view::npos)
        return validation(
            fmt::format("The file's name is not valid UTF-8 text and cannot be used; rename it: {}", file_path));
    return validation(std::string(not_found));
}

std::expected<std::string, AppError> upload_image_from_path(std::string_view file_path, ImageKind kind,
                                                            const api::ApiClient& client) {
    const std::filesystem::path path{std::string(file_path)};
    std::error_code ec;
    (void)std::filesystem::status(path, ec);
    // A path that cannot be examined, for instance inside a folder without search permission, is
    // reported just like a missing one.
    if (ec || !std::filesystem::exists(path, ec))
        return std::unexpected(missing_file_error(file_path, "File not found"));
    std::string name = path.filename().string();
    // The name goes into the JSON of the presign request, which must be valid UTF-8, so an
    // unusable one is replaced by the kind's fallback.
    if (name.empty() || !foundation::utf8::is_valid(name)) name = std::string(facts(kind).fallback_name);
    auto format = detect_format(name);
    if (!format) return std::unexpected(std::move(format.error()));
    // The helper starts while the file is read.
    warm_image_helper();
    auto bytes = foundation::read_regular_file(path, kMaxImageFileBytes);
    if (!bytes)
        return std::unexpected(AppError(
            ErrorCode::FilesystemError,
            fmt::format("Failed to read file: {}", foundation::read_error_text(bytes.error(), kMaxImageFileBytes))));
    return upload_image_bytes(name, std::move(*bytes), *format, kind, client);
}

// Expects bare base64: a leading "data:image/png;base64," is refused, as ':' is not in the
// alphabet. The name is checked before anything else, so an unsupported one neither starts the
// helper nor costs any decoding.
std::expected<std::string, AppError> upload_image_from_base64(std::string_view file_name, std::string_view base64_text,
                                                              ImageKind kind, const api::ApiClient& client) {
    auto format = detect_format(file_name);
    if (!format) return std::unexpected(std::move(format.error()));
    // The helper starts while the text is decoded.
    warm_image_helper();
    auto bytes = base64_decode_strict(base64_text);
    if (!bytes) return std::unexpected(validation(fmt::format("Invalid base64 payload: {}", bytes.error())));
    return upload_image_bytes(file_name, std::move(*bytes), *format, kind, client);
}

namespace {

// A Content-Type is trusted only as an image type: the value ends up in a data
// URL the page renders, so anything else falls back to PNG.
std::string image_content_type(const api::http::Headers& headers) {
    const auto value = api::http::find_header(headers, "content-type");
    if (!value) return "image/png";
    for (const char c : *value) {
        const auto b = static_cast<unsigned char>(c);
        if (b != '\t' && (b < 0x20 || b > 0x7E)) return "image/png";
    }
    // The lowered copy serves only the comparison; the header is returned as it was sent,
    // parameters and capitals included.
    std::string lower(*value);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Six characters are just "image/" with no subtype, which is no usable type.
    if (!lower.starts_with("image/") || lower.size() == 6) return "image/png";
    return std::string(*value);
}

// Best effort: a failure is logged and goes no further, because the caller already holds the image
// and returns it either way.
void write_image_cache(ImageKind kind, std::string_view url, std::string_view bytes) {
    const auto path = image_cache_path(kind, url);
    if (!path) return;
    const KindFacts& f = facts(kind);
    std::error_code ec;
    std::filesystem::create_directories(path->parent_path(), ec);
    if (ec) {
        foundation::log::warn(kLogTarget, "{} cache: failed to create {}: {}", f.word, path->parent_path().string(),
                              ec.message());
        return;
    }
    // Written whole under a temporary name and renamed, so a reader never sees half an image.
    if (auto written = foundation::atomic_file::replace_file(*path, bytes); !written)
        foundation::log::warn(kLogTarget, "{} cache: failed to write {}: {}", f.word, path->string(),
                              written.error().message());
}

}  // namespace

// Takes the stored public URL, not a signed one. The cache is tried before credentials are asked
// for, so a cached image needs neither a login nor the network.
std::expected<std::string, AppError> download_image_as_data_url(std::string_view url, ImageKind kind,
                                                                std::string_view base_url) {
    const KindFacts& f = facts(kind);
    if (const auto cached = image_cache_path(kind, url)) {
        std::error_code ec;
        if (std::filesystem::exists(*cached, ec)) {
            // A cached file that exists but cannot be read, or is over the limit, is no error: the
            // image is fetched again and the file replaced.
            if (auto bytes = foundation::read_regular_file(*cached, kMaxImageFileBytes)) {
                // The cache keeps no Content-Type, so the type comes from the extension at the end
                // of the key, with PNG as the fallback.
                const auto format = detect_format(cached->filename().string());
                return data_url_from_bytes(format ? format->content_type : "image/png", *bytes);
            }
        }
    }
    auto credentials = api::require_credentials();
    if (!credentials) return std::unexpected(std::move(credentials.error()));
    // The key sent to the service runs from the marker to the end, for example "banners/u1/a.png".
    // A URL without the marker had no cache path either, so it always gets this far and is refused
    // here.
    const std::size_t at = url.find(f.url_marker);
    if (at == std::string_view::npos)
        return std::unexpected(validation(fmt::format("Invalid {} URL: missing {} prefix", f.word, f.url_marker)));
    const std::string key(url.substr(at));

    const api::http::Client http(one_request_options());
    api::http::Request ask;
    ask.url = fmt::format("{}{}?key={}", base_url, f.download_path, api::encode(key));
    // The token accompanies only this request to the service; the signed address fetched
    // afterwards is asked without it.
    ask.headers.push_back({"Authorization", fmt::format("Bearer {}", credentials->access_token)});
    auto reply = http.send(ask);
    if (!reply)
        return std::unexpected(AppError(ErrorCode::NetworkError,
                                        fmt::format("Failed to request {} URL: {}", f.word, reply.error().message)));
    if (reply->status < 200 || reply->status > 299)
        return std::unexpected(AppError(ErrorCode::ApiError,
                                        fmt::format("{} URL request failed: {}", f.word, status_text(reply->status)),
                                        reply->status));
    // Checked before parsing, so a reply that broke off is reported as such and not as malformed
    // JSON.
    if (reply->body_error)
        return std::unexpected(AppError(
            ErrorCode::ApiError, fmt::format("Failed to parse {} URL response: {}", f.word, *reply->body_error)));
    auto presigned = foundation::json::read_text<DownloadResponse>(reply->body);
    if (!presigned)
        return std::unexpected(AppError(ErrorCode::ApiError, fmt::format("Failed to parse {} URL response: {}", f.word,
                                                                         presigned.error().to_string())));

    api::http::Request get;
    get.url = presigned->url;
    auto image = http.send(get);
    if (!image)
        return std::unexpected(
            AppError(ErrorCode::NetworkError, fmt::format("Failed to download {}: {}", f.word, image.error().message)));
    if (image->status < 200 || image->status > 299)
        return std::unexpected(AppError(ErrorCode::ApiError,
                                        fmt::format("{} download failed: {}", f.word, status_text(image->status)),
                                        image->status));
    // Must stay ahead of write_image_cache: a body cut short would otherwise be stored and served
    // from the cache on later calls.
    if (image->body_error)
        return std::unexpected(
            AppError(ErrorCode::NetworkError, fmt::format("Failed to read {} image: {}", f.word, *image->body_error)));
    const std::string content_type = image_content_type(image->headers);
    // Stored under the URL the caller passed, not the signed address, since that is what the next
    // lookup starts from.
    write_image_cache(kind, url, image->body);
    return data_url_from_bytes(content_type, image->body);
}

// Paths must be given in canonical form, with links resolved, because read_image_as_data_url looks
// up the resolved path; any other spelling would never match.
void AuthorizedImagePaths::authorize(std::filesystem::path path) {
    std::lock_guard lock(mutex_);
    paths_.insert(std::move(path));
}

// Compares whole paths, so authorizing a folder does not open the files inside it.
bool AuthorizedImagePaths::is_authorized(const std::filesystem::path& path) const {
    std::lock_guard lock(mutex_);
    return paths_.contains(path);
}

std::expected<std::string, AppError> read_image_as_data_url(std::string_view file_path,
                                                            const AuthorizedImagePaths& authorized) {
    std::error_code ec;
    // Every link resolved, so a link placed next to an allowed file cannot reach another one.
    const auto canonical = std::filesystem::canonical(std::filesystem::path{std::string(file_path)}, ec);
    if (ec) return std::unexpected(missing_file_error(file_path, "File not found"));
    // The lookup and the read below both use the resolved path; going back to file_path for the
    // read could open something other than what was checked.
    if (!authorized.is_authorized(canonical))
        return std::unexpected(validation("Image path not authorized for reading"));
    std::string name = canonical.filename().string();
    // "image" has no extension, so such a file ends in the unsupported-format error below; unlike
    // an upload, reading has no fallback type.
    if (name.empty() || !foundation::utf8::is_valid(name)) name = "image";
    auto format = detect_format(name);
    if (!format) return std::unexpected(std::move(format.error()));
    auto bytes = foundation::read_regular_file(canonical, kMaxImageFileBytes);
    if (!bytes)
        return std::unexpected(AppError(
            ErrorCode::FilesystemError,
            fmt::format("Failed to read file: {}", foundation::read_error_text(bytes.error(), kMaxImageFileBytes))));
    return data_url_from_bytes(format->content_type, *bytes);
}

}  // namespace vo::commands::images
