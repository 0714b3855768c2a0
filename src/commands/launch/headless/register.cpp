/*
 * Registers the commands for headless work on a project: running Python under hython, checking
 * package specs, and listing, starting and cancelling package scripts. Each row pairs a name and a
 * help text with a callback and its argument descriptors; the callbacks take what they need from
 * the state in the context and pass the request to the function that does the work. run_hython is
 * entered twice, as a command and as a remote row, and both end in the same call. The template
 * specialisations before the rows decide how two of the results become ordered JSON and how
 * PackageIssueKind is described as a named type.
 */
#include "commands/launch/headless/register.hpp"

#include "api/client.hpp"
#include "commands/launch/gate.hpp"
#include "commands/launch/headless/hython.hpp"
#include "commands/launch/headless/project_scripts.hpp"
#include "commands/launch/headless/verify.hpp"
#include "foundation/events.hpp"
#include "foundation/json/json_writer.hpp"
#include "session/hub.hpp"

#include <nlohmann/json.hpp>

namespace vo::commands::table {

// The UI receives these records with their keys in the records' own order.
template <>
struct OrderedReply<launch::headless::HythonResult> {
    // Walks the record's own key list, so a field added to that list shows up in the reply without
    // a change here.
    static nlohmann::ordered_json write(const launch::headless::HythonResult& result) {
        nlohmann::ordered_json out = nlohmann::ordered_json::object();
        foundation::json::for_each_key<launch::headless::HythonResult>([&](const auto& entry) {
            // ordered_json keeps keys in the order they are inserted, where a plain nlohmann::json
            // object sorts them by name. Inserting key by key is therefore what preserves the
            // record's order.
            out[std::string(entry.key)] = nlohmann::ordered_json(foundation::json::write_value(result.*entry.member));
        });
        return out;
    }
};

// Builds the issues by hand instead of converting the whole report at once, because the order of
// keys has to hold inside each nested issue as well as at the top level.
template <>
struct OrderedReply<launch::headless::PackageVerifyReport> {
    static nlohmann::ordered_json write(const launch::headless::PackageVerifyReport& report) {
        nlohmann::ordered_json issues = nlohmann::ordered_json::array();
        for (const auto& issue : report.issues) {
            nlohmann::ordered_json one = nlohmann::ordered_json::object();
            foundation::json::for_each_key<launch::headless::PackageIssue>([&](const auto& entry) {
                // The keys come from PackageIssue::fields(), so an issue is written as spec, slug,
                // pinnedVersion, kind, latestVersion.
                one[std::string(entry.key)] =
                    nlohmann::ordered_json(foundation::json::write_value(issue.*entry.member));
            });
            issues.push_back(std::move(one));
        }
        // These two keys are spelled out here, not taken from PackageVerifyReport::fields(). A new
        // field of the report must be added in both places, or the reply leaves it out. The
        // unchecked specs are plain strings and have no key order to protect.
        return nlohmann::ordered_json{{"issues", std::move(issues)}, {"unchecked", report.unchecked}};
    }
};

// Describes the kind as a fixed set of strings. They must stay the same as the ones to_string
// returns for the enumerators: a kind added there but not here would give replies a value that the
// described type does not list.
template <>
struct NamedTypeOf<launch::headless::PackageIssueKind> {
    static constexpr std::string_view kName = "PackageIssueKind";
    static NamedType describe(TypeCollection&) {
        return NamedType{std::string(kName),
                         {},
                         {"packageUnavailable", "versionUnavailable", "versionYanked", "noUsableVersion"},
                         true,
                         {}};
    }
};

}  // namespace vo::commands::table

