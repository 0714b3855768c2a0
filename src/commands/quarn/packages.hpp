#pragma once
// The package record the UI receives for installed and published packages
// alike, and the commands about them: list, remove and open installed
// versions; search, list versions and check Houdini compatibility in the
// registries.

#include "commands/table/command.hpp"
#include "foundation/json/fields.hpp"
#include "model/app_error.hpp"
#include "quarn/core/registry/registry.hpp"
#include "quarn/core/store/store.hpp"
#include "session/hub.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace vo::commands::quarn {

struct QuarnPackage {
    std::string name;  // the slug when installed, the registry's name when published
    std::string version;
    std::optional<std::string> description;
    std::optional<std::string> author;
    std::string source;  // "local" or "registry"
    bool compatible = true;
    std::optional<std::string> houdini_compat;
    std::optional<std::string> platform;
    std::optional<std::string> created_at;

    friend bool operator==(const QuarnPackage&, const QuarnPackage&) = default;

    static constexpr std::string_view kTypeName = "QuarnPackage";
    static constexpr auto fields() {
        namespace json = foundation::json;
        using P = QuarnPackage;
        return std::tuple{json::key("name", &P::name),
                          json::key("version", &P::version),
                          json::key("description", &P::description),
                          json::key("author", &P::author),
                          json::key("source", &P::source),
                          json::key("compatible", &P::compatible),
                          json::key("houdiniCompat", &P::houdini_compat),
                          json::key("platform", &P::platform),
                          json::key("createdAt", &P::created_at)};
    }
};

struct CompatibilityResult {
    bool compatible = true;
    std::optional<std::string> reason;
    std::optional<std::string> required_houdini_version;

    friend bool operator==(const CompatibilityResult&, const CompatibilityResult&) = default;

    static constexpr std::string_view kTypeName = "CompatibilityResult";
    static constexpr auto fields() {
        namespace json = foundation::json;
        using C = CompatibilityResult;
        return std::tuple{json::key("compatible", &C::compatible), json::key("reason", &C::reason),
                          json::key("requiredHoudiniVersion", &C::required_houdini_version)};
    }
};

// A published build as the UI shows it; yanked builds are not compatible.
[[nodiscard]] QuarnPackage entry_to_package(const ::quarn::core::RegistryEntry& entry);
// An installed package as the UI shows it.
[[nodiscard]] QuarnPackage installed_to_package(const ::quarn::core::InstalledPackage& installed);

[[nodiscard]] std::expected<std::vector<QuarnPackage>, model::AppError> quarn_list_packages();
// `name` is the slug the list gives; a name or version that is not one safe
// path component is refused before anything is touched. A version whose
// folder a holder of `sessions` (none when null: a live session, a Houdini
// the launch started, a launch under way) points into is refused as in use:
// Houdini reads a package's files for as long as it runs.
[[nodiscard]] std::expected<void, model::AppError> quarn_remove_package(const session::SessionHub* sessions,
                                                                        const std::string& name,
                                                                        const std::string& version);
// Opens the store folder of the version; "creator/" is stripped from the name.
[[nodiscard]] std::expected<void, model::AppError> quarn_open_package_install_dir(const table::Context& ctx,
                                                                                  const std::string& name,
                                                                                  const std::string& version);

[[nodiscard]] std::expected<std::vector<QuarnPackage>, model::AppError> quarn_search_packages(const std::string& query);
[[nodiscard]] std::expected<std::vector<QuarnPackage>, model::AppError> quarn_get_package_versions(
    const std::string& name);
[[nodiscard]] std::expected<CompatibilityResult, model::AppError> quarn_check_compatibility(
    const std::string& name, const std::string& version, const std::string& houdini_version);

// One constraint with its version padded to three parts ("<21" -> "<21.0.0").
[[nodiscard]] std::string normalize_constraint(std::string_view piece);
// Whether the Houdini version satisfies the published range; a range that
// does not read is never satisfied, an empty one always.
[[nodiscard]] bool check_version_in_range(std::string_view houdini_version, std::string_view range);

}  // namespace vo::commands::quarn
