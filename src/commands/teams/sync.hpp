#pragma once
// Keeping the local cache of team projects in step with the web service: the
// one background loop that polls an organization's project versions, the
// full sync the UI asks for, and turning a cached team project (with the
// member's unpublished draft laid over it) into a project that can be
// prepared and launched.

#include "api/client.hpp"
#include "db/project_record.hpp"
#include "db/team_project_record.hpp"
#include "foundation/events.hpp"
#include "foundation/json/fields.hpp"
#include "model/app_error.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace vo::commands::teams {

using model::AppError;

inline constexpr std::string_view kSyncLogTarget = "vostrelle_desktop_lib::commands::sync";
inline constexpr std::uint64_t kDefaultSyncIntervalSeconds = 60;

// Team projects of `org_slug` whose version changed on the service.
struct SharedProjectUpdatedEvent {
    static constexpr std::string_view kTypeName = "SharedProjectUpdatedEvent";
    static constexpr std::string_view kName = "shared-project-updated-event";
    std::vector<std::string> project_ids;
    std::string org_slug;
    void write_json(nlohmann::ordered_json& out) const;
};

// How far the packages of one changed team project are: "syncing", "ready" or "error".
struct PackageSyncProgressEvent {
    static constexpr std::string_view kTypeName = "PackageSyncProgressEvent";
    static constexpr std::string_view kName = "package-sync-progress-event";
    std::string project_id;
    std::string status;
    std::string message;
    void write_json(nlohmann::ordered_json& out) const;
};

// What the loop needs of the application; the loop keeps its own references,
// so neither can end before it.
struct SyncServices {
    std::shared_ptr<const api::ApiClient> client;
    std::shared_ptr<const foundation::events::AppEvents> events;
};

// Owns the one background sync loop of the application.
class SyncManager {
public:
    explicit SyncManager(SyncServices services) : services_(std::move(services)) {}
    // Stops a loop that is still running.
    ~SyncManager();
    SyncManager(const SyncManager&) = delete;
    SyncManager& operator=(const SyncManager&) = delete;

    // Stops the running loop and waits for its end, then starts a loop for
    // `org_slug` whose first poll comes one interval after the start. Starts
    // are serialized, so two overlapping starts never leave two loops.
    void start(std::string org_slug, std::uint64_t interval_seconds);
    // Asks the loop to stop and returns once it has ended; a poll under way
    // finishes first.
    void stop();
    [[nodiscard]] bool running() const { return running_->load(); }

private:
    void stop_locked();

    const SyncServices services_;
    std::mutex task_mutex_;  // held by a start or stop for as long as it works on the loop
    std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(false);
    std::stop_source wake_;  // cuts the loop's current 500 ms tick short on stop
    std::optional<std::future<void>> task_;
};

// One poll of the background loop: fetch the versions, and when any changed,
// the whole list into the cache, then the events. Failures are logged only.
void poll_shared_projects(const SyncServices& services, std::string_view org_slug);

// The result of a full sync.
struct SyncResult {
    std::vector<db::SharedProjectCache> projects;
    std::vector<std::string> updated_ids;

    static constexpr std::string_view kTypeName = "SyncResult";
    static constexpr auto fields() {
        namespace json = foundation::json;
        return std::tuple{json::key("projects", &SyncResult::projects),
                          json::key("updatedIds", &SyncResult::updated_ids)};
    }
};

// Brings the organization's cached team projects in line with the service:
// writes the listed ones and removes this organization's rows the list lacks.
[[nodiscard]] std::expected<SyncResult, AppError> sync_shared_projects(const api::ApiClient& client,
                                                                       std::string_view org_slug);

// The team project `project_id` of `org_slug` as a project to prepare or
// launch: the cache is refreshed when the service lists another version, and
// the member's draft is laid over the server copy.
[[nodiscard]] std::expected<db::Project, AppError> resolve_shared_project_with_draft(const api::ApiClient& client,
                                                                                     std::string_view project_id,
                                                                                     std::string_view org_slug);

// The same from the cache as it stands, without asking the service: what a
// reader of the project's packages takes between launches.
[[nodiscard]] std::expected<db::Project, AppError> cached_shared_project_with_draft(std::string_view project_id,
                                                                                    std::string_view org_slug);

}  // namespace vo::commands::teams
