#pragma once
// What the creator side of the UI lists around a release: the user's package
// library within one organization, and the storage entries (upload
// destinations) of the personal or an organization's creator account. The
// service's records come back unchanged; the UI names the organization in
// each call.

#include "api/client.hpp"
#include "api/records/organizations.hpp"
#include "api/records/user.hpp"
#include "model/app_error.hpp"

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace vo::commands::authoring {

[[nodiscard]] std::expected<std::vector<api::OrgLibraryItem>, model::AppError> org_get_library(
    const api::ApiClient& client, const std::string& slug);
// Without an organization, the personal creator's entries; S3-compatible and
// SideFX entries alike, told apart by their "type".
[[nodiscard]] std::expected<std::vector<api::Storage>, model::AppError> list_storage(
    const api::ApiClient& client, const std::optional<std::string>& organization);

}  // namespace vo::commands::authoring
