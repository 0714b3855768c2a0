// The whole command surface against its agreed lists: the IPC catalogue and
// dispatch, the UI events, and the remote control API's table with the
// command list and manifest it serves.

#include "ipc/catalogue.hpp"
#include "ipc/event_catalogue.hpp"
#include "remote_api/command_table.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Every IPC command, in catalogue order.
const std::vector<std::string_view> kIpcCommands = {
    "get_projects",
    "create_project",
    "update_project",
    "reorder_projects",
    "delete_project",
    "launch_project",
    "run_hython",
    "build_dev_packages",
    "get_dev_build_profile",
    "set_dev_build_profile",
    "list_debug_build_projects",
    "sync_pull_projects",
    "sync_push_projects",
    "project_upload_banner",
    "project_upload_banner_bytes",
    "get_banner_download_url",
    "project_upload_splash",
    "project_upload_splash_bytes",
    "get_splash_download_url",
    "read_image_as_data_url",
    "cropper_open",
    "cropper_close",
    "logs_open",
    "logs_close",
    "read_app_log",
    "create_error_report",
    "dev_build_snapshot",
    "report_frontend_error",
    "prepare_project",
    "verify_project_packages",
    "get_project_scripts",
    "run_project_script",
    "cancel_project_script",
    "get_package_scripts",
    "run_package_script",
    "cancel_package_script",
    "package_run_vo_setup",
    "discover_houdini_installations",
    "validate_houdini_installation",
    "uninstall_houdini",
    "uninstall_houdini_batch",
    "set_project_houdini_edition",
    "list_project_houdini_editions",
    "quarn_list_packages",
    "quarn_remove_package",
    "quarn_packages_in_use",
    "quarn_open_package_install_dir",
    "quarn_discover_packages",
    "quarn_search_packages",
    "quarn_get_package_versions",
    "quarn_check_compatibility",
    "quarn_validate_local_package",
    "quarn_init_package",
    "quarn_pack_package",
    "quarn_read_package_manifest",
    "quarn_update_package_manifest",
    "creator_list_packages",
    "creator_list_org_packages",
    "creator_create_package",
    "creator_register_version",
    "creator_list_package_versions",
    "creator_yank_version",
    "creator_delete_version",
    "list_dev_packages",
    "list_all_dev_packages",
    "add_dev_package",
    "remove_dev_package",
    "open_dev_package_dir",
    "list_local_packages",
    "add_local_package",
    "remove_local_package",
    "open_local_package_dir",
    "auth_login_initiate",
    "auth_refresh_token",
    "get_credentials",
    "clear_credentials",
    "user_get_profile",
    "user_get_library",
    "org_list",
    "org_get_library",
    "list_storage",
    "upload_to_storage",
    "upload_to_sidefx_storage",
    "team_list",
    "team_list_my_projects",
    "user_list_team_projects",
    "team_create",
    "team_update",
    "team_delete",
    "team_list_members",
    "team_add_member",
    "team_update_member",
    "team_remove_member",
    "team_create_project",
    "team_update_project",
    "team_reorder_projects",
    "team_delete_project",
    "team_project_draft_list",
    "team_project_draft_save",
    "team_project_draft_delete",
    "set_autostart",
    "get_autostart",
    "update_self_supported",
    "set_minimize_to_tray",
    "get_minimize_to_tray",
    "save_window_placement",
    "open_logs_dir",
    "open_path",
    "take_recovery_notice",
    "get_claude_plugins_discovery",
    "set_claude_plugins_discovery",
    "get_claude_mcp_plugin",
    "set_claude_mcp_plugin",
    "get_claude_code_detected",
    "get_remote_session_compat",
    "set_remote_session_compat",
    "get_houdini_search_paths",
    "set_houdini_search_paths",
    "get_remote_api_config",
    "set_remote_api_enabled",
    "regenerate_remote_api_token",
    "sidefx_list_builds",
    "sidefx_download_build",
    "sidefx_cancel_download",
    "sidefx_install_build",
    "sidefx_has_launcher_cli",
    "sidefx_install_via_launcher",
    "sidefx_get_platform_id",
    "sidefx_install_symbols",
    "sessions_list",
    "sessions_kill",
    "sessions_restart",
    "sessions_focus",
    "sessions_list_autosaves",
    "sessions_recover",
    "sessions_set_name",
    "sessions_bridge_call",
    "sessions_exec_python",
    "sync_shared_projects",
    "start_background_sync",
    "stop_background_sync",
};

// The commands that answer on the calling thread; all others run as tasks.
const std::set<std::string_view> kInlineCommands = {
    "report_frontend_error",   "sessions_list",    "sessions_kill",     "sessions_focus",
    "sessions_list_autosaves", "sessions_recover", "sessions_set_name",
};

