#pragma once
// Whether every package spec of a project can still be installed as written:
// for each one that cannot, why not and the newest version still usable, so
// the project form can offer an upgrade instead of a removal.
//
//   auto report = verify_project_packages({"acme/tools@1.2.0", "acme/gone"}, project_id);
//   // report->issues: versionYanked for acme/tools, packageUnavailable for acme/gone
//   // report->unchecked: specs whose lookup failed for another reason (offline, ...)
//
// Nothing is installed or written; every call asks the registries afresh.
// Blocks on the network: run it on the blocking pool.

#include "foundation/json/fields.hpp"
#include "model/app_error.hpp"
#include "quarn/core/registry/registry.hpp"

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace vo::commands::launch::headless {

using model::AppError;

enum class PackageIssueKind { PackageUnavailable, VersionUnavailable, VersionYanked, NoUsableVersion };

// "packageUnavailable", "versionUnavailable", "versionYanked", "noUsableVersion".
[[nodiscard]] std::string_view to_string(PackageIssueKind kind);
// "PackageUnavailable", ... for the log.
[[nodiscard]] std::string_view log_name(PackageIssueKind kind);
void to_json(nlohmann::json& out, PackageIssueKind kind);

// One entry of a package list that can no longer be installed as written.
struct PackageIssue {
    std::string spec;  // as written, so the caller can match its row
    std::string slug;  // the name part
    std::optional<std::string> pinned_version;
    PackageIssueKind kind = PackageIssueKind::PackageUnavailable;
    std::optional<std::string> latest_version;  // the newest non-yanked version; none: only removal helps

    static constexpr std::string_view kTypeName = "PackageIssue";
    static constexpr auto fields() {
        namespace json = foundation::json;
        return std::tuple{json::key("spec", &PackageIssue::spec), json::key("slug", &PackageIssue::slug),
                          json::key("pinnedVersion", &PackageIssue::pinned_version),
                          json::key("kind", &PackageIssue::kind),
                          json::key("latestVersion", &PackageIssue::latest_version)};
    }
    friend bool operator==(const PackageIssue&, const PackageIssue&) = default;
};

struct PackageVerifyReport {
    std::vector<PackageIssue> issues;  // in the order the specs were checked
    // Specs whose lookup failed for a reason other than "not found": they may
    // be healthy, so a caller must never offer to prune them.
    std::vector<std::string> unchecked;

    static constexpr std::string_view kTypeName = "PackageVerifyReport";
    static constexpr auto fields() {
        namespace json = foundation::json;
        return std::tuple{json::key("issues", &PackageVerifyReport::issues),
                          json::key("unchecked", &PackageVerifyReport::unchecked)};
    }
};

// The names of the target's dev and local packages, which come from the file
// system and never from a registry. Empty without a target; a database that
// cannot be read exempts nothing.
[[nodiscard]] std::set<std::string> filesystem_backed_slugs(const std::optional<std::string>& target_id);

// The issue of `spec` against the builds its registry lists, if any; the spec
// is split as the project's manifest splits it.
[[nodiscard]] std::optional<PackageIssue> classify(std::string_view spec,
                                                   const std::vector<::quarn::core::RegistryEntry>& builds);

// Checks the distinct, non-blank, non-exempt specs one after another against
// the configured registries.
[[nodiscard]] std::expected<PackageVerifyReport, AppError> verify_project_packages(
    const std::vector<std::string>& package_specs, const std::optional<std::string>& target_id);

}  // namespace vo::commands::launch::headless
