/*
 * Writes project records as JSON, makes slugs from free text and describes the project types for
 * the UI's bindings. A record has two key orders: sorted through the two-argument to_json, and the
 * record's own order for the UI reply and the indented text. The describe functions are
 * hand-written lists of keys and value spellings, not derived from the structs, so a change to a
 * record or enum has to be repeated here.
 */
#include "commands/projects/records.hpp"

namespace vo::db {

// Calls to_sorted_json, whereas the one-argument db::to_json used further down keeps the record's
// own order. The two differ in more than their parameters, so one cannot replace the other.
void to_json(nlohmann::json& j, const Project& project) { j = to_sorted_json(project); }

}  // namespace vo::db

namespace vo::commands::projects {

// nlohmann's dump throws when a string in the record is not valid UTF-8, so this can fail by
// exception although it returns a plain string.
std::string to_pretty_json(const db::Project& project) { return db::to_json(project).dump(2); }

// A separator is remembered and written later, when the next kept character arrives. "My Shot_01!"
// gives "my-shot-01": the space and the underscore each become a hyphen before the next character,
// and the "!" is dropped because nothing follows it.
std::string slugify(std::string_view text) {
    std::string slug;
    bool pending_hyphen = false;
    // Works on bytes, not characters. In UTF-8 both bytes of an accented letter count as
    // separators, so "Café 2" becomes "caf-2", with the letter and the space forming one run.
    for (const char c : text) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool digit = c >= '0' && c <= '9';
        if (!letter && !digit) {
            // While the slug is empty no hyphen is owed, which keeps leading separators out.
            // Further separators in a run set the same flag again, so a run yields one hyphen.
            pending_hyphen = !slug.empty();
            continue;
        }
        if (pending_hyphen) slug += '-';
        pending_hyphen = false;
        // Setting bit 0x20 lower-cases an ASCII letter: "S" is 0x53 and becomes 0x73, while "s"
        // has the bit already.
        slug += letter ? static_cast<char>(c | 0x20) : c;
    }
    return slug;
}

}  // namespace vo::commands::projects