// Expected shape of one UI event. Both the name and the keys are views onto string literals, which
// live for the whole program, so the tables can be copied or iterated without owning any text.
struct Event {
    std::string_view name;
    // Order counts as well as content: the registry test compares this vector with the payload's
    // fields element by element, so swapping two keys fails just as a missing one does.
    std::vector<std::string_view> keys;  // payload keys in order; none: the payload is null
};

// Every UI event, in registration order, with its payload's keys.
const std::vector<Event> kEvents = {
    {"side-fx-progress-event", {"downloadId", "phase", "progress", "bytesDownloaded", "totalBytes", "message"}},
    {"launch-progress-event", {"projectId", "phase", "message"}},
    {"preparation-progress-event", {"projectId", "phase", "message", "progress", "bytesDownloaded", "totalBytes"}},
    {"script-finished-event", {"projectId", "packageName", "scriptName", "exitCode", "success"}},
    {"package-script-finished-event", {"sourceKey", "scriptName", "exitCode", "success"}},
    {"shared-project-updated-event", {"projectIds", "orgSlug"}},
    {"package-sync-progress-event", {"projectId", "status", "message"}},
    {"auth-success-event", {}},
    {"o-auth-error", {"code", "description"}},
    {"session-changed-event", {}},
    {"dev-build-start", {"packages", "profile", "seq"}},
    {"dev-build-line", {"stream", "text", "seq"}},
    {"dev-build-outcome", {"ran", "success", "packagesBuilt", "failedPackage", "logPath", "seq"}},
    {"dev-build-launch-error", {"message", "seq"}},
    {"project-packages-missing-event", {"projectId", "name", "packageCount"}},
    {"quarn-cache-reconciled-event", {"teamProjectsReset"}},
    {"check-for-updates-event", {}},
    {"restart-requested-event", {}},
    {"upload-progress-event", {"sentBytes", "totalBytes"}},
    {"cropper-open-event", {"requestId", "filePath", "fileName", "aspect"}},
    {"cropper-result-event", {"requestId", "base64", "fileName"}},
    {"cropper-error-event", {"requestId", "message"}},
};

// One expected argument of a remote command. The type is spelled as the remote table spells it, so
// a list of strings is "string[]" here; the manifest test translates that spelling before it
// compares schemas.
struct RemoteArg {
    std::string_view name;
    std::string_view type;
    bool required;
};
// One expected remote command. The test matches rows to the registry, the command list and the
// manifest by index, so a new command has to be inserted at the same position as in the served
// table, not just appended here.
struct RemoteRow {
    std::string_view name;
    std::vector<RemoteArg> args;
};

// The remote control API's table, in order, with each command's arguments.
const std::vector<RemoteRow> kRemoteRows = {
    {"get_projects", {}},
    {"create_project", {{"request", "object", true}}},
    {"update_project", {{"request", "object", true}}},
    {"delete_project", {{"id", "string", true}}},
    {"launch_project",
     {{"project_id", "string", true},
      {"use_dev_overrides", "boolean", false},
      {"profiler", "string", false},
      {"profiler_args", "string[]", false}}},
    {"run_hython",
     {{"project_id", "string", true},
      {"code", "string", false},
      {"script_path", "string", false},
      {"args", "string[]", false},
      {"use_dev_overrides", "boolean", false},
      {"timeout_secs", "number", false},
      {"max_memory_mb", "number", false}}},
    {"get_credentials", {}},
    {"clear_credentials", {}},
    {"user_get_profile", {}},
    {"user_get_library", {}},
    {"org_list", {}},
    {"discover_houdini_installations", {}},
    {"validate_houdini_installation", {{"path", "string", true}}},
    {"uninstall_houdini", {{"path", "string", true}}},
    {"uninstall_houdini_batch", {{"paths", "string[]", true}}},
    {"sidefx_install_symbols",
     {{"version", "string", true}, {"build_number", "string", true}, {"organization", "string", false}}},
    {"sidefx_install_symbols_status", {{"job_id", "string", true}}},
    {"quarn_list_packages", {}},
    {"quarn_search_packages", {{"query", "string", true}}},
    {"quarn_get_package_versions", {{"package_name", "string", true}}},
    {"quarn_check_compatibility",
     {{"package_name", "string", true}, {"package_version", "string", true}, {"houdini_version", "string", true}}},
    {"quarn_remove_package", {{"package_name", "string", true}, {"package_version", "string", true}}},
    {"list_dev_packages", {{"target_id", "string", true}}},
    {"list_all_dev_packages", {}},
    {"add_dev_package", {{"name", "string", true}, {"path", "string", true}, {"target_id", "string", true}}},
    {"remove_dev_package", {{"name", "string", true}, {"target_id", "string", true}}},
    {"list_local_packages", {{"target_id", "string", true}}},
    {"add_local_package", {{"path", "string", true}, {"target_id", "string", true}}},
    {"remove_local_package", {{"name", "string", true}, {"target_id", "string", true}}},
    {"sessions_list", {}},
    {"sessions_kill", {{"session_id", "string", true}}},
    {"sessions_restart", {{"session_id", "string", true}, {"use_dev_overrides", "boolean", false}}},
    {"sessions_focus", {{"session_id", "string", true}}},
    {"sessions_list_autosaves", {}},
    {"sessions_recover", {{"path", "string", true}}},
    {"sessions_set_name", {{"session_id", "string", true}, {"name", "string", false}}},
    {"sessions_bridge_call", {{"session_id", "string", true}, {"method", "string", true}, {"params", "object", false}}},
    {"sessions_exec_python", {{"session_id", "string", true}, {"code", "string", true}}},
    {"get_autostart", {}},
    {"set_autostart", {{"enabled", "boolean", true}}},
    {"get_minimize_to_tray", {}},
    {"set_minimize_to_tray", {{"enabled", "boolean", true}}},
    {"get_claude_plugins_discovery", {}},
    {"set_claude_plugins_discovery", {{"enabled", "boolean", true}}},
    {"get_remote_session_compat", {}},
    {"set_remote_session_compat", {{"enabled", "boolean", true}}},
};

}  // namespace

