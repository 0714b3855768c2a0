/*
 * Turns the service's project record and its cached copy into JSON objects whose keys appear in
 * the order they are assigned. Both overloads leave the shared settings keys to
 * detail::put_settings and write the rest themselves.
 */
#include "db/team_project_record.hpp"

#include "db/record_forms.hpp"

#include <nlohmann/json.hpp>

namespace vo::db {
using OJ = nlohmann::ordered_json;
using detail::json_value;

OJ to_json(const TeamProject& p) {
    OJ j = OJ::object();
    j["id"] = p.id;
    j["name"] = p.name;
    j["description"] = json_value<OJ>(p.description);
    j["teamName"] = json_value<OJ>(p.team_name);
    j["teamSlug"] = json_value<OJ>(p.team_slug);
    j["organizationSlug"] = json_value<OJ>(p.organization_slug);
    j["organizationName"] = json_value<OJ>(p.organization_name);
    // ordered_json appends new keys at the end, so the place of this call decides where the
    // settings keys land; moving it changes the output order.
    detail::put_settings(j, p);
    j["includeDefaultPackage"] = json_value<OJ>(p.include_default_package);
    j["version"] = p.version;
    j["sortOrder"] = json_value<OJ>(p.sort_order);
    j["createdAt"] = json_value<OJ>(p.created_at);
    j["updatedAt"] = json_value<OJ>(p.updated_at);
    return j;
}

OJ to_json(const SharedProjectCache& c) {
    OJ j = OJ::object();
    j["id"] = c.id;
    j["organizationSlug"] = c.organization_slug;
    j["teamName"] = json_value<OJ>(c.team_name);
    j["teamSlug"] = json_value<OJ>(c.team_slug);
    j["name"] = c.name;
    j["description"] = json_value<OJ>(c.description);
    detail::put_settings(j, c);
    j["version"] = c.version;
    j["packagesSynced"] = c.packages_synced;
    j["packagesSyncError"] = json_value<OJ>(c.packages_sync_error);
    j["updatedAt"] = c.updated_at;
    j["cachedAt"] = c.cached_at;
    // A plain bool in the cached record, so this is never null, unlike the same key of
    // TeamProject.
    j["includeDefaultPackage"] = c.include_default_package;
    j["sortOrder"] = json_value<OJ>(c.sort_order);
    return j;
}

}  // namespace vo::db
