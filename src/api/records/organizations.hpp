#pragma once
// Organizations of the signed-in user, creator storage entries, the presigned
// upload reply and a release upload's result, and the user object nested in
// member replies. Values the service defines ("type", "role") pass unchanged.

#include "foundation/json/json_reader.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vo::api {

// One organization; the slug identifies it.
struct Organization {
    std::string name;
    std::string slug;
    std::optional<std::string> description;
    std::optional<std::string> avatar_url;
    std::optional<std::int64_t> member_count;
    bool is_personal = false;
    std::optional<std::string> role;
    std::optional<std::string> created_at;
    std::optional<std::string> updated_at;
    friend bool operator==(const Organization&, const Organization&) = default;
};

// GET /v1/organizations.
struct OrganizationsResponse {
    std::vector<Organization> organizations;
};

// The organization listing for the UI: the non-personal organizations in reply
// order, and a copy of the first personal one. A later personal one is in neither.
struct OrgListResult {
    std::vector<Organization> organizations;
    std::optional<Organization> personal_org;
};

[[nodiscard]] OrgListResult split_organizations(const OrganizationsResponse& response);

// The user inside a member record of the web service; read only.
struct ApiMemberUser {
    std::string id;
    std::optional<std::string> email;
    std::optional<std::string> name;
    std::optional<std::string> avatar_url;
};

// One storage entry of the active creator.
struct Storage {
    std::string id;
    std::string type;
    std::string name;
    std::optional<std::string> endpoint_url;
    std::optional<std::string> bucket;
    std::optional<std::string> region;
    std::optional<std::string> path_prefix;
    std::optional<std::string> public_url_base;
    std::optional<std::string> provider_username;
    std::optional<std::string> created_at;
    std::optional<std::string> updated_at;
};

// GET /v1/storage[?organization=…].
struct StorageResponse {
    std::vector<Storage> storage;
};

// POST /v1/storage/{id}/upload?filename=…&contentType=…; read only.
struct StoragePresignResponse {
    std::string upload_url;
    std::string public_url;
    std::string bucket;
    std::string key;
    std::string content_type;
    std::map<std::string, std::string> required_headers;  // absent reads as empty; null is refused
    std::uint64_t expires_in_seconds = 0;
};

// What a release upload returns to the UI. The checksum values are set only
// when the upload step reshaped (and re-signed) the archive; "sha256",
// "signature" and "keyId" are left out when absent.
struct UploadResult {
    std::string url;
    std::string bucket;
    std::string key;
    std::optional<std::string> sha256;
    std::optional<std::string> signature;
    std::optional<std::string> key_id;
};

foundation::json::Result<void> read_json(const foundation::json::Value& v, Organization& out);
foundation::json::Result<void> read_json(const foundation::json::Value& v, OrganizationsResponse& out);
foundation::json::Result<void> read_json(const foundation::json::Value& v, ApiMemberUser& out);
foundation::json::Result<void> read_json(const foundation::json::Value& v, Storage& out);
foundation::json::Result<void> read_json(const foundation::json::Value& v, StorageResponse& out);
foundation::json::Result<void> read_json(const foundation::json::Value& v, StoragePresignResponse& out);

[[nodiscard]] nlohmann::ordered_json to_json(const Organization& org);
[[nodiscard]] nlohmann::ordered_json to_json(const OrgListResult& result);
[[nodiscard]] nlohmann::ordered_json to_json(const Storage& storage);
[[nodiscard]] nlohmann::ordered_json to_json(const std::vector<Storage>& storage);
[[nodiscard]] nlohmann::ordered_json to_json(const UploadResult& result);

// The remote control API's form of a UI value: the same keys and values, every
// object's keys sorted.
[[nodiscard]] nlohmann::json to_sorted_json(const nlohmann::ordered_json& ui_form);

}  // namespace vo::api
