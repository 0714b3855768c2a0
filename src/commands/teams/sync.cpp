/*
 * Keeps the local cache of team projects in step with the service and turns cached rows into
 * projects that can be launched. A background task sleeps one interval, compares listed versions
 * with the cache, and fetches the whole project list only when some differ; listeners are told
 * after the cache is written. The manager and its task share two atomic flags, one to cancel and
 * one to report running, plus a stop token that cuts sleeps short. On the launch path the cache is
 * refreshed first, then read, then overlaid with the member's draft. Database connections are
 * closed before a service request begins.
 */
#include "commands/teams/sync.hpp"

#include "api/records/calls.hpp"
#include "commands/teams/drafts.hpp"
#include "db/db.hpp"
#include "db/sync_cache.hpp"
#include "db/team_drafts.hpp"
#include "foundation/log/log.hpp"
#include "foundation/process/task_runtime.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>

namespace vo::commands::teams {

namespace log = foundation::log;
using model::ErrorCode;

namespace {

// The loop counts two of these per second of interval, so a change here needs the matching factor
// changed there.
constexpr std::chrono::milliseconds kTick{500};

// Background steps have no caller to hand an error to, so a failed open becomes a warning, with
// `label` naming the step, and an empty optional that tells the step to give up.
std::optional<db::Connection> open_db_or_warn(std::string_view label) {
    auto conn = db::open_connection();
    if (!conn) {
        log::warn(kSyncLogTarget, "Background sync: DB open failed [{}]: {}", label, conn.error().message);
        return std::nullopt;
    }
    return std::move(*conn);
}

void mark_synced(const SyncServices& services, const std::string& id) {
    const auto& events = *services.events;
    emit_event(events, PackageSyncProgressEvent{id, "syncing", "Preparing packages..."});
    auto conn = open_db_or_warn("mark packages synced");
    if (!conn) return;
    if (auto marked = db::sync_cache::mark_packages_synced_db(*conn, id, true, std::nullopt); !marked) {
        log::warn(kSyncLogTarget, "Background sync: failed to mark packages synced for {}: {}", id,
                  marked.error().message);
        emit_event(events, PackageSyncProgressEvent{id, "error", marked.error().message});
        return;
    }
    emit_event(events, PackageSyncProgressEvent{id, "ready", "Packages ready"});
}

// Everything the task needs, held by value so that it never reaches into the SyncManager. The two
// flags are the manager's own atomics, shared by pointer; the token belongs to the stop source
// made for this one start.
struct LoopState {
    SyncServices services;
    std::string org_slug;
    std::uint64_t interval_seconds = 0;
    std::shared_ptr<std::atomic<bool>> cancel;
    std::shared_ptr<std::atomic<bool>> running;
    std::stop_token wake;
};

void background_sync_loop(const LoopState& s) {
    log::info(kSyncLogTarget, "Background sync started for org '{}' (interval: {}s)", s.org_slug, s.interval_seconds);
    for (;;) {
        // The wait comes before the poll and is cut into ticks so that cancelling is noticed
        // between them: an interval of 60 gives 120 ticks of 500 ms. The time a poll takes is
        // added on top of the interval.
        for (std::uint64_t tick = 0; tick < 2 * s.interval_seconds; ++tick) {
            if (s.cancel->load()) {
                log::info(kSyncLogTarget, "Background sync cancelled for org '{}'", s.org_slug);
                s.running->store(false);
                return;
            }
            // A stop wakes the sleep at once; the flag above then ends the loop.
            foundation::sleep_for(kTick, s.wake);
        }
        // The last tick's sleep may have been cut short by a stop, after the final check inside
        // the tick loop. Without this check one more poll would run before the loop ended.
        if (s.cancel->load()) {
            s.running->store(false);
            log::info(kSyncLogTarget, "Background sync stopped for org '{}'", s.org_slug);
            return;
        }
        poll_shared_projects(s.services, s.org_slug);
    }
}

}  // namespace

void SharedProjectUpdatedEvent::write_json(nlohmann::ordered_json& out) const {
    out = nlohmann::ordered_json{{"projectIds", project_ids}, {"orgSlug", org_slug}};
}

void PackageSyncProgressEvent::write_json(nlohmann::ordered_json& out) const {
    out = nlohmann::ordered_json{{"projectId", project_id}, {"status", status}, {"message", message}};
}

void poll_shared_projects(const SyncServices& services, std::string_view org_slug) {
    auto versions = api::list_team_project_versions(*services.client, org_slug);
    if (!versions) {
        log::warn(kSyncLogTarget, "Background sync: failed to fetch versions: {}", versions.error().message);
        return;
    }
    // The comparison has to precede the upsert below: once the cache holds the listed versions,
    // nothing would count as changed. The block ends the connection before the next request goes
    // out.
    std::vector<std::string> changed;
    {
        auto conn = open_db_or_warn("compare versions");
        if (!conn) return;
        changed = db::sync_cache::compare_versions_with_cache(*conn, *versions);
    }
    // The usual quiet poll ends here, after one request, with no cache write by the upsert and no
    // event.
    if (changed.empty()) return;

    auto projects = api::list_my_team_projects(*services.client, org_slug);
    // Nothing has been upserted yet, so the cached versions stay old and a later poll can find the
    // same projects changed and try again.
    if (!projects) {
        log::warn(kSyncLogTarget, "Background sync: failed to fetch projects: {}", projects.error().message);
        return;
    }
    {
        auto conn = open_db_or_warn("upsert cache");
        if (!conn) return;
        if (auto written = db::sync_cache::upsert_cache(*conn, *projects, org_slug); !written) {
            log::warn(kSyncLogTarget, "Background sync: cache upsert failed: {}", written.error().message);
            return;
        }
    }
    // Sent only after the upsert succeeded, so a listener that reads the cache in response finds
    // the new rows. The ids are copied into the event because the loop below still needs them.
    emit_event(*services.events, SharedProjectUpdatedEvent{changed, std::string(org_slug)});
    log::info(kSyncLogTarget, "Background sync: {} projects updated for org '{}'", changed.size(), org_slug);
    for (const auto& id : changed) mark_synced(services, id);
}

// Can block for as long as a poll under way takes, since the loop is waited for.
SyncManager::~SyncManager() { stop(); }

// The caller must hold task_mutex_. The flag is set before the wake, so a loop roused from its
// sleep finds it already set. Waiting on the future, rather than on the running flag, makes sure
// the task itself is over. With no task this only leaves the flag and stop source set, which
// start() renews.
void SyncManager::stop_locked() {
    cancel_->store(true);
    wake_.request_stop();
    if (task_) {
        task_->wait();
        task_.reset();
    }
}

void SyncManager::start(std::string org_slug, std::uint64_t interval_seconds) {
    // The lock spans the whole start: a second start waits here and then finds
    // this loop running, so it is stopped rather than left behind unowned.
    std::lock_guard lock(task_mutex_);
    if (running_->load()) stop_locked();
    // The old loop reads this same flag, so it may be cleared only after that loop has ended;
    // cleared earlier, the old loop could miss the stop and carry on.
    cancel_->store(false);
    // Set here and not by the task, so that running() is true as soon as start() returns, even if
    // the task has not been scheduled yet.
    running_->store(true);
    // A stop source cannot be reset once stop was requested; with the old one, the new loop's
    // sleeps would end at once. The token below must therefore be taken after this line.
    wake_ = std::stop_source();
    // An interval of 0 would poll in a busy loop.
    interval_seconds = std::max<std::uint64_t>(interval_seconds, 1);
    LoopState state{services_, std::move(org_slug), interval_seconds, cancel_, running_, wake_.get_token()};
    task_ = foundation::Runtime::global().spawn_blocking([state = std::move(state)] { background_sync_loop(state); });
}

void SyncManager::stop() {
    std::lock_guard lock(task_mutex_);
    stop_locked();
}

std::expected<SyncResult, AppError> sync_shared_projects(const api::ApiClient& client, std::string_view org_slug) {
    auto projects = api::list_my_team_projects(client, org_slug);
    if (!projects) return std::unexpected(std::move(projects.error()));
    auto conn = db::open_connection();
    if (!conn) return std::unexpected(std::move(conn.error()));

    SyncResult result;
    std::vector<std::string> listed_ids;
    for (const auto& project : *projects) {
        listed_ids.push_back(project.id);
        // Read before the upsert overwrites it. A project counts as updated when it has no cached
        // version or a different one: cached 3 and listed 4 is reported, 4 and 4 is not. Projects
        // that vanished from the service do not show up in updated_ids.
        const auto cached = db::sync_cache::db_get_cached_project_version(*conn, project.id);
        if (!cached || *cached != project.version) result.updated_ids.push_back(project.id);
    }
    if (auto written = db::sync_cache::upsert_cache(*conn, *projects, org_slug); !written)
        return std::unexpected(std::move(written.error()));
    // Only this organization's rows are pruned: another organization's cached
    // projects are not in this list and must survive its sync.
    if (auto removed = db::sync_cache::remove_stale_cache(*conn, listed_ids, org_slug); !removed)
        return std::unexpected(std::move(removed.error()));
    // The result is read back from the cache, so the caller gets the rows as stored and not the
    // service's reply.
    auto rows = db::sync_cache::db_get_cached_projects_for_org(*conn, org_slug);
    if (!rows) return std::unexpected(std::move(rows.error()));
    result.projects = std::move(*rows);
    return result;
}

namespace {

db::Project project_from_cache(const db::SharedProjectCache& row, std::string_view org_slug) {
    db::Project p;
    // Assigns just the ProjectSettings base, so its fields come over in one step. Fields outside
    // that base need a line of their own below.
    static_cast<db::ProjectSettings&>(p) = row;
    p.id = row.id;
    p.name = row.name;
    p.houdini_version = row.houdini_version.value_or("");
    p.env_vars = row.env_vars;
    p.env_var_methods = row.env_var_methods;
    p.package_ids = row.package_ids;
    p.disabled_package_ids = row.disabled_package_ids;
    p.disabled_env_vars = row.disabled_env_vars;
    p.organization_slug = std::string(org_slug);
    p.include_default_package = row.include_default_package;
    p.sync_status = db::SyncStatus::Synced;
    // One reading for all three stamps keeps them equal. They tell when this copy was built, not
    // when the project was created or edited on the service.
    const auto now = foundation::time::now();
    p.last_used = now;
    p.created_at = now;
    p.updated_at = now;
    return p;
}

// Makes sure the cache holds the version the service lists now.
std::expected<void, AppError> refresh_cache_if_stale(const api::ApiClient& client, std::string_view project_id,
                                                     std::string_view org_slug) {
    auto versions = api::list_team_project_versions(client, org_slug);
    if (!versions) return std::unexpected(std::move(versions.error()));
    const auto listed = std::find_if(versions->begin(), versions->end(),
                                     [&](const db::ProjectVersionInfo& v) { return v.id == project_id; });
    // A project the service no longer lists is refused with a 404 even if the cache still has its
    // row.
    if (listed == versions->end())
        return std::unexpected(AppError(
            ErrorCode::ApiError,
            fmt::format("Team project {} is not in {}'s server-side project list", project_id, org_slug), 404));
    {
        auto conn = db::open_connection();
        if (!conn) return std::unexpected(std::move(conn.error()));
        // Matching versions end the refresh after a single request, without a write.
        if (db::sync_cache::db_get_cached_project_version(*conn, project_id) == listed->version) return {};
    }
    auto projects = api::list_my_team_projects(client, org_slug);
    if (!projects) return std::unexpected(std::move(projects.error()));
    auto conn = db::open_connection();
    if (!conn) return std::unexpected(std::move(conn.error()));
    return db::sync_cache::upsert_cache(*conn, *projects, org_slug);
}

}  // namespace

std::expected<db::Project, AppError> resolve_shared_project_with_draft(const api::ApiClient& client,
                                                                       std::string_view project_id,
                                                                       std::string_view org_slug) {
    // A failed refresh is returned as an error; the cached copy is not used as a fallback.
    if (auto fresh = refresh_cache_if_stale(client, project_id, org_slug); !fresh)
        return std::unexpected(std::move(fresh.error()));
    return cached_shared_project_with_draft(project_id, org_slug);
}

// Two separate reads with different weight: a failed open or row lookup is an error, while a draft
// that cannot be read or parsed only logs a warning and yields the server copy. The row is looked
// up by id alone; `org_slug` is just stamped on the result.
std::expected<db::Project, AppError> cached_shared_project_with_draft(std::string_view project_id,
                                                                      std::string_view org_slug) {
    db::Project project;
    {
        auto conn = db::open_connection();
        if (!conn) return std::unexpected(std::move(conn.error()));
        auto row = db::sync_cache::db_get_cached_project_by_id(*conn, project_id);
        if (!row) return std::unexpected(std::move(row.error()));
        // Checked before the conversion, which would turn a missing version into an empty string.
        if (!row->houdini_version)
            return std::unexpected(AppError(ErrorCode::ValidationError, "Shared project has no Houdini version set"));
        project = project_from_cache(*row, org_slug);
    }

    std::optional<db::TeamProjectDraft> draft;
    {
        auto conn = db::open_connection();
        if (!conn) return std::unexpected(std::move(conn.error()));
        auto read = db::team_drafts::db_get_team_project_draft(*conn, project_id);
        if (read) draft = std::move(*read);
        else log::warn(kSyncLogTarget, "Pre-action draft lookup failed for {}: {}", project_id, read.error().message);
    }
    // No draft is the ordinary case as well as the outcome of a failed lookup; both give the
    // server copy unchanged.
    if (!draft) return project;

    auto overlay = read_draft_overlay(std::move(draft->data));
    if (!overlay) {
        log::warn(kSyncLogTarget, "Draft overlay parse failed for {}: {}", project_id, overlay.error());
        return project;
    }
    log::info(kSyncLogTarget, "Applying unpublished draft overlay to team project {}", project_id);
    apply_draft_overlay(project, std::move(*overlay));
    return project;
}

}  // namespace vo::commands::teams
