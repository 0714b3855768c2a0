// The dependency sync of a project: dependencies already in the store are
// taken at once from their own store folders; one install task per remaining
// dependency runs on the runtime's blocking pool (installs block on the
// network and the disk), a few at a time. The first failure is returned at once and stops the
// other tasks, downloads in flight included; then the Python step and the
// package files, each written only when its bytes change.

#include "foundation/log/log.hpp"
#include "foundation/process/task_runtime.hpp"
#include "quarn/core/project/project_houdini_packages.hpp"
#include "quarn/core/project/project_manager.hpp"
#include "quarn/core/project/project_python.hpp"
#include "quarn/core/registry/registry_set.hpp"
#include "quarn/core/registry/transfer_slots.hpp"
#include "quarn/core/store/exec_mode.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <stop_token>
#include <variant>

namespace quarn::core {

namespace fs = std::filesystem;
using package::DependencySpec;

namespace {

constexpr std::string_view kProjectSyncTarget = "quarn_core::project";

using TaskResult = std::expected<InstallOutcome, ProjectError>;

// What one sync's tasks share, read-only except the result queue.
struct SyncShared {
    SyncShared(std::shared_ptr<const StorageManager> store, ArchiveFetcher fetch, fs::path project_root)
        : storage(std::move(store)), fetcher(std::move(fetch)), root(std::move(project_root)) {}