namespace vo::commands::table {

namespace {

using TK = TypeDesc::Kind;
using desc::or_null;
using desc::present;
using desc::record;
using desc::text;

TypeDesc texts() { return TypeDesc::list(text()); }
TypeDesc text_map(TypeDesc value) { return TypeDesc::map(text(), std::move(value)); }
// A key that may be missing from the object.
FieldDesc may_miss(std::string key, TypeDesc type) { return FieldDesc{std::move(key), std::move(type), true, true}; }
NamedType enumeration(std::string_view name, std::vector<std::string> values) {
    return NamedType{std::string(name), {}, std::move(values), true, {}};
}

}  // namespace

nlohmann::ordered_json OrderedReply<db::Project>::write(const db::Project& project) { return db::to_json(project); }

// These spellings are plain strings that the compiler does not check against the enum, so a new
// platform must be added by hand; the same holds for the two lists below.
NamedType NamedTypeOf<model::project::Platform>::describe(TypeCollection&) {
    return enumeration(kName, {"macos", "windows", "linux"});
}

NamedType NamedTypeOf<foundation::EnvVarMethod>::describe(TypeCollection&) {
    return enumeration(kName, {"set", "prepend", "append"});
}

NamedType NamedTypeOf<db::SyncStatus>::describe(TypeCollection&) {
    return enumeration(kName, {"synced", "local", "modified"});
}

NamedType NamedTypeOf<db::Project>::describe(TypeCollection& types) {
    const TypeDesc platform = Describe<model::project::Platform>::get(types);
    const TypeDesc method = Describe<foundation::EnvVarMethod>::get(types);
    const TypeDesc status = Describe<db::SyncStatus>::get(types);
    // A key marked present with or_null is there but may hold null, while may_miss lets the key
    // itself be absent. "sortOrder" allows both, so a reader has to handle a missing key as well
    // as a null.
    return record(kName, {
                             present("id", text()),
                             present("remoteId", or_null(text())),
                             present("name", text()),
                             present("description", or_null(text())),
                             present("houdiniVersion", text()),
                             present("platform", or_null(platform)),
                             present("houdiniPath", or_null(text())),
                             present("scenePath", or_null(text())),
                             present("hipPath", or_null(text())),
                             present("envVars", text_map(text())),
                             may_miss("envVarMethods", text_map(method)),
                             present("packageIds", texts()),
                             may_miss("disabledPackageIds", texts()),
                             may_miss("disabledEnvVars", texts()),
                             present("bannerUrl", or_null(text())),
                             present("splashUrl", or_null(text())),
                             present("organizationSlug", or_null(text())),
                             may_miss("includeDefaultPackage", TypeDesc::of(TK::Bool)),
                             present("syncStatus", status),
                             may_miss("sortOrder", or_null(TypeDesc::of(TK::I32))),
                             present("lastUsed", text()),
                             present("createdAt", text()),
                             present("updatedAt", text()),
                         });
}

NamedType NamedTypeOf<projects::CreateProjectRequest>::describe(TypeCollection& types) {
    const TypeDesc platform = Describe<model::project::Platform>::get(types);
    const TypeDesc method = Describe<foundation::EnvVarMethod>::get(types);
    // Just the name and the Houdini version must hold a value. Null elsewhere leaves the choice to
    // create_project: the host's platform, empty collections, and true for
    // "includeDefaultPackage". The id, sync status, position and timestamps are not listed,
    // because create_project sets them itself.
    return record(kName, {
                             present("name", text()),
                             present("description", or_null(text())),
                             present("houdiniVersion", text()),
                             present("platform", or_null(platform)),
                             present("houdiniPath", or_null(text())),
                             present("scenePath", or_null(text())),
                             present("hipPath", or_null(text())),
                             present("envVars", or_null(text_map(text()))),
                             present("envVarMethods", or_null(text_map(method))),
                             present("packageIds", or_null(texts())),
                             present("disabledPackageIds", or_null(texts())),
                             present("disabledEnvVars", or_null(texts())),
                             present("bannerUrl", or_null(text())),
                             present("splashUrl", or_null(text())),
                             present("organizationSlug", or_null(text())),
                             present("includeDefaultPackage", or_null(TypeDesc::of(TK::Bool))),
                         });
}

// The id alone may not be null, as it picks the row to change. The three-way texts are nullable in
// the stored record too, so null is a real value for them and keeping the old one needs a separate
// sign, the missing key.
NamedType NamedTypeOf<db::UpdateProjectRequest>::describe(TypeCollection& types) {
    const TypeDesc platform = Describe<model::project::Platform>::get(types);
    const TypeDesc method = Describe<foundation::EnvVarMethod>::get(types);
    // The seven three-way texts may be left out (kept); null clears them.
    return record(kName, {
                             present("id", text()),
                             present("name", or_null(text())),
                             may_miss("description", or_null(text())),
                             present("houdiniVersion", or_null(text())),
                             present("platform", or_null(platform)),
                             may_miss("houdiniPath", or_null(text())),
                             may_miss("scenePath", or_null(text())),
                             may_miss("hipPath", or_null(text())),
                             present("envVars", or_null(text_map(text()))),
                             present("envVarMethods", or_null(text_map(method))),
                             present("packageIds", or_null(texts())),
                             present("disabledPackageIds", or_null(texts())),
                             present("disabledEnvVars", or_null(texts())),
                             may_miss("bannerUrl", or_null(text())),
                             may_miss("splashUrl", or_null(text())),
                             may_miss("organizationSlug", or_null(text())),
                             present("includeDefaultPackage", or_null(TypeDesc::of(TK::Bool))),
                         });
}

}  // namespace vo::commands::table
