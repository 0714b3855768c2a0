#pragma once
// The creator's packages on the web service: every package of the personal
// creator or of an organization's creator, fetched page by page, and the
// registration of a new package. Nothing is kept between calls.

#include "api/client.hpp"
#include "api/records/creator.hpp"
#include "model/app_error.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vo::commands::authoring {

inline constexpr std::string_view kPackagesLogTarget = "vostrelle_desktop_lib::commands::creator::packages";
inline constexpr std::int64_t kCreatorPageSize = 100;

// Every page from page 1, one after another, until the page number reaches
// "totalPages" or, without it, until a page holds fewer than 100 packages.
// A failure on any page fails the whole listing.
[[nodiscard]] std::expected<std::vector<api::CreatorPackage>, model::AppError> fetch_all_creator_packages(
    const api::ApiClient& client, const std::optional<std::string>& organization);

[[nodiscard]] std::expected<std::vector<api::CreatorPackage>, model::AppError> creator_list_packages(
    const api::ApiClient& client);
[[nodiscard]] std::expected<std::vector<api::CreatorPackage>, model::AppError> creator_list_org_packages(
    const api::ApiClient& client, const std::string& organization);
// Sends the request as given: the service judges the title and descriptions.
[[nodiscard]] std::expected<api::CreatorPackage, model::AppError> creator_create_package(
    const api::ApiClient& client, const api::CreatePackageRequest& request);

namespace detail {
// An optional text as the log lines show it: None, or Some("text").
[[nodiscard]] std::string debug_option(const std::optional<std::string>& value);
}  // namespace detail

}  // namespace vo::commands::authoring
