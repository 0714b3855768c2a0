/*
 * Fills the command table with the team commands: teams, members, projects, drafts and background
 * sync. Each row ties a command name to a mode, a help text, a small lambda and the specs of its
 * arguments. The lambdas capture nothing and fetch the API client or the sync manager from the
 * managed state when they are called, so both have to be registered before the first such call,
 * not before the rows are added. The work itself is done by the functions the lambdas forward to.
 */
#include "commands/teams/register.hpp"

#include "commands/teams/drafts.hpp"
#include "commands/teams/sync.hpp"
#include "commands/teams/teams.hpp"
#include "commands/teams/ui_records.hpp"

namespace vo::commands::teams {

namespace {

using table::arg;
using table::command;
using table::Context;
using table::Mode;
using S = std::string;

const api::ApiClient& client_of(const Context& ctx) { return ctx.state->get<api::ApiClient>(); }

// In these rows the argument specs stand in the same order as the lambda's parameters after the
// context. The slugs are all plain strings, so swapping two specs would still have matching types
// while sending the organisation's slug as the team's; change both lists together.
void add_team_rows(table::CommandTable& t) {
    t.add(command(
        "team_list", Mode::Task, "The teams of an organisation.",
        [](Context& ctx, const S& org) { return team_list(client_of(ctx), org); }, arg<S>("org_slug")));
    t.add(command(
        "team_create", Mode::Task, "Creates a team.",
        [](Context& ctx, const S& org, const api::CreateTeamRequest& request) {
            return team_create(client_of(ctx), org, request);
        },
        arg<S>("org_slug"), arg<api::CreateTeamRequest>("request")));
    t.add(command(
        "team_update", Mode::Task, "Updates a team's name, description or privacy.",
        [](Context& ctx, const S& org, const S& team, const api::UpdateTeamRequest& request) {
            return team_update(client_of(ctx), org, team, request);
        },
        arg<S>("org_slug"), arg<S>("team_slug"), arg<api::UpdateTeamRequest>("request")));
    t.add(command(
        "team_delete", Mode::Task, "Deletes a team.",
        [](Context& ctx, const S& org, const S& team) { return team_delete(client_of(ctx), org, team); },
        arg<S>("org_slug"), arg<S>("team_slug")));
}

// Members are addressed by organisation, team and user, in that order. Adding is the exception: it
// has no user_id argument, so whatever identifies the new member has to come in the request.
void add_member_rows(table::CommandTable& t) {
    t.add(command(
        "team_list_members", Mode::Task,
        "Returns the team's current members plus every other organisation member who could be added, each tagged "
        "with their organisation role, with one request behind `include=available`.",
        [](Context& ctx, const S& org, const S& team) { return team_list_members(client_of(ctx), org, team); },
        arg<S>("org_slug"), arg<S>("team_slug")));
    t.add(command(
        "team_add_member", Mode::Task, "Adds a member to a team with a role.",
        [](Context& ctx, const S& org, const S& team, const api::AddTeamMemberRequest& request) {
            return team_add_member(client_of(ctx), org, team, request);
        },
        arg<S>("org_slug"), arg<S>("team_slug"), arg<api::AddTeamMemberRequest>("request")));
    t.add(command(
        "team_update_member", Mode::Task, "Changes a team member's role.",
        [](Context& ctx, const S& org, const S& team, const S& user, const api::UpdateTeamMemberRequest& request) {
            return team_update_member(client_of(ctx), org, team, user, request);
        },
        arg<S>("org_slug"), arg<S>("team_slug"), arg<S>("user_id"), arg<api::UpdateTeamMemberRequest>("request")));
    t.add(command(
        "team_remove_member", Mode::Task, "Removes a member from a team.",
        [](Context& ctx, const S& org, const S& team, const S& user) {
            return team_remove_member(client_of(ctx), org, team, user);
        },
        arg<S>("org_slug"), arg<S>("team_slug"), arg<S>("user_id")));
}

// Creating and updating a project also take the team's display name beside its slug, while
// reordering and deleting do without it. Four neighbouring string arguments in team_update_project
// make the order of the specs the thing to check when editing that row.
void add_project_rows(table::CommandTable& t) {
    t.add(command(
        "team_list_my_projects", Mode::Task,
        "The user's team projects in an organisation, also mirrored into the local cache of team projects.",
        [](Context& ctx, const S& org) { return team_list_my_projects(client_of(ctx), org); }, arg<S>("org_slug")));
    // The one project row without arguments: it spans all organisations, so there is no slug to
    // pass.
    t.add(command("user_list_team_projects", Mode::Task,
                  "Every team project the user can see across all organisations, each with its organisation's slug "
                  "and name.",
                  [](Context& ctx) { return user_list_team_projects(client_of(ctx)); }));
    t.add(command(
        "team_create_project", Mode::Task, "Creates a team project.",
        [](Context& ctx, const S& org, const S& team, const S& team_name,
           const api::CreateTeamProjectRequest& request) {
            return team_create_project(client_of(ctx), org, team, team_name, request);
        },
        arg<S>("org_slug"), arg<S>("team_slug"), arg<S>("team_name"), arg<api::CreateTeamProjectRequest>("request")));
    t.add(command(
        "team_update_project", Mode::Task, "Updates a team project.",
        [](Context& ctx, const S& org, const S& team, const S& team_name, const S& project_id,
           const api::UpdateTeamProjectRequest& request) {
            return team_update_project(client_of(ctx), org, team, team_name, project_id, request);
        },
        arg<S>("org_slug"), arg<S>("team_slug"), arg<S>("team_name"), arg<S>("project_id"),
        arg<api::UpdateTeamProjectRequest>("request")));
    // The position in ordered_ids carries the meaning: ["b", "a"] asks for b before a. The list is
    // forwarded as received, with no check here for duplicate or left-out ids.
    t.add(command(
        "team_reorder_projects", Mode::Task,
        "Sets the card order of a team's projects, shared by all members; only team administrators may, which the "
        "web service enforces. On success the order is also applied to the local cache of team projects.",
        [](Context& ctx, const S& org, const S& team, const std::vector<S>& ordered_ids) {
            return team_reorder_projects(client_of(ctx), org, team, ordered_ids);
        },
        arg<S>("org_slug"), arg<S>("team_slug"), arg<std::vector<S>>("ordered_ids")));
    t.add(command(
        "team_delete_project", Mode::Task, "Deletes a team project.",
        [](Context& ctx, const S& org, const S& team, const S& project_id) {
            return team_delete_project(client_of(ctx), org, team, project_id);
        },
        arg<S>("org_slug"), arg<S>("team_slug"), arg<S>("project_id")));
}

// These rows leave the context unnamed because drafts live in the local database; they work
// without an API client in the managed state.
void add_draft_rows(table::CommandTable& t) {
    t.add(command("team_project_draft_list", Mode::Task, "The local drafts of team projects, latest save first.",
                  [](Context&) { return team_project_draft_list(); }));
    // Here project_id comes first, ahead of the organisation and team slugs, unlike
    // team_update_project, where it follows them. The order matches team_project_draft_save.
    t.add(command(
        "team_project_draft_save", Mode::Task, "Saves a local draft of a team project; the data may be any JSON value.",
        [](Context&, const S& project_id, const S& org, const S& team, const nlohmann::json& data) {
            return team_project_draft_save(project_id, org, team, data);
        },
        arg<S>("project_id"), arg<S>("org_slug"), arg<S>("team_slug"), arg<nlohmann::json>("data")));
    t.add(command(
        "team_project_draft_delete", Mode::Task, "Deletes a local draft.",
        [](Context&, const S& project_id) { return team_project_draft_delete(project_id); }, arg<S>("project_id")));
}

// The full sync runs through the API client and returns its result to the caller, whereas the two
// background rows only steer the SyncManager, which must be registered in the managed state or
// ManagedState::get aborts.
void add_sync_rows(table::CommandTable& t) {
    t.add(command(
        "sync_shared_projects", Mode::Task,
        "Full sync of an organisation's team projects: fetches all of them, updates the local cache, and returns the "
        "cached set together with the ids of the projects whose version changed.",
        [](Context& ctx, const S& org) { return sync_shared_projects(client_of(ctx), org); }, arg<S>("org_slug")));
    t.add(command(
        "start_background_sync", Mode::Task,
        "Starts the background sync task for the organisation (every 60 seconds unless intervalSeconds is given); it "
        "reports through shared-project-updated-event and package-sync-progress-event.",
        [](Context& ctx, const S& org, std::optional<std::uint64_t> interval) {
            // The default replaces only a missing interval: no value gives
            // kDefaultSyncIntervalSeconds, 300 gives 300, and an explicit 0 is passed on as 0. The
            // lambda returns nothing, so the caller learns of later progress through events, not
            // from this call.
            ctx.state->get<SyncManager>().start(org, interval.value_or(kDefaultSyncIntervalSeconds));
        },
        arg<S>("org_slug"), arg<std::optional<std::uint64_t>>("interval_seconds")));
    t.add(command("stop_background_sync", Mode::Task, "Stops the background sync task.",
                  [](Context& ctx) { ctx.state->get<SyncManager>().stop(); }));
}

}  // namespace

// Adds all five groups to the caller's table. A new group of rows has to be called from here,
// since the helpers above are local to this source and cannot be reached from elsewhere.
void register_teams_commands(table::CommandTable& t) {
    add_team_rows(t);
    add_member_rows(t);
    add_project_rows(t);
    add_draft_rows(t);
    add_sync_rows(t);
}

}  // namespace vo::commands::teams
