/*
 * Finds the installation that matches a version and build, downloads the symbol archive for it and
 * unpacks the archive there. sidefx_install_symbols does the checks that need no network, then
 * registers the transfer and passes its cancel flag and a progress reporter to
 * install_symbols_internal. Progress moves through the phases "downloading", "installing" and
 * "install_complete"; a failure sends no closing event and is told by the returned error alone.
 * The archive is deleted after a successful extraction.
 */
#include "commands/sidefx/symbols.hpp"

#include "api/client.hpp"
#include "api/records/calls.hpp"
#include "commands/houdini/discovery.hpp"
#include "commands/houdini/version.hpp"
#include "commands/sidefx/download.hpp"
#include "commands/sidefx/extract.hpp"
#include "commands/sidefx/transfer.hpp"
#include "foundation/log/log.hpp"
#include "foundation/net/http_text.hpp"
#include "foundation/process/task_runtime.hpp"
#include "foundation/text/utf8.hpp"

namespace vo::commands::sidefx {

namespace fs = std::filesystem;
namespace log = foundation::log;
using model::ErrorCode;

namespace {

constexpr std::string_view kSymbolsTarget = "vostrelle_desktop_lib::commands::sidefx::symbols";

// Sorts transfer failures into network, file system and internal errors. A cancelled transfer
// leaves the switch and takes the last return, which also gives the function a result for a kind
// not listed.
AppError symbols_transfer_error(const transfer::TransferError& e) {
    using transfer::Failure;
    switch (e.kind) {
        case Failure::ClientBuild: return {ErrorCode::InternalError, "Failed to build download client: " + e.cause};
        case Failure::Request: return {ErrorCode::NetworkError, "Symbols download request failed: " + e.cause};
        case Failure::Status:
            return {ErrorCode::NetworkError,
                    "Symbols download failed with status " + foundation::http::status_text(e.status)};
        case Failure::Create: return {ErrorCode::FilesystemError, "Failed to create symbols file: " + e.cause};
        case Failure::Stream: return {ErrorCode::NetworkError, "Symbols stream error: " + e.cause};
        case Failure::Write: return {ErrorCode::FilesystemError, "Failed to write symbols data: " + e.cause};
        case Failure::Flush: return {ErrorCode::FilesystemError, "Failed to flush symbols file: " + e.cause};
        case Failure::Cancelled: break;
    }
    return {ErrorCode::InternalError, "Symbols download cancelled"};
}

}  // namespace

// Expects a destination that has already been matched to the request, as it does not compare the
// two.
std::expected<void, AppError> install_symbols_internal(const api::ApiClient& api, const CancelFlag& cancel,
                                                       const SymbolsRequest& request, const fs::path& destination,
                                                       const DownloadProgress& progress) {
    auto info = api::get_houdini_download_info(
        api, {"houdini", request.version, request.build_number, std::string(platform_id()), request.organization});
    if (!info) return std::unexpected(std::move(info.error()));
    // An absent link and an empty one mean the same here: there is nothing to download, so it
    // stops before touching the disk.
    if (!info->pdb_download_url || info->pdb_download_url->empty())
        return std::unexpected(
            AppError::houdini("SideFX does not provide a debug-symbols package for this build/platform."));
    auto dir = ensure_downloads_dir();
    if (!dir) return std::unexpected(std::move(dir.error()));
    // One plain name: the version and build come from the caller, and a
    // separator in them must not move the archive out of the downloads folder.
    std::string file_name =
        "houdini-" + request.version + "." + request.build_number + "-" + std::string(platform_id()) + "-pdb.zip";
    // For example, version "21.0/x" with build "440" begins the name as "houdini-21.0_x.440".
    for (char& c : file_name)
        if (c == '/' || c == '\\' || c == '\0') c = '_';
    const fs::path archive = *dir / file_name;

    // The callbacks below update these counters by reference, and the later "installing" and
    // "install_complete" reports reuse their final values.
    std::uint64_t total = 0;
    std::uint64_t written = 0;
    api::ProgressThrottle throttle;
    transfer::Request req;
    req.url = *info->pdb_download_url;
    req.file = archive;
    // The request borrows a plain pointer, so the caller's flag must outlive the transfer.
    req.cancel = cancel.get();
    req.on_start = [&](std::optional<std::uint64_t> length) {
        // A server that gives no length leaves the total at 0, which is then what the progress
        // reports carry.
        total = length.value_or(0);
        throttle = api::ProgressThrottle();
    };
    req.on_chunk = [&](std::string_view chunk) {
        // Counted for each chunk, before the throttle is asked, so skipped reports do not lose
        // bytes from the next one.
        written += chunk.size();
        if (throttle.ready())
            progress("downloading", written, total, "Downloading debug symbols...",
                     api::SideFxProgressEvent::percent(written, total));
    };
    if (auto fetched = transfer::fetch_to_file(req); !fetched)
        return std::unexpected(symbols_transfer_error(fetched.error()));

    progress("installing", written, total, "Extracting debug symbols...", 100.0);
    std::expected<std::size_t, AppError> extracted;
    // get() waits for the extraction and passes on an exception thrown in the task, which is
    // turned into an AppError here. The task holds its own copies of both paths.
    try {
        extracted = foundation::Runtime::global()
                        .spawn_blocking([archive, destination] { return extract_zip_into(archive, destination); })
                        .get();
    } catch (const std::exception& e) {
        return std::unexpected(
            AppError(ErrorCode::InternalError, std::string("Symbols extraction task failed: ") + e.what()));
    }
    if (!extracted) return std::unexpected(std::move(extracted.error()));
    log::info(kSymbolsTarget, "Installed {} debug-symbol files into {}", *extracted,
              foundation::utf8::from_lossy(destination.native()));
    // The symbols are in place by now, so a failure to delete the archive is ignored and does not
    // fail the install.
    std::error_code ec;
    fs::remove(archive, ec);
    progress("install_complete", written, total, "Debug symbols installed", 100.0);
    return {};
}

std::expected<void, AppError> sidefx_install_symbols(const table::Context& ctx, const api::ApiClient& api,
                                                     SideFxDownloadManager& manager, const SymbolsRequest& request) {
    if (request.version.empty() || request.build_number.empty())
        return std::unexpected(AppError(ErrorCode::ValidationError, "version and build_number are required"));
    const std::string full_version = request.version + "." + request.build_number;
    auto installed = houdini::discover_houdini_installations();
    if (!installed) return std::unexpected(std::move(installed.error()));
    // The match is a pointer to an entry of the discovered list, so that list has to stay alive
    // until the install below returns.
    const auto* match = houdini::version::find_matching_installation(*installed, full_version);
    if (match == nullptr)
        return std::unexpected(
            AppError::houdini("No installed Houdini " + full_version + " found to add debug symbols to."));
    // Version "21.0" and build "440" give "symbols-21.0-440". The same id names the registration
    // and stamps the progress events.
    const std::string id = "symbols-" + request.version + "-" + request.build_number;
    // Kept as a local so that the registration lasts for the whole install, on failed paths as
    // well as successful ones.
    DownloadRegistration registration(manager, id);
    return install_symbols_internal(api, registration.flag(), request, match->path, download_reporter(ctx, id));
}

}  // namespace vo::commands::sidefx
