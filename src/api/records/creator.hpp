#pragma once
// The creator's catalogue on the web service: packages, their versions, and
// the requests that add a package or a version. Every record lists its fields
// once, which reads it, writes it and describes it for the UI's bindings; the
// request bodies sent to the service are written with sorted keys.

#include "foundation/json/fields.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace vo::api {

// One package of a creator; `path` ("creator/slug") names it to the version calls.
struct CreatorPackage {
    std::string path;
    std::string title;
    std::string status;  // the service's word, carried as text
    std::optional<std::string> short_description;
    std::optional<std::string> rich_description;  // HTML
    std::optional<std::string> created_at;
    std::optional<std::string> updated_at;
    std::optional<std::string> thumbnail_url;
    friend bool operator==(const CreatorPackage&, const CreatorPackage&) = default;

    static constexpr std::string_view kTypeName = "CreatorPackage";
    static constexpr auto fields() {
        namespace json = foundation::json;
        using P = CreatorPackage;
        return std::tuple{json::key("path", &P::path),
                          json::key("title", &P::title),
                          json::key("status", &P::status),
                          json::key("shortDescription", &P::short_description),
                          json::key("richDescription", &P::rich_description),
                          json::key("createdAt", &P::created_at),
                          json::key("updatedAt", &P::updated_at),
                          json::key("thumbnailUrl", &P::thumbnail_url)};
    }
};

// One page of GET /v1/creator/packages; only `totalPages` steers the paging.
struct CreatorPackagesResponse {
    std::vector<CreatorPackage> packages;
    std::optional<std::int64_t> total;
    std::optional<std::int64_t> page;
    std::optional<std::int64_t> limit;
    std::optional<std::int64_t> total_pages;

    static constexpr std::string_view kTypeName = "CreatorPackagesResponse";
    static constexpr auto fields() {
        namespace json = foundation::json;
        using R = CreatorPackagesResponse;
        return std::tuple{json::key("packages", &R::packages), json::key("total", &R::total),
                          json::key("page", &R::page), json::key("limit", &R::limit),
                          json::key("totalPages", &R::total_pages)};
    }
};

// The UI's request to register a package; the service gives it its path.
struct CreatePackageRequest {
    std::string title;
    std::optional<std::string> short_description;
    std::optional<std::string> rich_description;
    std::optional<std::string> organization;  // an organization's slug; none for the personal creator

    static constexpr std::string_view kTypeName = "CreatePackageRequest";
    static constexpr auto fields() {
        namespace json = foundation::json;
        using R = CreatePackageRequest;
        return std::tuple{json::key("title", &R::title), json::key("shortDescription", &R::short_description),
                          json::key("richDescription", &R::rich_description),
                          json::key("organization", &R::organization)};
    }
};

// One version of a creator package; `isActive` is false while it is yanked.
struct CreatorVersion {
    std::string id;
    std::string version_number;
    bool is_active = true;
    std::optional<std::string> changelog;
    std::optional<std::string> houdini_min_version;
    std::optional<std::string> houdini_max_version;
    std::string created_at;
    friend bool operator==(const CreatorVersion&, const CreatorVersion&) = default;

    static constexpr std::string_view kTypeName = "CreatorVersion";
    static constexpr auto fields() {
        namespace json = foundation::json;
        using V = CreatorVersion;
        return std::tuple{json::key("id", &V::id),
                          json::key("versionNumber", &V::version_number),
                          json::key("isActive", &V::is_active),
                          json::key("changelog", &V::changelog),
                          json::key("houdiniMinVersion", &V::houdini_min_version),
                          json::key("houdiniMaxVersion", &V::houdini_max_version),
                          json::key("createdAt", &V::created_at)};
    }
};

// GET /v1/creator/packages/{path}/versions: every version at once, no paging.
struct CreatorVersionsResponse {
    std::vector<CreatorVersion> versions;

    static constexpr std::string_view kTypeName = "CreatorVersionsResponse";
    static constexpr auto fields() {
        return std::tuple{foundation::json::key("versions", &CreatorVersionsResponse::versions)};
    }
};

// The UI's request to register an uploaded archive as a package's new version.
struct RegisterVersionRequest {
    std::string package_path;  // goes into the path only, never into the body
    std::string version_number;
    std::string archive_url;
    std::string sha256;
    std::optional<std::string> signature;
    std::optional<std::string> key_id;
    std::optional<std::string> changelog;
    std::optional<std::string> houdini_min;
    std::optional<std::string> houdini_max;

    static constexpr std::string_view kTypeName = "RegisterVersionRequest";
    static constexpr auto fields() {
        namespace json = foundation::json;
        using R = RegisterVersionRequest;
        return std::tuple{json::key("packagePath", &R::package_path), json::key("versionNumber", &R::version_number),
                          json::key("archiveUrl", &R::archive_url),   json::key("sha256", &R::sha256),
                          json::key("signature", &R::signature),      json::key("keyId", &R::key_id),
                          json::key("changelog", &R::changelog),      json::key("houdiniMin", &R::houdini_min),
                          json::key("houdiniMax", &R::houdini_max)};
    }
};

// The POST /v1/creator/packages body: "title" always, the other three only
// when given (an empty text is sent), keys in alphabetical order.
[[nodiscard]] nlohmann::json to_body(const CreatePackageRequest& request);
// The POST …/versions body: one "universal" build with the archive's address,
// digest and, each only when given, signature and key id; keys alphabetical.
[[nodiscard]] nlohmann::json to_body(const RegisterVersionRequest& request);

// The UI's form: every key in the record's order, absent values as null.
[[nodiscard]] nlohmann::ordered_json to_json(const CreatorPackage& package);
[[nodiscard]] nlohmann::ordered_json to_json(const CreatorVersion& version);

}  // namespace vo::api
