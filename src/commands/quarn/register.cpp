/*
 * Fills a command table with the package manager's rows. Each row pairs a command name and help
 * text with a small lambda that passes its arguments to the function doing the work, so the
 * lambdas hold no package logic of their own. The UI's rows and the remote control API's rows are
 * added separately, and five commands appear in both sets, calling the same functions. What a
 * handler needs beyond its arguments, such as the running scripts, the event sink or the session
 * hub, it takes from the context's state at the time of the call.
 */
#include "commands/quarn/register.hpp"

#include "commands/quarn/hooks/discovery.hpp"
#include "commands/quarn/hooks/hooks.hpp"
#include "commands/quarn/hooks/scripts.hpp"
#include "commands/quarn/packages.hpp"
#include "foundation/events.hpp"
#include "session/hub.hpp"

namespace vo::commands::quarn {

namespace {

using table::arg;
using table::command;
using table::Context;
using table::Mode;
using table::remote_row;
using table::required;

// The application's sessions and launch holds, which a removal must not pull
// a package from under; none where no session hub is managed.
const session::SessionHub* live_sessions(const Context& ctx) {
    // The state pointer is tested first because `try_get` can only be called on a state that
    // exists. Both removal rows go through here, so a removal from the UI and one from the remote
    // API see the same sessions and launch holds.
    return ctx.state != nullptr ? ctx.state->try_get<session::SessionHub>() : nullptr;
}

// Rows that work on a package's own `quarn.toml`, each finding the package through a `source`
// argument. The run and cancel rows meet in the `RunningScripts` object of the state, so a cancel
// has to carry the same source and script name as the run it is meant to end.
void add_script_rows(table::CommandTable& t) {
    t.add(command(
        "get_package_scripts", Mode::Task,
        "Read scripts declared in the quarn.toml resolved from `source`. Returns an empty script list if the package "
        "has no `[scripts]` section (or no entries apply to the current platform). Errors if the manifest is missing "
        "or cannot be parsed.",
        [](Context&, PackageScriptsSource source) { return get_package_scripts(source); },
        arg<PackageScriptsSource>("source")));
    t.add(command(
        "run_package_script", Mode::Task,
        "Run a script from the package identified by `source`. The working directory is set to the package root and "
        "`QUARN_PACKAGE_ROOT` is exported for convenience. Fire-and-forget: returns immediately and emits "
        "`package-script-finished` when the process exits.",
        [](Context& ctx, PackageScriptsSource source, std::string script_name) {
            // `RunningScripts` is fetched with `get` because a run has to be recorded for a later
            // cancel to find it, while the event sink comes from `try_get` and may be absent. Both
            // need `ctx.state` to be set.
            return run_package_script(ctx.state->get<RunningScripts>(),
                                      ctx.state->try_get<foundation::events::AppEvents>(), source, script_name);
        },
        arg<PackageScriptsSource>("source"), arg<std::string>("script_name")));
    t.add(command(
        "cancel_package_script", Mode::Task,
        "Cancel a running package script. Kills all matching processes (same source + script name) so duplicate "
        "launches don't leak.",
        [](Context& ctx, PackageScriptsSource source, std::string script_name) {
            // The lambda returns nothing, so the caller does not learn from this row whether a
            // process matched.
            cancel_package_script(ctx.state->get<RunningScripts>(), source, script_name);
        },
        arg<PackageScriptsSource>("source"), arg<std::string>("script_name")));
    // Unlike `run_package_script`, this row hands back what the hook produced, so its answer has
    // to wait for the hook to end.
    t.add(command(
        "package_run_vo_setup", Mode::Task, "Run a package's `vo_setup` hook and return parsed env-var overrides.",
        [](Context&, PackageScriptsSource source) { return hooks::package_run_vo_setup(source); },
        arg<PackageScriptsSource>("source")));
}

// The `arg` entries stand in the order of the lambda's parameters after the context, and their
// texts are the names callers use. Several rows take two or three strings in a row, so swapping
// two entries would still compile and would, for example, pass a version as the package name.
void add_ipc_rows(table::CommandTable& t) {
    t.add(command("quarn_list_packages", Mode::Task, "The packages installed in the package store.",
                  [](Context&) { return quarn_list_packages(); }));
    t.add(command(
        "quarn_remove_package", Mode::Task, "Removes an installed package version.",
        [](Context& ctx, std::string name, std::string version) {
            return quarn_remove_package(live_sessions(ctx), name, version);
        },
        arg<std::string>("package_name"), arg<std::string>("package_version")));
    t.add(command(
        "quarn_open_package_install_dir", Mode::Task,
        "Opens the package store folder of a package version in the system's file manager. The folder is "
        "computed from the package manager's configuration, never taken from the UI; the store is keyed by the "
        "bare slug, so a \"creator/\" prefix of the name is stripped first.",
        [](Context& ctx, std::string name, std::string version) {
            return quarn_open_package_install_dir(ctx, name, version);
        },
        arg<std::string>("package_name"), arg<std::string>("package_version")));
    t.add(command(
        "quarn_discover_packages", Mode::Task,
        "Discover the env vars and `vo_*` hooks declared by a project's packages. Values are left unexpanded "
        "(`$QUARN_PACKAGE_ROOT` intact) so the form shows what the author wrote in `quarn.toml`.",
        [](Context&, std::vector<std::string> specs, std::optional<std::string> target_id) {
            // `target_id` is optional and is handed on as it came, so a call made outside any
            // project reaches the same function with none.
            return quarn_discover_packages(specs, target_id);
        },
        arg<std::vector<std::string>>("package_specs"), arg<std::optional<std::string>>("target_id")));
    t.add(command(
        "quarn_search_packages", Mode::Task, "Searches the package registry.",
        [](Context&, std::string query) { return quarn_search_packages(query); }, arg<std::string>("query")));
    t.add(command(
        "quarn_get_package_versions", Mode::Task, "The published versions of a package.",
        [](Context&, std::string name) { return quarn_get_package_versions(name); }, arg<std::string>("package_name")));
    t.add(command(
        "quarn_check_compatibility", Mode::Task, "Checks a package version against a Houdini version.",
        [](Context&, std::string name, std::string version, std::string houdini) {
            return quarn_check_compatibility(name, version, houdini);
        },
        arg<std::string>("package_name"), arg<std::string>("package_version"), arg<std::string>("houdini_version")));
}

// The remote API's counterparts of five UI rows. Here an argument's type is given as text beside
// its name, so the compiler does not compare "string" with the lambda's parameter; a changed
// parameter type needs its text changed by hand. Scripts, the hook, package discovery and opening
// a folder have no row here.
void add_remote_rows(table::CommandTable& t) {
    using Ctx = const Context&;
    t.add_remote(
        remote_row("quarn_list_packages", "List installed QUARN packages.", [](Ctx) { return quarn_list_packages(); }));
    t.add_remote(remote_row(
        "quarn_search_packages", "Search the package registry.",
        [](Ctx, std::string query) { return quarn_search_packages(query); }, required("query", "string")));
    t.add_remote(remote_row(
        "quarn_get_package_versions", "List available versions of a package.",
        [](Ctx, std::string name) { return quarn_get_package_versions(name); }, required("package_name", "string")));
    t.add_remote(remote_row(
        "quarn_check_compatibility", "Check package/Houdini compatibility.",
        [](Ctx, std::string name, std::string version, std::string houdini) {
            return quarn_check_compatibility(name, version, houdini);
        },
        required("package_name", "string"), required("package_version", "string"),
        required("houdini_version", "string")));
    t.add_remote(remote_row(
        "quarn_remove_package", "Remove an installed package version.",
        [](Ctx ctx, std::string name, std::string version) {
            return quarn_remove_package(live_sessions(ctx), name, version);
        },
        required("package_name", "string"), required("package_version", "string")));
}

}  // namespace

// A new command needs a row in one of the three helpers, or one row in each of `add_ipc_rows` and
// `add_remote_rows` when both the UI and the remote API should offer it.
void register_quarn_commands(table::CommandTable& t) {
    add_script_rows(t);
    add_ipc_rows(t);
    add_remote_rows(t);
}

}  // namespace vo::commands::quarn
