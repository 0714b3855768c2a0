/*
 * Checks a list of package specs against the configured registries and sorts the outcome into
 * issues and specs that could not be checked. verify_project_packages first drops blank, exempt
 * and repeated specs, then fetches the builds of each remaining one and lets classify judge them.
 * Only a definite answer from the lookup becomes an issue; any other failure leaves the spec
 * unchecked. The work is sequential, and the results keep the order of the input.
 */
#include "commands/launch/headless/verify.hpp"

#include "commands/quarn/access.hpp"
#include "commands/quarn/project_pins.hpp"
#include "commands/quarn/run_registries.hpp"
#include "db/db.hpp"
#include "db/package_links.hpp"
#include "foundation/log/log.hpp"
#include "foundation/text/trim.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace vo::commands::launch::headless {

namespace {

namespace log = foundation::log;
using model::ErrorCode;
using ::quarn::core::RegistryEntry;

// Log filters have to use this spelling, which is not the path of the C++ namespace.
constexpr std::string_view kVerifyTarget = "vostrelle_desktop_lib::commands::project::verify";

// The issue of `spec`, split as the project's manifest splits it.
PackageIssue issue_of(std::string_view spec, PackageIssueKind kind, std::optional<std::string> latest) {
    // A spec without a version leaves pinned_version empty rather than turning it into an empty
    // string.
    const auto [name, version] = quarn::split_project_spec(spec);
    std::optional<std::string> pinned;
    if (version) pinned.emplace(*version);
    return PackageIssue{std::string(spec), std::string(name), std::move(pinned), kind, std::move(latest)};
}

}  // namespace

std::string_view to_string(PackageIssueKind kind) {
    switch (kind) {
        case PackageIssueKind::PackageUnavailable: return "packageUnavailable";
        case PackageIssueKind::VersionUnavailable: return "versionUnavailable";
        case PackageIssueKind::VersionYanked: return "versionYanked";
        case PackageIssueKind::NoUsableVersion: return "noUsableVersion";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // that checks switches can point out a kind that was not handled.
    return "packageUnavailable";
}

// Spells the kinds like their enumerators, apart from the camelCase strings of to_string that go
// into JSON.
std::string_view log_name(PackageIssueKind kind) {
    switch (kind) {
        case PackageIssueKind::PackageUnavailable: return "PackageUnavailable";
        case PackageIssueKind::VersionUnavailable: return "VersionUnavailable";
        case PackageIssueKind::VersionYanked: return "VersionYanked";
        case PackageIssueKind::NoUsableVersion: return "NoUsableVersion";
    }
    return "PackageUnavailable";
}

// nlohmann finds this overload through the enum's namespace. Without it the kind would be written
// as its integer value.
void to_json(nlohmann::json& out, PackageIssueKind kind) { out = std::string(to_string(kind)); }

// The two lists are read independently, so a failure of one still leaves the names of the other
// exempt. Only names are collected: an exemption covers a package whatever version its spec asks
// for.
std::set<std::string> filesystem_backed_slugs(const std::optional<std::string>& target_id) {
    std::set<std::string> names;
    if (!target_id) return names;
    auto conn = db::open_connection();
    if (!conn) return names;
    if (auto dev = db::dev_packages::db_list_dev_packages(*conn, *target_id)) {
        for (const auto& package : *dev) names.insert(package.name);
    }
    if (auto local = db::local_packages::db_list_local_packages(*conn, *target_id)) {
        for (const auto& package : *local) names.insert(package.name);
    }
    return names;
}

std::optional<PackageIssue> classify(std::string_view spec, const std::vector<RegistryEntry>& builds) {
    const auto pinned = quarn::split_project_spec(spec).version;
    std::optional<std::string> latest;
    if (auto usable = std::ranges::find_if(builds, [](const RegistryEntry& b) { return !b.yanked; });
        usable != builds.end()) {
        // Takes the first build that is not yanked and compares no versions, so this is the newest
        // one only if the list has the newest first.
        latest = usable->vers;
    }
    // Moves latest out, so it may be called once at most and latest must not be read afterwards.
    // Each use returns straight away.
    auto issue = [&](PackageIssueKind kind) { return issue_of(spec, kind, std::move(latest)); };
    // "latest" is no version of its own: like no version, it installs while any build is usable.
    if (!pinned || *pinned == "latest") {
        if (latest) return std::nullopt;
        return issue(PackageIssueKind::NoUsableVersion);
    }
    // Versions are compared as text: a pin of "1.2" does not match a build "1.2.0".
    const auto same = [&](const RegistryEntry& b) { return b.vers == *pinned; };
    const auto found = std::ranges::find_if(builds, same);
    if (found == builds.end()) return issue(PackageIssueKind::VersionUnavailable);
    if (!found->yanked) return std::nullopt;
    // A later build of the same version that is not yanked (another platform's, say) still installs.
    if (std::any_of(std::next(found), builds.end(), [&](const RegistryEntry& b) { return same(b) && !b.yanked; }))
        return std::nullopt;
    return issue(PackageIssueKind::VersionYanked);
}

std::expected<PackageVerifyReport, AppError> verify_project_packages(const std::vector<std::string>& package_specs,
                                                                     const std::optional<std::string>& target_id) {
    const auto exempt = filesystem_backed_slugs(target_id);
    std::vector<std::string> to_check;
    std::set<std::string> seen;
    for (const auto& spec : package_specs) {
        const std::string name(quarn::split_project_spec(spec).name);
        // The insert comes last, so only specs that passed the other tests are remembered. Repeats
        // are judged by the whole spec: two different versions of one package are both checked.
        if (foundation::text::trim_ascii(name).empty() || exempt.contains(name) || !seen.insert(spec).second) continue;
        to_check.push_back(spec);
    }
    PackageVerifyReport report;
    // Returns before the registries are built, so an empty or fully exempt list succeeds even when
    // none is configured.
    if (to_check.empty()) return report;

    // One record for the whole check: a registry that gave no answer costs it one time-out.
    const quarn::RunRegistries registries(quarn::build_registry_set);
    if (auto ready = registries.ready(); !ready)
        return std::unexpected(AppError(ErrorCode::PackageError, ready.error()));
    if (registries.empty()) return std::unexpected(AppError(ErrorCode::PackageError, "No registries configured"));

    for (const auto& spec : to_check) {
        auto builds = registries.get_versions(quarn::split_project_spec(spec).name);
        if (builds) {
            if (auto issue = classify(spec, *builds)) report.issues.push_back(std::move(*issue));
        } else if (builds.error().is<::quarn::core::RegistryError::PackageNotFound>()) {
            // The registries answered that the name does not exist, so there is no usable version
            // to offer.
            report.issues.push_back(issue_of(spec, PackageIssueKind::PackageUnavailable, std::nullopt));
        } else {
            log::warn(kVerifyTarget, "Could not verify package '{}': {}", spec, builds.error().message());
            // A failed lookup says nothing about the package. The spec is set aside and the loop
            // goes on with the next one.
            report.unchecked.push_back(spec);
        }
    }
    // The first number counts the specs left after filtering, not the length of the list passed
    // in.
    log::info(kVerifyTarget, "Verified {} package spec(s): {} issue(s), {} unchecked", to_check.size(),
              report.issues.size(), report.unchecked.size());
    for (const auto& issue : report.issues) {
        log::warn(kVerifyTarget, "Package '{}' verified as {} (asked every configured registry)", issue.spec,
                  log_name(issue.kind));
    }
    return report;
}

}  // namespace vo::commands::launch::headless
