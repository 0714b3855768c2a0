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

// Whether an installed version's Houdini range, as its manifest declares it,
// admits the project's Houdini (no range, or no Houdini version, admits).
bool installed_admits(const core::InstalledPackage& pkg, std::string_view houdini_version) {
    const auto& range = pkg.manifest.compat.houdini;
    return !range || houdini_version.empty() || check_version_in_range(houdini_version, range->text());
}

// A registry's refusal of the access token it was given.
bool refuses_token(const core::RegistryError& error) {
    const auto* network = std::get_if<core::RegistryError::NetworkError>(&error.error);
    return network != nullptr && network->status == 401;
}

// No answer came at all (no connection, the time limit, TLS), or its head came
// and its body stopped until the time limit ran out: either way the registry
// is the one that does not answer, and the next package would wait as long. An
// answer with an error status is about the package asked for, not the registry.
bool gave_no_answer(const core::RegistryError& error) {
    if (const auto* parse = std::get_if<core::RegistryError::ParseError>(&error.error))
        return parse->time_limit_reached;
    const auto* network = std::get_if<core::RegistryError::NetworkError>(&error.error);
    return network != nullptr && !network->status;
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
            why = fmt::format("the package registries could not be asked ({}) and no version is installed", pin.detail);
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

ProjectPinner::ProjectPinner(std::string houdini_version, PreviousPins previous, RegistrySource registries,
                             InstalledSource installed)
    : houdini_version_(std::move(houdini_version)),
      previous_(std::move(previous)),
      registries_(std::move(registries)),
      installed_source_(std::move(installed)) {}

std::expected<void, std::string> ProjectPinner::registries_ready() {
    if (!set_) set_.emplace(registries_());
    if (!*set_) return std::unexpected(set_->error());
    return {};
}

ProjectPinner::Builds ProjectPinner::ask(std::string_view name) {
    auto answer = ask_set(name);
    // The sign-in's tokens may have been renewed since the set was built: a
    // registry that refuses the token is asked once more with a set built
    // with the current one, once per pinner.
    if (!answer && !rebuilt_ && refuses_token(answer.error())) {
        rebuilt_ = true;
        set_.reset();
        unreachable_.clear();  // its keys were the old set's registries
        answer = ask_set(name);
    }
    return answer;
}

ProjectPinner::Builds ProjectPinner::ask_set(std::string_view name) {
    if (auto ready = registries_ready(); !ready)
        return std::unexpected(core::RegistryError{core::RegistryError::ParseError{ready.error()}});
    auto registries = (*set_)->selected(std::nullopt);
    if (!registries) return std::unexpected(std::move(registries.error()));
    // As the set asks: the first registry with a list answers, and any error
    // other than "not here" ends the lookup.
    for (const core::Registry* registry : *registries) {
        // The earlier error named the earlier package's request; this one was never sent.
        if (unreachable_.contains(registry))
            return std::unexpected(core::RegistryError{core::RegistryError::NetworkError{fmt::format(
                "'{}' gave no answer to an earlier request of this run and was not asked again", registry->name())}});
        auto versions = registry->get_versions(name);
        if (versions) {
            if (!versions->empty()) return versions;
            continue;
        }
        if (versions.error().is<core::RegistryError::PackageNotFound>()) continue;
        if (gave_no_answer(versions.error())) unreachable_.insert(registry);
        return versions;
    }
    return std::unexpected(core::RegistryError{core::RegistryError::PackageNotFound{std::string(name)}});
}

const ProjectPinner::Builds& ProjectPinner::builds_of(std::string_view name) {
    if (auto known = answers_.find(name); known != answers_.end()) return known->second;
    auto answer = ask(name);
    return answers_.emplace(std::string(name), std::move(answer)).first->second;
}

SpecPin ProjectPinner::installed_fallback(std::string_view name, std::string detail) {
    if (!installed_) installed_ = installed_source_();
    const auto pinned = [&](const core::InstalledPackage& pkg) {
        return SpecPin{PinKind::Installed, pkg.manifest.package.path.str(), pkg.version, std::move(detail),
                       installed_admits(pkg, houdini_version_)};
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
    return {PinKind::Unreachable, std::string(name), {}, std::move(detail)};
}

SpecPin ProjectPinner::pin(std::string_view name, const std::optional<std::string_view>& version) {
    // "latest" is no version of its own but a choice among the published ones.
    const bool latest = version == "latest";
    if (version && !latest) return {PinKind::Exact, std::string(name), std::string(*version), {}};

    const auto& builds = builds_of(name);
    if (!builds) {
        // "Not found" is the registries' answer; anything else means they could not be asked.
        if (builds.error().is<core::RegistryError::PackageNotFound>())
            return {PinKind::NotFound, std::string(name), {}, builds.error().message()};
        log::warn(kPinsTarget, "Package registries could not be asked about '{}': {}", name, builds.error().message());
        return installed_fallback(name, builds.error().message());
    }
    const auto choice = choose_build(*builds, houdini_version_, latest);
    if (choice.build == nullptr) return {PinKind::AllYanked, std::string(name), {}, {}};
    if (choice.suits) return {PinKind::Suited, choice.build->name, choice.build->vers, {}};
    log::info(kPinsTarget, "No build of '{}' admits Houdini {}; using {}", name, houdini_version_, choice.build->vers);
    return {PinKind::Unsuited, choice.build->name, choice.build->vers, {}, false};
}

}  // namespace vo::commands::quarn
