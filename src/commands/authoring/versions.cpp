/*
 * Turns each version command into one authenticated request and passes a failed call's error back
 * to the caller unchanged. Listing and registering share the package's versions path, while
 * yanking and deleting address a single version below it by id. Nothing is cached here, so a
 * caller that wants the new state after a change has to list again.
 */
#include "commands/authoring/versions.hpp"

#include "api/endpoints.hpp"
#include "commands/authoring/catalogue.hpp"
#include "foundation/log/log.hpp"

#include <nlohmann/json.hpp>

namespace vo::commands::authoring {

namespace log = foundation::log;
using model::AppError;

// The list is moved out of the decoded reply, not copied.
std::expected<std::vector<api::CreatorVersion>, AppError> creator_list_package_versions(
    const api::ApiClient& client, const std::string& package_path) {
    auto reply = client.auth_get<api::CreatorVersionsResponse>(api::paths::creator_package_versions(package_path));
    if (!reply) return std::unexpected(std::move(reply.error()));
    return std::move(reply->versions);
}

// The flag is inverted on the way out: yank true sends isActive false, and yank false sends true.
// The same request therefore serves both directions.
std::expected<void, AppError> creator_yank_version(const api::ApiClient& client, const std::string& package_path,
                                                   const std::string& version_id, bool yank) {
    // The reply must be JSON, though nothing in it is used.
    auto reply = client.auth_patch<nlohmann::json>(api::paths::creator_package_version(package_path, version_id),
                                                   nlohmann::json{{"isActive", !yank}});
    if (!reply) return std::unexpected(std::move(reply.error()));
    log::info(kVersionsLogTarget, "{} version {} for package {}", yank ? "Yanked" : "Unyanked", version_id,
              package_path);
    return {};
}

// As with yanking, the reply is decoded as JSON and then ignored; success is logged only after the
// call has returned without an error.
std::expected<void, AppError> creator_delete_version(const api::ApiClient& client, const std::string& package_path,
                                                     const std::string& version_id) {
    auto reply = client.auth_delete_json<nlohmann::json>(api::paths::creator_package_version(package_path, version_id));
    if (!reply) return std::unexpected(std::move(reply.error()));
    log::info(kVersionsLogTarget, "Deleted version {} for package {}", version_id, package_path);
    return {};
}

std::expected<void, AppError> creator_register_version(const api::ApiClient& client,
                                                       const api::RegisterVersionRequest& request) {
    // Logged before the call, so a failed attempt leaves its values in the log too. Of the
    // signature only its presence is written.
    log::info(kVersionsLogTarget,
              "Registering version {} for package {}: archive_url={}, sha256={}, signed={}, houdini={}..{}",
              request.version_number, request.package_path, request.archive_url, request.sha256,
              request.signature.has_value(), detail::debug_option(request.houdini_min),
              detail::debug_option(request.houdini_max));
    auto reply =
        client.auth_post<nlohmann::json>(api::paths::creator_package_versions(request.package_path), to_body(request));
    // This command logs its failure here as well as returning it; the other commands in this file
    // only return theirs.
    if (!reply) {
        log::error(kVersionsLogTarget, "Failed to register version {} for package {}: {}", request.version_number,
                   request.package_path, model::debug_string(reply.error()));
        return std::unexpected(std::move(reply.error()));
    }
    log::info(kVersionsLogTarget, "Registered version {} for package {}", request.version_number, request.package_path);
    return {};
}

}  // namespace vo::commands::authoring