// Checks the expected lists themselves before the other tests lean on them. The sizes are written
// as literals, so adding or dropping a name means changing the number too, and an accidental edit
// to a list shows up here.
TEST(CommandSurface, TheListsHoldEveryCommandAndEventOnce) {
    EXPECT_EQ(kIpcCommands.size(), 141u);
    // A set collapses repeats, so this catches what the plain size cannot: with one name listed
    // twice and another lost, the vector would still hold 141 entries but the set only 140.
    EXPECT_EQ(std::set<std::string_view>(kIpcCommands.begin(), kIpcCommands.end()).size(), 141u);
    EXPECT_EQ(kEvents.size(), 22u);
    EXPECT_EQ(kRemoteRows.size(), 46u);
}

// Ties three things together: the dispatch table must equal the expected list, and the exported
// catalogue must equal the dispatch table. Since vector equality compares length and then each
// position, a command that is present but moved fails as well.
TEST(CommandSurface, CatalogueAndDispatchHoldTheIpcCommandsInOrder) {
    std::vector<std::string_view> dispatched;
    for (const auto& c : vo::ipc::commands()) dispatched.push_back(c.name);
    EXPECT_EQ(dispatched, kIpcCommands);

    // The export needs a type collection to work with, but this test reads only the records it
    // returns and does not inspect the collection afterwards.
    vo::ipc::TypeCollection types;
    const auto catalogue = vo::ipc::export_command_catalog(types);
    // Exactly the agreed commands: one more is a command the peers do not know.
    EXPECT_EQ(catalogue.size(), 141u);
    // These views point at names held by the catalogue records, so the catalogue is kept in a
    // named local that outlives them.
    std::vector<std::string_view> catalogued;
    for (const auto& record : catalogue) {
        catalogued.push_back(record.name);
        // Each record is expected to be async unless its name is in the inline set:
        // "sessions_kill" is in the set, so is_async must be false, while "get_projects" is not,
        // so it must be true. Moving a command between the calling thread and a task therefore
        // requires an edit to that set. The streamed name identifies the record in a failure, as
        // the loop carries on after a mismatch.
        EXPECT_EQ(record.is_async, !kInlineCommands.contains(record.name)) << record.name;
        EXPECT_FALSE(record.deprecated) << record.name;
    }
    // Compared with the dispatch names rather than the expected list, so a failure here means the
    // two program tables disagree with each other, whatever the list above says.
    EXPECT_EQ(catalogued, dispatched);
    // Injected state never reaches the UI's argument lists.
    auto launch = std::find_if(catalogue.begin(), catalogue.end(), [](auto& r) { return r.name == "launch_project"; });
    // Has to be an ASSERT: it leaves the test when the command is not found, whereas an EXPECT
    // would carry on and dereference the end iterator below.
    ASSERT_NE(launch, catalogue.end());
    std::vector<std::string> args;
    for (const auto& a : launch->args) args.push_back(a.name);
    // The expected names are the three the UI passes, in order. The remote row for the same
    // command also has profiler_args, so the two surfaces are held to separate lists and a change
    // to one does not carry over to the other.
    EXPECT_EQ(args, (std::vector<std::string>{"project_id", "use_dev_overrides", "profiler"}));
}

