#pragma once
// Bodies of the settings commands the UI calls that stand on the settings
// store alone; register.hpp wraps them into rows.

#include "foundation/json/fields.hpp"
#include "model/app_error.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace vo::commands::settings {

using model::AppError;

// The remote control API's connection details as the Settings screen shows them.
struct RemoteApiConfig {
    bool enabled = true;
    std::uint16_t port = 0;
    // Set once a start bound the port, cleared by a stop or when the server
    // ended by itself.
    bool running = false;
    std::string token;
    // "http://127.0.0.1:{port}", for copy and paste.
    std::string base_url;

    static constexpr std::string_view kTypeName = "RemoteApiConfig";
    static constexpr auto fields() {
        namespace json = foundation::json;
        return std::tuple{json::key("enabled", &RemoteApiConfig::enabled), json::key("port", &RemoteApiConfig::port),
                          json::key("running", &RemoteApiConfig::running), json::key("token", &RemoteApiConfig::token),
                          json::key("baseUrl", &RemoteApiConfig::base_url)};
    }
};

// Whether this installation can apply an update in-process: on Linux only an
// AppImage (APPIMAGE set) can.
[[nodiscard]] bool update_self_supported();

// The database-recovery notice, handed out once: read, parsed, then deleted.
// Null when there is none; text that is not JSON stays stored.
[[nodiscard]] std::expected<nlohmann::json, AppError> take_recovery_notice();

// Trims each entry (Unicode white space), drops empty ones and exact
// repeats, keeps the order.
[[nodiscard]] std::vector<std::string> clean_search_paths(const std::vector<std::string>& paths);

// Stores the cleaned list and returns it.
[[nodiscard]] std::expected<std::vector<std::string>, AppError> set_houdini_search_paths(
    const std::vector<std::string>& paths);

// Stores `remote_api_enabled`; starting or stopping the server is the caller's.
[[nodiscard]] std::expected<void, AppError> store_remote_api_enabled(bool enabled);

class DesktopServices;

// The log folder (created when absent), opened in the file manager.
[[nodiscard]] std::expected<void, AppError> open_logs_dir(DesktopServices& desktop);

// `path` in canonical form when it lies inside `root` (both resolved,
// compared by whole components) and is a folder or a document type that
// opens in a viewer; otherwise the error to report.
[[nodiscard]] std::expected<std::filesystem::path, AppError> openable_path(const std::string& path,
                                                                           const std::filesystem::path& root);

// Opens a folder or document inside the application's home folder.
[[nodiscard]] std::expected<void, AppError> open_path(DesktopServices& desktop, const std::string& path);

}  // namespace vo::commands::settings
