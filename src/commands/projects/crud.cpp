/*
 * Lists, creates, updates, reorders and deletes personal projects on database connections opened
 * for the call. Listings go through open_listing and list, unless kept already holds the text for
 * one of the two written forms. Changes run in the order check, database, tray rebuild, so a
 * command that fails early leaves the tray alone. Deletion also asks the server, between writing a
 * tombstone and clearing it. Database and sign-in errors go back to the caller, while tray and
 * marketplace failures are just logged.
 */
#include "commands/projects/crud.hpp"

#include "commands/launch/claude_plugins.hpp"
#include "commands/projects/records.hpp"
#include "commands/projects/sync.hpp"
#include "db/db.hpp"
#include "db/project_tombstones.hpp"
#include "db/projects.hpp"
#include "db/projects_json.hpp"
#include "foundation/log/log.hpp"
#include "foundation/text/time.hpp"
#include "foundation/text/uuid.hpp"
#include "model/host_platform.hpp"

#include <fmt/format.h>

#include <limits>

namespace vo::commands::projects {

namespace log = foundation::log;
namespace tombstones = db::project_tombstones;

std::expected<void, AppError> validate_package_ids(const std::vector<std::string>& specs) {
    for (const auto& spec : specs) {
        if (db::package_spec_slug(spec).find('/') == std::string_view::npos)
            return std::unexpected(AppError(model::ErrorCode::ValidationError,
                                            fmt::format("Package '{}' is missing its creator prefix. Expected format: "
                                                        "creator/package-name[@version].",
                                                        spec)));
    }
    return {};
}

void rebuild_tray_after(const TrayRebuild& rebuild_tray, std::string_view after) {
    if (!rebuild_tray) return;
    if (auto rebuilt = rebuild_tray(); !rebuilt)
        log::warn(kCrudTarget, "Tray rebuild after {} failed: {}", after, rebuilt.error().message);
}

namespace {

// The connection a listing reads through, after the steps every listing
// takes first: ownerless rows claimed by the signed-in user, unplaced rows numbered.
struct Listing {
    // Kept with the user so that the rows are read through the same connection that claimed and
    // numbered them.
    db::Connection conn;
    std::optional<std::string> user;

