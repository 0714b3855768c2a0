/*
 * Derives what a personal project yields from its stored fields: the variables and packages left
 * after the disabled ones are dropped, and its JSON in two key orders. The effective lists are
 * fresh copies, so the record keeps its disabled entries. Sync status texts are written and parsed
 * here too, and must stay in step.
 */
#include "db/project_record.hpp"

#include "db/record_forms.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

namespace vo::db {

namespace project {

// Keep matches neither branch and leaves the field alone. Set with an empty string stores an empty
// string, not an absent value.
void Update::apply(std::optional<std::string>& field) const {
    if (kind == Kind::Clear) field.reset();
    else if (kind == Kind::Set) field = value;
}

}  // namespace project

std::string_view to_string(SyncStatus status) {
    switch (status) {
        case SyncStatus::Synced: return "synced";
        case SyncStatus::Modified: return "modified";
        case SyncStatus::Local: break;
    }
    // Also reached by a new enumerator without a case of its own, which would then be written as
    // "local".
    return "local";
}

std::string_view debug_name(SyncStatus status) {
    switch (status) {
        case SyncStatus::Synced: return "Synced";
        case SyncStatus::Modified: return "Modified";
        case SyncStatus::Local: break;
    }
    return "Local";
}

std::expected<SyncStatus, AppError> parse_sync_status(std::string_view text) {
    if (text == "synced") return SyncStatus::Synced;
    if (text == "local") return SyncStatus::Local;
    if (text == "modified") return SyncStatus::Modified;
    return std::unexpected(AppError(model::ErrorCode::DatabaseError, fmt::format("Invalid sync_status '{}'", text)));
}

std::string_view package_spec_slug(std::string_view spec) {
    auto at = spec.rfind('@');
    if (at == std::string_view::npos || at == 0 || at + 1 == spec.size()) return spec;
    return spec.substr(0, at);
}

EnvVars Project::effective_env_vars() const {
    EnvVars out = env_vars;
    // Erasing a name that is not set does nothing, so leftover disabled names are harmless.
    for (const auto& key : disabled_env_vars) out.erase(key);
    return out;
}

std::vector<std::string> Project::effective_package_ids() const {
    std::set<std::string_view> disabled;
    // Compared by slug: disabling "a/b@1" also drops "a/b@2". The set holds views into
    // disabled_package_ids, which stays unchanged here.
    for (const auto& d : disabled_package_ids) disabled.insert(package_spec_slug(d));
    std::vector<std::string> kept;
    for (const auto& spec : package_ids)
        if (!disabled.contains(package_spec_slug(spec))) kept.push_back(spec);
    // The default package comes after the filter: a disabled listing of it
    // (pinned or not) gives way to the unpinned default while it is included;
    // only includeDefaultPackage takes it out.
    const bool lists_default = std::ranges::any_of(
        kept, [](const std::string& spec) { return package_spec_slug(spec) == DEFAULT_PROJECT_PACKAGE_SLUG; });
    if (include_default_package && !lists_default) kept.insert(kept.begin(), std::string(DEFAULT_PROJECT_PACKAGE_SLUG));
    return kept;
}

namespace {

template <typename J>
J project_json(const Project& p) {
    using detail::json_value;
    // J decides the key order: ordered_json keeps the order of these lines, json sorts by key. The
    // kUiKeys table in project_row_json.cpp repeats these keys in the same order, so change both
    // together.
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

nlohmann::ordered_json to_json(const Project& project) { return project_json<nlohmann::ordered_json>(project); }

nlohmann::json to_sorted_json(const Project& project) { return project_json<nlohmann::json>(project); }

}  // namespace vo::db
