/*
 * Takes a project from its id to a folder that is ready to launch. prepare_project finds the
 * record, resolving a team project through the API client, and hands it to prepare_project_inner,
 * which does the work for both kinds. The order there matters: the manifest has to be written
 * before the sync that reads it, and the hooks of packages about to go have to run before that
 * sync too. One PackageRun is shared by the steps that read packages, and unless_quitting is asked
 * between the long steps so that a quit ends the work early.
 */
#include "commands/launch/prepare.hpp"

#include "commands/houdini/discovery.hpp"
#include "commands/houdini/version.hpp"
#include "commands/launch/claude_plugins.hpp"
#include "commands/launch/houdini_install.hpp"
#include "commands/launch/install_state.hpp"
#include "commands/launch/lifecycle_hooks.hpp"
#include "commands/launch/package_sync.hpp"
#include "commands/launch/project_dir.hpp"
#include "commands/launch/quitting.hpp"
#include "commands/launch/records.hpp"
#include "commands/launch/target.hpp"
#include "commands/quarn/hooks/discovery.hpp"
#include "commands/settings/settings_store.hpp"
#include "commands/teams/sync.hpp"
#include "foundation/log/log.hpp"

#include <fmt/format.h>

#include <variant>

namespace vo::commands::launch {

namespace log = foundation::log;
using model::AppError;

namespace {

constexpr std::string_view kPrepareTarget = "vostrelle_desktop_lib::launch::prepare";

// Discovery runs first even for a project with its own houdini_path, so a failed discovery is an
// error there too. A path that is set then counts as installed whatever discovery found; without
// one, a discovered installation has to match the project's version.
std::expected<bool, AppError> houdini_installed(const db::Project& project) {
    auto installs = houdini::discover_houdini_installations();
    if (!installs) return std::unexpected(std::move(installs.error()));
    if (project.houdini_path) return true;
    return houdini::version::find_matching_installation(*installs, project.houdini_version) != nullptr;
}

// Writes, removes or registers the project's marketplace; only ever logs.
void publish_marketplace(quarn::PackageRun& run, std::string_view scope) {
    const auto& project = run.project();
    const std::string name = claude_plugins::project_marketplace_name(scope, project.name);
    // With each package's root put in, so a package can name plug-in folders inside itself.
    auto root = claude_plugins::write_project_marketplace(project, scope,
                                                          package_env_var_collector(run, quarn::SubstituteRoot::Yes));
    if (!root) {
        log::warn(kPrepareTarget, "Failed to write Claude marketplace for project {}: {}", project.id,
                  root.error().message);
        return;
    }
    // An empty result is not an error: there is no marketplace for this project now, so a
    // registration left by an earlier preparation is taken back, whatever the discovery setting
    // says.
    if (!*root) {
        if (auto done = claude_plugins::unregister_with_claude(name); !done)
            log::warn(kPrepareTarget, "Failed to unregister stale Claude marketplace: {}", done.error().message);
        return;
    }
    // The marketplace has been written by this point; the setting only decides whether it is also
    // registered.
    if (!settings::read_bool_setting(settings::kClaudePluginsDiscovery, false)) return;
    if (auto done = claude_plugins::register_with_claude(name, **root); !done)
        log::warn(kPrepareTarget, "Failed to register Claude marketplace: {}", done.error().message);
}

}  // namespace

// The preparation dereferences these pointers without testing them again, so all three have to be
// present before a value is returned.
std::expected<PreparationServices, AppError> preparation_services(const table::ManagedState& state) {
    PreparationServices services;
    services.events = state.try_get<foundation::events::AppEvents>();
    services.api = state.try_get<api::ApiClient>();
    services.downloads = state.try_get<sidefx::SideFxDownloadManager>();
    if (services.events == nullptr || services.api == nullptr || services.downloads == nullptr)
        return std::unexpected(AppError(model::ErrorCode::InternalError, "Preparing a project is not available"));
    return services;
}

std::string personal_marketplace_scope(const db::Project& project) {
    return project.organization_slug.value_or("personal");
}

std::expected<void, AppError> prepare_project(const PreparationServices& services, std::string_view project_id) {
    auto target = find_project_target(project_id);
    if (!target) return std::unexpected(target.error());
    if (const auto* personal = std::get_if<db::Project>(&*target))
        return prepare_project_inner(services, *personal, personal_marketplace_scope(*personal));
    const std::string scope = std::get<db::SharedProjectCache>(*target).organization_slug;
    emit_preparation_progress(*services.events, project_id, PreparationPhase::Checking, "Checking for updates...");
    // The cached record only supplies the organization; the project that gets prepared is the one
    // resolved here.
    auto project = teams::resolve_shared_project_with_draft(*services.api, project_id, scope);
    if (!project) return std::unexpected(project.error());
    return prepare_project_inner(services, *project, scope);
}

std::expected<void, AppError> prepare_project_inner(const PreparationServices& services, const db::Project& project,
                                                    std::string_view scope) {
    const auto& events = *services.events;
    const auto& id = project.id;
    // Folder set-up, hooks, sync and marketplace all report under this one phase, so only the
    // message tells them apart.
    const auto syncing = [&](std::string_view message) {
        emit_preparation_progress(events, id, PreparationPhase::SyncingPackages, message);
    };
    log::info(kPrepareTarget, "Preparing project '{}' (id={}, houdini={})", project.name, id, project.houdini_version);
    emit_preparation_progress(events, id, PreparationPhase::Checking, "Checking Houdini installation...");
    // Every step below reads the project's packages with these pins: one
    // answer of the registries per package for the whole preparation.
    quarn::PackageRun run(project);
    // Comes before anything is installed or written, so a project that fails this check does not
    // first go through a long Houdini install.
    if (auto ok = check_required_env_vars(run); !ok) return std::unexpected(ok.error());

    auto installed = houdini_installed(project);
    if (!installed) return std::unexpected(installed.error());
    if (*installed) {
        log::debug(kPrepareTarget, "Houdini installation already present for version {}", project.houdini_version);
    } else {
        log::debug(kPrepareTarget, "No matching installation found for version {}", project.houdini_version);
        if (auto done = install_houdini_for_project(events, project, *services.api, *services.downloads); !done)
            return done;
    }

    // A quit during the Houdini install is caught here, before the project folder is touched.
    if (auto go = unless_quitting(); !go) return std::unexpected(go.error());
    syncing("Setting up project...");
    // Filled by setup_project_dir with the packages the registries gave no usable answer for. They
    // do not fail the preparation; they only change its last log line and its closing message.
    std::vector<quarn::LeftOutPackage> left_out;
    auto dir = setup_project_dir(project, DevOverrides::Apply, configured_registries(), run.pinner(), &left_out);
    if (!dir) return std::unexpected(dir.error());

    // The record changes only once the hooks it describes have had their
    // chance: a preparation that stops before then leaves it as it was, so
    // the same hooks are due next time.
    const auto state = read_install_state(*dir);
    // Worked out once, from the record as it was before the sync. Both hook passes and next_state
    // use this same diff, so the record written at the end describes the changes the hooks were
    // run for.
    const auto diff = compute_lifecycle_diff(project, state);
    const bool pre_sync = due_before_sync(diff);
    if (pre_sync) {
        syncing("Running package disable/uninstall hooks...");
        run_pre_sync_hooks(*dir, diff);
        // Quitting cut the hooks short: the record stays as it was.
        if (auto go = unless_quitting(); !go) return std::unexpected(go.error());
    }

    const std::uint64_t package_count = project.effective_package_ids().size();
    if (package_count == 0) {
        // Without packages there is no sync and no hook pass after it. The record then needs
        // rewriting only if the first pass ran, and the list of newly installed keys is empty.
        if (pre_sync) write_install_state(*dir, next_state(state, diff, {}));
    } else {
        if (auto go = unless_quitting(); !go) return std::unexpected(go.error());
        syncing(install_progress_message(package_count));
        if (auto synced = sync_project_packages(*dir, run); !synced) return std::unexpected(synced.error());
        syncing("Running package install/enable hooks...");
        const auto installed_now = run_post_sync_hooks(*dir, diff);
        // A quit during the second hook pass returns before the write, so the packages may already
        // be in the folder while the record still shows the earlier state.
        if (auto go = unless_quitting(); !go) return std::unexpected(go.error());
        write_install_state(*dir, next_state(state, diff, installed_now));
    }

    if (auto go = unless_quitting(); !go) return std::unexpected(go.error());
    syncing("Writing Claude Code marketplace...");
    publish_marketplace(run, scope);

    log::info(kPrepareTarget, "Preparation complete for project {}", id);
    if (!left_out.empty()) {
        log::warn(kPrepareTarget, "Project {} was prepared without {}", id, quarn::describe_left_out(left_out));
    }
    // Left-out packages still end in the Complete phase at 100 percent; the message is what names
    // them to the user.
    emit_preparation_progress(events, id, PreparationPhase::Complete,
                              left_out.empty()
                                  ? std::string("Project is ready")
                                  : fmt::format("Project is ready without {}", quarn::describe_left_out(left_out)),
                              {.progress = 100.0});
    return {};
}

}  // namespace vo::commands::launch
