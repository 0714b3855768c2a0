/*
 * Fetches a build's installer and hands back its path once its MD5 equals the one the service
 * gave. A request goes from the service's download details, through a check of the file name and
 * of any cached copy, to a transfer that hashes the bytes as they arrive and writes them to a side
 * file, which is renamed into place after the comparison. The command wraps this in a registration
 * with the download manager, so a cancel by id sets the flag that the transfer was given.
 */
#include "commands/sidefx/download.hpp"

#include "api/client.hpp"
#include "api/records/calls.hpp"
#include "commands/sidefx/install_linux.hpp"
#include "commands/sidefx/transfer.hpp"
#include "foundation/io/app_dirs.hpp"
#include "foundation/io/file_read.hpp"
#include "foundation/io/os_error.hpp"
#include "foundation/log/log.hpp"
#include "foundation/net/http_text.hpp"
#include "foundation/text/utf8.hpp"
#include "model/host_platform.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

namespace vo::commands::sidefx {

namespace fs = std::filesystem;
namespace log = foundation::log;
using model::ErrorCode;

namespace {

constexpr std::string_view kDownloadTarget = "vostrelle_desktop_lib::commands::sidefx";

struct DigestDeleter {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// An incremental MD5.
class Md5 {
public:
    // Without a context the updates do nothing and hex() returns an empty string, which
    // same_digest refuses, so a failed allocation ends as a mismatch and not as a match.
    Md5() : ctx_(EVP_MD_CTX_new()) {
        if (ctx_) EVP_DigestInit_ex(ctx_.get(), EVP_md5(), nullptr);
    }
    void update(std::string_view bytes) {
        if (ctx_) EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size());
    }
    // Finalises the context, so call it once, after the last update.
    std::string hex() {
        std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
        unsigned int n = 0;
        if (ctx_) EVP_DigestFinal_ex(ctx_.get(), digest.data(), &n);
        std::string out;
        for (unsigned int i = 0; i < n; ++i) out += fmt::format("{:02x}", digest[i]);
        return out;
    }

private:
    std::unique_ptr<EVP_MD_CTX, DigestDeleter> ctx_;
};

// The service's file name must stay one name inside the downloads folder.
bool is_safe_file_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    // Joining an absolute name would replace the folder, and a ".." component would climb out of
    // it, so no separator may appear; a NUL would cut the name short in system calls.
    // "houdini-21.0.iso" passes, "../houdini.iso" does not.
    for (char c : name)
        if (c == '/' || c == '\\' || c == '\0') return false;
    return true;
}

// Used where an error is already on its way to the caller, so a failed removal is ignored and
// cannot replace that error.
void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

AppError transfer_error(const transfer::TransferError& e) {
    using transfer::Failure;
    switch (e.kind) {
        case Failure::ClientBuild: return {ErrorCode::InternalError, "Failed to build download client: " + e.cause};
        case Failure::Request: return {ErrorCode::NetworkError, "Download request failed: " + e.cause};
        case Failure::Status:
            return {ErrorCode::NetworkError, "Download failed with status " + foundation::http::status_text(e.status)};
        case Failure::Create: return {ErrorCode::FilesystemError, "Failed to create download file: " + e.cause};
        case Failure::Stream: return {ErrorCode::NetworkError, "Download stream error: " + e.cause};
        case Failure::Write: return {ErrorCode::FilesystemError, "Failed to write download data: " + e.cause};
        case Failure::Flush: return {ErrorCode::FilesystemError, "Failed to flush download file: " + e.cause};
        case Failure::Cancelled: break;
    }
    return {ErrorCode::InternalError, "Download cancelled"};
}

// Reuses a cached installer whose MD5 matches; reports "verifying" first.
bool cached_installer_matches(const fs::path& dest, const api::SideFxDownloadInfo& info,
                              const DownloadProgress& progress) {
    std::error_code ec;
    // The link itself is examined, so a dangling link counts as present, fails to hash and is
    // logged before the download goes ahead.
    if (!fs::exists(fs::symlink_status(dest, ec))) return false;
    progress("verifying", 0, info.size, "Found cached installer, verifying...", 0.0);
    auto digest = compute_file_md5(dest);
    if (!digest) {
        log::warn(kDownloadTarget, "Failed to hash cached installer at {} ({}); re-downloading",
                  foundation::utf8::display_path(dest), digest.error().message());
        return false;
    }
    if (!same_digest(*digest, info.hash)) {
        log::warn(kDownloadTarget, "Cached installer at {} has stale MD5 (got {}, expected {}); re-downloading",
                  foundation::utf8::display_path(dest), *digest, info.hash);
        return false;
    }
    log::info(kDownloadTarget, "Reusing cached installer at {} (MD5 matches)", foundation::utf8::display_path(dest));
    remember_download_checksum(dest, info.hash);
    progress("complete", info.size, info.size, "Using cached installer", 100.0);
    return true;
}

}  // namespace

std::string_view platform_id() {
    return model::host_platform() == model::project::Platform::Linux ? "linux" : "macosx";
}

std::string sidefx_get_platform_id() { return std::string(platform_id()); }

std::expected<api::SideFxBuildsResponse, AppError> sidefx_list_builds(const api::ApiClient& api,
                                                                      const std::optional<std::string>& version,
                                                                      std::optional<bool> only_production,
                                                                      const std::optional<std::string>& organization) {
    return api::list_houdini_builds(api, {std::string(platform_id()), version, only_production, organization});
}

