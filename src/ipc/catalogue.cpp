#include "ipc/catalogue.hpp"

#include "commands/settings/commands.hpp"
#include "commands/settings/frontend_error.hpp"
#include "commands/settings/memory_flags.hpp"
#include "commands/settings/settings_store.hpp"
#include "ipc/record_readers.hpp"
#include "ipc/remote_api_switch.hpp"

#include <fmt/format.h>

namespace vo::ipc {

namespace {

namespace settings = vo::commands::settings;
using foundation::AppError;

std::vector<Command> build_table() {
    std::vector<Command> t;
    t.push_back(command(
        "report_frontend_error", Mode::Inline,
        "Writes an error reported by the UI into the application log at level error under the log target "
        "\"frontend\".",
        [](Context&, settings::FrontendError error) { settings::report_frontend_error(error); },
        arg<settings::FrontendError>("error")));
    t.push_back(command(
        "set_autostart", Mode::Task, "Turns launch at login on or off.",
        [](Context&, bool enabled) { return settings::set_autostart(enabled); }, arg<bool>("enabled")));
    t.push_back(command("get_autostart", Mode::Task, "Whether launch at login is on.",
                        [](Context&) { return settings::get_autostart(); }));
    t.push_back(command("update_self_supported", Mode::Task,
                        "Whether this installation can apply an update in-process (on Linux only an AppImage can).",
                        [](Context&) { return settings::update_self_supported(); }));
    t.push_back(command(
        "set_minimize_to_tray", Mode::Task, "Whether closing the main window hides it to the tray (until restart).",
        [](Context& ctx, bool enabled) { ctx.state->get<settings::MinimizeToTrayFlag>().value.store(enabled); },
        arg<bool>("enabled")));
    t.push_back(command("get_minimize_to_tray", Mode::Task, "Whether closing the main window hides it to the tray.",
                        [](Context& ctx) { return ctx.state->get<settings::MinimizeToTrayFlag>().value.load(); }));
    t.push_back(command("take_recovery_notice", Mode::Task,
                        "Returns the database-recovery notice once and clears it; null when there is none.",
                        [](Context&) { return settings::take_recovery_notice(); }));
    t.push_back(command(
        "get_claude_plugins_discovery", Mode::Task, "The setting claude_plugins_discovery (default false).",
        [](Context&) { return settings::read_bool_setting(settings::kClaudePluginsDiscovery, false); }));
    t.push_back(command(
        "set_claude_plugins_discovery", Mode::Task, "Stores claude_plugins_discovery.",
        [](Context&, bool enabled) { return settings::set_claude_plugins_discovery(enabled); }, arg<bool>("enabled")));
    t.push_back(command(
        "get_remote_session_compat", Mode::Task, "The setting remote_session_compat (default true).",
        [](Context&) { return settings::read_bool_setting(settings::kRemoteSessionCompat, true); }));
    t.push_back(command(
        "set_remote_session_compat", Mode::Task, "Stores remote_session_compat.",
        [](Context&, bool enabled) { return settings::set_remote_session_compat(enabled); }, arg<bool>("enabled")));
    t.push_back(command("get_houdini_search_paths", Mode::Task, "The extra folders searched for Houdini installations.",
                        [](Context&) { return settings::houdini_search_paths(); }));
    t.push_back(command(
        "set_houdini_search_paths", Mode::Task,
        "Trims the folders, drops empty entries and repeats, stores the list and returns what was stored.",
        [](Context&, std::vector<std::string> paths) { return settings::set_houdini_search_paths(paths); },
        arg<std::vector<std::string>>("paths")));
    t.push_back(command(
        "get_remote_api_config", Mode::Task, "The remote control API's connection details and bearer token.",
        [](Context& ctx) -> std::expected<settings::RemoteApiConfig, AppError> {
            const auto& remote = ctx.state->get<RemoteApiSwitch>();
            settings::RemoteApiConfig config;
            config.enabled = settings::read_bool_setting(settings::kRemoteApiEnabled, true);
            config.running = remote.is_running();
            auto token = settings::remote_api_token();
            if (!token) return std::unexpected(std::move(token.error()));
            config.token = std::move(*token);
            config.port = remote.port();
            config.base_url = fmt::format("http://127.0.0.1:{}", config.port);
            return config;
        }));
    t.push_back(command(
        "set_remote_api_enabled", Mode::Task, "Stores remote_api_enabled, then starts or stops the server.",
        [](Context& ctx, bool enabled) -> std::expected<void, AppError> {
            if (auto stored = settings::store_remote_api_enabled(enabled); !stored) return stored;
            auto& remote = ctx.state->get<RemoteApiSwitch>();
            if (enabled) remote.start(ctx);
            else remote.stop(ctx);
            return {};
        },
        arg<bool>("enabled")));
    t.push_back(command("regenerate_remote_api_token", Mode::Task,
                        "Replaces the remote control API's bearer token and returns the new one; clients holding the "
                        "old token are refused from their next request.",
                        [](Context&) { return settings::regenerate_remote_api_token(); }));
    return t;
}

}  // namespace

std::span<const Command> commands() {
    static const std::vector<Command> table = build_table();
    return table;
}

std::vector<CommandRecord> export_command_catalog(TypeCollection& types) {
    std::vector<CommandRecord> out;
    for (const auto& c : commands()) {
        out.push_back(CommandRecord{c.mode == Mode::Task, std::string(c.name), c.describe_args(types),
                                    c.describe_result(types), std::string(c.docs), std::nullopt});
    }
    return out;
}

const NamedType* TypeCollection::find(std::string_view name) const {
    auto it = types_.find(name);
    return it == types_.end() ? nullptr : &it->second;
}

}  // namespace vo::ipc