// Walks the registry and the expected events in step. For each event the registered name, the name
// derived from its payload, the payload's keys and the lookup by name all have to agree.
TEST(CommandSurface, EventRegistryHoldsTheUiEventsWithTheirPayloadKeys) {
    const auto events = vo::ipc::ui_events();
    // Stops the test on a size mismatch, because the loop runs to the registry's size and uses the
    // same index into the expected list; a longer registry would read past its end.
    ASSERT_EQ(events.size(), kEvents.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
        // Adds the event's name to any failure reported in this iteration, since the checks below
        // would otherwise not say which index they were at. The trace ends with the loop body.
        SCOPED_TRACE(kEvents[i].name);
        EXPECT_EQ(events[i].name, kEvents[i].name);
        // The name is reached by a second route, from the payload's own name, and must match the
        // registered one. Renaming a payload without its event, or the reverse, breaks this line.
        EXPECT_EQ(vo::ipc::event_name_of(events[i].payload.name), kEvents[i].name);
        std::vector<std::string_view> keys;
        for (const auto& f : events[i].payload.fields) keys.push_back(f.key);
        // For an event without a payload, such as "auth-success-event", both sides are empty
        // vectors and compare equal.
        EXPECT_EQ(keys, kEvents[i].keys);
        EXPECT_TRUE(vo::ipc::is_ui_event(kEvents[i].name));
    }
}

// Checks one expected table against three views of the remote API: the registry, the plain command
// list and the manifest. The registry is compared field by field, while the manifest's schema is
// compared with JSON rebuilt from the expected arguments.
TEST(CommandSurface, RemoteTableCommandListAndManifestHoldTheRemoteRows) {
    const auto& expected = kRemoteRows;
    const auto registry = vo::remote_api::dispatch::registry();
    // This and the two size checks below are ASSERTs because the loop indexes all three with the
    // expected list's positions; a shorter one would be read out of range.
    ASSERT_EQ(registry.size(), expected.size());
    const nlohmann::json list = vo::remote_api::dispatch::command_list();
    const nlohmann::json manifest = vo::remote_api::dispatch::command_manifest();
    ASSERT_EQ(list["commands"].size(), expected.size());
    ASSERT_EQ(manifest["commands"].size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const RemoteRow& want = expected[i];
        SCOPED_TRACE(std::string(want.name));
        EXPECT_EQ(registry[i].name, want.name);
        // Guards the argument loop in the same way. A mismatch ends the whole test, so later rows
        // are not checked until this one agrees.
        ASSERT_EQ(registry[i].args.size(), want.args.size());
        // Both values are created explicitly as an empty object and an empty array. A
        // default-constructed json is null, which does not equal {} or [], so commands without
        // arguments, such as "org_list", would fail the comparisons below.
        nlohmann::json properties = nlohmann::json::object();
        nlohmann::json required = nlohmann::json::array();
        for (std::size_t a = 0; a < want.args.size(); ++a) {
            EXPECT_EQ(registry[i].args[a].name, want.args[a].name);
            EXPECT_EQ(registry[i].args[a].type, want.args[a].type);
            EXPECT_EQ(registry[i].args[a].required, want.args[a].required);
            const std::string type(want.args[a].type);
            // Translates the table's type names to JSON Schema ones: "string[]" becomes "array"
            // and the rest stay as they are. For "launch_project" this gives project_id and
            // profiler as "string", use_dev_overrides as "boolean" and profiler_args as "array".
            properties[std::string(want.args[a].name)] =
                type == "string[]" ? nlohmann::json("array") : nlohmann::json(type);
            // Appended in argument order, and JSON arrays compare in order, so the manifest must
            // list required names as the table does. For "sidefx_install_symbols" the result is
            // ["version", "build_number"], with the optional organization left out.
            if (want.args[a].required) required.push_back(std::string(want.args[a].name));
        }
        EXPECT_FALSE(registry[i].description.empty());
        EXPECT_EQ(list["commands"][i], nlohmann::json(std::string(want.name)));
        const nlohmann::json& entry = manifest["commands"][i];
        EXPECT_EQ(entry["name"], nlohmann::json(std::string(want.name)));
        // Description texts are not in the expected rows; the manifest only has to repeat the
        // registry's text, which was checked above to be non-empty. Rewording one needs no change
        // here.
        EXPECT_EQ(entry["description"], nlohmann::json(std::string(registry[i].description)));
        EXPECT_EQ(entry["input_schema"]["required"], required);
        // Reduces each served property to its "type" before comparing, so any further schema
        // detail on a property does not affect the result. Objects compare by key, so a missing or
        // extra property fails but the order of properties does not matter.
        nlohmann::json served_types = nlohmann::json::object();
        for (const auto& [key, schema] : entry["input_schema"]["properties"].items())
            served_types[key] = schema["type"];
        EXPECT_EQ(served_types, properties);
    }
}
