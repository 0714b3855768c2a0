#include "commands/authoring/release_upload.hpp"

#include "api/records/calls.hpp"
#include "foundation/events.hpp"
#include "foundation/io/file_read.hpp"
#include "foundation/log/log.hpp"
#include "foundation/net/http_text.hpp"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>

namespace vo::commands::authoring {

namespace log = foundation::log;
using model::AppError;
using model::ErrorCode;

namespace {

inline constexpr std::string_view kContentType = "application/zip";

// Counts what the body stream handed on and reports each further MiB, and
// the moment the whole archive has gone out.
class Progress {
public:
    Progress(const foundation::events::AppEvents* events, std::uint64_t total) : events_(events), total_(total) {}

    void sent(std::size_t piece) {
        const std::uint64_t now = sent_.fetch_add(piece) + piece;
        if (now - reported_.load() >= kUploadProgressStep || now == total_) {
            reported_.store(now);
            emit(now);
        }
    }
    void emit(std::uint64_t sent_bytes) const {
        if (events_ != nullptr)
            foundation::events::emit_event(*events_, foundation::events::UploadProgressEvent{sent_bytes, total_});
    }

private:
    const foundation::events::AppEvents* events_;
    const std::uint64_t total_;
    std::atomic<std::uint64_t> sent_{0};
    std::atomic<std::uint64_t> reported_{0};
};

// A header line that could end early or smuggle another header is refused
// rather than sent.
bool is_sendable_header(std::string_view name, std::string_view value) {
    const auto bad = [](char c) { return c == '\r' || c == '\n' || c == '\0'; };
    return !name.empty() && std::none_of(name.begin(), name.end(), [&](char c) { return bad(c) || c == ':'; }) &&
           std::none_of(value.begin(), value.end(), bad);
}

AppError transport_error(std::string_view cause) {
    return AppError(ErrorCode::NetworkError, "Upload transport error: " + std::string(cause));
}

AppError refusal(std::uint16_t status, const std::string& body, std::uint64_t size) {
    if (status == 413)
        return AppError(ErrorCode::PayloadTooLarge, "Storage rejected the upload as too large: " + body, status)
            .with_details(model::PayloadTooLarge{size, std::nullopt});
    if (status == 403)
        return AppError(ErrorCode::ApiError,
                        "Upload URL rejected — it may have expired or the signature is invalid. Retry the release.",
                        status);
    return AppError(ErrorCode::ApiError, "Upload failed (" + foundation::http::status_text(status) + "): " + body,
                    status);
}

}  // namespace

std::expected<api::UploadResult, AppError> upload_to_storage(const foundation::events::AppEvents* events,
                                                             const api::ApiClient& client, std::string_view storage_id,
                                                             const std::filesystem::path& archive_path,
                                                             std::string_view filename) {
    // Opened once, before anything is asked of the store: a FIFO or a device
    // at the name is refused, never waited on, and what is sent is what was
    // measured. Streamed in pieces straight to the store, so of any size.
    auto file = foundation::open_regular_file(archive_path, SIZE_MAX);
    if (!file)
        return std::unexpected(
            AppError(ErrorCode::FilesystemError, "Failed to stat archive: " + file.error().message()));
    const std::uint64_t size = file->size;

    log::info(kStorageLogTarget, "Requesting presigned upload URL: storage_id={}, filename={}, size={} bytes",
              storage_id, filename, size);
    auto presign = api::presign_storage_upload(client, storage_id, filename, kContentType);
    if (!presign) return std::unexpected(std::move(presign.error()));
    log::debug(kStorageLogTarget, "Presign received: bucket={}, key={}, contentType={}, expiresInSeconds={}",
               presign->bucket, presign->key, presign->content_type, presign->expires_in_seconds);

    api::http::Request put;
    put.method = "PUT";
    put.url = presign->upload_url;
    for (const auto& [name, value] : presign->required_headers) {
        if (!is_sendable_header(name, value))
            return std::unexpected(transport_error("invalid required header `" + name + "`"));
        put.headers.push_back({name, value});
    }
    // Content-Length comes from the body's announced length; nothing else is
    // added, so no bearer token and no Content-Type unless the signature wants one.
    auto progress = std::make_shared<Progress>(events, size);
    auto remaining = std::make_shared<std::uint64_t>(size);
    put.body_source = api::http::BodySource{
        size,
        [fd = file->fd.get(), progress, remaining](char* buffer,
                                                   std::size_t max) -> std::expected<std::size_t, std::string> {
            // Never more than announced, even if the file grew after it was measured.
            const std::size_t want =
                static_cast<std::size_t>(std::min<std::uint64_t>({max, kUploadPieceBytes, *remaining}));
            if (want == 0) return 0;
            ssize_t n = 0;
            while ((n = ::read(fd, buffer, want)) < 0 && errno == EINTR) {
            }
            if (n < 0) return std::unexpected(std::string("archive read failed: ") + std::strerror(errno));
            const auto got = static_cast<std::size_t>(n);
            // A shorter body than announced would leave the store waiting for the rest.
            if (got == 0) return std::unexpected(std::string("the archive shrank while it was being sent"));
            *remaining -= got;
            if (got > 0) progress->sent(got);
            return got;
        }};

    auto reply = client.http().send(put);
    if (!reply) return std::unexpected(transport_error(reply.error().message));
    if (reply->status >= 200 && reply->status < 300) {
        progress->emit(size);
        log::info(kStorageLogTarget, "Presigned upload complete: bucket={}, key={}, publicUrl={}", presign->bucket,
                  presign->key, presign->public_url);
        return api::UploadResult{presign->public_url, presign->bucket, presign->key, {}, {}, {}};
    }
    const std::string body = reply->body_error ? std::string() : api::http::body_text(*reply);
    log::error(kStorageLogTarget, "Presigned upload failed: status={}, size={} bytes, body={}", reply->status, size,
               body);
    return std::unexpected(refusal(reply->status, body, size));
}

}  // namespace vo::commands::authoring
