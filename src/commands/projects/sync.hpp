#pragma once
// Personal projects against the web service: the push of new and changed
// rows in batches, the paged pull, and the server-side deletes that a local
// delete or a rename leaves owed (tombstones), retried by every push and pull.
//
// No connection is held across a request: each database step opens its own.

#include "api/client.hpp"
#include "api/records/projects.hpp"
#include "db/project_record.hpp"
#include "model/app_error.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vo::commands::projects {

using model::AppError;

inline constexpr std::string_view kSyncTarget = "vostrelle_desktop_lib::commands::project::sync";

// Rows per PUT of the push.
inline constexpr std::size_t kPushBatchSize = 100;

// Deletes one server copy; a 404 (already gone) counts as done.
[[nodiscard]] std::expected<void, AppError> delete_remote_project(const api::ApiClient& client,
                                                                  std::string_view server_id);

// Retries the user's owed server deletes, clearing each tombstone that
// succeeds; returns the server ids still failing.
[[nodiscard]] std::expected<std::set<std::string>, AppError> flush_project_tombstones(const api::ApiClient& client,
                                                                                      std::string_view user_id);

// Which pushed row took which server copy, and the rows that found none.
struct Reconciled {
    std::vector<std::pair<std::string, std::string>> matches;  // (local id, server id)
    std::vector<std::string> unmatched;                        // local ids
};
// A row takes the reply element with its remote id unless an earlier row
// claimed it, else the first unclaimed element of exactly its name.
[[nodiscard]] Reconciled reconcile_pushed(const std::vector<db::Project>& pushed,
                                          const std::vector<api::ApiProject>& returned);

// Deletes the server copies in `replaced` that no row refers to any more: a
// tombstone for each first, cleared after its delete succeeds.
[[nodiscard]] std::expected<void, AppError> retire_orphaned_remote_rows(const api::ApiClient& client,
                                                                        std::string_view user_id,
                                                                        const std::vector<std::string>& replaced);

// Sends the signed-in user's "local" and "modified" rows, links each to the
// server copy the reply gives it ("synced"), retires copies a rename replaced
// and returns the project list.
[[nodiscard]] std::expected<std::vector<db::Project>, AppError> sync_push_projects(const api::ApiClient& client);

// Merges the user's server projects into the table page by page (unpushed
// local edits win; projects whose delete is still owed are skipped) and
// returns the project list. A service still announcing pages after
// `max_pages` fails the pull.
[[nodiscard]] std::expected<std::vector<db::Project>, AppError> sync_pull_projects(
    const api::ApiClient& client, std::int64_t max_pages = api::kMaxProjectPages);

}  // namespace vo::commands::projects
