#pragma once
// The personal project commands over the local `projects` table: listing
// (which first claims rows that belong to nobody), creation, update,
// reordering and deletion. Only deletion talks to the web service, to remove
// the server copy; everything else is local until the next push.
//
// A command that changes the table rebuilds the tray afterwards, through the
// hook start-up registers. The change is committed by then, so a failed
// rebuild is logged and never turned into the command's error: a caller that
// saw an error would retry and create the project twice.

#include "api/client.hpp"
#include "commands/auth/credential_store.hpp"
#include "commands/projects/requests.hpp"
#include "commands/table/remote_row.hpp"
#include "db/project_record.hpp"
#include "model/app_error.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vo::commands::projects {

using auth::TrayRebuild;
using model::AppError;

inline constexpr std::string_view kCrudTarget = "vostrelle_desktop_lib::commands::project::crud";

// Every spec's package path (the text before its last '@', unless that '@' is
// its first or last character) must hold a '/'; the first that does not gives
// "Package '{}' is missing its creator prefix. Expected format: creator/package-name[@version].".
[[nodiscard]] std::expected<void, AppError> validate_package_ids(const std::vector<std::string>& specs);

// The signed-in user's projects (signed out: the rows without an owner), after
// giving the ownerless rows to the user and numbering unplaced rows.
[[nodiscard]] std::expected<std::vector<db::Project>, AppError> get_projects();
// The same listing as the UI's reply and as the remote API's JSON text,
// kept in memory between calls and handed out without a copy; byte for byte
// what writing get_projects()' result gives on each surface, errors included.
[[nodiscard]] table::Reply get_projects_reply();
[[nodiscard]] table::Result<table::SharedText> get_projects_remote_text();

// Stores a new "local" project, placed before every other one; returns it as built.
[[nodiscard]] std::expected<db::Project, AppError> create_project(const TrayRebuild& rebuild_tray,
                                                                  const CreateProjectRequest& request);

// Merges the request into the stored project ("synced" becomes "modified").
[[nodiscard]] std::expected<db::Project, AppError> update_project(const TrayRebuild& rebuild_tray,
                                                                  const db::UpdateProjectRequest& request);

// Gives each listed id its position; unknown ids are ignored, a repeated id
// ends at its last position.
[[nodiscard]] std::expected<void, AppError> reorder_projects(const TrayRebuild& rebuild_tray,
                                                             const std::vector<std::string>& ordered_ids);

// Deletes the row, and the server copy of a pushed project: a tombstone is
// written first so that a failed server delete is retried by the next push or
// pull. An unknown id is not an error.
[[nodiscard]] std::expected<void, AppError> delete_project(const TrayRebuild& rebuild_tray,
                                                           const api::ApiClient& client, std::string_view id);

// Runs the hook when there is one; a failure is logged under `after`.
void rebuild_tray_after(const TrayRebuild& rebuild_tray, std::string_view after);

}  // namespace vo::commands::projects
