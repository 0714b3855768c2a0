/*
 * Backs the package commands of the UI: listing, removal and opening work on the local store,
 * while search, version lists and the compatibility check build a registry set and ask it. Results
 * from either side are converted into the same record, and failures come back as AppError values.
 * The registry commands turn down blank names and queries before asking. The Houdini range check
 * at the end needs neither store nor registry; the project pinner calls it too, so a change there
 * also alters which builds a project gets.
 */
#include "commands/quarn/packages.hpp"

#include "commands/quarn/access.hpp"
#include "commands/quarn/in_use.hpp"
#include "commands/table/folder_opener.hpp"
#include "foundation/log/log.hpp"
#include "foundation/text/trim.hpp"
#include "foundation/text/utf8.hpp"
#include "quarn/core/registry/registry_set.hpp"
#include "quarn/package/semver.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace vo::commands::quarn {

namespace log = vo::foundation::log;
namespace core = ::quarn::core;
using model::AppError;
using model::ErrorCode;

namespace {

constexpr std::string_view kPackagesTarget = "vostrelle_desktop_lib::quarn";

// Empty pieces are kept: "21." gives "21" and "", and an empty text gives one empty piece. The
// views point into the caller's text, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    while (true) {
        auto at = s.find(sep);
        out.push_back(s.substr(0, at));
        if (at == std::string_view::npos) return out;
        s.remove_prefix(at + 1);
    }
}

AppError quarn_package_error(std::string message) { return AppError(ErrorCode::PackageError, std::move(message)); }
AppError validation_error(std::string message) { return AppError(ErrorCode::ValidationError, std::move(message)); }

// Reads a piece only if all of it is a number. from_chars takes no plus sign, so one is removed
// first; "-1", "5b", "++1" and values beyond 64 bits give nothing.
std::optional<std::uint64_t> plain_number(std::string_view piece) {
    if (piece.starts_with('+')) piece.remove_prefix(1);
    if (piece.empty()) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    if (ec != std::errc{} || end != piece.data() + piece.size()) return std::nullopt;
    return value;
}

// The registries' builds of `name`, with the shared failures of the version
// and compatibility commands.
std::expected<std::vector<core::RegistryEntry>, AppError> published_builds(const std::string& name) {
    // A set without registries becomes an error here, not an empty list, so callers cannot mistake
    // a missing configuration for a package without builds.
    auto set = build_registry_set();
    if (!set) return std::unexpected(AppError(ErrorCode::InternalError, std::move(set.error())));
    if (set->empty()) return std::unexpected(quarn_package_error("No registries configured"));
    auto builds = set->get_versions(name);
    if (!builds) return std::unexpected(quarn_package_error("Failed to query registry: " + builds.error().message()));
    return std::move(*builds);
}

}  // namespace

QuarnPackage entry_to_package(const core::RegistryEntry& entry) {
    QuarnPackage p;
    p.name = entry.name;
    p.version = entry.vers;
    p.description = entry.description;
    p.author = entry.author;
    p.source = "registry";
    p.compatible = !entry.yanked;
    p.houdini_compat = entry.houdini_compat;
    if (entry.platform) p.platform = entry.platform->to_string();
    p.created_at = entry.created_at;
    return p;
}

QuarnPackage installed_to_package(const core::InstalledPackage& installed) {
    const auto& info = installed.manifest.package;
    QuarnPackage p;
    p.name = std::string(installed.slug());
    p.version = installed.version;
    p.description = info.description;
    // The record has room for one author, so the first listed stands for all of them.
    if (!info.authors.empty()) p.author = info.authors.front();
    p.source = "local";
    p.compatible = true;
    if (installed.manifest.compat.houdini) p.houdini_compat = installed.manifest.compat.houdini->lower_bound();
    return p;
}

std::expected<std::vector<QuarnPackage>, AppError> quarn_list_packages() {
    log::debug(kPackagesTarget, "Listing installed QUARN packages");
    auto handles = storage();
    if (!handles) return std::unexpected(std::move(handles.error()));
    auto installed = handles->second->list_installed();
    if (!installed)
        return std::unexpected(quarn_package_error("Failed to list packages: " + installed.error().message()));
    log::debug(kPackagesTarget, "Found {} installed packages", installed->size());
    std::vector<QuarnPackage> out;
    out.reserve(installed->size());
    for (const auto& pkg : *installed) out.push_back(installed_to_package(pkg));
    return out;
}

