#pragma once
// The versions of one creator package on the web service: listing, yanking
// and restoring, deleting, and registering an uploaded archive as a new
// version. A package is named by its path "creator/slug", a version by the id
// the service gave it; each command makes exactly one call.

#include "api/client.hpp"
#include "api/records/creator.hpp"
#include "model/app_error.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vo::commands::authoring {

inline constexpr std::string_view kVersionsLogTarget = "vostrelle_desktop_lib::commands::creator::versions";

// Every version in the service's order, yanked ones included.
[[nodiscard]] std::expected<std::vector<api::CreatorVersion>, model::AppError> creator_list_package_versions(
    const api::ApiClient& client, const std::string& package_path);
// `yank` true takes the version out of use ({"isActive": false}); false restores it.
[[nodiscard]] std::expected<void, model::AppError> creator_yank_version(const api::ApiClient& client,
                                                                        const std::string& package_path,
                                                                        const std::string& version_id, bool yank);
[[nodiscard]] std::expected<void, model::AppError> creator_delete_version(const api::ApiClient& client,
                                                                          const std::string& package_path,
                                                                          const std::string& version_id);
// Passes the UI's values on unchecked; the service decides whether to accept them.
[[nodiscard]] std::expected<void, model::AppError> creator_register_version(const api::ApiClient& client,
                                                                            const api::RegisterVersionRequest& request);

}  // namespace vo::commands::authoring