    // The view points into `user`, so it must not outlive this Listing. Null stands for signed out
    // and selects the ownerless rows.
    [[nodiscard]] std::optional<std::string_view> owner() const {
        return user ? std::optional<std::string_view>(*user) : std::nullopt;
    }
};

// The steps must run before the read: a row claimed or numbered later would be missing from the
// listing or have no position in it. A failure in any step fails the whole listing.
std::expected<Listing, AppError> open_listing() {
    auto conn = db::open_connection();
    if (!conn) return std::unexpected(std::move(conn.error()));
    auto user = auth::current_user_id();
    if (!user) return std::unexpected(std::move(user.error()));
    // Two levels: the outer result says whether the lookup worked, the inner one whether somebody
    // is signed in. Signed out, nothing is claimed, but the numbering below still runs.
    if (*user) {
        if (auto claimed = db::projects::db_claim_unowned_projects(*conn, **user); !claimed)
            return std::unexpected(std::move(claimed.error()));
    }
    if (auto seeded = db::projects::seed_project_sort_order(*conn); !seeded)
        return std::unexpected(std::move(seeded.error()));
    return Listing{std::move(*conn), std::move(*user)};
}

// Takes the listing by reference because the connection stays with the caller during the read. A
// failed listing has its error moved out, so it can be passed here once.
std::expected<std::vector<db::Project>, AppError> list(std::expected<Listing, AppError>& listing) {
    if (!listing) return std::unexpected(std::move(listing.error()));
    return db::projects::db_get_projects(listing->conn, listing->owner());
}

// The listing kept in memory between calls, when its writer takes every row;
// null when it is not, and the full path answers.
std::expected<table::SharedText, AppError> kept(db::projects::JsonForm form) {
    // The user is looked up on each call, so the kept text is requested for whoever is signed in
    // now, not for an earlier user.
    const auto user = auth::current_user_id();
    if (!user) return std::unexpected(user.error());
    return db::projects::kept_projects_json(*user ? std::optional<std::string_view>(**user) : std::nullopt, form);
}

}  // namespace

std::expected<std::vector<db::Project>, AppError> get_projects() {
    auto listing = open_listing();
    return list(listing);
}

table::Reply get_projects_reply() {
    auto text = kept(db::projects::JsonForm::Ui);
    // The error is wrapped as a void result just to reach reply_of, the same function that writes
    // a failed listing below, which keeps both error replies alike.
    if (!text) return table::detail::reply_of(std::expected<void, AppError>(std::unexpected(std::move(text.error()))));
    // A null pointer is not an error: it means no text is kept, and the listing is read from the
    // database instead.
    if (*text) return table::Reply{true, {}, std::move(*text)};
    auto listing = open_listing();
    return table::detail::reply_of(list(listing));
}

table::Result<table::SharedText> get_projects_remote_text() {
    auto text = kept(db::projects::JsonForm::Sorted);
    // Ends here with either an error or a kept text; a successful null alone goes on to the full
    // read.
    if (!text || *text) return text;
    auto listing = open_listing();
    auto value = table::detail::result_value(list(listing));
    if (!value) return std::unexpected(std::move(value.error()));
    return std::make_shared<const std::string>(table::remote_json_text(*value));
}

std::expected<db::Project, AppError> create_project(const TrayRebuild& rebuild_tray,
                                                    const CreateProjectRequest& request) {
    // Taken once, so that the three timestamps of the new row are equal.
    const auto now = foundation::time::now();
    // Checked before the database is opened, so a bad package id leaves nothing behind. A request
    // without a package list skips the check.
    if (request.package_ids)
        if (auto valid = validate_package_ids(*request.package_ids); !valid) return std::unexpected(valid.error());
    auto conn = db::open_connection();
    if (!conn) return std::unexpected(std::move(conn.error()));
    // The value is itself optional. With no position to go before, the new row gets -1; a smallest
    // position of 0 also gives -1, and -5 gives -6.
    auto smallest = db::projects::db_min_sort_order(*conn);
    if (!smallest) return std::unexpected(std::move(smallest.error()));

    db::Project p;
    // Assigns the ProjectSettings part of the record alone. Fields outside that part have to be
    // set one by one below, so a new one needs its own line here.
    static_cast<model::ProjectSettings&>(p) = request;
    p.id = foundation::uuid::new_v4();
    p.name = request.name;
    p.houdini_version = request.houdini_version;
    // Runs after the settings are assigned, so a platform named in the request wins over the
    // host's.
    if (!p.platform) p.platform = model::host_platform();
    // The record's collections are not optional: a list or map left out of the request is stored
    // as empty.
    p.env_vars = request.env_vars.value_or(db::EnvVars{});
    p.env_var_methods = request.env_var_methods.value_or(db::EnvVarMethods{});
    p.package_ids = request.package_ids.value_or(std::vector<std::string>{});
    p.disabled_package_ids = request.disabled_package_ids.value_or(std::vector<std::string>{});
    p.disabled_env_vars = request.disabled_env_vars.value_or(std::vector<std::string>{});
    p.organization_slug = request.organization_slug;
    p.include_default_package = request.include_default_package.value_or(true);
    p.sync_status = db::SyncStatus::Local;
    // One before the first card; a table already at the smallest position
    // cannot go lower, and the newest row wins the tie.
    if (!*smallest) p.sort_order = -1;
    else if (**smallest == std::numeric_limits<std::int32_t>::min()) p.sort_order = **smallest;
    else p.sort_order = **smallest - 1;
    p.last_used = p.created_at = p.updated_at = now;

    // A failed lookup returns before the insert, so no row is stored. Signed out, the row goes in
    // without an owner, and open_listing gives it to the user at the first listing after a
    // sign-in.
    const auto owner = auth::current_user_id();
    if (!owner) return std::unexpected(owner.error());
    if (auto inserted =
            db::projects::db_insert_project(*conn, p, *owner ? std::optional<std::string_view>(**owner) : std::nullopt);
        !inserted)
        return std::unexpected(std::move(inserted.error()));
    rebuild_tray_after(rebuild_tray, "creating a project");
    return p;
}

std::expected<db::Project, AppError> update_project(const TrayRebuild& rebuild_tray,
                                                    const db::UpdateProjectRequest& request) {
    // An absent list means the packages are not being changed, so there is nothing to check; a
    // present one must pass before the database is touched.
    if (request.package_ids)
        if (auto valid = validate_package_ids(*request.package_ids); !valid) return std::unexpected(valid.error());
    auto conn = db::open_connection();
    if (!conn) return std::unexpected(std::move(conn.error()));
    auto updated = db::projects::db_update_project(*conn, request);
    if (!updated) return std::unexpected(std::move(updated.error()));
    rebuild_tray_after(rebuild_tray, "updating a project");
    return updated;
}

std::expected<void, AppError> reorder_projects(const TrayRebuild& rebuild_tray,
                                               const std::vector<std::string>& ordered_ids) {
    auto conn = db::open_connection();
    if (!conn) return std::unexpected(std::move(conn.error()));
    if (auto written = db::projects::db_reorder_projects(*conn, ordered_ids); !written)
        return std::unexpected(std::move(written.error()));
    rebuild_tray_after(rebuild_tray, "reordering projects");
    return {};
}

namespace {

// The Claude Code marketplace its preparations published; only logged when it cannot go.
void remove_marketplace_of(const db::Project& project) {
    // The name is worked out from the record, with "personal" standing in when there is no
    // organization, so it must be built from the same two parts as when the marketplace was
    // published.
    const auto name =
        claude_plugins::project_marketplace_name(project.organization_slug.value_or("personal"), project.name);
    if (auto removed = claude_plugins::remove_project_marketplace(name); !removed) {
        log::warn(kCrudTarget, "Failed to remove Claude marketplace for deleted project '{}': {}", project.name,
                  removed.error().message);
    }
}

}  // namespace

std::expected<void, AppError> delete_project(const TrayRebuild& rebuild_tray, const api::ApiClient& client,
                                             std::string_view id) {
    // Declared outside the block because it is needed after the row and the first connection are
    // gone. Empty means the project was never pushed.
    std::optional<std::string> remote_id;
    {
        // Lives to the end of the block, so this connection is not held open during the tray
        // rebuild and the server request.
        auto conn = db::open_connection();
        if (!conn) return std::unexpected(std::move(conn.error()));
        // An unreadable or missing row counts as no project: there is nothing
        // on the server to remove for it.
        if (auto project = db::projects::db_get_project_by_id(*conn, id)) {
            // Has to happen while the record is at hand, as the marketplace name comes from it.
            remove_marketplace_of(*project);
            remote_id = project->remote_id;
        }
        auto owner = db::projects::db_project_owner(*conn, id);
        if (!owner) return std::unexpected(std::move(owner.error()));
        if (remote_id) {
            auto account = std::move(*owner);
            // An ownerless row is charged to the signed-in user, the same account a listing would
            // have given it to.
            if (!account) {
                auto user = auth::current_user_id();
                if (!user) return std::unexpected(std::move(user.error()));
                account = std::move(*user);
            }
            // Written before the row goes, so a failure below leaves the server
            // delete queued rather than forgotten.
            if (account) {
                if (auto added = tombstones::db_add_project_tombstone(*conn, *remote_id, *account); !added)
                    return std::unexpected(std::move(added.error()));
            } else {
                // Without an account there is nobody to file the tombstone under; the local row is
                // deleted all the same.
                log::warn(kCrudTarget, "Project {} has no owner — server-side delete not queued", id);
            }
        }
        if (auto deleted = db::projects::db_delete_project(*conn, id); !deleted)
            return std::unexpected(std::move(deleted.error()));
    }
    rebuild_tray_after(rebuild_tray, "deleting a project");
    if (!remote_id) return {};

    // The local row is already deleted, so a server failure is logged and the command still
    // succeeds.
    if (auto gone = delete_remote_project(client, *remote_id); !gone) {
        log::warn(kCrudTarget, "Server-side delete of project {} failed, queued for retry: {}", id,
                  gone.error().message);
        return {};
    }
    // The tombstone is cleared only once the server delete has succeeded, since it is what makes a
    // later push or pull repeat the request. The first connection closed with its block, so a new
    // one is opened.
    auto conn = db::open_connection();
    if (!conn) return std::unexpected(std::move(conn.error()));
    return tombstones::db_clear_project_tombstone(*conn, *remote_id);
}

}  // namespace vo::commands::projects
