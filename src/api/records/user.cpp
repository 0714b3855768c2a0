/*
 * Reads the user's profile and the two kinds of package library from the service and writes them
 * out for the UI. The two library items are unrelated structs with the same member names, so
 * templates hold their common keys once for reading and once for writing, and the organization's
 * item adds its one extra key on top. List output goes through a template that calls the matching
 * single-item to_json.
 */
#include "api/records/user.hpp"

#include "api/records/json_write.hpp"

namespace vo::api {

namespace json = foundation::json;
using detail::or_null;

namespace {

// The seven keys both library items share, in their order.
template <typename Item>
std::vector<json::Field> library_fields(Item& out) {
    // The fields refer to members of `out`, so the list is valid only while that item lives. Any
    // type with these seven member names fits; a key added here must also be added to
    // library_json, or it is read but never shown.
    return {
        json::field("path", out.path),
        json::field("packageTitle", out.package_title),
        json::field("creatorName", out.creator_name),
        json::field("licenseType", out.license_type),
        json::field("purchasedAt", out.purchased_at),
        json::field("isCreatorOwned", out.is_creator_owned),
        json::field("thumbnailUrl", out.thumbnail_url),
    };
}

// Writes the same seven keys in the same order as library_fields, with null for unset values, so
// the UI always finds each key.
template <typename Item>
nlohmann::ordered_json library_json(const Item& item) {
    return {{"path", item.path},
            {"packageTitle", item.package_title},
            {"creatorName", or_null(item.creator_name)},
            {"licenseType", or_null(item.license_type)},
            {"purchasedAt", or_null(item.purchased_at)},
            {"isCreatorOwned", or_null(item.is_creator_owned)},
            {"thumbnailUrl", or_null(item.thumbnail_url)}};
}

template <typename Item>
nlohmann::ordered_json list_json(const std::vector<Item>& items) {
    // Starting from an explicit array gives an empty library as [] instead of null.
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& item : items) out.push_back(to_json(item));
    return out;
}

}  // namespace

// Only the id and email are required. The rest may be missing or null, so a sparse profile still
// reads.
json::Result<void> read_json(const json::Value& v, FullUserProfile& out) {
    return json::read_struct(v, "FullUserProfile",
                             {
                                 json::field("id", out.id),
                                 json::field("email", out.email),
                                 json::field("username", out.username),
                                 json::field("name", out.name),
                                 json::field("avatarUrl", out.avatar_url),
                                 json::field("bio", out.bio),
                                 json::field("portfolioUrl", out.portfolio_url),
                                 json::field("isCreator", out.is_creator),
                                 json::field("creatorId", out.creator_id),
                                 json::field("createdAt", out.created_at),
                                 json::field("updatedAt", out.updated_at),
                             });
}

json::Result<void> read_json(const json::Value& v, UserLibraryItem& out) {
    return json::read_struct(v, "UserLibraryItem", library_fields(out));
}

json::Result<void> read_json(const json::Value& v, OrgLibraryItem& out) {
    auto fields = library_fields(out);
    // Appended to the shared list before the read, so all eight keys are handled in one pass over
    // the object.
    fields.push_back(json::field("assignedFrom", out.assigned_from));
    return json::read_struct(v, "OrgLibraryItem", fields);
}

// The items arrive under "licenses" in both library replies, although each entry describes a
// package.
json::Result<void> read_json(const json::Value& v, UserLibraryResponse& out) {
    return json::read_struct(v, "UserLibraryResponse", {json::field("licenses", out.licenses)});
}

json::Result<void> read_json(const json::Value& v, OrgLibraryResponse& out) {
    return json::read_struct(v, "OrgLibraryResponse", {json::field("licenses", out.licenses)});
}

// An unset "isCreator" is written as null, not false, which keeps "not stated" apart from "no".
nlohmann::ordered_json to_json(const FullUserProfile& p) {
    return {{"id", p.id},
            {"email", p.email},
            {"username", or_null(p.username)},
            {"name", or_null(p.name)},
            {"avatarUrl", or_null(p.avatar_url)},
            {"bio", or_null(p.bio)},
            {"portfolioUrl", or_null(p.portfolio_url)},
            {"isCreator", or_null(p.is_creator)},
            {"creatorId", or_null(p.creator_id)},
            {"createdAt", or_null(p.created_at)},
            {"updatedAt", or_null(p.updated_at)}};
}

nlohmann::ordered_json to_json(const UserLibraryItem& item) { return library_json(item); }

nlohmann::ordered_json to_json(const OrgLibraryItem& item) {
    auto out = library_json(item);
    // Added after the shared keys, so in ordered_json it comes last, matching the place it has in
    // the reader.
    out["assignedFrom"] = or_null(item.assigned_from);
    return out;
}

nlohmann::ordered_json to_json(const std::vector<UserLibraryItem>& items) { return list_json(items); }

nlohmann::ordered_json to_json(const std::vector<OrgLibraryItem>& items) { return list_json(items); }

}  // namespace vo::api
