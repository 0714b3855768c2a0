/*
 * Synchronises personal projects with the web service in both directions. Push and pull each
 * resolve the signed-in user, claim rows without an owner and retry the server deletes still owed,
 * though not in the same order. Push then sends the pending rows in batches, links them to the
 * copies in the reply and retires server copies that lost their last local row. Pull merges the
 * service's pages into the local table. Either one ends by returning the full local project list.
 */
#include "commands/projects/sync.hpp"

#include "api/endpoints.hpp"
#include "api/records/calls.hpp"
#include "commands/auth/credential_store.hpp"
#include "commands/projects/crud.hpp"
#include "db/db.hpp"
#include "db/project_tombstones.hpp"
#include "db/projects.hpp"
#include "foundation/log/log.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

namespace vo::commands::projects {

namespace log = foundation::log;
namespace tombstones = db::project_tombstones;

namespace {

// First step of both syncs: without credentials they stop here, before any request or database
// change.
std::expected<std::string, AppError> signed_in_user_id() {
    auto credentials = auth::require_credentials();
    if (!credentials) return std::unexpected(std::move(credentials.error()));
    return credentials->user.id;
}

// Used by the pull, whose claim has a connection of its own that closes on return. The push claims
// on the connection with which it reads its pushable rows.
std::expected<void, AppError> claim_unowned(std::string_view user_id) {
    auto conn = db::open_connection();
    if (!conn) return std::unexpected(std::move(conn.error()));
    auto claimed = db::projects::db_claim_unowned_projects(*conn, user_id);
    if (!claimed) return std::unexpected(std::move(claimed.error()));
    return {};
}

std::vector<std::string> ids_of(const std::vector<db::Project>& rows) {
    std::vector<std::string> ids;
    ids.reserve(rows.size());
    for (const auto& r : rows) ids.push_back(r.id);
    return ids;
}

// Pushes one batch and links its rows. Returns the server ids that rows of
// this batch gave up for another copy while the reply no longer lists them:
// only those are proven replaced.
std::expected<std::vector<std::string>, AppError> push_batch(const api::ApiClient& client,
                                                             const std::vector<db::Project>& batch) {
    api::ApiProjectBulkSync body;
    for (const auto& row : batch) body.projects.push_back(api::to_api_project_create(row));
    // If the request fails, nothing has been written locally yet, so the rows of this batch remain
    // pending for the next push.
    auto reply = api::push_user_projects(client, body);
    if (!reply) return std::unexpected(std::move(reply.error()));

    const Reconciled reconciled = reconcile_pushed(batch, reply->projects);
    auto conn = db::open_connection();
    if (!conn) return std::unexpected(std::move(conn.error()));
    for (const auto& [local_id, server_id] : reconciled.matches) {
        if (auto linked = db::projects::db_link_pushed_project(*conn, local_id, server_id); !linked)
            return std::unexpected(std::move(linked.error()));
    }
    if (!reconciled.unmatched.empty())
        log::warn(kSyncTarget,
                  "sync_push: {} of {} pushed row(s) unmatched in the response and left pending, so they will be "
                  "re-sent: {}",
                  reconciled.unmatched.size(), batch.size(), fmt::join(reconciled.unmatched, ", "));

    // The batch still holds the remote ids from before linking, which makes the comparison
    // possible. Suppose a row had "s1" and was matched to "s2": "s1" counts as replaced if the
    // reply lacks it, but not if the reply still lists it, because then it is a live copy that may
    // belong to another row.
    std::set<std::string, std::less<>> listed;
    for (const auto& p : reply->projects) listed.insert(p.id);
    std::vector<std::string> replaced;
    for (const auto& [local_id, server_id] : reconciled.matches) {
        // The lookup cannot miss, since each local id in matches was copied from a row of this
        // same batch.
        const auto row = std::ranges::find(batch, local_id, &db::Project::id);
        if (row->remote_id && *row->remote_id != server_id && !listed.contains(*row->remote_id))
            replaced.push_back(*row->remote_id);
    }
    return replaced;
}

}  // namespace

std::expected<void, AppError> delete_remote_project(const api::ApiClient& client, std::string_view server_id) {
    auto deleted = client.auth_delete(api::paths::user_project(server_id));
    // Treating 404 as success lets the callers clear the tombstone of a copy that is already gone,
    // instead of retrying it at every sync.
    if (!deleted && deleted.error().status != 404) return deleted;
    return {};
}

// A server delete that fails does not end the loop: its tombstone stays for the next sync and its
// id goes into the result. A database error does end it. The pull uses the returned ids to skip
// those projects, while the push ignores them.
std::expected<std::set<std::string>, AppError> flush_project_tombstones(const api::ApiClient& client,
                                                                        std::string_view user_id) {
    // The ids are moved out of the block so that its connection is closed before the first request
    // starts.
    std::vector<std::string> owed;
    {
        auto conn = db::open_connection();
        if (!conn) return std::unexpected(std::move(conn.error()));
        auto listed = tombstones::db_list_project_tombstones(*conn, user_id);
        if (!listed) return std::unexpected(std::move(listed.error()));
        owed = std::move(*listed);
    }
    std::set<std::string> still_failing;
    for (const auto& server_id : owed) {
        if (auto gone = delete_remote_project(client, server_id); !gone) {
            log::warn(kSyncTarget, "Deferred delete of a synced project is still failing: {}", gone.error().message);
            still_failing.insert(server_id);
            continue;
        }
        // Cleared straight after each successful delete, so an error further on does not cause the
        // finished ones to be repeated.
        auto conn = db::open_connection();
        if (!conn) return std::unexpected(std::move(conn.error()));
        if (auto cleared = tombstones::db_clear_project_tombstone(*conn, server_id); !cleared)
            return std::unexpected(std::move(cleared.error()));
    }
    return still_failing;
}

// Rows are matched by remote id and name alone, and the answer is read by position, so keys must
// hold one entry per pushed row in the same order. For example, rows a (remote id "s1") and b (no
// remote id, name "X") against a reply of "s1" and "s2", the latter named "X", give the matches
// (a, s1) and (b, s2).
Reconciled reconcile_pushed(const std::vector<db::Project>& pushed, const std::vector<api::ApiProject>& returned) {
    std::vector<api::PushedProject> keys;
    keys.reserve(pushed.size());
    for (const auto& p : pushed) keys.push_back(api::PushedProject{p.remote_id, p.name});
    const auto matched = api::match_pushed_projects(keys, returned);
    Reconciled out;
    for (std::size_t i = 0; i < pushed.size(); ++i) {
        if (matched[i]) out.matches.emplace_back(pushed[i].id, *matched[i]);
        else out.unmatched.push_back(pushed[i].id);
    }
    return out;
}

std::expected<void, AppError> retire_orphaned_remote_rows(const api::ApiClient& client, std::string_view user_id,
                                                          const std::vector<std::string>& replaced) {
    std::vector<std::string> orphans;
    {
        auto conn = db::open_connection();
        if (!conn) return std::unexpected(std::move(conn.error()));
        // Asked after all batches are linked: an id given up by one row may be the remote id of
        // another, and such a copy must not be deleted.
        auto unreferenced = db::projects::db_unreferenced_remote_ids(*conn, replaced);
        if (!unreferenced) return std::unexpected(std::move(unreferenced.error()));
        orphans = std::move(*unreferenced);
        // The tombstones are written before any request, so a delete that fails or is interrupted
        // is still on record and the next flush picks it up.
        for (const auto& server_id : orphans)
            if (auto added = tombstones::db_add_project_tombstone(*conn, server_id, user_id); !added)
                return std::unexpected(std::move(added.error()));
    }
    for (const auto& server_id : orphans) {
        log::info(kSyncTarget, "Retiring server project row {} orphaned by a rename", server_id);
        if (auto gone = delete_remote_project(client, server_id); !gone) {
            log::warn(kSyncTarget, "Delete of renamed-away project row {} failed, queued for retry: {}", server_id,
                      gone.error().message);
            // Not an error for the caller, because the tombstone written above remains and carries
            // the retry.
            continue;
        }
        auto conn = db::open_connection();
        if (!conn) return std::unexpected(std::move(conn.error()));
        if (auto cleared = tombstones::db_clear_project_tombstone(*conn, server_id); !cleared)
            return std::unexpected(std::move(cleared.error()));
    }
    return {};
}

std::expected<std::vector<db::Project>, AppError> sync_push_projects(const api::ApiClient& client) {
    auto user_id = signed_in_user_id();
    if (!user_id) return std::unexpected(std::move(user_id.error()));
    if (auto flushed = flush_project_tombstones(client, *user_id); !flushed)
        return std::unexpected(std::move(flushed.error()));

    std::vector<db::Project> pushable;
    {
        auto conn = db::open_connection();
        if (!conn) return std::unexpected(std::move(conn.error()));
        // Claiming comes before the query, which selects by user id, so rows that had no owner
        // until now can go out in this same push.
        if (auto claimed = db::projects::db_claim_unowned_projects(*conn, *user_id); !claimed)
            return std::unexpected(std::move(claimed.error()));
        auto rows = db::projects::db_get_pushable_projects(*conn, *user_id);
        if (!rows) return std::unexpected(std::move(rows.error()));
        pushable = std::move(*rows);
    }
    // With nothing to send the caller still receives the complete project list, not an empty one.
    if (pushable.empty()) {
        log::debug(kSyncTarget, "sync_push: nothing pushable, no request sent");
        return get_projects();
    }
    log::info(kSyncTarget, "sync_push: {} project(s) pushable: {}", pushable.size(), fmt::join(ids_of(pushable), ", "));

    std::vector<std::string> replaced;
    // With 250 rows and a batch size of 100 the ranges are 0 to 100, 100 to 200 and 200 to 250;
    // std::min cuts the last one short.
    for (std::size_t start = 0; start < pushable.size(); start += kPushBatchSize) {
        const auto end = std::min(pushable.size(), start + kPushBatchSize);
        const std::vector<db::Project> batch(pushable.begin() + static_cast<std::ptrdiff_t>(start),
                                             pushable.begin() + static_cast<std::ptrdiff_t>(end));
        auto given_up = push_batch(client, batch);
        if (!given_up) return std::unexpected(std::move(given_up.error()));
        replaced.insert(replaced.end(), given_up->begin(), given_up->end());
    }
    // Logged and not returned, since by now the rows themselves are pushed and linked.
    if (auto retired = retire_orphaned_remote_rows(client, *user_id, replaced); !retired)
        log::warn(kSyncTarget, "Retiring project rows orphaned by a rename failed: {}", retired.error().message);
    return get_projects();
}

std::expected<std::vector<db::Project>, AppError> sync_pull_projects(const api::ApiClient& client,
                                                                     std::int64_t max_pages) {
    auto user_id = signed_in_user_id();
    if (!user_id) return std::unexpected(std::move(user_id.error()));
    if (auto claimed = claim_unowned(*user_id); !claimed) return std::unexpected(std::move(claimed.error()));
    // Fetched before the first page, because the merge below needs to know which projects are
    // deleted here but may still exist on the server.
    auto still_deleted = flush_project_tombstones(client, *user_id);
    if (!still_deleted) return std::unexpected(std::move(still_deleted.error()));

    {
        auto conn = db::open_connection();
        if (!conn) return std::unexpected(std::move(conn.error()));
        // The limit is tested before the request: with max_pages at 3, pages 1 to 3 are fetched,
        // and if the third is not the last, the pull fails without asking for a fourth.
        for (std::int64_t page = 1;; ++page) {
            // A service that keeps answering full pages must not keep the pull
            // going forever.
            if (page > max_pages) return std::unexpected(api::too_many_project_pages(max_pages));
            auto reply = client.auth_get<api::ApiProjectListResponse>(
                api::paths::user_projects_page(page, api::kProjectPageLimit));
            if (!reply) return std::unexpected(std::move(reply.error()));
            for (const auto& remote : reply->projects) {
                // The server may still list this project because its delete has not gone through;
                // merging it would bring back what the user removed.
                if (still_deleted->contains(remote.id)) continue;
                if (auto merged = db::projects::upsert_remote_project(*conn, remote, *user_id); !merged)
                    return std::unexpected(std::move(merged.error()));
            }
            if (api::is_last_project_page(*reply, page)) break;
        }
    }
    return get_projects();
}

}  // namespace vo::commands::projects