std::expected<void, AppError> quarn_remove_package(const session::SessionHub* sessions, const std::string& name,
                                                   const std::string& version) {
    log::info(kPackagesTarget, "Removing QUARN package: {}@{}", name, version);
    auto handles = storage();
    if (!handles) return std::unexpected(std::move(handles.error()));
    const auto failed = [](const core::StorageError& e) {
        return std::unexpected(quarn_package_error("Failed to remove package: " + e.message()));
    };
    // Linux deletes a folder a running Houdini reads from without a word
    // (other systems refuse it): a version a running Houdini's package files
    // point into (or a launch's, about to start one) is refused here as the
    // store refuses one the system holds.
    // A missing version or an unsafe name is left to the store's own errors.
    if (const auto folder = handles->second->checked_package_path(name, version); sessions != nullptr && folder) {
        std::error_code ec;
        // symlink_status does not follow a link at the end of the path, so a dangling one still
        // counts as present and is checked for holders. The error_code overload keeps a failed
        // lookup from throwing.
        if (std::filesystem::exists(std::filesystem::symlink_status(*folder, ec))) {
            if (const auto holder = live_session_using(*sessions, *folder)) {
                log::info(kPackagesTarget, "Keeping {}@{}: {} uses it", name, version, *holder);
                return failed(core::StorageError::in_use(name, version,
                                                         std::make_error_code(std::errc::device_or_resource_busy)));
            }
        }
    }
    // The store refuses names that are not one plain folder name ("..",
    // "a/b", "x@y"), so the removal never reaches outside its packages folder.
    if (auto removed = handles->second->remove_package(name, version); !removed) return failed(removed.error());
    return {};
}

std::expected<void, AppError> quarn_open_package_install_dir(const table::Context& ctx, const std::string& name,
                                                             const std::string& version) {
    auto handles = storage();
    if (!handles) return std::unexpected(std::move(handles.error()));
    // Cuts at the last slash, so "creator/tool" becomes "tool" and a bare slug stays whole. The
    // path check comes after the cut and so judges the name that is really used.
    const auto slash = name.rfind('/');
    const std::string slug = slash == std::string::npos ? name : name.substr(slash + 1);
    // Only a folder the store itself would hold: a version such as "../../x"
    // never names a place outside it.
    const auto dir = handles->second->checked_package_path(slug, version);
    std::error_code ec;
    // With the error_code overload a folder that cannot be examined counts as no directory, and is
    // reported as not installed like a missing one.
    if (!dir || !std::filesystem::is_directory(*dir, ec))
        return std::unexpected(quarn_package_error(fmt::format("Package {}@{} is not installed", name, version)));
    const std::string text = foundation::utf8::from_lossy(dir->native());
    if (auto opened = table::folder_opener(ctx).open(text); !opened) {
        return std::unexpected(
            AppError(ErrorCode::FilesystemError, fmt::format("Failed to open path '{}': {}", text, opened.error())));
    }
    log::info(kPackagesTarget, "Opened install dir: {}", text);
    return {};
}

std::expected<std::vector<QuarnPackage>, AppError> quarn_search_packages(const std::string& query) {
    // Trimming serves this test only; the registries get the query as it was typed.
    if (foundation::text::trim_ascii(query).empty())
        return std::unexpected(validation_error("Query must not be empty"));
    log::debug(kPackagesTarget, "Searching registries for '{}'", query);
    auto set = build_registry_set();
    if (!set) return std::unexpected(AppError(ErrorCode::InternalError, std::move(set.error())));
    if (set->empty())
        return std::unexpected(quarn_package_error("No registries configured. Add a registry with QUARN first."));
    // Unreachable registries are passed over; any other failure ends the search.
    auto found = set->search(query);
    if (!found) return std::unexpected(quarn_package_error("Registry search failed: " + found.error().message()));
    log::debug(kPackagesTarget, "Search returned {} results", found->packages.size());
    std::vector<QuarnPackage> out;
    out.reserve(found->packages.size());
    for (const auto& entry : found->packages) out.push_back(entry_to_package(entry));
    return out;
}

