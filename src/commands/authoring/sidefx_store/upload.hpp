#pragma once
// Publishing a packed archive to SideFX's package store: the archive is
// reshaped into the store's layout after its Houdini package file has been
// rewritten and checked, signed again when the package signing key is there,
// and sent in chunks under a SideFX token from the product's web service. An
// interrupted upload is continued by calling again: the store reports what it
// holds, and those bytes are reused when their MD5 matches.

#include "api/records/organizations.hpp"
#include "commands/authoring/sidefx_store/client.hpp"
#include "model/app_error.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <string>

namespace vo::api {
class ApiClient;
}

namespace vo::commands::authoring::sidefx_store {

inline constexpr std::uint64_t kChunkSize = 655'360;
// A progress report after more than this many bytes since the last one.
inline constexpr std::uint64_t kProgressStep = 1'048'575;

struct StoreUploadRequest {
    std::string storage_id;
    std::string archive_path;
    std::string package_name;  // "creator/slug"
};

// Told (sent bytes, total bytes) as the store takes the archive.
using UploadProgress = std::function<void(std::uint64_t, std::uint64_t)>;

// The text after the last "/" of a package name (the whole name without one).
[[nodiscard]] std::string slug_of(std::string_view package_name);

[[nodiscard]] std::expected<api::UploadResult, model::AppError> upload_to_sidefx_storage(
    const api::ApiClient& api, const StoreClient& store, const StoreUploadRequest& request,
    const UploadProgress& progress);

}  // namespace vo::commands::authoring::sidefx_store
