/*
 * Describes the session commands to a command table twice, once as IPC rows and once as remote
 * rows, with the same nine command names in both. Each row pairs a lambda with its argument
 * descriptors; the lambda fetches the session hub, the registry or the relauncher from the
 * context's managed state and calls the matching function in commands.cpp, or the autosave scan
 * directly. The rows hold no state, so both surfaces act on the same registry. The specialisation
 * before them gives the table the field-by-field shape of the session list's elements.
 */
#include "commands/sessions/register.hpp"

#include "commands/sessions/commands.hpp"

namespace vo::commands::table {

// The wire form of a session, as session::to_json writes it, joined with
// "projectName".
template <>
struct NamedTypeOf<sessions::SessionView> {
    // The same text as the name in the NamedType that describe returns; change the two together.
    static constexpr std::string_view kName = "SessionView";
    // Adds the helper types to the collection but returns SessionView itself, leaving that one for
    // the caller to place. The shape is written by hand, so a key added to or dropped from the
    // session's JSON has to be changed here as well.
    static NamedType describe(TypeCollection& types) {
        using K = TypeDesc::Kind;
        const auto text = TypeDesc::of(K::String);
        // Wraps a type so that null is allowed. In the field lists below, the first flag is true
        // on exactly the fields wrapped this way, so making a field nullable means changing both.
        const auto maybe = [](TypeDesc t) { return TypeDesc::nullable(std::move(t)); };
        // An enumeration: no fields, a list of values and the flag after them set to true. The
        // record types below do the reverse, with fields, no values and false. SessionView refers
        // to this type by its name as text, so a rename has to reach the ref too.
        types.add(NamedType{"SessionState",
                            {},
                            {"starting", "running", "unresponsive", "bridge_unavailable", "exited", "crashed"},
                            true,
                            {}});
        types.add(NamedType{"SessionSource", {}, {"spawned", "adopted"}, true, {}});
        // The code may be null, while kind and at are always present: an exit can be recorded
        // without an exit code.
        types.add(NamedType{"ExitInfo",
                            {{"code", maybe(TypeDesc::of(K::I32)), true, false},
                             {"kind", text, false, false},
                             {"at", text, false, false}},
                            {},
                            false,
                            {}});
        // Fields follow the order of the JSON, with projectName last because to_json appends it
        // after the session's own keys. It is null when the session has no project or the project
        // cannot be resolved. The second flag is true on exePath and customName alone.
        return NamedType{"SessionView",
                         {{"sessionId", text, false, false},
                          {"launchNonce", text, false, false},
                          {"pid", maybe(TypeDesc::of(K::U32)), true, false},
                          {"exePath", maybe(text), true, true},
                          {"port", maybe(TypeDesc::of(K::U16)), true, false},
                          {"state", TypeDesc::ref("SessionState"), false, false},
                          {"projectId", maybe(text), true, false},
                          {"hipFile", maybe(text), true, false},
                          {"customName", maybe(text), true, true},
                          {"activity", maybe(text), true, false},
                          {"lastHeartbeat", maybe(text), true, false},
                          {"source", TypeDesc::ref("SessionSource"), false, false},
                          {"startedAt", text, false, false},
                          {"exit", maybe(TypeDesc::ref("ExitInfo")), true, false},
                          {"useDevOverrides", TypeDesc::of(K::Bool), false, false},
                          {"projectName", maybe(text), true, false}},
                         {},
                         false,
                         {}};
    }
};

}  // namespace vo::commands::table

