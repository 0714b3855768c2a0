#pragma once
// Project banner and splash images: the format check, strict Base64, the
// resize-and-upload pipeline through a presigned address, cached downloads
// returned as data URLs, and reading a local file the cropper was allowed to
// show.

#include "api/client.hpp"
#include "image_module/fit_box.hpp"
#include "model/app_error.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace vo::commands::images {

using model::AppError;

enum class ImageKind { Banner, Splash };
enum class ImageFormat { Jpeg, Png, WebP };

struct KindFacts {
    std::string_view word;  // "banner"
    int max_width;
    int max_height;
    std::string_view upload_path;    // presign request
    std::string_view download_path;  // presigned download URL request
    std::string_view url_marker;     // "banners/": where an image URL's storage key starts
    std::string_view cache_folder;   // under ~/.vostrelle
    std::string_view fallback_name;  // a path without a usable file name
};
[[nodiscard]] const KindFacts& facts(ImageKind kind);

struct DetectedFormat {
    std::string_view content_type;
    ImageFormat format;
};

// By the extension of the name's last component only; the bytes are never sniffed.
[[nodiscard]] std::expected<DetectedFormat, AppError> detect_format(std::string_view name);

// ~/.vostrelle/<kind>-cache/<storage key with "/" as "_">; none without the marker or a home.
[[nodiscard]] std::optional<std::filesystem::path> image_cache_path(ImageKind kind, std::string_view url);

[[nodiscard]] std::string base64_encode(std::string_view bytes);
// Standard alphabet, canonical "=" padding, no whitespace; the error says what is wrong.
[[nodiscard]] std::expected<std::string, std::string> base64_decode_strict(std::string_view text);

[[nodiscard]] std::string data_url_from_bytes(std::string_view content_type, std::string_view bytes);

// Decoded pixel data may not exceed this; the header is checked before any pixel is decoded.
inline constexpr std::uint64_t kMaxDecodedBytes = 536'870'912;
inline constexpr std::size_t kMaxUploadBytes = 5'242'880;
// An image file is read whole before it is fitted; one larger than the pixels
// it may decode to is no image worth reading.
inline constexpr std::size_t kMaxImageFileBytes = kMaxDecodedBytes;

// The bytes to upload: unchanged when the image fits the kind's box, else
// scaled down with Lanczos3 and re-encoded in its own format, in the image
// helper process (image_helper.hpp). An image that makes the image library
// crash is refused as undecodable.
[[nodiscard]] std::expected<std::string, AppError> prepare_upload_bytes(std::string bytes, ImageFormat format,
                                                                        ImageKind kind);

[[nodiscard]] std::expected<std::string, AppError> upload_image_bytes(std::string_view file_name, std::string bytes,
                                                                      const DetectedFormat& format, ImageKind kind,
                                                                      const api::ApiClient& client);
[[nodiscard]] std::expected<std::string, AppError> upload_image_from_path(std::string_view file_path, ImageKind kind,
                                                                          const api::ApiClient& client);
[[nodiscard]] std::expected<std::string, AppError> upload_image_from_base64(std::string_view file_name,
                                                                            std::string_view base64_text,
                                                                            ImageKind kind,
                                                                            const api::ApiClient& client);

// The cached copy when there is one, else through a presigned download URL
// from `base_url`, then cached.
[[nodiscard]] std::expected<std::string, AppError> download_image_as_data_url(std::string_view url, ImageKind kind,
                                                                              std::string_view base_url);

// The refusal of a picked path that names no file: `not_found`, or, when the
// path holds U+FFFD (what a name that is not UTF-8 becomes on its way to a
// page), that the name cannot be used as it is.
[[nodiscard]] AppError missing_file_error(std::string_view file_path, std::string_view not_found);

// The image files that the cropper window may read: canonical paths, only ever added.
class AuthorizedImagePaths {
public:
    void authorize(std::filesystem::path path);
    [[nodiscard]] bool is_authorized(const std::filesystem::path& path) const;

private:
    mutable std::mutex mutex_;
    std::set<std::filesystem::path> paths_;
};

[[nodiscard]] std::expected<std::string, AppError> read_image_as_data_url(std::string_view file_path,
                                                                          const AuthorizedImagePaths& authorized);

}  // namespace vo::commands::images
