#include "commands/quarn/project_pins.hpp"

#include "commands/quarn/packages.hpp"
#include "commands/quarn/resolver.hpp"
#include "db/project_record.hpp"
#include "foundation/log/log.hpp"
#include "quarn/package/manifest.hpp"
#include "quarn/package/semver.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <variant>

namespace vo::commands::quarn {

namespace log = vo::foundation::log;
namespace core = ::quarn::core;

namespace {

constexpr std::string_view kPinsTarget = "vostrelle_desktop_lib::quarn::pins";

// A spec names a package by its whole path or, bare, by its slug.
bool spec_names_key(std::string_view spec_name, std::string_view key) {
    const auto slash = key.rfind('/');
    return spec_name == key || (slash != std::string_view::npos && spec_name == key.substr(slash + 1));
}

// The error status a registry answered with; none when no answer came.
std::optional<std::uint16_t> answered_status(const core::RegistryError& error) {
    const auto* network = std::get_if<core::RegistryError::NetworkError>(&error.error);
    return network != nullptr ? network->status : std::nullopt;
}

// Whether an installed version's Houdini range, as its manifest declares it,
// admits the project's Houdini (no range, or no Houdini version, admits).
bool installed_admits(const core::InstalledPackage& pkg, std::string_view houdini_version) {
    const auto& range = pkg.manifest.compat.houdini;
    return !range || houdini_version.empty() || check_version_in_range(houdini_version, range->text());
}

}  // namespace

ProjectSpec split_project_spec(std::string_view spec) {
    const auto name = db::package_spec_slug(spec);
    if (name.size() == spec.size()) return {spec, std::nullopt};
    return {name, spec.substr(name.size() + 1)};
}

LeftOutPackage left_out_package(std::string_view name, const SpecPin& pin) {
    std::string why;
    switch (pin.kind) {
        case PinKind::AllYanked: why = "all versions yanked"; break;
        case PinKind::NotFound: why = "not found in registry"; break;
        default:
            // A registry that answered with an error status, or with an answer that did not read, was
            // asked: the note says what it answered.
            if (pin.status) {
                why = fmt::format("the package registry answered HTTP {} ({}) and no version is installed", *pin.status,
                                  pin.detail);
            } else if (pin.unreadable) {
                why = fmt::format("the package registry's answer could not be read ({}) and no version is installed",
                                  pin.detail);
            } else {
                why = fmt::format("the package registries could not be asked ({}) and no version is installed",
                                  pin.detail);
            }
            break;
    }
    return {std::string(name), std::move(why)};
}

std::string describe_left_out(const std::vector<LeftOutPackage>& left_out) {
    std::string out;
    for (const auto& package : left_out) {
        if (!out.empty()) out += ", ";
        out += fmt::format("{} ({})", package.name, package.why);
    }
    return out;
}

BuildChoice choose_build(const std::vector<core::RegistryEntry>& builds, std::string_view houdini_version,
                         bool latest) {
    const auto admits = [&](const core::RegistryEntry& build) {
        return !build.houdini_compat || houdini_version.empty() ||
               check_version_in_range(houdini_version, *build.houdini_compat);
    };
    const core::RegistryEntry* first_usable = nullptr;
    const core::RegistryEntry* chosen = nullptr;
    for (const auto& build : builds) {
        if (build.yanked) continue;
        if (first_usable == nullptr) first_usable = &build;
        if (!admits(build)) continue;
        // Of equal versions the last listed wins.
        if (chosen == nullptr || (latest && ::quarn::package::compare_version_texts(build.vers, chosen->vers) >= 0)) {
            chosen = &build;
        }
    }
    if (chosen != nullptr) return {chosen, true};
    return {first_usable, false};
}

PreviousPins read_previous_pins(const std::filesystem::path& manifest_file) {
    PreviousPins pins;
    std::error_code ec;
    if (!std::filesystem::exists(manifest_file, ec)) return pins;
    auto manifest = ::quarn::package::PackageManifest::from_path(manifest_file);
    if (!manifest) {
        log::debug(kPinsTarget, "Previous manifest {} does not read: {}", manifest_file.string(),
                   manifest.error().message());
        return pins;
    }
    for (const auto& [name, spec] : manifest->dependencies) {
        if (const auto* registry = std::get_if<::quarn::package::DependencySpec::Registry>(&spec.value))
            pins.emplace(name, registry->version);
    }
    return pins;
}

ProjectPinner::ProjectPinner(std::string houdini_version, PreviousPins previous,
                             std::shared_ptr<RunRegistries> registries, InstalledSource installed)
    : houdini_version_(std::move(houdini_version)),
      previous_(std::move(previous)),
      registries_(std::move(registries)),
      installed_source_(std::move(installed)) {}

std::expected<void, std::string> ProjectPinner::registries_ready() { return registries_->ready(); }

SpecPin ProjectPinner::installed_fallback(std::string_view name, const core::RegistryError& error, bool unreadable) {
    if (!installed_) installed_ = installed_source_();
    const auto pinned = [&](const core::InstalledPackage& pkg) {
        return SpecPin{.kind = PinKind::Installed,
                       .name = pkg.manifest.package.path.str(),
                       .version = pkg.version,
                       .detail = error.message(),
                       .status = answered_status(error),
                       .suits = installed_admits(pkg, houdini_version_)};
    };
    // The version the project used last time, as long as it is still here:
    // the project then starts as it did before the registries went away.
    for (const auto& [key, version] : previous_) {
        if (!spec_names_key(name, key)) continue;
        if (const auto* pkg = highest_installed(*installed_, name,
                                                [&](const core::InstalledPackage& p) { return p.version == version; }))
            return pinned(*pkg);
    }
    // Else a version the project's Houdini turns on, before one it turns off.
    const auto* best = highest_installed(
        *installed_, name, [&](const core::InstalledPackage& p) { return installed_admits(p, houdini_version_); });
    if (best == nullptr) best = highest_installed(*installed_, name);
    if (best != nullptr) return pinned(*best);
    return {.kind = PinKind::Unreachable,
            .name = std::string(name),
            .detail = error.message(),
            .status = answered_status(error),
            .unreadable = unreadable};
}

SpecPin ProjectPinner::pin(std::string_view name, const std::optional<std::string_view>& version) {
    // "latest" is no version of its own but a choice among the published ones.
    const bool latest = version == "latest";
    // An exact version is written as it stands; the sync fetches it or says why it cannot.
    if (version && !latest) return {PinKind::Exact, std::string(name), std::string(*version), {}};

    const auto builds = registries_->get_versions(name);
    if (!builds) {
        // "Not found" is the registries' answer; anything else leaves the choice to what is installed.
        const auto& error = builds.error();
        if (error.is<core::RegistryError::PackageNotFound>())
            return {PinKind::NotFound, std::string(name), {}, error.message()};
        // A registry set that could not be built reports as data that did not read, though no
        // registry was asked.
        const bool unreadable = error.is<core::RegistryError::ParseError>() && registries_->ready().has_value();
        if (const auto status = answered_status(error)) {
            log::warn(kPinsTarget, "Package registry answered HTTP {} about '{}': {}", *status, name, error.message());
        } else if (unreadable) {
            log::warn(kPinsTarget, "Package registry's answer about '{}' could not be read: {}", name, error.message());
        } else {
            log::warn(kPinsTarget, "Package registries could not be asked about '{}': {}", name, error.message());
        }
        return installed_fallback(name, error, unreadable);
    }
    const auto choice = choose_build(*builds, houdini_version_, latest);
    if (choice.build == nullptr) return {PinKind::AllYanked, std::string(name), {}, {}};
    if (choice.suits) return {PinKind::Suited, choice.build->name, choice.build->vers, {}};
    log::info(kPinsTarget, "No build of '{}' admits Houdini {}; using {}", name, houdini_version_, choice.build->vers);
    return {PinKind::Unsuited, choice.build->name, choice.build->vers, {}, std::nullopt, false};
}

}  // namespace vo::commands::quarn
