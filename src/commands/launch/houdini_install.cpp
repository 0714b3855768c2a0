/*
 * Picks one of two routes for putting a project's Houdini on the machine and carries the version
 * string through it. The route is chosen once, from whether an installer tool is found and how
 * many dotted parts the pinned version has; a failure on one route is not retried on the other.
 * Both routes turn the callbacks of the sidefx functions into preparation events under the
 * project's id, and both hand over the version as a series and a build when recording the install.
 * Recording comes last, so an install that returns an error is not recorded.
 */
#include "commands/launch/houdini_install.hpp"

#include "commands/launch/build_selection.hpp"
#include "commands/launch/records.hpp"
#include "commands/sidefx/download.hpp"
#include "commands/sidefx/install.hpp"
#include "commands/sidefx/launcher.hpp"
#include "foundation/log/log.hpp"
#include "foundation/text/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace vo::commands::launch {

namespace log = foundation::log;
using model::AppError;

namespace {

constexpr std::string_view kHoudiniInstallTarget = "vostrelle_desktop_lib::launch::houdini_install";

// Cuts at each dot and keeps empty parts: "20.5.332" gives "20", "5" and "332", and an empty
// string gives one empty part. The parts are views into the caller's text and must not outlive it.
std::vector<std::string_view> split_version_dots(std::string_view version) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto dot = version.find('.');
        parts.push_back(version.substr(0, dot));
        if (dot == std::string_view::npos) return parts;
        version.remove_prefix(dot + 1);
    }
}

// "20.5" of "20.5.332"; a version of two parts or fewer unchanged.
std::string version_key(std::string_view version) {
    const auto parts = split_version_dots(version);
    if (parts.size() <= 2) return std::string(version);
    return fmt::format("{}.{}", parts[0], parts[1]);
}

std::expected<void, AppError> install_via_launcher(const foundation::events::AppEvents& events,
                                                   const db::Project& project, const std::filesystem::path& cli) {
    const std::string& version = project.houdini_version;
    log::info(kHoudiniInstallTarget, "Installing Houdini {} via Launcher at {}", version,
              foundation::utf8::from_lossy(cli.native()));
    emit_preparation_progress(events, project.id, PreparationPhase::InstallingHoudini,
                              "Installing Houdini via the SideFX Launcher...");
    const sidefx::LauncherProgress progress = [&](std::string_view message) {
        emit_preparation_progress(events, project.id, PreparationPhase::InstallingHoudini, message);
    };
    if (auto done = sidefx::install_via_launcher(progress, cli, version); !done) return done;
    // A successful install call is not enough: this second check must pass too, and its error
    // returns before anything is recorded.
    if (auto verified = sidefx::verify_launcher_install(cli, version); !verified) return verified;
    // Recorded under its series ("20.5"), the build number apart.
    const auto parts = split_version_dots(version);
    std::string build;
    for (std::size_t i = 2; i < parts.size(); ++i) build += (i > 2 ? "." : "") + std::string(parts[i]);
    sidefx::record_managed_installation(version_key(version), build, sidefx::RecordFailures::Logged);
    return {};
}

std::expected<void, AppError> install_from_builds_service(const foundation::events::AppEvents& events,
                                                          const db::Project& project, const api::ApiClient& api,
                                                          sidefx::SideFxDownloadManager& downloads) {
    const std::string& id = project.id;
    log::debug(kHoudiniInstallTarget, "Resolving Houdini build via SideFX builds API");
    emit_preparation_progress(events, id, PreparationPhase::FetchingBuilds, "Finding latest Houdini build...");
    const auto organization = organization_param(project);
    // The list is requested by series, so a project pinned to "20.5.332" asks for "20.5"; the full
    // pinned text is applied to the answer by find_target_build.
    auto builds = sidefx::sidefx_list_builds(api, version_key(project.houdini_version), false, organization);
    if (!builds) return std::unexpected(std::move(builds.error()));
    const auto outcome = find_target_build(*builds, project.houdini_version);
    // Points into outcome, which therefore has to stay alive while the callbacks and log lines
    // below use found.
    const auto* found = std::get_if<BuildLookupOutcome::Found>(&outcome.value);
    if (found == nullptr) return std::unexpected(build_lookup_error(project.houdini_version, outcome));
    log::info(kHoudiniInstallTarget, "Downloading Houdini build: {} (build {})", found->series, found->build.build);

    const sidefx::DownloadProgress on_download = [&](std::string_view status, std::uint64_t bytes, std::uint64_t total,
                                                     std::optional<std::string> message, double percent) {
        // Any status other than "verifying" is reported as downloading.
        const auto phase = status == "verifying" ? PreparationPhase::Verifying : PreparationPhase::Downloading;
        const std::string text = message ? *message : fmt::format("Downloading Houdini {}...", found->series);
        emit_preparation_progress(events, id, phase, text, {percent, bytes, total});
    };
    // Called on the spot so that the registration's lifetime ends with the download; the result, a
    // path or an error, is examined only after that.
    std::expected<std::filesystem::path, AppError> installer = [&] {
        // Unregistered on every way out, before the install starts.
        sidefx::DownloadRegistration registration(downloads, preparation_download_id(id));
        return sidefx::download_build_internal(
            api, {"houdini", found->series, found->build.build, std::string(sidefx::platform_id()), organization},
            registration.flag(), on_download);
    }();
    if (!installer) return std::unexpected(std::move(installer.error()));

    log::info(kHoudiniInstallTarget, "Installing Houdini build...");
    const sidefx::InstallProgress on_step = [&](std::string_view step, std::string_view message) {
        PreparationNumbers numbers;
        // Other steps send the numbers at their defaults, so only the final step reports a
        // percentage set here.
        if (step == "install_complete") numbers.progress = 100.0;
        emit_preparation_progress(events, id, PreparationPhase::InstallingHoudini, message, numbers);
    };
    // Built from the build that was found, since the project may pin only "20.5": series "20.5"
    // and build "332" give "20.5.332".
    const std::string full_version = fmt::format("{}.{}", found->series, found->build.build);
    if (auto done = sidefx::install_build_internal(on_step, installer->string(), full_version); !done) return done;
    sidefx::record_managed_installation(found->series, found->build.build, sidefx::RecordFailures::Logged);
    return {};
}

}  // namespace

bool is_exact_build_version(std::string_view version) { return split_version_dots(version).size() > 2; }

// Its result goes into both the build listing and the download request, so the two name the same
// organization.
std::optional<std::string> organization_param(const db::Project& project) {
    const auto& slug = project.organization_slug;
    if (!slug || slug->empty() || *slug == "personal") return std::nullopt;
    return *slug;
}

std::string preparation_download_id(std::string_view project_id) { return fmt::format("project-{}", project_id); }

std::expected<void, AppError> install_houdini_for_project(const foundation::events::AppEvents& events,
                                                          const db::Project& project, const api::ApiClient& api,
                                                          sidefx::SideFxDownloadManager& downloads) {
    auto cli = sidefx::find_houdini_installer_cli();
    if (cli && !is_exact_build_version(project.houdini_version)) {
        log::debug(kHoudiniInstallTarget,
                   "Project pins prefix-only Houdini version '{}' \u2014 Launcher needs a precise build; falling back "
                   "to direct download",
                   project.houdini_version);
        // Dropping the tool here lets the single test below send both cases, no tool and an
        // inexact version, to the builds service.
        cli.reset();
    }
    if (cli) return install_via_launcher(events, project, *cli);
    return install_from_builds_service(events, project, api, downloads);
}

}  // namespace vo::commands::launch
