#pragma once
// Naming cached images after their URL, and the reply that carries a presigned
// image download URL.

#include "foundation/json/json_reader.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace vo::api::image_cache {

namespace json = foundation::json;

// "png", "jpg" or "webp" from the text after the last "." of the URL's part
// before its first "?", case-insensitively ("jpeg" gives "jpg"); empty for
// anything else. A "#" fragment is not cut off.
[[nodiscard]] std::optional<std::string> url_extension(std::string_view url);

// The service's reply with a presigned download URL; other keys are ignored.
struct PresignDownloadResponse {
    std::string url;
};

json::Result<void> read_json(const json::Value& v, PresignDownloadResponse& out);

}  // namespace vo::api::image_cache
