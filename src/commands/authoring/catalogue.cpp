/*
 * Fetches a creator's packages by walking the service's paged listing to its end, and registers a
 * new package with a single post. The personal and the organization listing are the same walk and
 * differ only in the optional organization passed to it. Errors from the client are handed on as
 * they are, and only the creation writes log lines.
 */
#include "commands/authoring/catalogue.hpp"

#include "api/endpoints.hpp"
#include "foundation/log/log.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vo::commands::authoring {

namespace log = foundation::log;
using model::AppError;

// The text is put between the quotes unescaped, so the result is for reading in a log, not for
// parsing back. An empty string gives Some(""), which stays distinct from None.
std::string detail::debug_option(const std::optional<std::string>& value) {
    if (!value) return "None";
    return fmt::format("Some(\"{}\")", *value);
}

std::expected<std::vector<api::CreatorPackage>, AppError> fetch_all_creator_packages(
    const api::ApiClient& client, const std::optional<std::string>& organization) {
    std::vector<api::CreatorPackage> all;
    for (std::int64_t page = 1;; ++page) {
        auto reply = client.auth_get<api::CreatorPackagesResponse>(
            api::paths::creator_packages_page(organization, page, kCreatorPageSize));
        if (!reply) return std::unexpected(std::move(reply.error()));
        const auto held = reply->packages.size();
        for (auto& package : reply->packages) all.push_back(std::move(package));
        // With a total of 3 the walk ends after page 3, whatever the pages held; with a total of 0
        // it ends after page 1. Without a total, 250 packages arrive as 100, 100 and 50 and the
        // third page ends it, while exactly 200 need a third, empty page to show the end.
        const bool last =
            reply->total_pages ? page >= *reply->total_pages : held < static_cast<std::size_t>(kCreatorPageSize);
        if (last) return all;
    }
}

std::expected<std::vector<api::CreatorPackage>, AppError> creator_list_packages(const api::ApiClient& client) {
    return fetch_all_creator_packages(client, std::nullopt);
}

std::expected<std::vector<api::CreatorPackage>, AppError> creator_list_org_packages(const api::ApiClient& client,
                                                                                    const std::string& organization) {
    return fetch_all_creator_packages(client, organization);
}

std::expected<api::CreatorPackage, AppError> creator_create_package(const api::ApiClient& client,
                                                                    const api::CreatePackageRequest& request) {
    // The descriptions are logged by their length in bytes, not their text; a missing one shows as
    // 0, just like an empty one.
    log::info(kPackagesLogTarget, "Creating package: title={}, organization={}, short_len={}, rich_len={}",
              request.title, detail::debug_option(request.organization),
              request.short_description ? request.short_description->size() : 0,
              request.rich_description ? request.rich_description->size() : 0);
    auto created = client.auth_post<api::CreatorPackage>(api::paths::kCreatorPackages, api::to_body(request));
    if (!created) {
        log::error(kPackagesLogTarget, "Failed to create package '{}': {}", request.title,
                   model::debug_string(created.error()));
        return std::unexpected(std::move(created.error()));
    }
    // Title and path are taken from the service's reply, so the line shows what was registered
    // rather than what was asked for.
    log::info(kPackagesLogTarget, "Created package: {} ({})", created->title, created->path);
    return created;
}

}  // namespace vo::commands::authoring
