/*
 * Runs a project's package sync through a manager opened for that one call, and turns a failed
 * sync into one message for the user. The error's message and its cause, if it has one, are first
 * joined into a chain; the log gets that chain, and friendly_install_error builds the returned
 * text from it. An error from opening the manager skips that step and goes back as it came.
 */
#include "commands/launch/package_sync.hpp"

#include "commands/quarn/access.hpp"
#include "foundation/log/log.hpp"

#include <fmt/format.h>

#include <vector>

namespace vo::commands::launch {

namespace log = foundation::log;
using model::AppError;
using model::ErrorCode;

namespace {

constexpr std::string_view kPackageSyncTarget = "vostrelle_desktop_lib::launch::package_sync";

}  // namespace

std::expected<void, AppError> sync_project_packages(const std::filesystem::path& project_dir, quarn::PackageRun& run) {
    const auto& project = run.project();
    // The guard spares working out the package list when info logging is off.
    if (log::enabled(log::Level::Info, kPackageSyncTarget)) {
        log::info(kPackageSyncTarget, "Starting package sync for project '{}' ({} packages)", project.name,
                  project.effective_package_ids().size());
    }
    log::debug(kPackageSyncTarget, "Creating ProjectManager at {}", project_dir.string());
    // The manager lives for this call only, so the next sync reads the
    // configuration and the token afresh.
    auto manager = quarn::project_manager(project_dir);
    if (!manager) return std::unexpected(std::move(manager.error()));

    auto outcomes = manager->sync_dependencies(&run.registries());
    if (!outcomes) {
        std::vector<std::string> causes;
        // At most one cause goes in; without one the chain is built from the message alone.
        if (auto cause = outcomes.error().cause()) causes.push_back(std::move(*cause));
        const auto chain = model::error::fmt_error_chain(outcomes.error().message(), causes);
        log::warn(kPackageSyncTarget, "Package sync failed for project '{}': {}", project.name, chain);
        return std::unexpected(AppError(ErrorCode::PackageError, friendly_install_error(project.name, chain)));
    }
    quarn::log_sync_outcomes(fmt::format("prepare:{}", project.name), *outcomes);
    log::info(kPackageSyncTarget, "Package sync completed successfully for project '{}'", project.name);
    return {};
}

std::string friendly_install_error(std::string_view project_name, std::string_view error) {
    constexpr std::string_view kMissingField = "missing field `";
    // Only the first occurrence counts: the manifest reader names one field.
    if (const auto at = error.find(kMissingField); at != std::string_view::npos) {
        // If the error is the words missing field and then version in backticks, at is 0, start is
        // 15 and end is 22, so substr cuts out the 7 letters of version. Without a closing
        // backtick there is no name to cut, and the general message below is used.
        const auto start = at + kMissingField.size();
        if (const auto end = error.find('`', start); end != std::string_view::npos) {
            return fmt::format(
                "A package in project '{}' was published with an outdated manifest format (missing required field "
                "'{}'). The package creator needs to republish it with a current version of QUARN. See the desktop "
                "logs to identify which package failed.",
                project_name, error.substr(start, end - start));
        }
    }
    return fmt::format("Failed to install packages for project '{}': {}", project_name, error);
}

}  // namespace vo::commands::launch
