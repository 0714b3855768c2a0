#pragma once
// The permission manifests of the webview plug-ins the UI reaches: which
// permission allows or denies each plug-in command, and which of them each
// plug-in grants by default. Constant data, built once at start-up.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vo::app::acl {

// A scope value; the tables use only {"url": "<pattern>"}. Objects keep their
// members ordered by key.
using ScopeValue = nlohmann::json;

struct Permission {
    std::string identifier;
    std::optional<std::string> description;
    std::vector<std::string> commands_allow;
    std::vector<std::string> commands_deny;
    // An absent list differs from an empty one.
    std::optional<std::vector<ScopeValue>> scope_allow;
    std::optional<std::vector<ScopeValue>> scope_deny;
    std::optional<std::vector<std::string>> platforms;
    std::optional<std::uint64_t> version;

    bool operator==(const Permission&) const = default;
};

struct PermissionSet {
    std::string identifier;
    std::string description;
    // Bare identifiers of the same manifest or qualified "manifest:identifier"
    // names, in the order they were written.
    std::vector<std::string> permissions;

    bool operator==(const PermissionSet&) const = default;
};

struct Manifest {
    std::optional<PermissionSet> default_set;
    std::map<std::string, Permission> permissions;
    std::map<std::string, PermissionSet> permission_sets;
    std::optional<nlohmann::json> global_scope_schema;

    bool operator==(const Manifest&) const = default;
};

// The URLs the UI may ask the system to open (the opener's "allow-default-urls"
// scope), glob patterns over the whole URL.
inline constexpr std::string_view kDefaultUrls[] = {"mailto:*", "tel:*", "http://*", "https://*"};

// Manifest name ("core:window", "opener") to manifest, in byte order.
using ManifestTable = std::map<std::string, Manifest>;

// The 18 manifests of the plug-ins the application uses, and "core", which
// groups the default sets of the nine core plug-ins.
[[nodiscard]] ManifestTable build_manifest_table();

// The plug-in name in command keys: the manifest name without "core:".
[[nodiscard]] std::string_view plugin_name(std::string_view manifest);

// "plugin:<plug-in>|<command>".
[[nodiscard]] std::string command_key(std::string_view manifest, std::string_view command);

// "allow-" or "deny-" and the command with every "_" written as "-".
[[nodiscard]] std::string permission_id(std::string_view prefix, std::string_view command);

// A qualified name split at its last ":" (manifest names may hold ":"; identifiers
// never do); nothing for a bare identifier.
struct QualifiedName {
    std::string manifest;
    std::string identifier;
};
[[nodiscard]] std::optional<QualifiedName> split_qualified(std::string_view name);

}  // namespace vo::app::acl
