/*
 * Turns JSON values into the create and update requests by handing json::read_struct a list of
 * keys bound to the members of the output struct. Create combines its own keys with the shared
 * project settings, while update adds a three-way state for texts, so that leaving a value alone
 * differs from clearing it.
 */
#include "commands/projects/requests.hpp"

#include "api/records/project_fields.hpp"

namespace vo::commands::projects {

namespace json = foundation::json;

// Eight of the sixteen keys are listed here: two go before the shared settings and six after them.
// The rest, houdini_version and package_ids among them, are bound by fields_around_settings, which
// is why it receives the whole request as well.
json::Result<void> read_json(const json::Value& v, CreateProjectRequest& out) {
    return json::read_struct(v, "CreateProjectRequest",
                             api::detail::fields_around_settings(
                                 {
                                     json::field("name", out.name),
                                     json::field("description", out.description),
                                 },
                                 out,
                                 {
                                     json::field("disabledPackageIds", out.disabled_package_ids),
                                     json::field("disabledEnvVars", out.disabled_env_vars),
                                     json::field("bannerUrl", out.banner_url),
                                     json::field("splashUrl", out.splash_url),
                                     json::field("organizationSlug", out.organization_slug),
                                     json::field("includeDefaultPackage", out.include_default_package),
                                 }));
}

}  // namespace vo::commands::projects

namespace vo::db {

namespace json = foundation::json;

namespace {

// Absent keeps (the reader is never called, also for a short array form),
// null clears, a string sets.
json::Field tri_state(std::string_view key, project::Update& out) {
    // Reset while the field list is being built, not in the reader: a struct filled by an earlier
    // read would otherwise carry its old clear or set into a request that omits the key.
    out = project::Update::keep();
    // The reader keeps a reference to out, so the field must not outlive the request it fills;
    // read_json below uses it up within a single call.
    return json::custom_field(key, json::Presence::Default, [&out](const json::Value& v) -> json::Result<void> {
        if (v.is_null()) {
            out = project::Update::clear();
            return {};
        }
        // A value of another type, such as "hipPath": 5, fails the read and leaves the member at
        // keep.
        if (!v.is_string()) return std::unexpected(json::invalid_type(v, "a string"));
        out = project::Update::set(std::string(v.as_string()));
        return {};
    });
}

}  // namespace

// Seven of the keys go through tri_state. For example, {"id": "p1", "description": null} yields
// clear for description and keep for the other six, scene_path and banner_url included.
json::Result<void> read_json(const json::Value& v, UpdateProjectRequest& out) {
    return json::read_struct(v, "UpdateProjectRequest",
                             {
                                 json::field("id", out.id),
                                 json::field("name", out.name),
                                 tri_state("description", out.description),
                                 json::field("houdiniVersion", out.houdini_version),
                                 json::field("platform", out.platform),
                                 tri_state("houdiniPath", out.houdini_path),
                                 tri_state("scenePath", out.scene_path),
                                 tri_state("hipPath", out.hip_path),
                                 json::field("envVars", out.env_vars),
                                 json::field("envVarMethods", out.env_var_methods),
                                 json::field("packageIds", out.package_ids),
                                 json::field("disabledPackageIds", out.disabled_package_ids),
                                 json::field("disabledEnvVars", out.disabled_env_vars),
                                 tri_state("bannerUrl", out.banner_url),
                                 tri_state("splashUrl", out.splash_url),
                                 tri_state("organizationSlug", out.organization_slug),
                                 json::field("includeDefaultPackage", out.include_default_package),
                             });
}

}  // namespace vo::db
