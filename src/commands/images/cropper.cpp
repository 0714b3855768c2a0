#include "commands/images/cropper.hpp"

#include "commands/images/image_helper.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <system_error>

namespace vo::commands::images {

std::string cropper_open_payload(const CropperOpenEvent& event) {
    nlohmann::ordered_json j;
    j["requestId"] = event.request_id;
    j["filePath"] = event.file_path;
    j["fileName"] = event.file_name;
    j["aspect"] = event.aspect;
    return j.dump();
}

std::expected<void, AppError> cropper_open(table::AppHandle* app, AuthorizedImagePaths& authorized,
                                           const CropperOpenEvent& request) {
    std::error_code ec;
    auto canonical = std::filesystem::canonical(std::filesystem::path{request.file_path}, ec);
    if (ec) return std::unexpected(missing_file_error(request.file_path, "Image file not found"));
    // Authorising makes the file readable by a page: only a regular image file
    // of a size an upload accepts, never a directory, a device or any other file.
    const auto status = std::filesystem::status(canonical, ec);
    if (ec || !std::filesystem::is_regular_file(status))
        return std::unexpected(AppError(model::ErrorCode::ValidationError, "Image file not found"));
    if (auto format = detect_format(canonical.filename().string()); !format)
        return std::unexpected(std::move(format.error()));
    const auto size = std::filesystem::file_size(canonical, ec);
    if (ec || size > kMaxUploadBytes)
        return std::unexpected(AppError(model::ErrorCode::ValidationError, "Image must be 5MB or smaller"));
    authorized.authorize(std::move(canonical));
    // The image is likely to be uploaded once framed: the image helper gets
    // ready meanwhile.
    warm_image_helper();
    if (app == nullptr) return std::unexpected(AppError(model::ErrorCode::InternalError, "Cropper window not found"));
    app->show_window(kCropperLabel);
    // The main window's pages never see the request: only the cropper is told.
    app->emit_to_window(kCropperLabel, "cropper-open-event", cropper_open_payload(request));
    return {};
}

void cropper_close(table::AppHandle* app) {
    if (app != nullptr) app->hide_window(kCropperLabel);
}

}  // namespace vo::commands::images
