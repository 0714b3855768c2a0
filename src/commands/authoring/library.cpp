/*
 * Hands two creator-side listings, an organization's package library and the storage entries,
 * straight to the API's record calls.
 */
#include "commands/authoring/library.hpp"

#include "api/records/calls.hpp"

namespace vo::commands::authoring {

std::expected<std::vector<api::OrgLibraryItem>, model::AppError> org_get_library(const api::ApiClient& client,
                                                                                 const std::string& slug) {
    return api::get_org_library(client, slug);
}

std::expected<std::vector<api::Storage>, model::AppError> list_storage(const api::ApiClient& client,
                                                                       const std::optional<std::string>& organization) {
    // An absent organization is passed on as absent; no default is filled in here.
    return api::list_storage(client, organization);
}

}  // namespace vo::commands::authoring
