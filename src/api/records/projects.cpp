/*
 * Reads personal projects and team version stamps from the web service and prepares the bulk push
 * of local projects. On a pull, each page is read into ApiProjectListResponse and
 * is_last_project_page tells whether another is needed. On a push, a local project passes through
 * to_api_project_create and to_body, and the reply's projects are paired with the pushed ones by
 * match_pushed_projects. That pairing is needed because the push body carries no ids.
 */
#include "api/records/projects.hpp"

#include "api/records/json_write.hpp"
#include "api/records/project_fields.hpp"

#include <fmt/format.h>

#include <set>

namespace vo::db {

namespace json = foundation::json;

// The shared helper places its eight settings between the two lists given here, so the order is
// four leading fields, the settings, then five more. In an array form "bannerUrl" is therefore the
// 13th value, and moving a row between head and tail changes what is read where.
json::Result<void> read_json(const json::Value& v, ApiProject& out) {
    return json::read_struct(v, "ApiProject",
                             api::detail::fields_around_settings(
                                 {
                                     json::field("id", out.id),
                                     json::field("name", out.name),
                                     json::field("userId", out.user_id),
                                     json::field("description", out.description),
                                 },
                                 out,
                                 {
                                     json::field("bannerUrl", out.banner_url),
                                     json::field("splashUrl", out.splash_url),
                                     json::field("includeDefaultPackage", out.include_default_package),
                                     json::field("createdAt", out.created_at),
                                     json::field("updatedAt", out.updated_at),
                                 }));
}

json::Result<void> read_json(const json::Value& v, ProjectVersionInfo& out) {
    return json::read_struct(v, "ProjectVersionInfo",
                             {
                                 json::field("id", out.id),
                                 json::field("version", out.version),
                                 json::field("updatedAt", out.updated_at),
                             });
}

}  // namespace vo::db

namespace vo::api {

namespace json = foundation::json;
using detail::put_if;

json::Result<void> read_json(const json::Value& v, ApiProjectListResponse& out) {
    return json::read_struct(v, "ApiProjectListResponse",
                             {
                                 json::field("projects", out.projects),
                                 json::field("total", out.total),
                                 json::field("page", out.page),
                                 json::field("limit", out.limit),
                                 json::field("totalPages", out.total_pages),
                             });
}

json::Result<void> read_json(const json::Value& v, ApiProjectSyncResponse& out) {
    return json::read_struct(v, "ApiProjectSyncResponse",
                             {
                                 json::field("projects", out.projects),
                                 json::field("count", out.count),
                             });
}

json::Result<void> read_json(const json::Value& v, ProjectVersionsResponse& out) {
    return json::read_struct(v, "ProjectVersionsResponse", {json::field("versions", out.versions)});
}

// Only builds the error and returns it; stopping the pull is left to the caller.
model::AppError too_many_project_pages(std::int64_t max_pages) {
    return model::AppError(model::ErrorCode::ApiError,
                           fmt::format("Project listing did not end after {} pages", max_pages));
}

bool is_last_project_page(const ApiProjectListResponse& reply, std::int64_t page, std::int64_t limit) {
    // A stated page count wins over the page's size: with "totalPages" 3, a page 1 holding 20 of
    // 100 projects does not end the pull. A count of 0 ends it at page 1.
    if (reply.total_pages) return page >= *reply.total_pages;
    // Without a count, a full page means there may be more. 200 projects at a limit of 100 take
    // three requests, the third returning an empty page. `limit` must be the size that was
    // requested, as the reply's own "limit" is not consulted.
    return static_cast<std::int64_t>(reply.projects.size()) < limit;
}

ApiProjectCreate to_api_project_create(const db::Project& p) {
    ApiProjectCreate out;
    out.name = p.name;
    out.description = p.description;
    out.houdini_version = p.houdini_version;
    out.platform = p.platform;
    out.houdini_path = p.houdini_path;
    out.scene_path = p.scene_path;
    out.hip_path = p.hip_path;
    out.env_vars = p.env_vars;
    out.env_var_methods = p.env_var_methods;
    // An empty list leaves the optional unset, so to_body omits "packageIds" instead of sending
    // [].
    if (!p.package_ids.empty()) out.package_ids = p.package_ids;
    out.banner_url = p.banner_url;
    out.splash_url = p.splash_url;
    out.include_default_package = p.include_default_package;
    return out;
}

// Earlier pushed projects bind later ones through `claimed`, which keeps two of them from getting
// the same id. Take pushed "Shot" with remote id 7 and a second "Shot" without one, and returned 7
// and 9, both named "Shot": the first gets 7 by id, the second skips 7 and gets 9 by name.
std::vector<std::optional<std::string>> match_pushed_projects(const std::vector<PushedProject>& pushed,
                                                              const std::vector<ApiProject>& returned) {
    std::set<std::string, std::less<>> claimed;
    std::vector<std::optional<std::string>> out;
    out.reserve(pushed.size());
    for (const auto& p : pushed) {
        std::optional<std::string> match;
        if (p.remote_id && !claimed.contains(*p.remote_id)) {
            for (const auto& r : returned)
                if (r.id == *p.remote_id) {
                    match = r.id;
                    break;
                }
        }
        // Reached without a remote id, and also when that id was already claimed or is absent from
        // the reply.
        if (!match) {
            for (const auto& r : returned)
                if (r.name == p.name && !claimed.contains(r.id)) {
                    match = r.id;
                    break;
                }
        }
        // Must come before the push_back, which moves the string out of `match`.
        if (match) claimed.insert(*match);
        // Unmatched projects add an empty entry too, so that result i still belongs to pushed
        // project i.
        out.push_back(std::move(match));
    }
    return out;
}

// Only "name" is certain to appear. Platform and methods do not go through put_if because they are
// sent as their to_string names, while put_if writes the value as it is.
nlohmann::ordered_json to_body(const ApiProjectCreate& p) {
    nlohmann::ordered_json body = {{"name", p.name}};
    put_if(body, "description", p.description);
    put_if(body, "houdiniVersion", p.houdini_version);
    if (p.platform) body["platform"] = std::string(db::project::to_string(*p.platform));
    put_if(body, "houdiniPath", p.houdini_path);
    put_if(body, "scenePath", p.scene_path);
    put_if(body, "hipPath", p.hip_path);
    put_if(body, "envVars", p.env_vars);
    if (p.env_var_methods) body["envVarMethods"] = detail::methods_json(*p.env_var_methods);
    put_if(body, "packageIds", p.package_ids);
    put_if(body, "bannerUrl", p.banner_url);
    put_if(body, "splashUrl", p.splash_url);
    put_if(body, "includeDefaultPackage", p.include_default_package);
    return body;
}

// "replaceAll" is written even when false, so the request states its mode explicitly.
nlohmann::ordered_json to_body(const ApiProjectBulkSync& sync) {
    nlohmann::ordered_json projects = nlohmann::ordered_json::array();
    for (const auto& p : sync.projects) projects.push_back(to_body(p));
    return {{"projects", std::move(projects)}, {"replaceAll", sync.replace_all}};
}

}  // namespace vo::api
