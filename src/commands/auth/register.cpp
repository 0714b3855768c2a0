/*
 * Registers the account commands on two surfaces: as IPC rows for the UI and as rows of the remote
 * control API. The rows hold no logic of their own; a handler takes what it needs from the managed
 * state in its context and calls the function that does the work. Both surfaces share these
 * functions, except that the remote one reads credentials through a redacting variant and has no
 * rows for starting a sign-in or renewing tokens.
 */
#include "commands/auth/register.hpp"

#include "commands/auth/account.hpp"
#include "commands/auth/deep_link.hpp"
#include "commands/auth/oauth.hpp"
#include "commands/auth/ui_records.hpp"

namespace vo::commands::auth {

namespace {

using table::command;
using table::Context;
using table::Mode;
using table::remote_row;

// Binds to the client held by the managed state, so the rows work with that one client and build
// none per call.
const api::ApiClient& client_of(const Context& ctx) { return ctx.state->get<api::ApiClient>(); }

// Both surfaces sign out through here, so clearing the credentials is given the context's tray
// rebuild in either case.
std::expected<void, AppError> sign_out(const Context& ctx) { return clear_credentials(tray_rebuild_of(ctx)); }

void add_ipc_rows(table::CommandTable& t) {
    // The OAuthState comes from the managed state because the callback arrives in a later call and
    // has to find the same pending value.
    t.add(command("auth_login_initiate", Mode::Task,
                  "Starts sign-in: asks the web service for a sign-in address, refuses one that is not HTTPS, and "
                  "keeps the returned state value for the deep-link callback. Returns the address to open in the "
                  "browser.",
                  [](Context& ctx) { return auth_login_initiate(client_of(ctx), ctx.state->get<OAuthState>()); }));
    t.add(command("auth_refresh_token", Mode::Task,
                  "Renews the stored tokens with the refresh token and returns the renewed credentials.",
                  [](Context& ctx) { return auth_refresh_token(client_of(ctx)); }));
    // The unredacted reader, for the UI only; the remote row of the same name uses
    // get_redacted_credentials.
    t.add(command("get_credentials", Mode::Task, "Reads the stored credentials; null when signed out.",
                  [](Context&) { return get_credentials(); }));
    t.add(command("clear_credentials", Mode::Task, "Signs out by clearing the stored credentials.",
                  [](Context& ctx) { return sign_out(ctx); }));
    t.add(command("user_get_profile", Mode::Task, "The signed-in user's profile from the web service.",
                  [](Context& ctx) { return user_get_profile(client_of(ctx)); }));
    t.add(command("user_get_library", Mode::Task, "The user's package library from the web service.",
                  [](Context& ctx) { return user_get_library(client_of(ctx)); }));
    t.add(command("org_list", Mode::Task, "The user's organisations, with the personal one set apart.",
                  [](Context& ctx) { return org_list(client_of(ctx)); }));
}

// Remote handlers receive a const Context, the IPC ones a mutable one. client_of and sign_out take
// it as const so that both kinds can call them.
void add_remote_rows(table::CommandTable& t) {
    using Ctx = const Context&;
    // The remote API never hands out the tokens.
    t.add_remote(remote_row(
        "get_credentials",
        "Return the signed-in user and session expiry (if any). OAuth access/refresh tokens are redacted over the remote API.",
        [](Ctx) { return get_redacted_credentials(); }));
    t.add_remote(
        remote_row("clear_credentials", "Sign out: clear stored credentials.", [](Ctx app) { return sign_out(app); }));
    t.add_remote(remote_row("user_get_profile", "Fetch the authenticated user's profile.",
                            [](Ctx app) { return user_get_profile(client_of(app)); }));
    t.add_remote(remote_row("user_get_library", "Fetch the authenticated user's package library.",
                            [](Ctx app) { return user_get_library(client_of(app)); }));
    t.add_remote(remote_row("org_list", "List organizations the user belongs to.",
                            [](Ctx app) { return org_list(client_of(app)); }));
}

}  // namespace

void register_auth_commands(table::CommandTable& t) {
    add_ipc_rows(t);
    add_remote_rows(t);
}

}  // namespace vo::commands::auth
