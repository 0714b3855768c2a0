/*
 * Moves organization, storage and upload records between the web service's JSON and the forms
 * handed to the UI and the remote control API. Each reader passes json::read_struct a table that
 * ties a key to a member, and the list replies rely on the reader of their element type. An
 * organization listing is read, divided by split_organizations, then written with the personal
 * entry beside the list. Writers produce ordered_json, which keeps keys in the order written;
 * to_sorted_json can then rebuild that result with sorted keys. The functions share no state.
 */
#include "api/records/organizations.hpp"

#include "api/records/json_write.hpp"

namespace vo::api {

namespace json = foundation::json;
using detail::or_null;

// The rows stand in the struct's declaration order, since a record in array form is read by
// position. A new member needs its row at the same place here, or later values would land in the
// wrong members.
json::Result<void> read_json(const json::Value& v, Organization& out) {
    return json::read_struct(v, "Organization",
                             {
                                 json::field("name", out.name),
                                 json::field("slug", out.slug),
                                 json::field("description", out.description),
                                 json::field("avatarUrl", out.avatar_url),
                                 json::field("memberCount", out.member_count),
                                 json::field("isPersonal", out.is_personal),
                                 json::field("role", out.role),
                                 json::field("createdAt", out.created_at),
                                 json::field("updatedAt", out.updated_at),
                             });
}

json::Result<void> read_json(const json::Value& v, OrganizationsResponse& out) {
    return json::read_struct(v, "OrganizationsResponse", {json::field("organizations", out.organizations)});
}

json::Result<void> read_json(const json::Value& v, ApiMemberUser& out) {
    return json::read_struct(v, "ApiMemberUser",
                             {
                                 json::field("id", out.id),
                                 json::field("email", out.email),
                                 json::field("name", out.name),
                                 json::field("avatarUrl", out.avatar_url),
                             });
}

// Eleven rows, again in declaration order. A key added here also needs a line in to_json(const
// Storage&), which lists the keys separately.
json::Result<void> read_json(const json::Value& v, Storage& out) {
    return json::read_struct(v, "Storage",
                             {
                                 json::field("id", out.id),
                                 json::field("type", out.type),
                                 json::field("name", out.name),
                                 json::field("endpointUrl", out.endpoint_url),
                                 json::field("bucket", out.bucket),
                                 json::field("region", out.region),
                                 json::field("pathPrefix", out.path_prefix),
                                 json::field("publicUrlBase", out.public_url_base),
                                 json::field("providerUsername", out.provider_username),
                                 json::field("createdAt", out.created_at),
                                 json::field("updatedAt", out.updated_at),
                             });
}

json::Result<void> read_json(const json::Value& v, StorageResponse& out) {
    return json::read_struct(v, "StorageResponse", {json::field("storage", out.storage)});
}

json::Result<void> read_json(const json::Value& v, StoragePresignResponse& out) {
    // Emptied before reading so that a reply without "requiredHeaders" yields no headers even when
    // `out` still holds those of an earlier reply.
    out.required_headers.clear();
    return json::read_struct(v, "StoragePresignResponse",
                             {
                                 json::field("uploadUrl", out.upload_url),
                                 json::field("publicUrl", out.public_url),
                                 json::field("bucket", out.bucket),
                                 json::field("key", out.key),
                                 json::field("contentType", out.content_type),
                                 json::field_or_default("requiredHeaders", out.required_headers),
                                 json::field("expiresInSeconds", out.expires_in_seconds),
                             });
}

// One pass that copies entries and leaves the reply untouched. For team A, personal P, team B,
// personal Q, the result is organizations [A, B] and personal_org P; Q is dropped because
// personal_org is already set when it is reached. Without a personal entry, personal_org stays
// empty.
OrgListResult split_organizations(const OrganizationsResponse& response) {
    OrgListResult out;
    for (const auto& org : response.organizations) {
        if (!org.is_personal) out.organizations.push_back(org);
        else if (!out.personal_org) out.personal_org = org;
    }
    return out;
}

// Every inner pair starts with a string, which makes nlohmann build an object from the braces
// rather than an array. Missing optionals go through or_null, so the UI finds all nine keys each
// time.
nlohmann::ordered_json to_json(const Organization& org) {
    return {{"name", org.name},
            {"slug", org.slug},
            {"description", or_null(org.description)},
            {"avatarUrl", or_null(org.avatar_url)},
            {"memberCount", or_null(org.member_count)},
            {"isPersonal", org.is_personal},
            {"role", or_null(org.role)},
            {"createdAt", or_null(org.created_at)},
            {"updatedAt", or_null(org.updated_at)}};
}

nlohmann::ordered_json to_json(const OrgListResult& result) {
    // Started as an explicit array because a default-constructed JSON value is null: an empty
    // listing has to come out as [].
    nlohmann::ordered_json orgs = nlohmann::ordered_json::array();
    for (const auto& o : result.organizations) orgs.push_back(to_json(o));
    // The null is wrapped in ordered_json because both branches of the conditional need a common
    // type.
    return {{"organizations", std::move(orgs)},
            {"personalOrg", result.personal_org ? to_json(*result.personal_org) : nlohmann::ordered_json(nullptr)}};
}

nlohmann::ordered_json to_json(const Storage& s) {
    return {{"id", s.id},
            {"type", s.type},
            {"name", s.name},
            {"endpointUrl", or_null(s.endpoint_url)},
            {"bucket", or_null(s.bucket)},
            {"region", or_null(s.region)},
            {"pathPrefix", or_null(s.path_prefix)},
            {"publicUrlBase", or_null(s.public_url_base)},
            {"providerUsername", or_null(s.provider_username)},
            {"createdAt", or_null(s.created_at)},
            {"updatedAt", or_null(s.updated_at)}};
}

// Keeps the input order, and writes [] for an empty vector.
nlohmann::ordered_json to_json(const std::vector<Storage>& storage) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& s : storage) out.push_back(to_json(s));
    return out;
}

