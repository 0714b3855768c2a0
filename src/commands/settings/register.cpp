/*
 * Binds the settings functions to named rows, one set for the UI's IPC calls and a smaller one for
 * the remote control API. Rows are thin: a lambda takes the decoded arguments and calls the
 * settings store, a body from commands.hpp or an object in the managed state. Those objects (the
 * tray flag, the desktop services, the remote API switch) are looked up when a row runs, not at
 * registration, so they may be registered later than the rows. Where a setting also drives files
 * or a server, the value is stored first and acted on afterwards.
 */
#include "commands/settings/register.hpp"

#include "commands/diagnostics/claude_mcp.hpp"
#include "commands/settings/commands.hpp"
#include "commands/settings/desktop_services.hpp"
#include "commands/settings/frontend_error.hpp"
#include "commands/settings/memory_flags.hpp"
#include "commands/settings/remote_api_switch.hpp"
#include "commands/settings/settings_store.hpp"
#include "foundation/log/log.hpp"

#include <fmt/format.h>

namespace vo::commands::settings {

namespace {

using table::arg;
using table::command;
using table::Context;
using table::Mode;
using table::remote_row;
using table::required;

// The same text as kSettingsCommandsTarget in commands.cpp, so messages from both files appear
// under one log target.
constexpr std::string_view kSettingsRegisterTarget = "vostrelle_desktop_lib::commands::settings";

std::expected<void, AppError> set_claude_mcp_plugin(bool enabled) {
    // Storing comes first because reconcile() takes no argument and works from the stored value.
    // If the write fails, the function returns before the plug-in's files are touched.
    if (auto stored = set_bool_setting(kClaudeMcpPlugin, enabled); !stored) return stored;
    foundation::log::info(kSettingsRegisterTarget, "Claude Code MCP plugin set to {}", enabled);
    // The plug-in's files follow the stored value; their trouble is logged
    // there and never fails the switch.
    claude_mcp::reconcile();
    return {};
}

// The assistant's token file must carry the new token at once, or its MCP
// server is locked out until the next start.
std::expected<std::string, AppError> regenerate_token_and_resync() {
    // The new token is already stored once this succeeds. A failed resync below is therefore only
    // logged: returning it as an error would keep from the caller a token that has already
    // replaced the old one.
    auto token = regenerate_remote_api_token();
    if (!token) return token;
    // The default of true makes an unset key count as on, as get_claude_mcp_plugin reports it.
    // With the setting off, detection is not even run and the token file is left alone.
    if (read_bool_setting(kClaudeMcpPlugin, true) && claude_mcp::claude_code_detected()) {
        if (auto synced = claude_mcp::sync_token_file(); !synced)
            foundation::log::warn(kSettingsRegisterTarget, "claude-mcp: token-file resync after regenerate failed: {}",
                                  synced.error().message);
    }
    return token;
}

void add_ipc_rows(table::CommandTable& t) {
    // The only row in Mode::Inline. Its body formats and writes one log line and returns nothing,
    // so the UI has no result to handle.
    t.add(command(
        "report_frontend_error", Mode::Inline,
        "Writes an error reported by the UI into the application log at level error under the log target "
        "\"frontend\".",
        [](Context&, FrontendError error) { report_frontend_error(error); }, arg<FrontendError>("error")));
    t.add(command(
        "set_autostart", Mode::Task, "Turns launch at login on or off.",
        [](Context&, bool enabled) { return set_autostart(enabled); }, arg<bool>("enabled")));
    t.add(command("get_autostart", Mode::Task, "Whether launch at login is on.",
                  [](Context&) { return get_autostart(); }));
    t.add(command("update_self_supported", Mode::Task,
                  "Whether this installation can apply an update in-process (on Linux only an AppImage can).",
                  [](Context&) { return update_self_supported(); }));
    // The remote rows use the same MinimizeToTrayFlag, so a change from either side is seen by
    // both. The flag is atomic, so these rows need no lock around it.
    t.add(command(
        "set_minimize_to_tray", Mode::Task, "Whether closing the main window hides it to the tray (until restart).",
        [](Context& ctx, bool enabled) { ctx.state->get<MinimizeToTrayFlag>().value.store(enabled); },
        arg<bool>("enabled")));
    t.add(command("get_minimize_to_tray", Mode::Task, "Whether closing the main window hides it to the tray.",
                  [](Context& ctx) { return ctx.state->get<MinimizeToTrayFlag>().value.load(); }));
    t.add(command("save_window_placement", Mode::Task,
                  "Writes the main window's placement to disk now (the UI calls it before applying an update).",
                  [](Context& ctx) {
                      // try_get gives a null pointer when no DesktopServices is registered, and
                      // the command then does nothing and still succeeds. open_logs_dir and
                      // open_path use get instead, as they cannot do their work without the
                      // service.
                      if (auto* desktop = ctx.state->try_get<DesktopServices>()) desktop->save_window_placement();
                  }));
    t.add(command("open_logs_dir", Mode::Task, "Opens the log folder in the system's file manager.",
                  [](Context& ctx) { return open_logs_dir(ctx.state->get<DesktopServices>()); }));
    t.add(command(
        "open_path", Mode::Task,
        "Opens a folder or document inside the application's home folder, or a crash log that the autosave scan "
        "lists, with the system's default application.",
        [](Context& ctx, std::string path) { return open_path(ctx.state->get<DesktopServices>(), path); },
        arg<std::string>("path")));
    t.add(command("take_recovery_notice", Mode::Task,
                  "Returns the database-recovery notice once and clears it; null when there is none.",
                  [](Context&) { return take_recovery_notice(); }));
    // The default is passed at each read, not kept with the key. The remote row of the same name
    // must pass the same false, or the two would disagree while the key is unset.
    t.add(command("get_claude_plugins_discovery", Mode::Task, "The setting claude_plugins_discovery (default false).",
                  [](Context&) { return read_bool_setting(kClaudePluginsDiscovery, false); }));
    t.add(command(
        "set_claude_plugins_discovery", Mode::Task, "Stores claude_plugins_discovery.",
        [](Context&, bool enabled) { return set_claude_plugins_discovery(enabled); }, arg<bool>("enabled")));
    // This default must stay equal to the one in regenerate_token_and_resync; otherwise, for an
    // unset key, the UI would show the plug-in as off while a new token was still written to its
    // file.
    t.add(command("get_claude_mcp_plugin", Mode::Task, "The setting claude_mcp_plugin (default true).",
                  [](Context&) { return read_bool_setting(kClaudeMcpPlugin, true); }));
    t.add(command(
        "set_claude_mcp_plugin", Mode::Task,
        "Stores claude_mcp_plugin, then installs or removes the assistant plug-in's files for Claude Code to match.",
        [](Context&, bool enabled) { return set_claude_mcp_plugin(enabled); }, arg<bool>("enabled")));
    // Independent of the stored setting: claude_mcp_plugin can be true while this is false, and
    // regenerating the token then skips the token file.
    t.add(
        command("get_claude_code_detected", Mode::Task,
                "Whether Claude Code looks installed on this machine (the plug-in setting has no effect until it is).",
                [](Context&) { return claude_mcp::claude_code_detected(); }));
    t.add(command("get_remote_session_compat", Mode::Task, "The setting remote_session_compat (default true).",
                  [](Context&) { return read_bool_setting(kRemoteSessionCompat, true); }));
    t.add(command(
        "set_remote_session_compat", Mode::Task, "Stores remote_session_compat.",
        [](Context&, bool enabled) { return set_remote_session_compat(enabled); }, arg<bool>("enabled")));
    t.add(command("get_houdini_search_paths", Mode::Task, "The extra folders searched for Houdini installations.",
                  [](Context&) { return houdini_search_paths(); }));
    // The UI should show the returned list in place of what it sent, as the two can differ: {"
    // /opt/a ", "/opt/a", ""} comes back as one entry, "/opt/a".
    t.add(command(
        "set_houdini_search_paths", Mode::Task,
        "Trims the folders, drops empty entries and repeats, stores the list and returns what was stored.",
        [](Context&, std::vector<std::string> paths) { return set_houdini_search_paths(paths); },
        arg<std::vector<std::string>>("paths")));
    // The return type is spelled out because the lambda returns an unexpected on one path and a
    // RemoteApiConfig on the other, which type deduction cannot unite.
    t.add(command("get_remote_api_config", Mode::Task, "The remote control API's connection details and bearer token.",
                  [](Context& ctx) -> std::expected<RemoteApiConfig, AppError> {
                      const auto& remote = ctx.state->get<RemoteApiSwitch>();
                      RemoteApiConfig config;
                      // enabled is the stored wish and running the server's actual state. They can
                      // differ, for example when the setting is on but the server ended by itself.
                      config.enabled = read_bool_setting(kRemoteApiEnabled, true);
                      config.running = remote.is_running();
                      // This read may write: the first call ever makes and stores the token.
                      // Without a token the whole request fails; no partly filled config is
                      // returned.
                      auto token = remote_api_token();
                      if (!token) return std::unexpected(std::move(token.error()));
                      config.token = std::move(*token);
                      // The port is read once and base_url is built from that copy, so the two
                      // fields agree within one answer: port 5000 gives a base_url ending in
                      // ":5000".
                      config.port = remote.port();
                      config.base_url = fmt::format("http://127.0.0.1:{}", config.port);
                      return config;
                  }));
    t.add(command(
        "set_remote_api_enabled", Mode::Task, "Stores remote_api_enabled, then starts or stops the server.",
        [](Context& ctx, bool enabled) -> std::expected<void, AppError> {
            // The write must come before start(), which starts the server only when its setting
            // allows: called earlier, it would still find the old "false". A failed write returns
            // here and leaves the server as it was.
            if (auto stored = store_remote_api_enabled(enabled); !stored) return stored;
            auto& remote = ctx.state->get<RemoteApiSwitch>();
            // Neither call reports a result, so success here means that the value was stored and
            // the switch was told. Whether the server is up shows in the running field of
            // get_remote_api_config.
            if (enabled) remote.start(ctx);
            else remote.stop(ctx);
            return {};
        },
        arg<bool>("enabled")));
    // Goes through the local wrapper and not straight to regenerate_remote_api_token, which by
    // itself would leave the old token in the assistant's file.
    t.add(command("regenerate_remote_api_token", Mode::Task,
                  "Replaces the remote control API's bearer token and returns the new one; clients holding the "
                  "old token are refused from their next request.",
                  [](Context&) { return regenerate_token_and_resync(); }));
}

// Offers a get and a set row for four on/off settings. The server's own switch and token, the
// search paths and the commands that open files have rows only on the IPC side.
void add_remote_rows(table::CommandTable& t) {
    using Ctx = const Context&;
    t.add_remote(remote_row("get_autostart", "Get launch-on-login state.", [](Ctx) { return get_autostart(); }));
    // The parameter is described by name and JSON type as text, where the IPC row uses arg<bool>;
    // "boolean" has to agree with the lambda's bool by hand.
    t.add_remote(remote_row(
        "set_autostart", "Set launch-on-login state.", [](Ctx, bool enabled) { return set_autostart(enabled); },
        required("enabled", "boolean")));
    t.add_remote(remote_row("get_minimize_to_tray", "Get minimize-to-tray state.",
                            [](Ctx app) { return app.state->get<MinimizeToTrayFlag>().value.load(); }));
    // The context is const here, yet the flag can be changed: state is reached through a pointer,
    // and the constness of the context does not extend to what it points to.
    t.add_remote(remote_row(
        "set_minimize_to_tray", "Set minimize-to-tray state.",
        [](Ctx app, bool enabled) { app.state->get<MinimizeToTrayFlag>().value.store(enabled); },
        required("enabled", "boolean")));
    t.add_remote(remote_row("get_claude_plugins_discovery", "Get Claude-plugins discovery state.",
                            [](Ctx) { return read_bool_setting(kClaudePluginsDiscovery, false); }));
    t.add_remote(remote_row(
        "set_claude_plugins_discovery", "Set Claude-plugins discovery state.",
        [](Ctx, bool enabled) { return set_claude_plugins_discovery(enabled); }, required("enabled", "boolean")));
    t.add_remote(remote_row("get_remote_session_compat", "Get remote-session compat state.",
                            [](Ctx) { return read_bool_setting(kRemoteSessionCompat, true); }));
    t.add_remote(remote_row(
        "set_remote_session_compat", "Set remote-session compat state.",
        [](Ctx, bool enabled) { return set_remote_session_compat(enabled); }, required("enabled", "boolean")));
}

}  // namespace

// The eight remote names also exist as IPC rows, each with a lambda of its own. A change to a
// default or a step made inside one lambda has to be repeated in its twin; a change in the
// function both call reaches the two at once.
void register_settings_commands(table::CommandTable& t) {
    add_ipc_rows(t);
    add_remote_rows(t);
}

}  // namespace vo::commands::settings