    // The whole store's listing, read only when a dependency is not found in
    // its own store folder (older stores grouped installs in subfolders).
    std::once_flag listed;
    std::vector<InstalledPackage> installed;
    std::optional<RegistrySet> own_registries;
    const RegistryLookup* registries = nullptr;  // the caller's, or `own_registries`
    std::shared_ptr<const StorageManager> storage;
    ArchiveFetcher fetcher;
    fs::path root;
    std::stop_source stop;

    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::pair<std::string, TaskResult>> done;
};

ProjectError sync_cancelled() { return ProjectError::env_not_ready("sync_cancelled"); }

void reuse_installed(const InstalledPackage& pkg) {
    // A missing executable bit is repaired on the side; it never fails a sync.
    try {
        (void)exec_mode::ensure_repaired(pkg.path);
    } catch (...) {
    }
}

// The installed package `name` at `version`: its own store folder first, so a
// sync reads only the manifests of the packages its project uses.
std::optional<InstalledPackage> find_installed(SyncShared& shared, std::string_view name, std::string_view version) {
    const auto slash = name.rfind('/');
    const std::string_view slug = slash == std::string_view::npos ? name : name.substr(slash + 1);
    if (shared.storage->package_exists(slug, version)) {
        const auto dir = shared.storage->get_package_path(slug, version);
        if (auto manifest = package::PackageManifest::from_path(dir / "quarn.toml")) {
            InstalledPackage pkg{manifest->package.version, std::move(*manifest), dir, false};
            if (ProjectManager::matches_spec_name(pkg, name) && pkg.version == version) return pkg;
        }
    }
    std::call_once(shared.listed, [&shared] {
        if (auto listed = shared.storage->list_installed()) shared.installed = std::move(*listed);
    });
    for (const auto& pkg : shared.installed) {
        if (ProjectManager::matches_spec_name(pkg, name) && pkg.version == version) return pkg;
    }
    return std::nullopt;
}

// The exact version a dependency names when it can be taken from the store
// without a registry; none for path dependencies.
std::optional<std::string_view> pinned_version(const DependencySpec& spec) {
    if (const auto* dep = std::get_if<DependencySpec::Url>(&spec.value)) return dep->version;
    if (const auto* dep = std::get_if<DependencySpec::Registry>(&spec.value)) return dep->version;
    return std::nullopt;
}

// The outcome of a dependency already installed, without a task.
std::optional<InstallOutcome> already_installed(SyncShared& shared, const std::string& name,
                                                const DependencySpec& spec) {
    const auto version = pinned_version(spec);
    if (!version) return std::nullopt;
    auto found = find_installed(shared, name, *version);
    if (!found) return std::nullopt;
    vo::foundation::log::info(kProjectSyncTarget, "Package {}@{} already installed", name, *version);
    reuse_installed(*found);
    std::optional<LockedSource> source;
    if (const auto* dep = std::get_if<DependencySpec::Url>(&spec.value))
        source = LockedSource{LockedSource::Url{dep->url, dep->version}};
    return InstallOutcome{std::move(*found), std::nullopt, std::move(source)};
}

TaskResult fetch_and_install_pkg(SyncShared& shared, std::string_view name, std::string_view version,
                                 const PackageSource& source) {
    auto fetched = shared.fetcher.fetch(source, name, shared.stop.get_token());
    if (!fetched) return std::unexpected(ProjectError::from_fetch(std::move(fetched.error())));
    // A sync_cancelled sync must not add packages it will not use; the store's own
    // staging keeps an install that already started whole.
    if (shared.stop.stop_requested()) return std::unexpected(sync_cancelled());
    auto pkg = shared.storage->install_inner(fetched->path, InstallMode::Copy);
    if (!pkg) return std::unexpected(ProjectError::from_storage(std::move(pkg.error())));
    vo::foundation::log::info(kProjectSyncTarget, "Successfully fetched and installed {}@{}", name, version);
    return InstallOutcome{std::move(*pkg), fetched->checksum, std::nullopt};
}

TaskResult install_one_dep(SyncShared& shared, const std::string& name, const DependencySpec& spec) {
    if (shared.stop.stop_requested()) return std::unexpected(sync_cancelled());

    if (const auto* dep = std::get_if<DependencySpec::Path>(&spec.value)) {
        // Relative to the project, whichever folder the process runs in.
        fs::path source = dep->path;
        if (source.is_relative()) source = shared.root / source;
        auto pkg = shared.storage->install_inner(source, dep->link ? InstallMode::DevLink : InstallMode::DevCopy);
        if (!pkg) return std::unexpected(ProjectError::from_storage(std::move(pkg.error())));
        return InstallOutcome{std::move(*pkg), std::nullopt, LockedSource{LockedSource::Path{dep->path}}};
    }

    if (const auto* dep = std::get_if<DependencySpec::Url>(&spec.value)) {
        auto source = PackageSource::create(dep->url, dep->version);
        if (!source) return std::unexpected(ProjectError::from_source(std::move(source.error())));
        auto outcome = fetch_and_install_pkg(shared, name, dep->version, *source);
        if (outcome) outcome->source = LockedSource{LockedSource::Url{dep->url, dep->version}};
        return outcome;
    }

    const auto& dep = std::get<DependencySpec::Registry>(spec.value);
    if (shared.registries == nullptr || shared.registries->empty()) {
        return std::unexpected(ProjectError::no_registries(name, dep.version));
    }
    auto entry = shared.registries->get_version_in(name, dep.version, dep.registry);
    if (!entry) return std::unexpected(ProjectError::registry_resolution(name, dep.version, std::move(entry.error())));
    if (shared.stop.stop_requested()) return std::unexpected(sync_cancelled());
    auto source = PackageSource::create(entry->dl, dep.version);
    if (source) source = PackageSource::with_registry_checksum(std::move(*source), entry->cksum);
    if (!source) return std::unexpected(ProjectError::from_source(std::move(source.error())));
    auto outcome = fetch_and_install_pkg(shared, name, dep.version, *source);
    if (outcome) outcome->source = LockedSource{LockedSource::Url{entry->dl, dep.version}};
    return outcome;
}

}  // namespace

std::expected<std::vector<std::pair<std::string, InstallOutcome>>, ProjectError> ProjectManager::sync_dependencies(
    const RegistryLookup* registries) const {
    vo::foundation::log::info(kProjectSyncTarget, "Syncing project dependencies");
    auto loaded = load_project_manifest();
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    if (!*loaded) {
        vo::foundation::log::info(kProjectSyncTarget, "No project manifest found, nothing to sync");
        return std::vector<std::pair<std::string, InstallOutcome>>{};
    }
    const auto& manifest = **loaded;

    auto shared = std::make_shared<SyncShared>(storage_, fetcher_, root_);

    std::vector<std::pair<std::string, InstallOutcome>> outcomes;
    std::vector<std::pair<std::string, DependencySpec>> pending;
    for (const auto& [name, spec] : manifest.dependencies) {
        if (auto done = already_installed(*shared, name, spec)) {
            outcomes.emplace_back(name, std::move(*done));
        } else {
            pending.emplace_back(name, spec);
        }
    }

    const bool needs_registries = std::any_of(pending.begin(), pending.end(), [](const auto& dep) {
        return std::holds_alternative<DependencySpec::Registry>(dep.second.value);
    });
    if (needs_registries && registries != nullptr) {
        shared->registries = registries;
    } else if (needs_registries) {
        const auto& sources = manifest.registries.empty() ? config_->registries : manifest.registries;
        std::optional<RegistryAuth> auth;
        if (auth_token_) auth = RegistryAuth{*auth_token_, product_registry_url_};
        auto set = RegistrySet::from_configs_with_auth(sources, config_->storage.registry_cache_dir, auth);
        if (!set) return std::unexpected(ProjectError::registry_configuration(std::move(set.error())));
        shared->own_registries = std::move(*set);
        shared->registries = &*shared->own_registries;
    }

    // A few tasks at a time, each new one started as another ends: every task
    // downloads, and the process holds at most that many transfers anyway, so
    // more would only park threads.
    auto& runtime = vo::foundation::Runtime::global();
    std::size_t started = 0;
    auto start_next = [&] {
        if (started == pending.size()) return;
        auto& [name, spec] = pending[started++];
        runtime.post_blocking([shared, name = name, spec = spec] {
            TaskResult result = std::unexpected(ProjectError::task_panicked());
            try {
                result = install_one_dep(*shared, name, spec);
            } catch (...) {
                result = std::unexpected(ProjectError::task_panicked());
            }
            std::lock_guard lock(shared->mutex);
            shared->done.emplace_back(name, std::move(result));
            shared->ready.notify_all();
        });
    };
    while (started < std::min<std::size_t>(pending.size(), http::kMaxTransfers)) start_next();

    {
        std::unique_lock lock(shared->mutex);
        for (std::size_t received = 0; received < pending.size(); ++received) {
            shared->ready.wait(lock, [&] { return !shared->done.empty(); });
            auto [name, result] = std::move(shared->done.front());
            shared->done.pop_front();
            if (!result) {
                // The stop aborts the other tasks' downloads in flight and a
                // stopped task installs nothing; the sync still waits for the
                // tasks it started, so none of them is writing into the store
                // when the caller goes on (a next sync would meet it there).
                shared->stop.request_stop();
                for (std::size_t left = started - received - 1; left > 0; --left) {
                    shared->ready.wait(lock, [&] { return !shared->done.empty(); });
                    shared->done.pop_front();
                }
                return std::unexpected(std::move(result.error()));
            }
            outcomes.emplace_back(std::move(name), std::move(*result));
            start_next();
        }
    }

    std::vector<InstalledPackage> packages;
    packages.reserve(outcomes.size());
    for (const auto& [name, outcome] : outcomes) packages.push_back(outcome.installed);

    auto site_packages = resolve_python_deps(*this, packages);
    if (!site_packages) return std::unexpected(std::move(site_packages.error()));

    for (const auto& pkg : packages) {
        if (auto made =
                houdini_emit::generate_houdini_manifest_with_python(paths_, pkg, *site_packages, manifest.runtime);
            !made) {
            return std::unexpected(std::move(made.error()));
        }
    }
    if (auto made = houdini_emit::write_project_overrides_manifest(paths_, manifest.runtime); !made) {
        return std::unexpected(std::move(made.error()));
    }
    if (auto swept = houdini_emit::sweep_stale_houdini_manifests(paths_, packages); !swept) {
        return std::unexpected(std::move(swept.error()));
    }
    vo::foundation::log::info(kProjectSyncTarget, "Successfully synced project dependencies");
    return outcomes;
}

}  // namespace quarn::core