std::expected<std::string, std::error_code> compute_file_md5(const fs::path& path) {
    // A FIFO or a device at the name is refused at once, never read; the file
    // is digested in pieces, so of any size.
    auto file = foundation::open_regular_file(path, SIZE_MAX);
    if (!file) return std::unexpected(file.error());
    Md5 md5;
    std::vector<char> buffer(65536);
    for (;;) {
        const ssize_t n = ::read(file->fd.get(), buffer.data(), buffer.size());
        // A signal interrupted the read before any byte came; nothing was consumed, so the loop
        // tries again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(foundation::last_error());
        if (n == 0) return md5.hex();
        md5.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    }
}

bool same_digest(std::string_view a, std::string_view b) {
    // Two empty digests do not match, so a missing hash cannot pass as verified.
    if (a.size() != b.size() || a.empty()) return false;
    // The casts keep tolower defined for bytes above 127, which a signed char would pass as
    // negative numbers.
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::expected<fs::path, AppError> ensure_downloads_dir() {
    auto dir = foundation::paths::downloads_dir();
    if (!dir) return std::unexpected(AppError(ErrorCode::FilesystemError, dir.error().message()));
    std::error_code ec;
    fs::create_directories(*dir, ec);
    if (ec)
        return std::unexpected(AppError(ErrorCode::FilesystemError, "Failed to create downloads dir: " + ec.message()));
    return *dir;
}

std::expected<fs::path, AppError> download_build_internal(const api::ApiClient& api, const BuildRequest& request,
                                                          const CancelFlag& cancel, const DownloadProgress& progress) {
    auto info = api::get_houdini_download_info(
        api, {request.product, request.version, request.build, request.platform, request.organization});
    if (!info) return std::unexpected(std::move(info.error()));
    if (!is_safe_file_name(info->filename))
        return std::unexpected(
            AppError(ErrorCode::ValidationError, "Refusing installer file name that is not a plain file name: " +
                                                     foundation::utf8::from_lossy(info->filename)));
    auto dir = ensure_downloads_dir();
    if (!dir) return std::unexpected(std::move(dir.error()));
    const fs::path dest = *dir / info->filename;
    if (cached_installer_matches(dest, *info, progress)) return dest;

    // Written beside the installer and renamed once its MD5 matched, so the
    // installer's own name never holds a partial or unverified file.
    const fs::path part = dest.string() + ".part";
    const std::uint64_t total = info->size;
    Md5 md5;
    std::uint64_t downloaded = 0;
    api::ProgressThrottle throttle;
    transfer::Request req;
    req.url = info->download_url;
    req.file = part;
    // The transfer borrows the flag as a raw pointer and the lambdas capture locals by reference;
    // the caller's CancelFlag and this frame keep them alive through the call.
    req.cancel = cancel.get();
    req.on_start = [&](std::optional<std::uint64_t>) { throttle = api::ProgressThrottle(); };
    req.on_chunk = [&](std::string_view chunk) {
        // Hashing here avoids reading the file again. It runs for each chunk, while progress goes
        // out only when the throttle allows.
        md5.update(chunk);
        downloaded += chunk.size();
        if (throttle.ready())
            progress("downloading", downloaded, total, std::nullopt,
                     api::SideFxProgressEvent::percent(downloaded, total));
    };
    auto fetched = transfer::fetch_to_file(req);
    if (!fetched) {
        // A file found at dest before the transfer had failed the cache check, so a cancel
        // discards it; other transfer failures leave it, to be hashed again on the next attempt.
        if (fetched.error().kind == transfer::Failure::Cancelled) remove_quietly(dest);
        return std::unexpected(transfer_error(fetched.error()));
    }

    progress("verifying", downloaded, total, "Verifying file integrity...", 100.0);
    const std::string digest = md5.hex();
    if (!same_digest(digest, info->hash)) {
        remove_quietly(part);
        // An older file under the installer's name already failed against this same hash, so it
        // goes too.
        remove_quietly(dest);
        return std::unexpected(AppError(ErrorCode::ValidationError,
                                        fmt::format("Hash mismatch: expected {}, got {}", info->hash, digest)));
    }
    std::error_code ec;
    // Both names are in one folder, so the rename stays within it and replaces an older dest in
    // one step: "a.iso.part" becomes "a.iso".
    fs::rename(part, dest, ec);
    if (ec) {
        remove_quietly(part);
        return std::unexpected(AppError(ErrorCode::FilesystemError, "Failed to write download data: " + ec.message()));
    }
    remember_download_checksum(dest, info->hash);
    // Sent after the rename, so the installer has its final name when this is reported.
    progress("complete", downloaded, total, "Download complete", 100.0);
    return dest;
}

std::expected<std::string, AppError> sidefx_download_build(const table::Context& ctx, const api::ApiClient& api,
                                                           SideFxDownloadManager& manager, BuildRequest request) {
    // Product "houdini", version "21.0" and build "440" give "houdini-21.0-440";
    // sidefx_cancel_download needs exactly this text.
    const std::string id = request.product + "-" + request.version + "-" + request.build;
    // Must stay in scope for the whole download: flag() returns a reference to its member, and its
    // destructor takes the id out of the manager on success and failure alike.
    DownloadRegistration registration(manager, id);
    auto path = download_build_internal(api, request, registration.flag(), download_reporter(ctx, id));
    if (!path) return std::unexpected(std::move(path.error()));
    return foundation::utf8::from_lossy(path->native());
}

// Only sets the flag; the download ends later, when the transfer reports the cancel, and its own
// caller then gets "Download cancelled".
void sidefx_cancel_download(SideFxDownloadManager& manager, std::string_view download_id) {
    manager.cancel(download_id);
}

}  // namespace vo::commands::sidefx