std::expected<std::vector<QuarnPackage>, AppError> quarn_get_package_versions(const std::string& name) {
    if (foundation::text::trim_ascii(name).empty())
        return std::unexpected(validation_error("Package name must not be empty"));
    log::debug(kPackagesTarget, "Fetching versions for package '{}'", name);
    auto builds = published_builds(name);
    if (!builds) return std::unexpected(std::move(builds.error()));
    std::vector<QuarnPackage> out;
    for (const auto& entry : *builds) {
        // Yanked builds are left out here, so a package with nothing but yanked builds gives an
        // empty list and no error. The compatibility check below does not filter them.
        if (!entry.yanked) out.push_back(entry_to_package(entry));
    }
    return out;
}

std::expected<CompatibilityResult, AppError> quarn_check_compatibility(const std::string& name,
                                                                       const std::string& version,
                                                                       const std::string& houdini_version) {
    if (foundation::text::trim_ascii(name).empty() || foundation::text::trim_ascii(houdini_version).empty())
        return std::unexpected(validation_error("Invalid arguments for compatibility check"));
    auto builds = published_builds(name);
    if (!builds) return std::unexpected(std::move(builds.error()));
    // Versions are compared as text, so "1.0" does not find "1.0.0". If several builds carry the
    // same version, the first listed decides.
    auto build = std::find_if(builds->begin(), builds->end(), [&](const auto& e) { return e.vers == version; });
    if (build == builds->end()) return std::unexpected(quarn_package_error("Package not found in registry"));
    // A build that declares no range admits every Houdini version; the empty third field tells the
    // caller there was no requirement.
    if (!build->houdini_compat) return CompatibilityResult{true, std::nullopt, std::nullopt};
    const std::string& range = *build->houdini_compat;
    if (check_version_in_range(houdini_version, range)) return CompatibilityResult{true, std::nullopt, range};
    return CompatibilityResult{false, "Package requires Houdini " + range, range};
}

std::string normalize_constraint(std::string_view piece) {
    std::string_view op;
    // Two-character operators must come before their one-character beginnings: with ">" tried
    // first, ">=21" would leave "=21" as the version. If none matches, op stays empty and the
    // whole piece, such as "^21", is padded as it stands.
    for (std::string_view candidate : {">=", "<=", "<", "=", ">"}) {
        if (piece.starts_with(candidate)) {
            op = candidate;
            break;
        }
    }
    const std::string_view rest = foundation::text::trim_ascii(piece.substr(op.size()));
    // The number of dots tells how many parts are missing: "20" becomes "20.0.0" and "20.5"
    // becomes "20.5.0", while two or more dots are left alone. Blanks after the operator are
    // already gone, so ">= 20.5" ends as ">=20.5.0".
    const auto dots = std::count(rest.begin(), rest.end(), '.');
    std::string out(op);
    out += rest;
    if (dots == 0) out += ".0.0";
    if (dots == 1) out += ".0";
    return out;
}

bool check_version_in_range(std::string_view houdini_version, std::string_view range) {
    std::vector<std::uint64_t> numbers;
    for (auto piece : split(houdini_version, '.')) {
        if (auto n = plain_number(piece)) numbers.push_back(*n);
    }
    // Comes before the range is looked at, so a Houdini version without a single number fails even
    // an empty range. Callers for whom an unknown version should pass, such as the pinner, test
    // for that themselves.
    if (numbers.empty()) return false;
    ::quarn::package::SemVer version;
    // Missing parts count as zero and numbers after the third are ignored: "20.5" is compared as
    // 20.5.0, and "20.5.332" keeps all three.
    version.major = numbers[0];
    version.minor = numbers.size() > 1 ? numbers[1] : 0;
    version.patch = numbers.size() > 2 ? numbers[2] : 0;

    std::string joined;
    // Each constraint is padded separately and the list joined again: ">=20.5, <21" becomes
    // ">=20.5.0,<21.0.0", which 20.5.332 meets and 21.0.440 does not. Skipping empty pieces lets a
    // trailing comma through.
    for (auto piece : split(range, ',')) {
        piece = foundation::text::trim_ascii(piece);
        if (piece.empty()) continue;
        if (!joined.empty()) joined += ',';
        joined += normalize_constraint(piece);
    }
    // Reached with nothing joined when the range was blank or held only commas, which sets no
    // limit.
    if (joined.empty()) return true;
    auto req = ::quarn::package::VersionReq::parse(joined);
    // A range that does not parse counts as not met, so a malformed entry reads as incompatible
    // instead of raising an error.
    return req && req->matches(version);
}

}  // namespace vo::commands::quarn
