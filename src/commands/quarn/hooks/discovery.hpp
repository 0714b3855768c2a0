#pragma once
// The environment variables and lifecycle hooks that a project's packages
// declare, from one resolution pass over its package specs (which may fetch
// and install packages).
//
//   auto vars = collect_env_vars_for_specs(specs, run, SubstituteRoot::No);  // launch, preparation
//   auto found = quarn_discover_packages(specs, target_id);                   // the project form

#include "commands/quarn/package_run.hpp"
#include "foundation/json/fields.hpp"
#include "model/app_error.hpp"
#include "quarn/package/manifest.hpp"

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vo::commands::quarn {

// One `[runtime]` entry of a package.
struct PackageEnvVar {
    std::string key;
    std::string method;        // "set", "prepend" or "append"
    std::string value;         // as the author wrote it, or with the package root put in; empty without one
    std::string package_name;  // "creator/slug"
    // The package declares this key as required. When `value` is empty the
    // project still has to supply one — quarn refuses to generate Houdini's
    // `package.json` for an unsatisfied required placeholder
    // (`ProjectError::MissingRequiredEnv`), so a prepare fails until it is
    // filled in.
    bool required = false;

    static constexpr std::string_view kTypeName = "PackageEnvVar";
    static constexpr auto fields() {
        namespace json = foundation::json;
        return std::tuple{json::key("key", &PackageEnvVar::key), json::key("method", &PackageEnvVar::method),
                          json::key("value", &PackageEnvVar::value),
                          json::key("packageName", &PackageEnvVar::package_name),
                          json::key("required", &PackageEnvVar::required)};
    }
    friend bool operator==(const PackageEnvVar&, const PackageEnvVar&) = default;
};

struct PackageDiscovery {
    // `[runtime]` entries declared across the specs, in spec order.
    std::vector<PackageEnvVar> env_vars;
    // Packages that declare no hooks are omitted.
    std::map<std::string, std::vector<std::string>> hooks;

    static constexpr std::string_view kTypeName = "PackageDiscovery";
    static constexpr auto fields() {
        namespace json = foundation::json;
        return std::tuple{json::key("envVars", &PackageDiscovery::env_vars),
                          json::key("hooks", &PackageDiscovery::hooks)};
    }
};

enum class SubstituteRoot { No, Yes };

// Appends the manifest's `[runtime]` entries in table order. A value with
// branches takes the first one without an OS, Houdini or Python condition
// whose install source fits `is_dev`; an entry without such a branch is left
// out. With SubstituteRoot::Yes "$QUARN_PACKAGE_ROOT" becomes `root`.
void push_manifest_env_vars(const ::quarn::package::PackageManifest& manifest, std::string_view root,
                            SubstituteRoot substitute, bool is_dev, std::vector<PackageEnvVar>& out);

// The declared variables of the packages the specs resolve to for one run's
// project, with the run's pins. Blocks on the network and the disk.
[[nodiscard]] std::expected<std::vector<PackageEnvVar>, model::AppError> collect_env_vars_for_specs(
    const std::vector<std::string>& specs, PackageRun& run, SubstituteRoot substitute);

// Variables (unexpanded) and hooks for the project form.
[[nodiscard]] std::expected<PackageDiscovery, model::AppError> quarn_discover_packages(
    const std::vector<std::string>& specs, const std::optional<std::string>& target_id);

}  // namespace vo::commands::quarn
