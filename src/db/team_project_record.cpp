#include "db/team_project_record.hpp"

#include <nlohmann/json.hpp>

namespace vo::db {
namespace json = foundation::json;
namespace {

using OJ = nlohmann::ordered_json;

OJ opt(const std::optional<std::string>& v) {
    return v ? OJ(*v) : OJ(nullptr);
}

OJ platform_json(const std::optional<project::Platform>& p) {
    return p ? OJ(std::string(project::to_string(*p))) : OJ(nullptr);
}

OJ methods_json(const EnvVarMethods& methods) {
    OJ out = OJ::object();
    for (const auto& [k, m] : methods) out[k] = std::string(to_string(m));
    return out;
}

OJ env_json(const EnvVars& vars) {
    OJ out = OJ::object();
    for (const auto& [k, v] : vars) out[k] = v;
    return out;
}

}  // namespace

json::Result<void> read_json(const json::Value& v, TeamProject& out) {
    return json::read_struct(v, "TeamProject",
                             {
                                 json::field("id", out.id),
                                 json::field("name", out.name),
                                 json::field("description", out.description),
                                 json::field("teamName", out.team_name),
                                 json::field("teamSlug", out.team_slug),
                                 json::field("organizationSlug", out.organization_slug),
                                 json::field("organizationName", out.organization_name),
                                 json::field("houdiniVersion", out.houdini_version),
                                 json::field("platform", out.platform),
                                 json::field("houdiniPath", out.houdini_path),
                                 json::field("scenePath", out.scene_path),
                                 json::field("hipPath", out.hip_path),
                                 json::field("envVars", out.env_vars),
                                 json::field("envVarMethods", out.env_var_methods),
                                 json::field("packageIds", out.package_ids),
                                 json::field_or_default("disabledPackageIds", out.disabled_package_ids),
                                 json::field_or_default("disabledEnvVars", out.disabled_env_vars),
                                 json::field("bannerUrl", out.banner_url),
                                 json::field("splashUrl", out.splash_url),
                                 json::field("includeDefaultPackage", out.include_default_package),
                                 json::field_or_default("version", out.version),
                                 json::field("sortOrder", out.sort_order),
                                 json::field("createdAt", out.created_at),
                                 json::field("updatedAt", out.updated_at),
                             });
}

OJ to_json(const TeamProject& p) {
    OJ j = OJ::object();
    j["id"] = p.id;
    j["name"] = p.name;
    j["description"] = opt(p.description);
    j["teamName"] = opt(p.team_name);
    j["teamSlug"] = opt(p.team_slug);
    j["organizationSlug"] = opt(p.organization_slug);
    j["organizationName"] = opt(p.organization_name);
    j["houdiniVersion"] = opt(p.houdini_version);
    j["platform"] = platform_json(p.platform);
    j["houdiniPath"] = opt(p.houdini_path);
    j["scenePath"] = opt(p.scene_path);
    j["hipPath"] = opt(p.hip_path);
    j["envVars"] = p.env_vars ? env_json(*p.env_vars) : OJ(nullptr);
    j["envVarMethods"] = p.env_var_methods ? methods_json(*p.env_var_methods) : OJ(nullptr);
    j["packageIds"] = p.package_ids ? OJ(*p.package_ids) : OJ(nullptr);
    j["disabledPackageIds"] = p.disabled_package_ids;
    j["disabledEnvVars"] = p.disabled_env_vars;
    j["bannerUrl"] = opt(p.banner_url);
    j["splashUrl"] = opt(p.splash_url);
    j["includeDefaultPackage"] = p.include_default_package ? OJ(*p.include_default_package) : OJ(nullptr);
    j["version"] = p.version;
    j["sortOrder"] = p.sort_order ? OJ(*p.sort_order) : OJ(nullptr);
    j["createdAt"] = opt(p.created_at);
    j["updatedAt"] = opt(p.updated_at);
    return j;
}

OJ to_json(const SharedProjectCache& c) {
    OJ j = OJ::object();
    j["id"] = c.id;
    j["organizationSlug"] = c.organization_slug;
    j["teamName"] = opt(c.team_name);
    j["teamSlug"] = opt(c.team_slug);
    j["name"] = c.name;
    j["description"] = opt(c.description);
    j["houdiniVersion"] = opt(c.houdini_version);
    j["platform"] = platform_json(c.platform);
    j["houdiniPath"] = opt(c.houdini_path);
    j["scenePath"] = opt(c.scene_path);
    j["hipPath"] = opt(c.hip_path);
    j["envVars"] = env_json(c.env_vars);
    j["envVarMethods"] = methods_json(c.env_var_methods);
    j["packageIds"] = c.package_ids;
    j["disabledPackageIds"] = c.disabled_package_ids;
    j["disabledEnvVars"] = c.disabled_env_vars;
    j["bannerUrl"] = opt(c.banner_url);
    j["splashUrl"] = opt(c.splash_url);
    j["version"] = c.version;
    j["packagesSynced"] = c.packages_synced;
    j["packagesSyncError"] = opt(c.packages_sync_error);
    j["updatedAt"] = c.updated_at;
    j["cachedAt"] = c.cached_at;
    j["includeDefaultPackage"] = c.include_default_package;
    j["sortOrder"] = c.sort_order ? OJ(*c.sort_order) : OJ(nullptr);
    return j;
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
