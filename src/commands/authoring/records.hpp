#pragma once
// The records the package-authoring commands answer with, as the UI and the
// remote control API receive them.

#include "db/package_links.hpp"
#include "foundation/json/fields.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

namespace vo::commands::authoring {

// A package link of one target: a dev override or a local package, which
// differ only in their type name for the UI.
template <std::string_view const& Name>
struct NamedLink {
    std::string name;
    std::string target_id;
    std::string path;
    std::string created_at;  // RFC 3339 time of the latest add
    friend bool operator==(const NamedLink&, const NamedLink&) = default;

    static constexpr std::string_view kTypeName = Name;
    static constexpr auto fields() {
        namespace json = foundation::json;
        return std::tuple{json::key("name", &NamedLink::name), json::key("targetId", &NamedLink::target_id),
                          json::key("path", &NamedLink::path), json::key("createdAt", &NamedLink::created_at)};
    }
};

inline constexpr std::string_view kDevPackageName = "DevPackage";
inline constexpr std::string_view kLocalPackageName = "LocalPackage";
using DevPackage = NamedLink<kDevPackageName>;
using LocalPackage = NamedLink<kLocalPackageName>;

// What a folder holds: its manifest's identity, or a stand-in when it has none.
struct LocalPackageInfo {
    std::string name;
    std::string identifier;  // "creator/slug"; empty without a manifest
    std::string version;
    std::optional<std::string> description;
    std::string path;  // as the caller gave it
    bool has_manifest = false;
    friend bool operator==(const LocalPackageInfo&, const LocalPackageInfo&) = default;

    static constexpr std::string_view kTypeName = "LocalPackageInfo";
    static constexpr auto fields() {
        namespace json = foundation::json;
        using L = LocalPackageInfo;
        return std::tuple{json::key("name", &L::name),       json::key("identifier", &L::identifier),
                          json::key("version", &L::version), json::key("description", &L::description),
                          json::key("path", &L::path),       json::key("hasManifest", &L::has_manifest)};
    }
};

// A manifest's editable identity fields, the Houdini requirement as a pair.
struct PackageManifestInfo {
    std::string path;  // the package path "creator/slug", not a folder
    std::string name;
    std::string version;
    std::optional<std::string> description;
    std::optional<std::string> houdini_min;
    std::optional<std::string> houdini_max;
    friend bool operator==(const PackageManifestInfo&, const PackageManifestInfo&) = default;

    static constexpr std::string_view kTypeName = "PackageManifestInfo";
    static constexpr auto fields() {
        namespace json = foundation::json;
        using M = PackageManifestInfo;
        return std::tuple{json::key("path", &M::path),
                          json::key("name", &M::name),
                          json::key("version", &M::version),
                          json::key("description", &M::description),
                          json::key("houdiniMin", &M::houdini_min),
                          json::key("houdiniMax", &M::houdini_max)};
    }
};

// A packed archive and what uploading and registering it need.
struct PackResult {
    std::string archive_path;
    std::string sha256;
    std::optional<std::string> signature;
    std::optional<std::string> key_id;
    std::string name;  // the package path "creator/slug"
    std::string version;
    std::uint64_t size_bytes = 0;
    friend bool operator==(const PackResult&, const PackResult&) = default;

    static constexpr std::string_view kTypeName = "PackResult";
    static constexpr auto fields() {
        namespace json = foundation::json;
        using P = PackResult;
        return std::tuple{json::key("archivePath", &P::archive_path),
                          json::key("sha256", &P::sha256),
                          json::key("signature", &P::signature),
                          json::key("keyId", &P::key_id),
                          json::key("name", &P::name),
                          json::key("version", &P::version),
                          json::key("sizeBytes", &P::size_bytes)};
    }
};

template <typename Link>
[[nodiscard]] Link link_record(const auto& row) {
    Link out;
    out.name = row.name;
    out.target_id = row.target_id;
    out.path = row.path;
    out.created_at = row.created_at;
    return out;
}

}  // namespace vo::commands::authoring
