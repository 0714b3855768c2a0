#pragma once
// SideFX builds: the listing through the product's web service, and the
// download of a build's installer into the downloads folder with an MD5 check,
// progress reports and cancellation.

#include "api/records/sidefx.hpp"
#include "commands/sidefx/download_manager.hpp"
#include "commands/sidefx/progress.hpp"
#include "commands/table/command.hpp"
#include "model/app_error.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace vo::api {
class ApiClient;
}

namespace vo::commands::sidefx {

using model::AppError;

// SideFX's name for the host platform: "macosx" on macOS, "linux" on Linux.
// Build listings, downloads, symbol downloads and the managed-install records
// all use it.
[[nodiscard]] std::string_view platform_id();

[[nodiscard]] std::string sidefx_get_platform_id();

// One request to the web service, the reply handed back unchanged.
[[nodiscard]] std::expected<api::SideFxBuildsResponse, AppError> sidefx_list_builds(
    const api::ApiClient& api, const std::optional<std::string>& version, std::optional<bool> only_production,
    const std::optional<std::string>& organization);

// The MD5 of a file as 32 lower-case hexadecimal characters, read 64 KiB at a time.
[[nodiscard]] std::expected<std::string, std::error_code> compute_file_md5(const std::filesystem::path& path);

// Whether two hexadecimal digests name the same bytes (letter case aside).
[[nodiscard]] bool same_digest(std::string_view a, std::string_view b);

// The downloads folder, created with its parents.
[[nodiscard]] std::expected<std::filesystem::path, AppError> ensure_downloads_dir();

struct BuildRequest {
    std::string product;
    std::string version;
    std::string build;
    std::string platform{platform_id()};
    std::optional<std::string> organization;
};

// The installer's path: a cached one whose MD5 matches, or a fresh download.
[[nodiscard]] std::expected<std::filesystem::path, AppError> download_build_internal(const api::ApiClient& api,
                                                                                     const BuildRequest& request,
                                                                                     const CancelFlag& cancel,
                                                                                     const DownloadProgress& progress);

// The command: the download id is "{product}-{version}-{build}".
[[nodiscard]] std::expected<std::string, AppError> sidefx_download_build(const table::Context& ctx,
                                                                         const api::ApiClient& api,
                                                                         SideFxDownloadManager& manager,
                                                                         BuildRequest request);

void sidefx_cancel_download(SideFxDownloadManager& manager, std::string_view download_id);

}  // namespace vo::commands::sidefx
