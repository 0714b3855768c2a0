#pragma once
// Sends a packed release archive to one S3-compatible storage entry of a
// creator account: the web service mints a presigned PUT URL, and the archive
// then goes from this machine straight to the object store, streamed, with
// progress events for the UI.

#include "api/client.hpp"
#include "api/records/organizations.hpp"
#include "model/app_error.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vo::foundation::events {
class AppEvents;
}

namespace vo::commands::authoring {

inline constexpr std::string_view kStorageLogTarget = "vostrelle_desktop_lib::commands::organizations";

// Pieces of the archive read and handed to the connection at a time.
inline constexpr std::size_t kUploadPieceBytes = 4096;
// Progress is reported each time this much more has gone out, and at the end.
inline constexpr std::uint64_t kUploadProgressStep = 1'048'576;

// Presigns, then PUTs the archive to the presigned URL. The PUT carries
// only Content-Length and the reply's "requiredHeaders": never the user's
// token, which belongs to the web service alone. Nothing is retried after
// the presign. `events` may be null (no progress is sent).
[[nodiscard]] std::expected<api::UploadResult, model::AppError> upload_to_storage(
    const foundation::events::AppEvents* events, const api::ApiClient& client, std::string_view storage_id,
    const std::filesystem::path& archive_path, std::string_view filename);

}  // namespace vo::commands::authoring
