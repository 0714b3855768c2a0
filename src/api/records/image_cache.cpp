/*
 * Maps an image URL to one of three file extensions and reads the address out of a presigned
 * download reply.
 */
#include "api/records/image_cache.hpp"

namespace vo::api::image_cache {

std::optional<std::string> url_extension(std::string_view url) {
    // The query is cut first, so a dot inside it is not taken for the extension's.
    const std::string_view path = url.substr(0, url.find('?'));
    const std::size_t dot = path.rfind('.');
    std::string ext(dot == std::string_view::npos ? path : path.substr(dot + 1));
    if (ext.empty()) return std::nullopt;
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (ext == "png") return "png";
    // "a/b.JPEG?v=1.2" gives "JPEG", then "jpeg", then "jpg".
    if (ext == "jpg" || ext == "jpeg") return "jpg";
    if (ext == "webp") return "webp";
    return std::nullopt;
}

json::Result<void> read_json(const json::Value& v, PresignDownloadResponse& out) {
    return json::read_struct(v, "PresignDownloadResponse", {json::field("url", out.url)});
}

}  // namespace vo::api::image_cache
