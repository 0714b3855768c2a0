/*
 * Gives the team records a sorted JSON form for command replies and a field-by-field description
 * for the typed bindings. Writing goes from a record through its own one-argument to_json into a
 * plain nlohmann::json, which orders object keys. Describing goes through
 * NamedTypeOf<T>::describe, which builds a field list and hands it to record under the type's
 * name. Enumerations and nested records are reached through the TypeCollection passed in, so
 * describing one record may add entries for others. The two halves name their keys separately, so
 * a renamed key has to change in both.
 */
#include "commands/teams/ui_records.hpp"

namespace vo::db {

// The records' own writers keep record order; the command surface writes
// sorted objects, so the tree is converted once.
void to_json(nlohmann::json& j, const TeamProject& project) { j = nlohmann::json(to_json(project)); }
// The inner call has one argument, so it picks the record's own writer and does not recurse into
// this overload.
void to_json(nlohmann::json& j, const SharedProjectCache& cached) { j = nlohmann::json(to_json(cached)); }
void to_json(nlohmann::json& j, const TeamProjectDraft& draft) { j = nlohmann::json(to_json(draft)); }

}  // namespace vo::db

namespace vo::api {

// These overloads have to stay in vo::api, the namespace of the records, because nlohmann finds
// them by argument-dependent lookup.
void to_json(nlohmann::json& j, const Team& team) { j = nlohmann::json(to_json(team)); }
void to_json(nlohmann::json& j, const TeamMember& member) { j = nlohmann::json(to_json(member)); }
// The conversion walks the whole tree, so the objects inside nested lists come out with sorted
// keys too, not just the outer one.
void to_json(nlohmann::json& j, const TeamMembersWithAvailable& members) { j = nlohmann::json(to_json(members)); }

}  // namespace vo::api

