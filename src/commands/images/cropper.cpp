#include "commands/images/cropper.hpp"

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
    if (ec) return std::unexpected(AppError(model::ErrorCode::ValidationError, "Image file not found"));
    authorized.authorize(std::move(canonical));
    if (app == nullptr) return std::unexpected(AppError(model::ErrorCode::InternalError, "Cropper window not found"));
    app->show_window(kCropperLabel);
    // The page tells the events apart by name; only the cropper listens for this one.
    app->emit_to_webviews("cropper-open-event", cropper_open_payload(request));
    return {};
}

void cropper_close(table::AppHandle* app) {
    if (app != nullptr) app->hide_window(kCropperLabel);
}

}  // namespace vo::commands::images