namespace vo::commands::sessions {

namespace {

using table::arg;
using table::command;
using table::Context;
using table::Mode;
using table::optional;
using table::remote_row;
using table::required;

// Takes a const context so that the IPC rows, which get a mutable one, and the remote rows, which
// get a const one, can share it.
const session::SessionHub& hub_of(const Context& ctx) { return ctx.state->get<session::SessionHub>(); }
// Dereferences the hub's registry pointer unchecked, so the hub must have its registry before a
// row using this runs. The reference is mutable even though the hub is const, which sessions_kill
// needs to remove an entry.
session::SessionRegistry& registry_of(const Context& ctx) { return *hub_of(ctx).registry; }
// May be null when no relauncher is registered; sessions_restart turns that into an error before
// it stops anything.
const HoudiniRelauncher* relauncher_of(const Context& ctx) { return ctx.state->try_get<HoudiniRelauncher>(); }

// Descriptors stand in the order of the lambda's parameters after the context. Restart, bridge
// call and Python run as tasks; the other rows run inline, so whatever they call holds up the IPC
// thread until it returns.
void add_ipc_rows(table::CommandTable& t) {
    t.add(command("sessions_list", Mode::Inline, "The tracked Houdini sessions.",
                  [](Context& c) { return sessions_list(registry_of(c)); }));
    // A session that has no pid yet gets no signal: its entry is removed from the registry at
    // once. A process already gone counts as success.
    t.add(command(
        "sessions_kill", Mode::Inline,
        "Best-effort termination: it only sends the signal; the session's wait thread records the exit as killed "
        "and the reaper then drops the entry.",
        [](Context& c, std::string id) { return sessions_kill(registry_of(c), id); }, arg<std::string>("session_id")));
    t.add(command(
        "sessions_restart", Mode::Task,
        "Kills the session, then relaunches its project through the same path as the tray and the in-app launch; "
        "without \"useDevOverrides\" it keeps the mode the session was launched with, and it reopens the scene "
        "file the session had open. A relaunch known to fail (a required package variable without a value, no "
        "Houdini to start) is refused with the launch's own error before anything is stopped.",
        [](Context& c, std::string id, std::optional<bool> dev) {
            // An absent dev stays empty up to sessions_restart, which then falls back on the
            // session's own mode: a session launched with overrides restarts with them, while an
            // explicit false turns them off.
            return sessions_restart(relauncher_of(c), registry_of(c), id, dev);
        },
        arg<std::string>("session_id"), arg<std::optional<bool>>("use_dev_overrides")));
    // Leaves the route to its default, the host's. On macOS this waits for osascript, for at most
    // 30 seconds because the row is inline.
    t.add(command(
        "sessions_focus", Mode::Inline,
        "Brings the session's Houdini window to the front, found by process id and never by window title.",
        [](Context& c, std::string id) { return sessions_focus(registry_of(c), id); }, arg<std::string>("session_id")));
    t.add(command("sessions_list_autosaves", Mode::Inline,
                  "Advisory list of the autosave, backup and crash files that Houdini may have left behind; not "
                  "tied to one session.",
                  [](Context&) { return sessions_list_autosaves(); }));
    t.add(command(
        "sessions_recover", Mode::Inline,
        "Copies a recognised autosave to a new file beside it; never overwrites and never touches the autosave "
        "file itself; \"path\" must be one that the autosave scan listed.",
        [](Context&, std::string path) { return sessions_recover(path); }, arg<std::string>("path")));
    t.add(command(
        "sessions_set_name", Mode::Inline,
        "Sets or clears a session's user-facing name; an empty or all-blank name clears it like null; names are "
        "trimmed and capped in length.",
        [](Context& c, std::string id, std::optional<std::string> name) {
            // Takes the whole hub, not just the registry, because a rename also saves the session
            // list and announces the change. "  shot 12  " is stored as "shot 12".
            return sessions_set_name(hub_of(c), id, name);
        },
        arg<std::string>("session_id"), arg<std::optional<std::string>>("name")));
    t.add(command(
        "sessions_bridge_call", Mode::Task,
        "Passes a JSON-RPC call through to the in-Houdini bridge of a live session; only sessions that the "
        "application started are reachable.",
        [](Context& c, std::string id, std::string method, std::optional<nlohmann::json> params) {
            // Omitted params reach the bridge as JSON null.
            return sessions_bridge_call(registry_of(c), id, method, params);
        },
        arg<std::string>("session_id"), arg<std::string>("method"), arg<std::optional<nlohmann::json>>("params")));
    t.add(command(
        "sessions_exec_python", Mode::Task,
        "Runs Python inside the session's Houdini and returns the captured standard output and error with the "
        "value of the trailing expression, or the traceback raised inside Houdini.",
        [](Context& c, std::string id, std::string code) { return sessions_exec_python(registry_of(c), id, code); },
        arg<std::string>("session_id"), arg<std::string>("code")));
}

// The argument types are given here as JSON type names, so they have to be kept in step with the
// lambda parameters by hand.
void add_remote_rows(table::CommandTable& t) {
    using Ctx = const Context&;
    t.add_remote(remote_row("sessions_list", "List tracked Houdini sessions.",
                            [](Ctx c) { return sessions_list(registry_of(c)); }));
    t.add_remote(remote_row(
        "sessions_kill", "Terminate a session by id.",
        [](Ctx c, std::string id) { return sessions_kill(registry_of(c), id); }, required("session_id", "string")));
    t.add_remote(remote_row(
        "sessions_restart",
        "Restart a session by id. use_dev_overrides overrides the package mode; omitted reproduces the mode the session was launched with (dev or production).",
        [](Ctx c, std::string id, std::optional<bool> dev) {
            return sessions_restart(relauncher_of(c), registry_of(c), id, dev);
        },
        required("session_id", "string"), optional("use_dev_overrides", "boolean")));
    t.add_remote(remote_row(
        "sessions_focus", "Focus a session's window.",
        [](Ctx c, std::string id) { return sessions_focus(registry_of(c), id); }, required("session_id", "string")));
    // Calls the scan itself; sessions_list_autosaves does nothing more, so both surfaces list the
    // same files. Anything added to that function would have to be added here too.
    t.add_remote(remote_row("sessions_list_autosaves", "List recoverable autosave files.",
                            [](Ctx) { return session::recovery::scan(); }));
    t.add_remote(remote_row(
        "sessions_recover", "Recover a session from an autosave path.",
        [](Ctx, std::string path) { return sessions_recover(path); }, required("path", "string")));
    t.add_remote(remote_row(
        "sessions_set_name", "Set or clear a session's user-facing custom name (empty/null clears).",
        [](Ctx c, std::string id, std::optional<std::string> name) { return sessions_set_name(hub_of(c), id, name); },
        required("session_id", "string"), optional("name", "string")));
    t.add_remote(remote_row(
        "sessions_bridge_call",
        "Call the in-Houdini bridge of a spawned session (JSON-RPC: admin.ping, scene.*, nodes.*, parms.*, viewport.*, apex.*, exec.python).",
        [](Ctx c, std::string id, std::string method, std::optional<nlohmann::json> params) {
            return sessions_bridge_call(registry_of(c), id, method, params);
        },
        required("session_id", "string"), required("method", "string"), optional("params", "object")));
    t.add_remote(remote_row(
        "sessions_exec_python",
        "Run Python inside a spawned session's Houdini; returns captured stdout/stderr and the trailing-expression result (or traceback).",
        [](Ctx c, std::string id, std::string code) { return sessions_exec_python(registry_of(c), id, code); },
        required("session_id", "string"), required("code", "string")));
}

}  // namespace

void register_sessions_commands(table::CommandTable& t) {
    add_ipc_rows(t);
    add_remote_rows(t);
}

}  // namespace vo::commands::sessions
