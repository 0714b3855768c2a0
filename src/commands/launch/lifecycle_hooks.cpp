/*
 * Runs the package hooks a LifecycleDiff names, in two passes around the package sync. Each pass
 * lists the folder's dependencies afresh, takes a package's key from its manifest and looks that
 * key up in the diff's lists. The first pass handles packages being switched off or removed, the
 * second those being installed or switched on. Hook failures are logged and do not stop a pass;
 * only the outcome of "vo_install" leaves this code, as the keys that next_state later adds to the
 * record.
 */
#include "commands/launch/lifecycle_hooks.hpp"

#include "commands/quarn/access.hpp"
#include "commands/quarn/hooks/hooks.hpp"
#include "foundation/log/log.hpp"
#include "foundation/process/child_process.hpp"

#include <algorithm>
#include <optional>
#include <set>

namespace vo::commands::launch {

namespace log = foundation::log;

namespace {

constexpr std::string_view kLifecycleHooksTarget = "vostrelle_desktop_lib::launch::lifecycle_hooks";

bool holds(const std::vector<std::string>& keys, std::string_view key) {
    return std::ranges::find(keys, key) != keys.end();
}

// The folder's dependencies, or none (logged under `pass` when they cannot be listed).
std::optional<std::vector<::quarn::core::ProjectDependency>> dependencies_of(const std::filesystem::path& project_dir,
                                                                             std::string_view pass) {
    // Returns without a log line of its own when no manager can be had, unlike the listing failure
    // below.
    auto manager = quarn::project_manager(project_dir);
    if (!manager) return std::nullopt;
    auto listed = manager->list_dependencies();
    if (!listed) {
        log::warn(kLifecycleHooksTarget, "{} hooks: failed to list dependencies, skipping: {}", pass,
                  listed.error().message());
        return std::nullopt;
    }
    return std::move(*listed);
}

// Absent means that the package has no such hook, which is kept apart from Failed because it
// counts as success for an install.
enum class Outcome { Ran, Absent, Failed };

// Runs one hook and logs how it went; a failure's warning gets `retry_note`.
Outcome run_hook(const ::quarn::core::InstalledPackage& package, const std::string& key, std::string_view hook,
                 std::string_view retry_note = {}) {
    // Once the application quits no hook starts: the preparation stops after
    // this pass, and the hooks it did not run are due next time.
    if (foundation::process::quitting()) return Outcome::Failed;
    auto ran = quarn::hooks::run_hook_side_effect({.root = package.path, .manifest = package.manifest, .hook = hook});
    if (!ran) {
        log::warn(kLifecycleHooksTarget, "{} failed for {}: {}{}", hook, key, ran.error().message, retry_note);
        return Outcome::Failed;
    }
    // The call succeeded but reported false: there was no hook to run, so nothing is logged as
    // completed.
    if (!*ran) return Outcome::Absent;
    log::info(kLifecycleHooksTarget, "{} completed for {}", hook, key);
    return Outcome::Ran;
}

}  // namespace

// Packages to install or enable do not count here, as their hooks belong to the pass after the
// sync.
bool due_before_sync(const LifecycleDiff& diff) {
    return !diff.to_disable.empty() || !diff.removed_enabled.empty() || !diff.removed_disabled.empty();
}

void run_pre_sync_hooks(const std::filesystem::path& project_dir, const LifecycleDiff& diff) {
    auto dependencies = dependencies_of(project_dir, "pre-sync");
    if (!dependencies) return;
    std::set<std::string, std::less<>> present;
    for (const auto& dependency : *dependencies) {
        // A dependency that is not installed has no path or manifest to run a hook from.
        if (!dependency.installed) continue;
        const auto& package = *dependency.installed;
        // Matched exactly against keys made by strip_version, so the manifest's path must read the
        // same as the project's spec without its version.
        const std::string key = package.manifest.package.path.str();
        present.insert(key);
        // A package removed while enabled gets "vo_disable" here and "vo_uninstall" next, in that
        // order. The results are dropped, so a failed disable does not hold back the uninstall.
        if (holds(diff.to_disable, key) || holds(diff.removed_enabled, key)) (void)run_hook(package, key, "vo_disable");
        if (holds(diff.removed_enabled, key)) (void)run_hook(package, key, "vo_uninstall");
    }
    for (const auto& key : diff.removed_disabled) {
        if (present.contains(key)) continue;
        log::warn(kLifecycleHooksTarget,
                  "Skipping vo_uninstall for {} \u2014 package files are absent (was disabled before being removed). "
                  "If permanent-removal cleanup is required, the package author should perform it inside vo_disable "
                  "instead.",
                  key);
    }
}

std::vector<std::string> run_post_sync_hooks(const std::filesystem::path& project_dir, const LifecycleDiff& diff) {
    std::vector<std::string> installed_now;
    auto dependencies = dependencies_of(project_dir, "post-sync");
    // With no list nothing is reported as installed, so the keys in to_install stay out of the
    // record and are due again.
    if (!dependencies) return installed_now;
    for (const auto& dependency : *dependencies) {
        if (!dependency.installed) continue;
        const auto& package = *dependency.installed;
        const std::string key = package.manifest.package.path.str();
        const bool installing = holds(diff.to_install, key);
        // Anything but Failed counts, so a package without a "vo_install" hook is recorded as
        // installed instead of being due at each preparation. Once the application is quitting,
        // run_hook answers Failed and the key is left out.
        if (installing && run_hook(package, key, "vo_install", " (will retry on next prepare)") != Outcome::Failed) {
            installed_now.push_back(key);
        }
        // Run even after a failed install: the next preparation retries both.
        if (installing || holds(diff.to_enable, key)) (void)run_hook(package, key, "vo_enable");
    }
    return installed_now;
}

}  // namespace vo::commands::launch