namespace vo::commands::table {

namespace {

using TK = TypeDesc::Kind;
using desc::or_null;
using desc::present;
using desc::record;
using desc::text;

TypeDesc text_list() { return TypeDesc::list(text()); }
TypeDesc text_map() { return TypeDesc::map(text(), text()); }

// Entered by name rather than through a specialization of their own: other
// areas describe the same enumerations, and one entry per name is kept.
TypeDesc platform(TypeCollection& types) {
    // Several descriptions call this with the same collection, so the entry has to be identical on
    // each call.
    types.add(NamedType{"Platform", {}, {"macos", "windows", "linux"}, true, {}});
    // The field holds a reference by name, which resolves only because the entry was added just
    // before.
    return TypeDesc::ref("Platform");
}
// Describes a map from text to one of three words, such as PATH to "prepend". The enumeration is
// entered first and the map's values then refer to it by name.
TypeDesc methods(TypeCollection& types) {
    types.add(NamedType{"EnvVarMethod", {}, {"set", "prepend", "append"}, true, {}});
    return TypeDesc::map(text(), TypeDesc::ref("EnvVarMethod"));
}

// A key the UI may leave out or send as null.
FieldDesc optional(std::string key, TypeDesc type) {
    // Wrapping the type with or_null covers a null value, while the flags cover a missing key.
    // Callers therefore pass the bare type and must not wrap it themselves.
    return FieldDesc{std::move(key), or_null(std::move(type)), true, true};
}

// The fifteen keys of a team project's create and update bodies.
std::vector<FieldDesc> project_body_fields(TypeCollection& types, bool name_required) {
    // One list serves both bodies so that they cannot drift apart: a key added here appears in
    // create and update alike. Only the treatment of name differs.
    std::vector<FieldDesc> f;
    // With name_required true, name is plain text that must be sent; with false it may be left out
    // or null like the other fourteen keys.
    f.push_back(name_required ? present("name", text()) : optional("name", text()));
    for (const char* key : {"description", "houdiniVersion"}) f.push_back(optional(key, text()));
    f.push_back(optional("platform", platform(types)));
    for (const char* key : {"houdiniPath", "scenePath", "hipPath"}) f.push_back(optional(key, text()));
    f.push_back(optional("envVars", text_map()));
    f.push_back(optional("envVarMethods", methods(types)));
    for (const char* key : {"packageIds", "disabledPackageIds", "disabledEnvVars"})
        f.push_back(optional(key, text_list()));
    for (const char* key : {"bannerUrl", "splashUrl"}) f.push_back(optional(key, text()));
    f.push_back(optional("includeDefaultPackage", TypeDesc::of(TK::Bool)));
    return f;
}

}  // namespace

// Describes a full team project. Apart from id, name, the two disabled lists and version, the
// values may be null, but their keys are still described as present. The name given to record
// repeats kName from the header's specialization, so the two have to be kept in step.
NamedType NamedTypeOf<db::TeamProject>::describe(TypeCollection& types) {
    std::vector<FieldDesc> f{present("id", text()), present("name", text())};
    for (const char* key :
         {"description", "teamName", "teamSlug", "organizationSlug", "organizationName", "houdiniVersion"})
        f.push_back(present(key, or_null(text())));
    f.push_back(present("platform", or_null(platform(types))));
    for (const char* key : {"houdiniPath", "scenePath", "hipPath"}) f.push_back(present(key, or_null(text())));
    f.push_back(present("envVars", or_null(text_map())));
    f.push_back(present("envVarMethods", or_null(methods(types))));
    f.push_back(present("packageIds", or_null(text_list())));
    // Unlike packageIds just above, the two disabled lists are not nullable: a project with
    // nothing disabled carries an empty list.
    f.push_back(present("disabledPackageIds", text_list()));
    f.push_back(present("disabledEnvVars", text_list()));
    for (const char* key : {"bannerUrl", "splashUrl"}) f.push_back(present(key, or_null(text())));
    f.push_back(present("includeDefaultPackage", or_null(TypeDesc::of(TK::Bool))));
    // version is a plain 32-bit number, while sortOrder may be null for a project without a
    // position.
    f.push_back(present("version", TypeDesc::of(TK::I32)));
    f.push_back(present("sortOrder", or_null(TypeDesc::of(TK::I32))));
    for (const char* key : {"createdAt", "updatedAt"}) f.push_back(present(key, or_null(text())));
    return record("TeamProject", std::move(f));
}

// Close to TeamProject but not interchangeable with it: the maps, the package lists,
// includeDefaultPackage and updatedAt cannot be null here, organizationSlug is required, and the
// sync state and cachedAt are extra. A field added to one therefore needs its own decision about
// null in the other.
NamedType NamedTypeOf<db::SharedProjectCache>::describe(TypeCollection& types) {
    std::vector<FieldDesc> f{present("id", text()),
                             present("organizationSlug", text()),
                             present("teamName", or_null(text())),
                             present("teamSlug", or_null(text())),
                             present("name", text()),
                             present("description", or_null(text())),
                             present("houdiniVersion", or_null(text())),
                             present("platform", or_null(platform(types)))};
    for (const char* key : {"houdiniPath", "scenePath", "hipPath"}) f.push_back(present(key, or_null(text())));
    f.push_back(present("envVars", text_map()));
    f.push_back(present("envVarMethods", methods(types)));
    for (const char* key : {"packageIds", "disabledPackageIds", "disabledEnvVars"})
        f.push_back(present(key, text_list()));
    for (const char* key : {"bannerUrl", "splashUrl"}) f.push_back(present(key, or_null(text())));
    f.push_back(present("version", TypeDesc::of(TK::I32)));
    f.push_back(present("packagesSynced", TypeDesc::of(TK::Bool)));
    // Stands beside packagesSynced and is null when there is no error text to report.
    f.push_back(present("packagesSyncError", or_null(text())));
    f.push_back(present("updatedAt", text()));
    f.push_back(present("cachedAt", text()));
    f.push_back(present("includeDefaultPackage", TypeDesc::of(TK::Bool)));
    f.push_back(present("sortOrder", or_null(TypeDesc::of(TK::I32))));
    return record("SharedProjectCache", std::move(f));
}

// The draft body is described as free JSON, so the bindings do not check its shape. No other named
// type is involved, which is why the collection goes unused.
NamedType NamedTypeOf<db::TeamProjectDraft>::describe(TypeCollection&) {
    return record("TeamProjectDraft",
                  {present("projectId", text()), present("orgSlug", text()), present("teamSlug", text()),
                   present("data", TypeDesc::of(TK::Json)), present("updatedAt", text())});
}

NamedType NamedTypeOf<api::SampleMember>::describe(TypeCollection&) {
    return record("SampleMember",
                  {present("userId", text()), present("name", or_null(text())), present("avatarUrl", or_null(text()))});
}

// sampleMembers is a nullable list of another record. Asking Describe for that record with the
// same collection lets its description be entered alongside this one.
NamedType NamedTypeOf<api::Team>::describe(TypeCollection& types) {
    return record("Team",
                  {present("id", text()), present("name", text()), present("slug", text()),
                   present("description", or_null(text())), present("isPrivate", or_null(TypeDesc::of(TK::Bool))),
                   present("memberCount", or_null(TypeDesc::of(TK::F64))), present("role", or_null(text())),
                   present("sampleMembers", or_null(TypeDesc::list(Describe<api::SampleMember>::get(types)))),
                   present("createdAt", or_null(text())), present("updatedAt", or_null(text()))});
}

// role is the member's role in the team; AvailableTeamMember has organizationRole in its place, so
// the two records cannot share one description.
NamedType NamedTypeOf<api::TeamMember>::describe(TypeCollection&) {
    return record("TeamMember", {present("userId", text()), present("email", text()), present("name", or_null(text())),
                                 present("avatarUrl", or_null(text())), present("role", text()),
                                 present("joinedAt", or_null(text()))});
}

NamedType NamedTypeOf<api::AvailableTeamMember>::describe(TypeCollection&) {
    return record("AvailableTeamMember", {present("userId", text()), present("email", text()),
                                          present("name", or_null(text())), present("avatarUrl", or_null(text())),
                                          present("organizationRole", text()), present("joinedAt", or_null(text()))});
}

// Holds two lists with different element records, each obtained through the same collection.
// Neither list may be null, so having no members is an empty list.
NamedType NamedTypeOf<api::TeamMembersWithAvailable>::describe(TypeCollection& types) {
    return record("TeamMembersWithAvailable",
                  {present("members", TypeDesc::list(Describe<api::TeamMember>::get(types))),
                   present("available", TypeDesc::list(Describe<api::AvailableTeamMember>::get(types)))});
}

// Only name must be sent; UpdateTeamRequest has the same three keys but lets name be left out as
// well.
NamedType NamedTypeOf<api::CreateTeamRequest>::describe(TypeCollection&) {
    return record("CreateTeamRequest", {present("name", text()), optional("description", text()),
                                        optional("isPrivate", TypeDesc::of(TK::Bool))});
}

NamedType NamedTypeOf<api::UpdateTeamRequest>::describe(TypeCollection&) {
    return record("UpdateTeamRequest", {optional("name", text()), optional("description", text()),
                                        optional("isPrivate", TypeDesc::of(TK::Bool))});
}

NamedType NamedTypeOf<api::AddTeamMemberRequest>::describe(TypeCollection&) {
    return record("AddTeamMemberRequest", {present("userId", text()), present("role", text())});
}

// Carries the new role alone; unlike the add request it has no userId, so the member has to be
// identified outside this body.
NamedType NamedTypeOf<api::UpdateTeamMemberRequest>::describe(TypeCollection&) {
    return record("UpdateTeamMemberRequest", {present("role", text())});
}

// Passes true, making name the single required key out of fifteen.
NamedType NamedTypeOf<api::CreateTeamProjectRequest>::describe(TypeCollection& types) {
    return record("CreateTeamProjectRequest", project_body_fields(types, true));
}

// Passes false, so an update may send just the keys it changes.
NamedType NamedTypeOf<api::UpdateTeamProjectRequest>::describe(TypeCollection& types) {
    return record("UpdateTeamProjectRequest", project_body_fields(types, false));
}

}  // namespace vo::commands::table
