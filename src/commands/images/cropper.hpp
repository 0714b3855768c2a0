#pragma once
// The cropper window: opening it for one image file, which then becomes
// readable through read_image_as_data_url, and hiding it again.

#include "commands/images/images.hpp"
#include "commands/table/app_handle.hpp"

#include <string>

namespace vo::commands::images {

inline constexpr std::string_view kCropperLabel = "cropper";

struct CropperOpenEvent {
    std::string request_id;
    std::string file_path;
    std::string file_name;
    double aspect = 0;
};

// The payload's JSON text: {"requestId", "filePath", "fileName", "aspect"}.
[[nodiscard]] std::string cropper_open_payload(const CropperOpenEvent& event);

[[nodiscard]] std::expected<void, AppError> cropper_open(table::AppHandle* app, AuthorizedImagePaths& authorized,
                                                         const CropperOpenEvent& request);
void cropper_close(table::AppHandle* app);

}  // namespace vo::commands::images
