#pragma once
// Adding SideFX's debug symbols to an installed Houdini build: the archive's
// address from the web service, the archive streamed into the downloads
// folder with progress and cancellation, unpacked into the installation on
// the blocking pool, then deleted.

#include "commands/sidefx/download_manager.hpp"
#include "commands/sidefx/progress.hpp"
#include "commands/table/command.hpp"
#include "model/app_error.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace vo::api {
class ApiClient;
}

namespace vo::commands::sidefx {

using model::AppError;

struct SymbolsRequest {
    std::string version;       // the series, "20.5"
    std::string build_number;  // "410"
    std::optional<std::string> organization;
};

[[nodiscard]] std::expected<void, AppError> install_symbols_internal(const api::ApiClient& api,
                                                                     const CancelFlag& cancel,
                                                                     const SymbolsRequest& request,
                                                                     const std::filesystem::path& destination,
                                                                     const DownloadProgress& progress);

[[nodiscard]] std::expected<void, AppError> sidefx_install_symbols(const table::Context& ctx, const api::ApiClient& api,
                                                                   SideFxDownloadManager& manager,
                                                                   const SymbolsRequest& request);

}  // namespace vo::commands::sidefx
