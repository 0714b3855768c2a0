/*
 * Gives the account records their two forms on the command surface: the JSON value a result is
 * written as, and the type description the UI's bindings rest on. The JSON writers share one
 * template that reuses each record's own ordered writer. The descriptions are spelled out by hand,
 * so a field added or renamed in a record's writer must be changed here as well, or the bindings
 * no longer match the JSON.
 */
#include "commands/auth/ui_records.hpp"

namespace vo::api {

namespace {

// The records' own writers keep record order; the command surface writes
// sorted objects, so the tree is carried over key by key.
template <typename T>
void from_ordered(nlohmann::json& j, const T& value) {
    nlohmann::ordered_json ordered;
    // A record's own writer has one of two shapes: it fills a tree given to it, or it returns one.
    // The first is taken wherever it compiles. Since `ordered` is an ordered_json, the call cannot
    // bind to the nlohmann::json overloads below, which would lead straight back here.
    if constexpr (requires { to_json(ordered, value); }) to_json(ordered, value);
    else ordered = to_json(value);
    // Text is the bridge between the two tree types: nlohmann::json keeps its keys sorted, so
    // {"slug":…,"name":…} comes out as {"name":…,"slug":…}. dump() throws on a string that is not
    // valid UTF-8, so the records' texts have to be valid.
    j = nlohmann::json::parse(ordered.dump());
}

}  // namespace

void to_json(nlohmann::json& j, const CredentialsUser& user) { from_ordered(j, user); }
// The nested user is part of the same ordered tree; parsing its text sorts the keys at each level,
// not just the outermost.
void to_json(nlohmann::json& j, const Credentials& credentials) { from_ordered(j, credentials); }
void to_json(nlohmann::json& j, const FullUserProfile& profile) { from_ordered(j, profile); }
void to_json(nlohmann::json& j, const UserLibraryItem& item) { from_ordered(j, item); }
void to_json(nlohmann::json& j, const Organization& org) { from_ordered(j, org); }
void to_json(nlohmann::json& j, const OrgListResult& result) { from_ordered(j, result); }

}  // namespace vo::api

namespace vo::commands::table {

namespace {

using TK = TypeDesc::Kind;
using desc::present;
using desc::record;
using desc::text;
using desc::text_or_null;

}  // namespace

// The collection stays unused because this record refers to no other one.
NamedType NamedTypeOf<api::CredentialsUser>::describe(TypeCollection&) {
    return record("CredentialsUser", {present("id", text()), present("email", text()),
                                      present("username", text_or_null()), present("avatarUrl", text_or_null())});
}

// The user's description is fetched through `types`, so its fields are listed in one place only.
NamedType NamedTypeOf<api::Credentials>::describe(TypeCollection& types) {
    return record("Credentials", {present("accessToken", text()), present("refreshToken", text()),
                                  present("expiresAt", TypeDesc::of(TK::F64)), present("tokenType", text()),
                                  present("user", Describe<api::CredentialsUser>::get(types))});
}

// isCreator can be null, so the UI has three cases to handle: true, false and null.
NamedType NamedTypeOf<api::FullUserProfile>::describe(TypeCollection&) {
    return record(
        "FullUserProfile",
        {present("id", text()), present("email", text()), present("username", text_or_null()),
         present("name", text_or_null()), present("avatarUrl", text_or_null()), present("bio", text_or_null()),
         present("portfolioUrl", text_or_null()), present("isCreator", TypeDesc::nullable(TypeDesc::of(TK::Bool))),
         present("creatorId", text_or_null()), present("createdAt", text_or_null()),
         present("updatedAt", text_or_null())});
}

// Only path and packageTitle are described as non-null; the UI has to expect null in the other
// fields.
NamedType NamedTypeOf<api::UserLibraryItem>::describe(TypeCollection&) {
    return record("UserLibraryItem",
                  {present("path", text()), present("packageTitle", text()), present("creatorName", text_or_null()),
                   present("licenseType", text_or_null()), present("purchasedAt", text_or_null()),
                   present("isCreatorOwned", TypeDesc::nullable(TypeDesc::of(TK::Bool))),
                   present("thumbnailUrl", text_or_null())});
}

NamedType NamedTypeOf<api::Organization>::describe(TypeCollection&) {
    return record("Organization", {present("name", text()), present("slug", text()),
                                   present("description", text_or_null()), present("avatarUrl", text_or_null()),
                                   present("memberCount", TypeDesc::nullable(TypeDesc::of(TK::F64))),
                                   present("isPersonal", TypeDesc::of(TK::Bool)), present("role", text_or_null()),
                                   present("createdAt", text_or_null()), present("updatedAt", text_or_null())});
}

NamedType NamedTypeOf<api::OrgListResult>::describe(TypeCollection& types) {
    // Taken once and used twice: as the element of the list and, made nullable, as the personal
    // organization.
    const TypeDesc org = Describe<api::Organization>::get(types);
    return record("OrgListResult",
                  {present("organizations", TypeDesc::list(org)), present("personalOrg", TypeDesc::nullable(org))});
}

}  // namespace vo::commands::table
