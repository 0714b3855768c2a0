#pragma once
// The signed-in user's profile and the package libraries of the user and of
// the user within one organization. The service's tags ("licenseType",
// "assignedFrom") pass unchanged.

#include "foundation/json/json_reader.hpp"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <vector>

namespace vo::api {

// GET /v1/user/profile, and what the UI receives.
struct FullUserProfile {
    std::string id;
    std::string email;
    std::optional<std::string> username;
    std::optional<std::string> name;
    std::optional<std::string> avatar_url;
    std::optional<std::string> bio;
    std::optional<std::string> portfolio_url;
    std::optional<bool> is_creator;
    std::optional<std::string> creator_id;
    std::optional<std::string> created_at;
    std::optional<std::string> updated_at;
};

// One package of the user's library.
struct UserLibraryItem {
    std::string path;  // "creator/slug"
    std::string package_title;
    std::optional<std::string> creator_name;
    std::optional<std::string> license_type;
    std::optional<std::string> purchased_at;
    std::optional<bool> is_creator_owned;
    std::optional<std::string> thumbnail_url;
};

// One package the user may use within an organization, and why it is there.
struct OrgLibraryItem {
    std::string path;
    std::string package_title;
    std::optional<std::string> creator_name;
    std::optional<std::string> license_type;
    std::optional<std::string> purchased_at;
    std::optional<bool> is_creator_owned;
    std::optional<std::string> thumbnail_url;
    std::optional<std::string> assigned_from;  // "org_purchase", "creator_owned", "individual", "default", …
};

// GET /v1/user/library.
struct UserLibraryResponse {
    std::vector<UserLibraryItem> licenses;
};

// GET /v1/organizations/{org}/library.
struct OrgLibraryResponse {
    std::vector<OrgLibraryItem> licenses;
};

foundation::json::Result<void> read_json(const foundation::json::Value& v, FullUserProfile& out);
foundation::json::Result<void> read_json(const foundation::json::Value& v, UserLibraryItem& out);
foundation::json::Result<void> read_json(const foundation::json::Value& v, OrgLibraryItem& out);
foundation::json::Result<void> read_json(const foundation::json::Value& v, UserLibraryResponse& out);
foundation::json::Result<void> read_json(const foundation::json::Value& v, OrgLibraryResponse& out);

[[nodiscard]] nlohmann::ordered_json to_json(const FullUserProfile& profile);
[[nodiscard]] nlohmann::ordered_json to_json(const UserLibraryItem& item);
[[nodiscard]] nlohmann::ordered_json to_json(const OrgLibraryItem& item);
[[nodiscard]] nlohmann::ordered_json to_json(const std::vector<UserLibraryItem>& items);
[[nodiscard]] nlohmann::ordered_json to_json(const std::vector<OrgLibraryItem>& items);

}  // namespace vo::api
