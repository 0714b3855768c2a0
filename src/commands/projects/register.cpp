/*
 * Fills one CommandTable with two sets of rows for personal projects: IPC commands through add and
 * remote control commands through add_remote. Each handler is a thin lambda that takes what it
 * needs from the Context, such as the API client or the tray rebuild, and forwards to the project
 * functions, so create, update and delete run the same code from either side. Reordering and the
 * two sync commands are registered for IPC alone.
 */
#include "commands/projects/register.hpp"

#include "commands/auth/deep_link.hpp"
#include "commands/projects/crud.hpp"
#include "commands/projects/records.hpp"
#include "commands/projects/sync.hpp"

namespace vo::commands::projects {

namespace {

using table::arg;
using table::command;
using table::Context;
using table::Mode;
using table::remote_row;
using table::required;

// Used by the handlers that reach the web service, namely delete and the two syncs; create, update
// and reorder are given just the tray rebuild.
const api::ApiClient& client_of(const Context& ctx) { return ctx.state->get<api::ApiClient>(); }

void add_ipc_rows(table::CommandTable& t) {
    // Held in a variable because its run is replaced below, and that has to happen before the row
    // is moved into the table.
    auto list = command("get_projects", Mode::Task, "Lists the personal projects from the local database.",
                        [](Context&) { return get_projects(); });
    // Written straight from the rows: a tree per project cost more than the
    // query once lists reached thousands.
    list.run = [](Context&, const table::Payload&) { return get_projects_reply(); };
    t.add(std::move(list));
    t.add(command(
        "create_project", Mode::Task, "Creates a personal project.",
        [](Context& ctx, CreateProjectRequest request) { return create_project(auth::tray_rebuild_of(ctx), request); },
        arg<CreateProjectRequest>("request")));
    t.add(command(
        "update_project", Mode::Task, "Updates a personal project.",
        [](Context& ctx, db::UpdateProjectRequest request) {
            return update_project(auth::tray_rebuild_of(ctx), request);
        },
        arg<db::UpdateProjectRequest>("request")));
    t.add(command(
        "reorder_projects", Mode::Task, "Persists the card order of the personal projects and rebuilds the tray menu.",
        [](Context& ctx, std::vector<std::string> ordered_ids) {
            return reorder_projects(auth::tray_rebuild_of(ctx), ordered_ids);
        },
        arg<std::vector<std::string>>("ordered_ids")));
    // Needs both the tray rebuild and the API client, since the deletion changes the local list as
    // well as the account's copy.
    t.add(command(
        "delete_project", Mode::Task, "Deletes a personal project locally and on the web service.",
        [](Context& ctx, std::string id) { return delete_project(auth::tray_rebuild_of(ctx), client_of(ctx), id); },
        arg<std::string>("id")));
    // The page limit is left at its default, api::kMaxProjectPages, so a service that keeps
    // announcing pages ends this command with an error.
    t.add(command("sync_pull_projects", Mode::Task,
                  "Pulls the projects from the web service and merges them into the local database, page 1 "
                  "onward until every page is consumed: it trusts the response's \"totalPages\" when set, and "
                  "otherwise stops at the first page that is not full.",
                  [](Context& ctx) { return sync_pull_projects(client_of(ctx)); }));
    t.add(command("sync_push_projects", Mode::Task, "Pushes locally modified projects to the web service.",
                  [](Context& ctx) { return sync_push_projects(client_of(ctx)); }));
}

void add_remote_rows(table::CommandTable& t) {
    using Ctx = const Context&;
    auto list = remote_row("get_projects",
                           "List the signed-in account's personal projects (owner-scoped; empty when logged out).",
                           [](Ctx) { return get_projects(); });
    // The list takes no arguments, so the JSON value is ignored. This handler sits beside the one
    // above, which returns the rows themselves.
    list.text_handler = [](Ctx, const foundation::json::Value&) { return get_projects_remote_text(); };
    t.add_remote(std::move(list));
    t.add_remote(remote_row(
        "create_project", "Create a personal project.",
        [](Ctx app, CreateProjectRequest request) { return create_project(auth::tray_rebuild_of(app), request); },
        required("request", "object")));
    t.add_remote(remote_row(
        "update_project", "Update an existing project.",
        [](Ctx app, db::UpdateProjectRequest request) { return update_project(auth::tray_rebuild_of(app), request); },
        required("request", "object")));
    t.add_remote(remote_row(
        "delete_project",
        "Delete a personal project by id. Removes it from this machine AND from the user's Vostrelle account (a "
        "synced project deleted only locally comes back on the next sync), so it disappears from their other "
        "machines too. Not undoable.",
        [](Ctx app, std::string id) { return delete_project(auth::tray_rebuild_of(app), client_of(app), id); },
        required("id", "string")));
}

}  // namespace

// Several names, create_project among them, are registered in both halves with separate lambdas,
// so a change to such a command's arguments has to be made in each.
void register_projects_commands(table::CommandTable& t) {
    add_ipc_rows(t);
    add_remote_rows(t);
}

}  // namespace vo::commands::projects