namespace vo::commands::launch::headless {

namespace {

using table::arg;
using table::Context;
using table::Mode;

// Gathers what a hython run uses from the application state. It is shared by the command and the
// remote row, so both run with the same services.
HythonServices hython_services(const Context& c) {
    HythonServices services;
    services.api = c.state->try_get<api::ApiClient>();
    services.dev_builds = c.state->try_get<DevBuildHooks>();
    // The holds belong to the session hub. Without a hub the field keeps its default value and the
    // run is still passed on.
    if (const auto* hub = c.state->try_get<session::SessionHub>()) services.holds = hub->holds;
    return services;
}

}  // namespace

// Descriptors are matched to a callback's parameters by position, after the context. Parameters
// and descriptors must therefore be added, removed or reordered together; the names in the
// callback play no part, as with dev for use_dev_overrides.
void register_headless_commands(table::CommandTable& t) {
    t.add(table::command(
        "run_hython", Mode::Task,
        "Runs inline Python (\"code\") or a .py file (\"scriptPath\"), exactly one of the two, headless under the "
        "project's hython with the project's resolved package environment. \"args\" become the script's arguments "
        "after its name. \"useDevOverrides\" true rebuilds and links the project's dev packages first. "
        "\"timeoutSecs\" defaults to 120 and is clamped to 1800. \"maxMemoryMb\" caps the child's resident memory: "
        "absent means half of the machine's physical memory, 0 disables the cap, any other value is clamped to "
        "between 256 and the total memory; a breach kills the run and marks the result as killed for memory.",
        [](Context& c, std::string project_id, std::optional<std::string> code, std::optional<std::string> script_path,
           std::optional<std::vector<std::string>> args, std::optional<bool> dev, std::optional<std::uint64_t> timeout,
           std::optional<std::uint64_t> memory) {
            // HythonRequest is filled by position. code and script_path have the same type, as do
            // timeout and memory, so swapping either pair would still compile. The values go on as
            // received: an absent option stays an empty optional, and no default or limit is
            // applied at this point.
            return run_hython(hython_services(c),
                              HythonRequest{std::move(project_id), std::move(code), std::move(script_path),
                                            std::move(args), dev, timeout, memory});
        },
        arg<std::string>("project_id"), arg<std::optional<std::string>>("code"),
        arg<std::optional<std::string>>("script_path"), arg<std::optional<std::vector<std::string>>>("args"),
        arg<std::optional<bool>>("use_dev_overrides"), arg<std::optional<std::uint64_t>>("timeout_secs"),
        arg<std::optional<std::uint64_t>>("max_memory_mb")));

    // Needs nothing from the context, since the specs arrive with the call. That is why it also
    // works for a project that has not been saved.
    t.add(table::command(
        "verify_project_packages", Mode::Task,
        "Verifies that every spec of a package list can still be installed as written. It takes the specs rather "
        "than a project id so that the project form can check what it currently holds, unsaved edits and not yet "
        "created projects included, for personal and team projects alike. \"targetId\" limits the exemption for "
        "dev and local overrides to the project being edited; the UI sends none while creating a project.",
        [](Context&, std::vector<std::string> specs, std::optional<std::string> target_id) {
            // An absent target_id gives an empty exemption, so each distinct spec with a non-blank
            // name is looked up in the registries.
            return verify_project_packages(specs, target_id);
        },
        arg<std::vector<std::string>>("package_specs"), arg<std::optional<std::string>>("target_id")));

    // The id is the only input, and the callback leaves the context unused.
    t.add(table::command(
        "get_project_scripts", Mode::Task,
        "Lists the scripts declared by the project's installed packages; \"projectId\" may be a personal project's "
        "id or a team project's id; the project folder is keyed by the id alone.",
        [](Context&, std::string project_id) { return get_project_scripts(project_id); },
        arg<std::string>("project_id")));

    t.add(table::command(
        "run_project_script", Mode::Task,
        "Starts a package's script in the scope of a project and returns at once; \"script-finished-event\" "
        "follows when the script ends.",
        [](Context& c, std::string project_id, std::string package_name, std::string script_name) {
            // Looked up as a pointer because the hub may be absent. The script then runs with null
            // holds and keeps nothing of the package store, instead of being refused.
            const auto* hub = c.state->try_get<session::SessionHub>();
            // RunningScripts is fetched with get as a required object, while the event sink is
            // optional and passed as a pointer. The reply reports the start only; how the script
            // ended arrives later as an event.
            return run_project_script(c.state->get<quarn::RunningScripts>(),
                                      c.state->try_get<foundation::events::AppEvents>(), project_id, package_name,
                                      script_name, hub != nullptr ? hub->holds : nullptr);
        },
        arg<std::string>("project_id"), arg<std::string>("package_name"), arg<std::string>("script_name")));

    t.add(table::command(
        "cancel_project_script", Mode::Task,
        "Kills every running process of that project, package and script, in case the script was started more "
        "than once.",
        [](Context& c, std::string project_id, std::string package_name, std::string script_name) {
            // Must use the same RunningScripts object as run_project_script, because that is where
            // the started runs are found. Project, package and script name together select them,
            // so other scripts of the same package go on running.
            cancel_project_script(c.state->get<quarn::RunningScripts>(),
                                  c.state->try_get<foundation::events::AppEvents>(), project_id, package_name,
                                  script_name);
        },
        arg<std::string>("project_id"), arg<std::string>("package_name"), arg<std::string>("script_name")));

    // The remote form of the command above, with its own help text and descriptors that give each
    // type as a string. Only project_id is required. A change to the parameters of run_hython has
    // to be made in both rows.
    t.add_remote(table::remote_row(
        "run_hython",
        "Run a Python script or inline code under a project's Houdini 'hython' interpreter, headless (no GUI, "
        "no live session), with the project's fully-resolved package environment. Provide exactly one of "
        "'code' (inline Python) or 'script_path' (a .py on disk); 'args' become sys.argv[1:]. "
        "use_dev_overrides=true rebuilds and links the project's dev packages first (so the script sees your "
        "local build), like a dev launch. timeout_secs defaults to 120 and is clamped to 1800; hython "
        "cold-start is slow. max_memory_mb caps the child's RSS via a memory watchdog (omitted = half the "
        "machine's RAM, 0 = disabled, else clamped to [256, total RAM]); a breach kills the run and sets "
        "mem_killed — split leaky batch work (e.g. many APEX snippet compiles) across smaller runs instead of "
        "raising the cap. Returns exit_code (null if killed), stdout, stderr, timed_out, mem_killed, "
        "peak_memory_mb, duration_ms, and the resolved hython_path. Use this for headless cooks, regression "
        "checks, or scene queries; use sessions_exec_python to drive an already-running GUI session instead.",
        [](const Context& c, std::string project_id, std::optional<std::string> code,
           std::optional<std::string> script_path, std::optional<std::vector<std::string>> args,
           std::optional<bool> dev, std::optional<std::uint64_t> timeout, std::optional<std::uint64_t> memory) {
            // The same positional request as in the command row, so equal arguments lead to the
            // same run whichever way the call came in.
            return run_hython(hython_services(c),
                              HythonRequest{std::move(project_id), std::move(code), std::move(script_path),
                                            std::move(args), dev, timeout, memory});
        },
        table::required("project_id", "string"), table::optional("code", "string"),
        table::optional("script_path", "string"), table::optional("args", "string[]"),
        table::optional("use_dev_overrides", "boolean"), table::optional("timeout_secs", "number"),
        table::optional("max_memory_mb", "number")));
}

}  // namespace vo::commands::launch::headless
