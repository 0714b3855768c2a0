#include "db/project_record.hpp"

#include "db/record_forms.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

namespace vo::db {
namespace json = foundation::json;

namespace project {

std::string_view to_string(Platform platform) {
    switch (platform) {
        case Platform::Windows:
            return "windows";
        case Platform::Linux:
            return "linux";
        case Platform::Macos:
            break;
    }
    return "macos";
}

std::expected<Platform, AppError> parse_platform(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    if (lower == "macos") return Platform::Macos;
    if (lower == "windows") return Platform::Windows;
    if (lower == "linux") return Platform::Linux;
    return std::unexpected(
        AppError(model::ErrorCode::ValidationError,
                 fmt::format("Invalid platform '{}' (expected macos | windows | linux)", text)));
}

json::Result<void> read_json(const json::Value& v, Platform& out) {
    if (!v.is_string()) return std::unexpected(json::invalid_type(v, "a string"));
    auto platform = parse_platform(v.as_string());
    if (!platform) return std::unexpected(json::custom(v, platform.error().message));
    out = *platform;
    return {};
}

void Update::apply(std::optional<std::string>& field) const {
    if (kind == Kind::Clear)
        field.reset();
    else if (kind == Kind::Set)
        field = value;
}

}  // namespace project

std::string_view to_string(SyncStatus status) {
    switch (status) {
        case SyncStatus::Synced:
            return "synced";
        case SyncStatus::Modified:
            return "modified";
        case SyncStatus::Local:
            break;
    }
    return "local";
}

std::string_view debug_name(SyncStatus status) {
    switch (status) {
        case SyncStatus::Synced:
            return "Synced";
        case SyncStatus::Modified:
            return "Modified";
        case SyncStatus::Local:
            break;
    }
    return "Local";
}

std::expected<SyncStatus, AppError> parse_sync_status(std::string_view text) {
    if (text == "synced") return SyncStatus::Synced;
    if (text == "local") return SyncStatus::Local;
    if (text == "modified") return SyncStatus::Modified;
    return std::unexpected(
        AppError(model::ErrorCode::DatabaseError, fmt::format("Invalid sync_status '{}'", text)));
}

std::string_view package_spec_slug(std::string_view spec) {
    auto at = spec.rfind('@');
    if (at == std::string_view::npos || at == 0 || at + 1 == spec.size()) return spec;
    return spec.substr(0, at);
}

EnvVars Project::effective_env_vars() const {
    EnvVars out = env_vars;
    for (const auto& key : disabled_env_vars) out.erase(key);
    return out;
}

std::vector<std::string> Project::effective_package_ids() const {
    std::set<std::string_view> disabled;
    for (const auto& d : disabled_package_ids) disabled.insert(package_spec_slug(d));
    std::vector<std::string> out;
    bool lists_default = false;
    for (const auto& spec : package_ids) {
        const auto slug = package_spec_slug(spec);
        if (slug == DEFAULT_PROJECT_PACKAGE_SLUG) lists_default = true;
        if (!disabled.contains(slug)) out.push_back(spec);
    }
    if (include_default_package && !lists_default)
        out.insert(out.begin(), std::string(DEFAULT_PROJECT_PACKAGE_SLUG));
    return out;
}

namespace {

template <typename J>
J project_json(const Project& p) {
    using detail::json_value;
    J j = J::object();
    j["id"] = p.id;
    j["remoteId"] = json_value<J>(p.remote_id);
    j["name"] = p.name;
    j["description"] = json_value<J>(p.description);
    detail::put_settings(j, p);
    j["organizationSlug"] = json_value<J>(p.organization_slug);
    j["includeDefaultPackage"] = p.include_default_package;
    j["syncStatus"] = json_value<J>(p.sync_status);
    j["sortOrder"] = json_value<J>(p.sort_order);
    j["lastUsed"] = foundation::time::to_json_string(p.last_used);
    j["createdAt"] = foundation::time::to_json_string(p.created_at);
    j["updatedAt"] = foundation::time::to_json_string(p.updated_at);
    return j;
}

}  // namespace

nlohmann::ordered_json to_json(const Project& project) {
    return project_json<nlohmann::ordered_json>(project);
}

nlohmann::json to_sorted_json(const Project& project) {
    return project_json<nlohmann::json>(project);
}

json::Result<void> read_json(const json::Value& v, ApiProject& out) {
    return json::read_struct(v, "ApiProject",
                             detail::fields_around_settings(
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

}  // namespace vo::db