nlohmann::ordered_json to_json(const UploadResult& result) {
    nlohmann::ordered_json out = {{"url", result.url}, {"bucket", result.bucket}, {"key", result.key}};
    // An archive the upload left as packed has no new checksum: the keys are
    // left out, never null.
    if (result.sha256) out["sha256"] = *result.sha256;
    // Each optional key is tested by itself, so this writer does not require the checksum,
    // signature and key id to come together.
    if (result.signature) out["signature"] = *result.signature;
    if (result.key_id) out["keyId"] = *result.key_id;
    return out;
}

// Rebuilds the value recursively as nlohmann::json, whose objects are kept in a sorted map. For
// example {"slug": "a", "name": "b"} becomes {"name": "b", "slug": "a"}. The input is not changed,
// and recursion goes as deep as the value is nested.
nlohmann::json to_sorted_json(const nlohmann::ordered_json& ui_form) {
    switch (ui_form.type()) {
        case nlohmann::ordered_json::value_t::object: {
            nlohmann::json out = nlohmann::json::object();
            for (const auto& [key, value] : ui_form.items()) out[key] = to_sorted_json(value);
            return out;
        }
        // Elements keep their positions, since array order carries meaning; only the keys of
        // objects inside them are sorted.
        case nlohmann::ordered_json::value_t::array: {
            nlohmann::json out = nlohmann::json::array();
            for (const auto& value : ui_form) out.push_back(to_sorted_json(value));
            return out;
        }
        case nlohmann::ordered_json::value_t::string: return ui_form.get<std::string>();
        case nlohmann::ordered_json::value_t::boolean: return ui_form.get<bool>();
        // Signed and unsigned integers are kept apart so that large unsigned values survive:
        // 18446744073709551615 read as int64_t would turn into -1.
        case nlohmann::ordered_json::value_t::number_integer: return ui_form.get<std::int64_t>();
        case nlohmann::ordered_json::value_t::number_unsigned: return ui_form.get<std::uint64_t>();
        case nlohmann::ordered_json::value_t::number_float: return ui_form.get<double>();
        // Takes null itself, and also the library's binary and discarded kinds, which have no
        // counterpart in this form.
        default: return nullptr;
    }
}

}  // namespace vo::api
